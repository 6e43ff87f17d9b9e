/*
 * Sets up the per-user lock directory, opens a project's named lock files in it and takes
 * exclusive locks on them by polling. Directory and file are each held by a descriptor and
 * compared with their path, so a lock counts only while both still lead to the same object with
 * the expected owner and mode. One opening path creates what is absent; the other reports absence
 * and creates nothing. Operation leases wrap a lock of their own name and remember the project id,
 * so a caller can later check that the lease fits its project.
 */
#include "build_accelerator/locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "paths/display.hpp"
#include "platform/account.hpp"
#include "process/cancellation_marker.hpp"
#include "rt/file_lock.hpp"
#include "rt/wait.hpp"

namespace velmora::build_accelerator {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// Waiting is done by repeated attempts instead of one blocking call, so an interruption or
// cancellation is noticed between two attempts.
constexpr auto kPoll = std::chrono::milliseconds{50};
// The foreground bound of the engine's broker waits; a project lock held longer is held by an
// engine that no longer makes progress.
constexpr auto kProjectLockBound = std::chrono::seconds{210};

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

Result<struct stat> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return IoError::last();
  return st;
}

Result<struct stat> fstat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::last();
  return st;
}

// Looks at the path and at the open descriptor, because either alone can mislead: the path may
// have been replaced since the open, and the descriptor does not show that. The mask 07777
// includes the special bits, so a mode of 02700 fails as well as 0755.
Status validate_opened_lock_directory(const fs::path& path, int fd) {
  const struct stat named = TRY(lstat_of(path));
  const struct stat held = TRY(fstat_of(fd));
  const auto good = [](const struct stat& st) {
    return S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 && st.st_uid == ::geteuid();
  };
  if (!good(named) || !good(held) || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return fail(
        fmt::format("Build Accelerator lock directory `{}` must remain the same current-user-owned mode-0700 directory",
                    paths::display(path)));
  }
  return ok();
}

// Requires one link exactly. A second hard link would give the file another name, and a removed
// file has a count of 0; both fail. If the path now leads to inode 11 while the descriptor holds
// inode 10, the lock is refused too.
Status validate_opened_lock_file(const fs::path& path, int fd) {
  const struct stat named = TRY(lstat_of(path));
  if (!S_ISREG(named.st_mode)) {
    return fail(fmt::format("Build Accelerator lock `{}` must be a regular non-symlink file", paths::display(path)));
  }
  const struct stat held = TRY(fstat_of(fd));
  const auto good = [](const struct stat& st) {
    return st.st_nlink == 1 && (st.st_mode & 07777) == 0600 && st.st_uid == ::geteuid();
  };
  if (!good(named) || !good(held) || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return fail(fmt::format(
        "Build Accelerator lock `{}` must be unchanged, single-linked, owned by the current user, and mode 0600",
        paths::display(path)));
  }
  return ok();
}

Result<fs::path> home_of(const BuildAcceleratorContext& context) {
  if (context.account_home) return *context.account_home;
  return effective_user_home_directory();
}

}  // namespace

// Asks the account entry of the effective user and not an environment variable, so a changed
// environment does not move the locks elsewhere. It uses the same user id that the ownership
// checks compare with.
Result<fs::path> effective_user_home_directory() {
  const auto entry = platform::account_entry(::geteuid());
  if (!entry || !*entry) return fail("Build Accelerator could not resolve the effective OS account home directory");
  const std::string& home = (*entry)->home;
  if (home.empty()) return fail("Build Accelerator effective OS account has no home directory");
  if (home.front() != '/') {
    return fail("Build Accelerator effective OS account home directory must be absolute");
  }
  return fs::path(home);
}

// Judges the text alone and touches no file. "/a/b" passes, "/a/../b" and "a/b" fail, and a path
// of exactly 32768 bytes is still accepted.
bool structurally_safe_absolute_path(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.size() > 32768 || text.front() != '/') return false;
  for (const fs::path& component : path) {
    if (component == "." || component == "..") return false;
  }
  return true;
}

// The home entry itself must be a real directory, though links higher up in its path are allowed.
// Resolving those gives processes that spell the home differently one common lock directory. The
// returned directory need not exist yet.
Result<fs::path> stable_user_lock_directory_path(const fs::path& home) {
  const struct stat st = TRY(lstat_of(home));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("Build Accelerator user state directory must be a current-user-owned real home directory");
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(home, ec);
  if (ec) return IoError::from_errno(ec.value());
  const struct stat canonical_st = TRY(lstat_of(canonical));
  if (!S_ISDIR(canonical_st.st_mode) || canonical_st.st_uid != ::geteuid()) {
    return fail("Build Accelerator canonical user state directory is invalid");
  }
  return canonical / ".velmora" / "velmora-build-accelerator-locks";
}

// Creates one level only, so the parent must exist already. A directory of this user with a wrong
// mode is set to 0700, while another owner or another file type is an error.
Status ensure_private_lock_directory(const fs::path& path) {
  const std::string shown = paths::display(path);
  const auto not_real = [&] {
    return fail(fmt::format("Build Accelerator lock directory `{}` must be a real directory", shown));
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return IoError::last();
    // EEXIST is accepted because another process may have created the entry since the `lstat`
    // above; the fresh look below then decides whether it is a directory.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return IoError::last();
    st = TRY(lstat_of(path));
    if (!S_ISDIR(st.st_mode)) return not_real();
  } else if (!S_ISDIR(st.st_mode)) {
    return not_real();
  }
  st = TRY(lstat_of(path));
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("Build Accelerator lock directory `{}` must be owned by the current user", shown));
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return IoError::last();
  // Reads the mode back instead of relying on the result of `chmod` alone.
  st = TRY(lstat_of(path));
  if ((st.st_mode & 07777) != 0700 || st.st_uid != ::geteuid()) {
    return fail(
        fmt::format("Build Accelerator lock directory `{}` must be owned by the current user and mode 0700", shown));
  }
  st = TRY(lstat_of(path));
  if (!S_ISDIR(st.st_mode)) return not_real();
  return ok();
}

Result<fs::path> build_accelerator_lock_directory(const BuildAcceleratorContext& context) {
  const fs::path directory = TRY(stable_user_lock_directory_path(TRY(home_of(context))));
  // The parent comes first because each call makes a single level. The parent is brought to mode
  // 0700 in the same way.
  TRY(ensure_private_lock_directory(directory.parent_path()));
  TRY(ensure_private_lock_directory(directory));
  return directory;
}

// The body runs before the members are destroyed, so the unlock still has an open descriptor. Its
// result is dropped because a destructor cannot report it.
BuildAcceleratorLock::~BuildAcceleratorLock() {
  if (file_) (void)rt::unlock_file(file_.get());
}

// Needs both descriptors open. It runs after a lock is gained, and the build lease calls it on
// both sides of a fence write.
Status BuildAcceleratorLock::revalidate() const {
  TRY(validate_opened_lock_directory(directory_path_, directory_.get()));
  return validate_opened_lock_file(file_path_, file_.get());
}

// Opens and checks the file but does not lock it; the callers do that next.
Result<BuildAcceleratorLock> BuildAcceleratorLock::open_named(const BuildAcceleratorContext& context,
                                                              std::string_view name) {
  BuildAcceleratorLock lock;
  lock.directory_path_ = TRY(build_accelerator_lock_directory(context));
  TRY(ensure_private_lock_directory(lock.directory_path_));
  lock.directory_ = UniqueFd(::open(lock.directory_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock.directory_) return IoError::last();
  TRY(validate_opened_lock_directory(lock.directory_path_, lock.directory_.get()));
  lock.file_path_ = lock.directory_path_ / (context.project_id + "." + std::string(name));
  struct stat st {};
  // A failed `lstat`, the normal case on first use, is passed over here, and the open below
  // creates the file or reports the error.
  if (::lstat(lock.file_path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return fail(
        fmt::format("Build Accelerator lock `{}` must be a regular non-symlink file", paths::display(lock.file_path_)));
  }
  // O_NOFOLLOW makes the open fail if a link appears after the test above, and O_CLOEXEC keeps the
  // descriptor out of programs started later. An existing file with another mode is not corrected,
  // unlike a directory: the check below refuses it.
  lock.file_ = UniqueFd(::open(lock.file_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.file_) return IoError::last();
  TRY(validate_opened_lock_file(lock.file_path_, lock.file_.get()));
  TRY(lock.revalidate());
  return lock;
}

// An absent directory or file gives an empty result, while one that exists but fails its checks
// gives an error. Callers must keep the two apart.
Result<std::optional<BuildAcceleratorLock>> BuildAcceleratorLock::open_existing_named(
    const BuildAcceleratorContext& context, std::string_view name) {
  BuildAcceleratorLock lock;
  lock.directory_path_ = TRY(stable_user_lock_directory_path(TRY(home_of(context))));
  struct stat st {};
  if (::lstat(lock.directory_path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<BuildAcceleratorLock>{};
    return IoError::last();
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(fmt::format("Build Accelerator lock directory `{}` must be a real directory",
                            paths::display(lock.directory_path_)));
  }
  lock.directory_ = UniqueFd(::open(lock.directory_path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock.directory_) return IoError::last();
  TRY(validate_opened_lock_directory(lock.directory_path_, lock.directory_.get()));
  lock.file_path_ = lock.directory_path_ / (context.project_id + "." + std::string(name));
  if (::lstat(lock.file_path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<BuildAcceleratorLock>{};
    return IoError::last();
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(
        fmt::format("Build Accelerator lock `{}` must be a regular non-symlink file", paths::display(lock.file_path_)));
  }
  lock.file_ = UniqueFd(::open(lock.file_path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  // The file can vanish between the `lstat` and this open; that counts as absent, like a file that
  // was never there.
  if (!lock.file_) {
    if (errno == ENOENT) return std::optional<BuildAcceleratorLock>{};
    return IoError::last();
  }
  TRY(validate_opened_lock_file(lock.file_path_, lock.file_.get()));
  TRY(lock.revalidate());
  return std::optional<BuildAcceleratorLock>(std::move(lock));
}

// Tries the lock before it looks at the deadline, so even a deadline already passed allows one
// attempt. An interruption is checked before each attempt and comes back as an error.
Status BuildAcceleratorLock::wait_locked(rt::Clock::time_point deadline) {
  for (;;) {
    if (process::build_interruption_requested()) {
      return fail(fmt::format("Build Accelerator project lock `{}` wait was interrupted", paths::display(file_path_)));
    }
    // The file may have been replaced during the wait. A lock on the old inode would not exclude a
    // process that opened the new one, so the identity is checked again with the lock held.
    if (TRY(rt::try_lock_exclusive(file_.get()))) return revalidate();
    if (rt::Clock::now() >= deadline) {
      return fail(fmt::format("Build Accelerator project lock `{}` stayed busy for 210 s", paths::display(file_path_)));
    }
    (void)rt::sleep_until(rt::Deadline::after(kPoll), rt::Interrupt::none());
  }
}

Result<BuildAcceleratorLock> BuildAcceleratorLock::acquire_named_before(const BuildAcceleratorContext& context,
                                                                        std::string_view name,
                                                                        rt::Clock::time_point deadline) {
  BuildAcceleratorLock lock = TRY(open_named(context, name));
  TRY(lock.wait_locked(deadline));
  return lock;
}

Result<BuildAcceleratorLock> BuildAcceleratorLock::acquire_named(const BuildAcceleratorContext& context,
                                                                 std::string_view name) {
  // The bound is computed before the file is opened, so the time spent opening counts towards it.
  return acquire_named_before(context, name, rt::Clock::now() + kProjectLockBound);
}

// Returns at once with nothing when the lock file is absent, but waits up to the bound when it
// exists. Busy until the end is an error, not an empty result.
Result<std::optional<BuildAcceleratorLock>> BuildAcceleratorLock::acquire_existing(
    const BuildAcceleratorContext& context) {
  auto lock = TRY(open_existing_named(context, "lock"));
  if (!lock) return lock;
  TRY(lock->wait_locked(rt::Clock::now() + kProjectLockBound));
  return lock;
}

// Makes one attempt. Empty means only that another holder has the lock; failures to open or check
// the file are errors.
Result<std::optional<BuildAcceleratorLock>> BuildAcceleratorLock::try_acquire_named(
    const BuildAcceleratorContext& context, std::string_view name) {
  BuildAcceleratorLock lock = TRY(open_named(context, name));
  if (!TRY(rt::try_lock_exclusive(lock.file_.get()))) return std::optional<BuildAcceleratorLock>{};
  TRY(lock.revalidate());
  return std::optional<BuildAcceleratorLock>(std::move(lock));
}

// Compares ids, so two spellings that resolve to the same canonical root match. The account home
// has no part in the id, and a difference there is not noticed.
Status BuildAcceleratorOperationLease::require_project_root(const fs::path& project_root,
                                                            const std::optional<fs::path>& account_home) const {
  const BuildAcceleratorContext context = TRY(resolve_context(project_root, account_home));
  if (context.project_id != project_root_id_) {
    return fail("Build Accelerator foreground operation lease does not belong to the requested project");
  }
  return ok();
}

// Has no time limit: it polls until it gets the lock, is cancelled or meets an error.
Result<std::optional<BuildAcceleratorOperationLease>> acquire_build_accelerator_operation_lease(
    const fs::path& project_root, const std::optional<fs::path>& cancel_marker,
    const std::optional<fs::path>& account_home) {
  const BuildAcceleratorContext context = TRY(resolve_context(project_root, account_home));
  for (;;) {
    if (TRY(process::build_cancellation_requested(cancel_marker)))
      return std::optional<BuildAcceleratorOperationLease>{};
    auto lock = TRY(BuildAcceleratorLock::try_acquire_named(context, "operation.lock"));
    if (!lock) {
      (void)rt::sleep_until(rt::Deadline::after(kPoll), rt::Interrupt::none());
      continue;
    }
    // Asked again because the request may have come during the attempt; returning here destroys
    // the lock just taken and so releases it.
    if (TRY(process::build_cancellation_requested(cancel_marker)))
      return std::optional<BuildAcceleratorOperationLease>{};
    return std::optional<BuildAcceleratorOperationLease>(
        BuildAcceleratorOperationLease(std::move(*lock), context.project_id));
  }
}

Result<std::optional<BuildAcceleratorOperationLease>> try_acquire_build_accelerator_operation_lease(
    const fs::path& project_root, const std::optional<fs::path>& account_home) {
  const BuildAcceleratorContext context = TRY(resolve_context(project_root, account_home));
  auto lock = TRY(BuildAcceleratorLock::try_acquire_named(context, "operation.lock"));
  if (!lock) return std::optional<BuildAcceleratorOperationLease>{};
  return std::optional<BuildAcceleratorOperationLease>(
      BuildAcceleratorOperationLease(std::move(*lock), context.project_id));
}

}  // namespace velmora::build_accelerator
