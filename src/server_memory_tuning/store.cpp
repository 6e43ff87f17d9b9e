/*
 * Reads and replaces the JSON store through a descriptor of its directory, so that checks, opens
 * and the rename act on one directory even if its path changes meanwhile. A read opens the
 * directory, tests the file's type and size, then parses and validates it. A write validates and
 * formats the snapshot first, fills a temporary sibling and renames it over the store. The read
 * and write functions take no lock themselves: run_locked holds it around a caller's step. The
 * lock sits on a separate file because each rename puts a new file under the store's name.
 */
#include "server_memory_tuning/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "paths/paths.hpp"
#include "platform/file_status.hpp"
#include "platform/fs.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "rt/file_lock.hpp"
#include "text/text.hpp"

namespace velmora::server_memory_tuning {

// Distinct temporary names within this process; the pid in the name separates processes.
std::atomic<std::uint64_t> ATOMIC_WRITE_SEQUENCE{0};

namespace {

// Only a name that already exists uses up a further attempt, for example a file left behind by an
// earlier process with the same pid.
constexpr int kTemporaryAttempts = 100;

std::string shown(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

// The system's text of a failed lock call, without the "io error: " of the engine error.
std::string system_text(const VelmoraError& error) {
  if (const auto* io = error.as<VelmoraError::Io>()) return io->error.text();
  return error.text();
}

// The store's directory, pinned, and the store's name in it.
struct StoreDirectory {
  platform::UniqueFd fd;
  // Serves the open and the messages; it is "." when the store path has an empty parent.
  std::filesystem::path path;
  std::string name;
};

VelmoraError no_parent(const std::filesystem::path& store) {
  return VelmoraError::message(fmt::format("server-memory profile path `{}` has no parent", shown(store)));
}

// Opens (creating when asked) the directory of `path` and proves it the user's own; a directory
// of the user that group or others may use is narrowed to 0700.
Result<StoreDirectory> open_store_directory(const std::filesystem::path& path, bool create) {
  const std::optional<std::string> parent = paths::parent(path.native());
  const std::optional<std::string_view> name = paths::file_name(path.native());
  if (!parent || !name) return no_parent(path);
  // The descriptor starts empty and is filled only after the optional creation below.
  StoreDirectory dir{
      {}, parent->empty() ? std::filesystem::path(".") : std::filesystem::path(*parent), std::string(*name)};
  if (create) {
    std::error_code error;
    std::filesystem::create_directories(dir.path, error);
    if (error) return IoError::from_errno(error.value());
  }
  // O_NOFOLLOW covers the last component alone; links earlier in the path are still followed.
  dir.fd.reset(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.fd) {
    // A link here may give either code, depending on the system; a plain file gives ENOTDIR.
    if (errno == ELOOP || errno == ENOTDIR) {
      return VelmoraError::message(
          fmt::format("server-memory profile directory `{}` is not a directory of the current user", shown(dir.path)));
    }
    return IoError::last();
  }
  const struct stat st = TRY(platform::fstat_fd(dir.fd.get()));
  // The owner is tested before the mode is changed, since a process running as root could
  // otherwise chmod another user's directory.
  if (st.st_uid != ::geteuid()) {
    return VelmoraError::message(
        fmt::format("server-memory profile directory `{}` is not owned by the current user", shown(dir.path)));
  }
  // The comparison is exact and includes the setuid, setgid and sticky bits: 0755 and 02700 both
  // become 0700, and so does 0500. This happens on reads too.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.fd.get(), 0700) != 0) return IoError::last();
  return dir;
}

// Looks `name` up relative to the pinned directory; `shown_path` and `label` only feed the
// messages. A missing entry passes, so callers can run this before the file is first created.
Status reject_symlink_at(const StoreDirectory& dir, std::string_view name, const std::filesystem::path& shown_path,
                         std::string_view label) {
  const std::string kernel = TRY(platform::kernel_name(name));
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW the call would describe the link's target and the S_ISLNK test
  // could never match.
  if (::fstatat(dir.fd.get(), kernel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return IoError::last();
  }
  if (S_ISLNK(st.st_mode)) {
    return VelmoraError::message(fmt::format("refusing symlink server-memory {} path `{}`", label, shown(shown_path)));
  }
  if (!S_ISREG(st.st_mode)) {
    return VelmoraError::message(
        fmt::format("server-memory {} path `{}` is not a regular file", label, shown(shown_path)));
  }
  return ok();
}

Result<ServerMemoryTuningSnapshot> read_snapshot_in(const StoreDirectory& dir, const std::filesystem::path& path) {
  const std::string kernel = TRY(platform::kernel_name(dir.name));
  // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO; the
  // regular-file test below then refuses it.
  platform::UniqueFd file(::openat(dir.fd.get(), kernel.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return ServerMemoryTuningSnapshot{};
    if (errno == ELOOP) {
      return VelmoraError::message(fmt::format("refusing symlink server-memory profile path `{}`", shown(path)));
    }
    return IoError::last();
  }
  const struct stat st = TRY(platform::fstat_fd(file.get()));
  if (!S_ISREG(st.st_mode)) {
    return VelmoraError::message(fmt::format("server-memory profile path `{}` is not a regular file", shown(path)));
  }
  const auto too_large = [&] {
    return VelmoraError::message(
        fmt::format("server-memory profile store `{}` exceeds {} bytes", shown(path), kStoreByteLimit));
  };
  // Refuses an oversized file before reading it. The limit is tested again on the bytes read,
  // because st_size is only the size at the time of the fstat. Exactly 8,388,608 bytes is still
  // accepted.
  if (static_cast<std::uint64_t>(st.st_size) > kStoreByteLimit) return too_large();
  const std::string text = TRY(platform::read_descriptor_bytes(file.get(), kStoreByteLimit));
  if (text.size() > kStoreByteLimit) return too_large();
  ServerMemoryTuningSnapshot snapshot = TRY(read_snapshot_text(text));
  TRY(snapshot.validate());
  return snapshot;
}

// Continues after short writes by dropping what was written: 20,000 bytes go out as 8192, 8192 and
// 3616 when each write is complete. An interrupted write is repeated with the same bytes.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 8192));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Status write_snapshot_in(const StoreDirectory& dir, const ServerMemoryTuningSnapshot& snapshot,
                         const std::filesystem::path& path, std::string_view text) {
  // The rename would replace a link without complaint, so an unsuitable entry has to be refused
  // beforehand.
  TRY(reject_symlink_at(dir, dir.name, path, "profile"));
  // Only the temporary name uses this fallback; the rename target is still built from dir.name.
  const std::string store_name = text::is_valid_utf8(dir.name) ? dir.name : "server-memory-tuning.json";
  (void)snapshot;
  std::string temporary;
  platform::UniqueFd file;
  for (int attempt = 0; attempt < kTemporaryAttempts && !file; ++attempt) {
    // With pid 4242 and a sequence value of 0 this gives ".server-memory-tuning.json.4242.0.tmp"
    // for the default store name.
    temporary = fmt::format(".{}.{}.{}.tmp", store_name, ::getpid(), ATOMIC_WRITE_SEQUENCE.fetch_add(1));
    // O_EXCL ensures that the file is new and not someone's existing one. Creating it in the
    // store's directory keeps the rename within one directory.
    file.reset(::openat(dir.fd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) return IoError::last();
  }
  if (!file) {
    return VelmoraError::message(
        fmt::format("could not create an atomic server-memory profile file for `{}`", shown(path)));
  }
  const std::string target = TRY(platform::kernel_name(dir.name));
  // Collects the steps in one Status so that a failure in any of them reaches the same cleanup.
  // The flush must precede the rename, or a crash could leave the store's name on incomplete
  // content.
  Status written = [&]() -> Status {
    TRY(write_all(file.get(), text));
    TRY(platform::flush_to_storage(file.get()));
    // release() gives up ownership first, so the descriptor is not closed a second time and a
    // close error can still be reported.
    if (::close(file.release()) != 0) return IoError::last();
    if (::renameat(dir.fd.get(), temporary.c_str(), dir.fd.get(), target.c_str()) != 0) return IoError::last();
    return ok();
  }();
  if (!written) {
    (void)::unlinkat(dir.fd.get(), temporary.c_str(), 0);
    return written;
  }
  // The store is already replaced; a failed directory sync is still reported.
  return platform::flush_to_storage(dir.fd.get());
}

// Applies the reader's own size limit before writing, so a store too large to be read back never
// replaces a readable one.
Result<std::string> checked_text(const ServerMemoryTuningSnapshot& snapshot) {
  TRY(snapshot.validate());
  std::string text = TRY(snapshot_file_text(snapshot));
  if (text.size() > kStoreByteLimit) {
    return VelmoraError::message(fmt::format("server-memory profile store would exceed {} bytes", kStoreByteLimit));
  }
  return text;
}

}  // namespace

Result<std::filesystem::path> default_server_memory_profile_path() {
  if (const char* path = std::getenv("VELMORA_SERVER_MEMORY_TUNING_PATH")) return std::filesystem::path(path);
  if (const char* home = std::getenv("HOME")) {
    return std::filesystem::path(home) / "Library" / "Application Support" / "Velmora" / "server-memory-tuning.json";
  }
  if (const char* profile = std::getenv("USERPROFILE")) {
    return std::filesystem::path(profile) / ".velmora" / "server-memory-tuning.json";
  }
  return VelmoraError::message(
      "server-memory profile store has no location: set HOME or VELMORA_SERVER_MEMORY_TUNING_PATH");
}

// Works like reject_symlink_at but from a full path, so the answer describes the entry only at the
// moment of the lstat.
Status reject_symlink_if_present(const std::filesystem::path& path, std::string_view label) {
  auto st = platform::lstat_path(path);
  if (!st) {
    // The error may be of a kind other than I/O; only an I/O error with ENOENT counts as an absent
    // file.
    const IoError* io = st.error().as<VelmoraError::Io>() ? &st.error().as<VelmoraError::Io>()->error : nullptr;
    if (io && io->is(ENOENT)) return ok();
    return std::unexpected(std::move(st.error()));
  }
  if (S_ISLNK(st->st_mode)) {
    return VelmoraError::message(fmt::format("refusing symlink server-memory {} path `{}`", label, shown(path)));
  }
  if (!S_ISREG(st->st_mode)) {
    return VelmoraError::message(fmt::format("server-memory {} path `{}` is not a regular file", label, shown(path)));
  }
  return ok();
}

// Passes false for creation, so a missing directory stays missing and gives the empty snapshot.
Result<ServerMemoryTuningSnapshot> read_snapshot_unlocked(const std::filesystem::path& path) {
  auto dir = open_store_directory(path, false);
  if (!dir) {
    // No directory, no store.
    const auto* io = dir.error().as<VelmoraError::Io>();
    if (io && io->error.is(ENOENT)) return ServerMemoryTuningSnapshot{};
    return std::unexpected(std::move(dir.error()));
  }
  return read_snapshot_in(*dir, path);
}

// The text is complete before the directory is touched, so an invalid or oversized snapshot
// changes nothing on disk.
Status write_snapshot_atomically(const ServerMemoryTuningSnapshot& snapshot, const std::filesystem::path& path) {
  const std::string text = TRY(checked_text(snapshot));
  const StoreDirectory dir = TRY(open_store_directory(path, true));
  return write_snapshot_in(dir, snapshot, path, text);
}

Result<ServerMemoryProfileRepository> ServerMemoryProfileRepository::at_default_path() {
  return ServerMemoryProfileRepository(TRY(default_server_memory_profile_path()));
}

std::filesystem::path ServerMemoryProfileRepository::lock_path() const {
  return std::filesystem::path(store_path_.native() + ".lock");
}

// Nothing here deletes the lock file afterwards: if it were removed, a waiter on the old file and
// a newcomer on a fresh one could both hold a lock.
Status ServerMemoryProfileRepository::run_locked(const std::function<Status()>& step) {
  const StoreDirectory dir = TRY(open_store_directory(store_path_, true));
  const std::string lock_name = dir.name + ".lock";
  // Both names are checked before the lock file is created, so a refused store leaves no new lock
  // file behind.
  TRY(reject_symlink_at(dir, dir.name, store_path_, "profile"));
  TRY(reject_symlink_at(dir, lock_name, lock_path(), "lock"));
  const std::string kernel_lock = TRY(platform::kernel_name(lock_name));
  platform::UniqueFd lock(
      ::openat(dir.fd.get(), kernel_lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock) return IoError::last();
  if (auto locked = rt::lock_exclusive_within(lock.get(), lock_wait_limit_); !locked) {
    return VelmoraError::message(fmt::format("failed to lock server-memory profile store `{}`: {}", shown(store_path_),
                                             system_text(locked.error())));
  }
  // Checked again because the entry may have been swapped during the wait for the lock.
  Status result = reject_symlink_at(dir, dir.name, store_path_, "profile");
  if (result) result = step();
  // Runs after a failed step as well; the step's own error then takes precedence over an unlock
  // failure.
  auto unlocked = rt::unlock_file(lock.get());
  if (!unlocked && result) {
    return VelmoraError::message(fmt::format("failed to unlock server-memory profile store `{}`: {}",
                                             shown(store_path_), system_text(unlocked.error())));
  }
  return result;
}

}  // namespace velmora::server_memory_tuning
