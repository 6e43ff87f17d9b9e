/*
 * Checks, reads and writes a project's AGENTS.md and hands out the lock that keeps cooperating
 * writers apart. The text returned by `read_agents_file` goes back in as `expected` to
 * `write_agents_file`, which then either creates the file or does a compare-and-replace. The read
 * and the write do not take the lock themselves, so a caller that needs the whole read-to-write
 * span serialised must acquire it first and keep the lock object alive until the write returns.
 * Kernel failures come back as IoError, while broken rules come back as messages naming the path.
 */
#include "application_agents_guidance/file_safety.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "confined_fs/replace.hpp"
#include "digest/sha256.hpp"
#include "error/io_error.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/fs.hpp"
#include "platform/read_file.hpp"
#include "platform/temp_root.hpp"
#include "project/build_task_root.hpp"
#include "text/text.hpp"

namespace velmora::application_agents_guidance {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// With the pause below, 200 tries have 199 pauses of 10 ms between them, about 1.99 s of waiting
// before the timeout message.
constexpr int kLockTries = 200;
constexpr auto kLockRetryPause = std::chrono::milliseconds(10);
constexpr int kTemporaryAttempts = 100;

VelmoraError safety_refusal(std::string text) { return VelmoraError::message(std::move(text)); }

// Resolves every symlink and needs the path to exist, so a missing file is an error here and not
// an empty result.
Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return IoError::from_errno(error.value());
  return resolved;
}

// One write may take fewer bytes than asked. If 4 of 10 are accepted, the view drops those 4 and
// the next round offers the other 6.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A new AGENTS.md: a temporary sibling (".{name}.{pid}.{attempt}.tmp", 0666 before the umask),
// synced, then renamed into a name that must still be free.
Status create_agents_file(const fs::path& agents_path, std::string_view bytes) {
  // A bare file name has an empty parent, which `open` would reject, so the current directory
  // stands in for it.
  const fs::path parent = agents_path.has_parent_path() ? agents_path.parent_path() : fs::path(".");
  const auto shown = paths::file_name(agents_path.native());
  const std::string name = shown && text::is_valid_utf8(*shown) ? std::string(*shown) : std::string("AGENTS.md");
  // Creation, rename, cleanup and the final sync all go through this descriptor, so they act on
  // one directory even if its path is renamed meanwhile.
  UniqueFd directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return IoError::last();
  std::string temporary;
  UniqueFd file;
  // O_EXCL makes a leftover file of the same name fail with EEXIST, and only that error moves on
  // to the next attempt number. `temporary` keeps the name that succeeded for the rename and the
  // cleanup.
  for (int attempt = 0; attempt < kTemporaryAttempts && !file; ++attempt) {
    temporary = fmt::format(".{}.{}.{}.tmp", name, ::getpid(), attempt);
    file.reset(::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file && errno != EEXIST) return IoError::last();
  }
  if (!file) {
    return safety_refusal(fmt::format("Application guidance could not create a temporary file for `{}`",
                               paths::display(agents_path)));
  }
  // The steps run inside a lambda so that a failure at whichever step reaches the single cleanup
  // below. The data is flushed before the rename, so the final name does not appear ahead of its
  // contents on storage.
  auto written = [&]() -> Status {
    TRY(write_all(file.get(), bytes));
    TRY(platform::flush_to_storage(file.get()));
    // `release` gives up ownership first, so the descriptor is not closed a second time by its
    // owner, and an error reported only at close still stops the rename.
    if (::close(file.release()) != 0) return IoError::last();
    auto renamed = platform::rename_in_directory(directory.get(), temporary, name, platform::RenameMode::exclusive);
    if (!renamed) {
      const auto* io = renamed.error().as<VelmoraError::Io>();
      if (io != nullptr && io->error.is(EEXIST)) {
        return safety_refusal(fmt::format(
            "Application guidance AGENTS.md `{}` was created by another program while it was being written; its "
            "bytes were kept",
            paths::display(agents_path)));
      }
      return std::unexpected(std::move(renamed.error()));
    }
    // The rename changes the directory, so the directory needs its own flush for the new name to
    // survive a crash.
    return platform::flush_to_storage(directory.get());
  }();
  // The unlink result is ignored so that the caller sees the error that stopped the write.
  if (!written) (void)::unlinkat(directory.get(), temporary.c_str(), 0);
  return written;
}

Status check_lock_directory_private(const fs::path& directory) {
  struct stat metadata {};
  if (::lstat(directory.c_str(), &metadata) != 0) return IoError::last();
  if (!S_ISDIR(metadata.st_mode)) {
    return safety_refusal(fmt::format("Application guidance lock directory `{}` must be a real directory",
                               paths::display(directory)));
  }
  // The 07777 mask also covers the setuid, setgid and sticky bits, so 01700 is refused just like
  // 0755.
  if ((metadata.st_mode & 07777) != 0700 || metadata.st_uid != ::geteuid()) {
    return safety_refusal(fmt::format("Application guidance lock directory `{}` must be private to the current user",
                               paths::display(directory)));
  }
  return ok();
}

}  // namespace

Result<fs::path> validate_project_root(const fs::path& project_root) {
  return project::validate_project_directory(
      project_root, {.subject = "Application guidance project", .marker_subject = "Application guidance marker"});
}

Status validate_agents_md_path(const fs::path& canonical_root, const fs::path& agents_path) {
  const auto name = paths::file_name(agents_path.native());
  if (!name || *name != "AGENTS.md") {
    return safety_refusal(fmt::format("Application guidance AGENTS.md `{}` is not the project-root AGENTS.md",
                               paths::display(agents_path)));
  }
  struct stat metadata {};
  // An absent file passes without the type and location checks, because `write_agents_file` can
  // create it.
  if (::lstat(agents_path.c_str(), &metadata) != 0) return ok();
  if (!S_ISREG(metadata.st_mode)) {
    return safety_refusal(
        fmt::format("Application guidance AGENTS.md `{}` must be a regular file", paths::display(agents_path)));
  }
  const fs::path resolved = TRY(canonical_path(agents_path));
  // This is a plain path comparison, so `canonical_root` must already be canonical. The same
  // directory spelled through a symlink would be refused.
  if (resolved.parent_path() != canonical_root) {
    return safety_refusal(
        fmt::format("Application guidance AGENTS.md `{}` must live in the project root", paths::display(agents_path)));
  }
  return ok();
}

// Both sides are compared in resolved form: with root /w/app, the path /w/app/docs/a.md gives
// docs/a.md, and a link that leads out of the root is refused.
Result<std::string> relative_project_path(const fs::path& canonical_root, const fs::path& path) {
  const fs::path resolved = TRY(canonical_path(path));
  const auto rest = paths::strip_prefix(resolved.native(), canonical_root.native());
  if (!rest) {
    return safety_refusal(
        fmt::format("Application guidance path `{}` must live inside the project root", paths::display(path)));
  }
  std::string joined;
  for (const auto& component : *rest) {
    if (!joined.empty()) joined += '/';
    joined += component.bytes;
  }
  return joined;
}

Result<std::optional<std::string>> read_agents_file(const fs::path& agents_path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, so the regular-file check
  // below gets to refuse it. O_NOFOLLOW makes a symlink fail at open.
  UniqueFd file(::open(agents_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    // The empty optional means "no file" and differs from an empty string, which is an existing
    // file of zero bytes. `write_agents_file` chooses its path by that difference.
    if (errno == ENOENT) return std::optional<std::string>();
    return IoError::last();
  }
  struct stat metadata {};
  // Checking the open descriptor rather than the path ensures that the file examined is the one
  // read.
  if (::fstat(file.get(), &metadata) != 0) return IoError::last();
  if (!S_ISREG(metadata.st_mode)) {
    return safety_refusal(
        fmt::format("Application guidance AGENTS.md `{}` must be a regular file", paths::display(agents_path)));
  }
  std::string bytes = TRY(platform::read_descriptor_bytes(file.get(), kMaxAgentsFileBytes));
  // The limit is inclusive: 16777216 bytes pass and one more is refused.
  if (bytes.size() > kMaxAgentsFileBytes) {
    return safety_refusal(fmt::format("Application guidance AGENTS.md `{}` is larger than {} bytes",
                                      paths::display(agents_path), kMaxAgentsFileBytes));
  }
  if (!text::is_valid_utf8(bytes)) return platform::invalid_utf8_error();
  return std::optional<std::string>(std::move(bytes));
}

Status write_agents_file(const fs::path& canonical_root, const fs::path& agents_path,
                         const std::optional<std::string>& expected, std::string_view bytes) {
  if (!expected) return create_agents_file(agents_path, bytes);
  return confined_fs::compare_replace(canonical_root, agents_path, std::string_view(*expected), bytes,
                                      kMaxAgentsFileBytes, false, "Application guidance AGENTS.md");
}

fs::path guidance_lock_directory() {
  return platform::temporary_directory() /
         fmt::format("velmora-application-agents-guidance-locks-{}", static_cast<unsigned>(::geteuid()));
}

Result<ApplicationAgentsGuidanceFileLock> ApplicationAgentsGuidanceFileLock::acquire(std::string_view key) {
  const fs::path directory = guidance_lock_directory();
  struct stat metadata {};
  if (::lstat(directory.c_str(), &metadata) != 0) {
    if (errno != ENOENT) return IoError::last();
    // EEXIST is accepted because another process may create the directory between the two calls.
    // The second `lstat` then fills `metadata` for whichever directory is there.
    if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) return IoError::last();
    if (::lstat(directory.c_str(), &metadata) != 0) return IoError::last();
  }
  if (!S_ISDIR(metadata.st_mode)) {
    return safety_refusal(fmt::format("Application guidance lock directory `{}` must be a real directory",
                               paths::display(directory)));
  }
  if (metadata.st_uid != ::geteuid()) {
    return safety_refusal(fmt::format("Application guidance lock directory `{}` must be owned by the current user",
                               paths::display(directory)));
  }
  // The mode is tightened only after the type and owner checks. The umask can leave a fresh
  // directory at 0755, for example, which becomes 0700 here.
  if ((metadata.st_mode & 07777) != 0700 && ::chmod(directory.c_str(), 0700) != 0) return IoError::last();
  // `metadata` still describes the state before the chmod, so the directory is examined afresh
  // before a lock file is opened in it.
  TRY(check_lock_directory_private(directory));

  // Hashing turns a key full of slashes into one file name of fixed length, 64 hex digits plus the
  // suffix.
  const fs::path path = directory / (digest::sha256_hex(key) + ".lock");
  const auto not_regular = [&] {
    return safety_refusal(
        fmt::format("Application guidance lock `{}` must be a regular non-symlink file", paths::display(path)));
  };
  // Looking first gives a symlink the clear message instead of a bare errno from O_NOFOLLOW. An
  // absent file is fine, as the open creates it, and the `fstat` afterwards covers a change in
  // between.
  if (::lstat(path.c_str(), &metadata) == 0 && !S_ISREG(metadata.st_mode)) return not_regular();
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return IoError::last();
  if (::fstat(file.get(), &metadata) != 0) return IoError::last();
  if (!S_ISREG(metadata.st_mode)) return not_regular();
  // `flock` is polled without blocking because a blocking call has no timeout of its own.
  for (int attempt = 1;; ++attempt) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return ApplicationAgentsGuidanceFileLock(path, std::move(file));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return IoError::last();
    if (attempt == kLockTries) {
      return safety_refusal(
          fmt::format("Application guidance timed out waiting for project lock `{}`", paths::display(path)));
    }
    std::this_thread::sleep_for(kLockRetryPause);
  }
}

// A moved-from object holds no descriptor and unlocks nothing. The lock file stays on disk, since
// removing it would let one process lock a new file while another still holds the old one.
ApplicationAgentsGuidanceFileLock::~ApplicationAgentsGuidanceFileLock() {
  if (file_) (void)::flock(file_.get(), LOCK_UN);
}

}  // namespace velmora::application_agents_guidance
