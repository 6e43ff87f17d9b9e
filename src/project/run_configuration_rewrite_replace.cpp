/*
 * Swaps in new contents for an XML file only if it still holds what the caller expects, by writing
 * a sibling temporary file and renaming it over the target. The public function makes the first
 * comparison and opens the parent directory; replace_in_directory then works relative to that
 * descriptor up to the rename, and a directory flush comes last. The `created` flag carries back
 * whether a temporary file is left to remove. A process-wide hook can run between the write and
 * the second comparison.
 */
#include "project/run_configuration_rewrite_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "paths/paths.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::project {
namespace {

using platform::UniqueFd;

constexpr std::string_view kChanged =
    "refusing to save Application VM arguments because the IntelliJ XML changed during the update";

std::mutex hook_mutex;
ApplicationXmlReplaceHook hook;
std::atomic<bool> hook_set{false};

// The flag lets a call without a hook skip the mutex. The hook runs from a copy after the lock is
// released, so it may itself call set_application_xml_replace_hook without deadlocking. The copy
// can be empty if the hook was removed after the flag was read.
void reach(std::string_view stage) {
  if (!hook_set.load(std::memory_order_acquire)) return;
  ApplicationXmlReplaceHook copy;
  {
    std::lock_guard lock(hook_mutex);
    copy = hook;
  }
  if (copy) copy(stage);
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

Result<std::string> read_path(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return IoError::last();
  return read_all(fd.get());
}

Result<std::string> read_at(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return IoError::last();
  return read_all(fd.get());
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Result<std::string> temporary_name() {
  const std::string random = TRY(platform::random_hex(8));
  return fmt::format(".velmora-vm-arguments-{}-{}.tmp", ::getpid(), random);
}

// Steps from the metadata check on; the caller removes the temporary file on failure.
Status replace_in_directory(int dir, const std::string& name, const std::string& temporary, bool& created,
                            std::string_view expected, std::string_view replacement) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return IoError::last();
  if (!S_ISREG(st.st_mode)) return VelmoraError::message("refusing to replace non-plain Application XML");

  UniqueFd out(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return IoError::last();
  // Set only once the exclusive create has succeeded: if the name was already taken, the caller
  // must not delete a file this call did not make.
  created = true;
  // The mode given to openat is narrowed by the umask, so the target's bits are set explicitly.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return IoError::last();
  TRY(write_all(out.get(), replacement));
  // Flushed before the rename, so the target's name does not move to contents that may not have
  // reached the disk.
  if (::fsync(out.get()) != 0) return IoError::last();
  if (::close(out.release()) != 0) return IoError::last();

  reach("temporary file written");

  std::string again = TRY(read_at(dir, name));
  if (again != expected) return VelmoraError::message(std::string(kChanged));
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) return IoError::last();
  // The temporary name is gone after the rename, so the caller has nothing to unlink.
  created = false;
  return ok();
}

}  // namespace

ApplicationXmlReplaceHook set_application_xml_replace_hook(ApplicationXmlReplaceHook next) {
  std::lock_guard lock(hook_mutex);
  hook_set.store(static_cast<bool>(next), std::memory_order_release);
  // Returns the previous hook, so a test can put it back.
  return std::exchange(hook, std::move(next));
}

Status atomic_replace_application_xml(const std::filesystem::path& target, std::string_view expected,
                                      std::string_view replacement) {
  std::string current = TRY(read_path(target));
  if (current != expected) return VelmoraError::message(std::string(kChanged));

  const std::string& text = target.native();
  std::optional<std::string> parent = paths::parent(text);
  std::optional<std::string_view> name = paths::file_name(text);
  if (!parent || !name) return VelmoraError::message("Application XML does not have a writable parent directory");
  // An empty parent text stands for the current directory, which open needs spelled as a dot.
  if (parent->empty()) parent.emplace(1, '.');
  std::string file(*name);

  std::string temporary = TRY(temporary_name());
  UniqueFd dir(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return IoError::last();

  bool created = false;
  Status replaced = replace_in_directory(dir.get(), file, temporary, created, expected, replacement);
  if (!replaced) {
    // The result of the unlink is ignored, so the caller gets the error that stopped the
    // replacement.
    if (created) ::unlinkat(dir.get(), temporary.c_str(), 0);
    return replaced;
  }
  if (::fsync(dir.get()) != 0) return IoError::last();
  return ok();
}

}  // namespace velmora::project
