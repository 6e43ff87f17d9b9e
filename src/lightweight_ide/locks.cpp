/*
 * Takes, checks and gives back flock locks on files in a private directory of the effective user.
 * Acquiring prepares the directory, opens the file without following a symlink, waits for the lock
 * in short polls, and compares path and descriptor both before and after the wait. A
 * LightweightIdeLock owns the descriptor and releases it on destruction, so an early return gives
 * up whatever was held. Callers can repeat the file check on held locks with
 * revalidate_held_locks.
 */
#include "lightweight_ide/locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include "lightweight_ide/refusal.hpp"
#include "paths/display.hpp"
#include "platform/temp_root.hpp"

namespace velmora::lightweight_ide {
namespace {

namespace fs = std::filesystem;
using detail::refusal;
using detail::shown;

// There is no pause after the last try, so a full wait is 199 pauses, about 1.99 seconds.
constexpr int kLockTries = 200;
constexpr auto kLockRetryPause = std::chrono::milliseconds(10);

bool valid_identity(std::string_view identity) {
  // The identity becomes a file name; with neither slash nor dot allowed it cannot lead out of the
  // lock directory.
  if (identity.empty() || identity.size() > 128) return false;
  return std::all_of(identity.begin(), identity.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Result<struct stat> lstat_io(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(VelmoraError::io_last());
  return st;
}

Status prepare_lock_directory(const fs::path& directory) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(VelmoraError::io_last());
    // Another process may create the directory between the lstat and this call, so EEXIST is
    // accepted and the checks below decide. The wide mode is narrowed by the chmod further down.
    if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(VelmoraError::io_last());
    st = TRY(lstat_io(directory));
  }
  // Type and owner are checked before the chmod, because chmod follows symlinks and would change
  // the target.
  TRY(validate_lock_directory(directory, st.st_mode));
  const uid_t euid = ::geteuid();
  if (st.st_uid != euid) {
    return std::unexpected(refusal(
        fmt::format("Lightweight IDE lock directory `{}` must be owned by the current user", shown(directory))));
  }
  // The mask takes in the setuid, setgid and sticky bits, so 01700 is also reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(directory.c_str(), 0700) != 0) {
    return std::unexpected(VelmoraError::io_last());
  }
  st = TRY(lstat_io(directory));
  if ((st.st_mode & 07777) != 0700 || st.st_uid != euid) {
    return std::unexpected(refusal(fmt::format(
        "Lightweight IDE lock directory `{}` must be owned by the current user and mode 0700", shown(directory))));
  }
  st = TRY(lstat_io(directory));
  return validate_lock_directory(directory, st.st_mode);
}

}  // namespace

fs::path lock_directory() {
  return platform::temporary_directory() / fmt::format("velmora-lightweight-ide-locks-{}", ::geteuid());
}

std::string project_lock_identity(const LightweightIdeContext& context) { return "project-" + context.project_root_id; }

Status validate_lock_directory(const fs::path& directory, mode_t mode) {
  if (!S_ISDIR(mode)) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE lock directory `{}` must be a real directory", shown(directory))));
  }
  return {};
}

Status validate_opened_lock_file(const fs::path& path, int descriptor, std::string_view kind) {
  auto named = TRY(lstat_io(path));
  struct stat held {};
  if (::fstat(descriptor, &held) != 0) return std::unexpected(VelmoraError::io_last());
  // Equal device and inode numbers show that the path still names the opened file; a file deleted
  // and recreated under the same name would differ.
  if (!S_ISREG(named.st_mode) || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE {} lock `{}` changed while it was opened", kind, shown(path))));
  }
  const uid_t euid = ::geteuid();
  for (const auto& st : {named, held}) {
    if (st.st_nlink != 1 || (st.st_mode & 07777) != 0600 || st.st_uid != euid) {
      return std::unexpected(refusal(
          fmt::format("Lightweight IDE {} lock `{}` must be single-linked, owned by the current user, and mode 0600",
                      kind, shown(path))));
    }
  }
  return {};
}

LightweightIdeLock::LightweightIdeLock(fs::path path, platform::UniqueFd file)
    : path_(std::move(path)), file_(std::move(file)) {}

// The old lock is given up before the new one moves in; without the self-check, assigning a lock
// to itself would release it.
LightweightIdeLock& LightweightIdeLock::operator=(LightweightIdeLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
  }
  return *this;
}

LightweightIdeLock::~LightweightIdeLock() { release(); }

void LightweightIdeLock::release() noexcept {
  if (!file_) return;
  (void)::flock(file_.get(), LOCK_UN);
  file_.reset();
}

Result<LightweightIdeLock> LightweightIdeLock::acquire_by_id(std::string_view identity, std::string_view kind) {
  if (!valid_identity(identity)) {
    return std::unexpected(refusal(fmt::format("Lightweight IDE {} lock identity is invalid", kind)));
  }
  const auto directory = lock_directory();
  TRY(prepare_lock_directory(directory));
  auto path = directory / (std::string(identity) + ".lock");
  struct stat st {};
  // A failed lstat is passed over, since the file may not exist yet; open creates it.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE {} lock `{}` must be a regular non-symlink file", kind, shown(path))));
  }
  platform::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(VelmoraError::io_last());
  TRY(validate_opened_lock_file(path, file.get(), kind));
  for (int attempt = 1;; ++attempt) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) break;
    // EINTR counts as a failed try, like a lock held elsewhere, and is retried after the pause.
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(VelmoraError::io_last());
    if (attempt >= kLockTries) {
      return std::unexpected(
          refusal(fmt::format("Lightweight IDE timed out waiting for {} lock `{}`", kind, shown(path))));
    }
    std::this_thread::sleep_for(kLockRetryPause);
  }
  LightweightIdeLock lock(std::move(path), std::move(file));
  // The path may have been replaced during the wait, and a lock on the old file would not exclude
  // processes opening the new one.
  TRY(validate_opened_lock_file(lock.path_, lock.file_.get(), kind));  // the lock releases itself
  return lock;
}

Result<std::vector<LightweightIdeLock>> acquire_profile_locks(std::vector<LightweightIdeContext> contexts) {
  std::map<std::string, fs::path> profiles;  // ascending byte order of the identity
  for (const auto& context : contexts) {
    auto [it, inserted] = profiles.emplace(context.profile_config_id, context.profile_config_dir);
    // Two contexts of one profile share a single lock. The same id with a different directory is
    // refused, as one lock would then stand for two profiles.
    if (!inserted && it->second != context.profile_config_dir) {
      return std::unexpected(refusal("Lightweight IDE profile lock identity collision was detected"));
    }
  }
  std::vector<LightweightIdeLock> locks;
  // The sorted order keeps two processes with overlapping sets from each waiting on a lock the
  // other holds.
  for (const auto& [identity, directory] : profiles) {
    locks.push_back(TRY(LightweightIdeLock::acquire_by_id(identity, "profile")));
  }
  return locks;
}

Status revalidate_held_locks(const LightweightIdeLock& project_lock,
                             const std::vector<LightweightIdeLock>& profile_locks) {
  TRY(validate_opened_lock_file(project_lock.path(), project_lock.descriptor(), "project identity"));
  for (const auto& lock : profile_locks) TRY(validate_opened_lock_file(lock.path(), lock.descriptor(), "profile"));
  return {};
}

}  // namespace velmora::lightweight_ide
