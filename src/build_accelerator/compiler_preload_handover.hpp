#pragma once
// The handover of Studio's compiler-preload entry between Studio and the project's broker. The
// broker takes the entry over once its compiler is healthy (the managed entry written, the
// user's original recorded in the provenance); the broker at its end, the exact stop, the
// stale-fence recovery and the build routes give it back; the IDE launcher gives it back before
// a visible Studio starts and re-applies or marks it pending after a verified launch. Every
// operation runs under the project lock "{id}.lock", reads both files afresh, writes only by
// compare-and-replace and returns the report of the state it left. `account_home` names the
// lock directory's home (absent: the account database's).

#include <filesystem>
#include <optional>

#include "build_accelerator/context.hpp"
#include "build_accelerator/locks.hpp"
#include "build_accelerator/report.hpp"
#include "error/result.hpp"

namespace velmora::build_accelerator {

// The broker's take-over once its preloaded compiler and children are verified alive.
Result<BuildAcceleratorReport> activate_compiler_preload_for_healthy_broker(const std::filesystem::path& project_root,
                                                                            const StudioProcessScanner& scan,
    const std::optional<std::filesystem::path>& account_home = std::nullopt);

// The exclusive right to give the entry back at the broker's end, held from the decision to
// yield until the broker's children are settled.
class BuildAcceleratorPreloadRestoreGuard {
 public:
  BuildAcceleratorPreloadRestoreGuard(BuildAcceleratorLock lock, BuildAcceleratorContext context)
      : lock_(std::move(lock)), context_(std::move(context)) {}
  // Consumes the guard: the disable transition under its lock.
  Result<BuildAcceleratorReport> restore();

 private:
  BuildAcceleratorLock lock_;
  BuildAcceleratorContext context_;
};

// None while another holder has the project lock.
Result<std::optional<BuildAcceleratorPreloadRestoreGuard>> try_acquire_compiler_preload_restore_guard(
    const std::filesystem::path& project_root,
    const std::optional<std::filesystem::path>& account_home = std::nullopt);

// After the broker has gone. A dry run takes the lock only when its file exists and creates
// nothing.
Result<BuildAcceleratorReport> restore_compiler_preload_after_broker(const std::filesystem::path& project_root,
                                                                     bool dry_run,
    const std::optional<std::filesystem::path>& account_home = std::nullopt);
// The restore before a visible Studio starts, refused while a Studio of the project runs.
Result<BuildAcceleratorReport> yield_compiler_preload_for_studio(const std::filesystem::path& project_root,
                                                                 bool dry_run, const StudioProcessScanner& scan,
    const std::optional<std::filesystem::path>& account_home = std::nullopt);
Result<BuildAcceleratorReport> reapply_enabled_for_verified_new_ide_launch(const std::filesystem::path& project_root,
                                                                           bool managed_before_launch,
    const std::optional<std::filesystem::path>& account_home = std::nullopt);
Result<BuildAcceleratorReport> mark_reconciliation_pending_for_verified_new_ide_launch(
    const std::filesystem::path& project_root, bool managed_before_launch,
    const std::optional<std::filesystem::path>& account_home = std::nullopt);
// Ends a "launch_pending_unowned_false" transaction read under the caller's lock.
Result<BuildAcceleratorReport> finish_unowned_launch_pending(const BuildAcceleratorContext& context,
                                                             const ObservedRegistrySettings& observed,
                                                             const LoadedProvenance& loaded);

}  // namespace velmora::build_accelerator
