#pragma once
// The Build Accelerator's per-user lock files and the foreground operation lease. The lock
// directory is "<account home>/.velmora/velmora-build-accelerator-locks" (the home as the account
// database names it, both levels real 0700 directories of the effective user); each project has
// "<project id>.lock" (builds and the accelerator's own state) and "<project id>.operation.lock"
// (foreground operations), regular 0600 single-link files holding only a flock. A crashed holder
// leaves nothing locked. Blocking file-system calls; the waits poll every 50 ms.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "build_accelerator/context.hpp"
#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "rt/deadline.hpp"

namespace velmora::build_accelerator {

// The effective user's home from the account database (absolute).
Result<std::filesystem::path> effective_user_home_directory();
// The canonical lock directory below `home` (nothing created); the home must be a real
// directory of the effective user.
Result<std::filesystem::path> stable_user_lock_directory_path(const std::filesystem::path& home);
// Absolute, 1 to 32768 bytes, no "." or ".." component; the file system is not touched.
bool structurally_safe_absolute_path(const std::filesystem::path& path);
// Creates or repairs one private level (0700, owned by the effective user).
Status ensure_private_lock_directory(const std::filesystem::path& path);
// Both levels created or repaired and validated; the lock directory's path.
Result<std::filesystem::path> build_accelerator_lock_directory(const BuildAcceleratorContext& context);

class BuildAcceleratorLock {
 public:
  // Opened (and created when absent), validated, not locked.
  static Result<BuildAcceleratorLock> open_named(const BuildAcceleratorContext& context, std::string_view name);
  // Opened and validated when the lock directory and the file exist; nothing is created or
  // repaired.
  static Result<std::optional<BuildAcceleratorLock>> open_existing_named(const BuildAcceleratorContext& context,
                                                                         std::string_view name);
  // Locked without waiting; nothing when another holder has it.
  static Result<std::optional<BuildAcceleratorLock>> try_acquire_named(const BuildAcceleratorContext& context,
                                                                       std::string_view name);
  // Locked, polling every 50 ms: a holder that never lets go (a stopped engine) fails the wait
  // after 210 s, and the engine's interruption (SIGINT, SIGTERM) ends it at once.
  static Result<BuildAcceleratorLock> acquire_named(const BuildAcceleratorContext& context, std::string_view name);
  static Result<BuildAcceleratorLock> acquire_named_before(const BuildAcceleratorContext& context,
                                                           std::string_view name, rt::Clock::time_point deadline);
  // The project lock "lock" when its file exists (waiting as acquire_named); nothing is created.
  static Result<std::optional<BuildAcceleratorLock>> acquire_existing(const BuildAcceleratorContext& context);
  // The directory and the file are still the same private objects.
  Status revalidate() const;

  const std::filesystem::path& file_path() const noexcept { return file_path_; }
  const std::filesystem::path& directory_path() const noexcept { return directory_path_; }

  BuildAcceleratorLock(BuildAcceleratorLock&&) noexcept = default;
  BuildAcceleratorLock& operator=(BuildAcceleratorLock&&) noexcept = default;
  ~BuildAcceleratorLock();

 private:
  BuildAcceleratorLock() = default;
  Status wait_locked(rt::Clock::time_point deadline);
  std::filesystem::path file_path_;
  std::filesystem::path directory_path_;
  platform::UniqueFd file_;
  platform::UniqueFd directory_;
};

class BuildAcceleratorOperationLease {
 public:
  BuildAcceleratorOperationLease(BuildAcceleratorLock lock, std::string project_root_id)
      : lock_(std::move(lock)), project_root_id_(std::move(project_root_id)) {}
  const BuildAcceleratorLock& lock() const noexcept { return lock_; }
  const std::string& project_root_id() const noexcept { return project_root_id_; }
  // "Build Accelerator foreground operation lease does not belong to the requested project".
  Status require_project_root(const std::filesystem::path& project_root,
                              const std::optional<std::filesystem::path>& account_home = std::nullopt) const;

 private:
  BuildAcceleratorLock lock_;
  std::string project_root_id_;
};

// The blocking wait of a foreground operation for the project's operation lock: 50 ms polls, no
// deadline (a Build may hold the lease for hours); nothing when cancellation was requested (the
// marker, or the engine's interruption) before or right after the lock.
Result<std::optional<BuildAcceleratorOperationLease>> acquire_build_accelerator_operation_lease(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& cancel_marker = std::nullopt,
    const std::optional<std::filesystem::path>& account_home = std::nullopt);

// One try, never waiting: the lease, nothing when another operation holds the project's
// operation lock, or the error of resolving the project or taking its lock.
Result<std::optional<BuildAcceleratorOperationLease>> try_acquire_build_accelerator_operation_lease(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& account_home = std::nullopt);

}  // namespace velmora::build_accelerator
