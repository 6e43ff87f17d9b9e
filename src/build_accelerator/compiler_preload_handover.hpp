#pragma once
// The handover of Studio's IDE compiler-preload setting to a healthy build broker. This engine
// never takes the setting over (Studio keeps preloading as it was configured), so the activation
// records nothing and succeeds; the restore after the broker is `restore_compiler_preload_after_broker`.

#include <filesystem>
#include <optional>

#include "error/result.hpp"

namespace velmora::build_accelerator {

// Takes the health-bound compiler-preload lease of a project whose broker holds a validated READY
// compiler.
Status activate_compiler_preload_for_healthy_broker(const std::filesystem::path& project_root);

// The exclusive right to give the setting back at the broker's end, taken before a memory yield
// lets the preload go. Nothing was taken over, so the boundary is always free and its restore
// gives nothing back.
class BuildAcceleratorPreloadRestoreGuard {
 public:
  Status restore() { return ok(); }
};

// None while Studio's settings boundary is busy.
Result<std::optional<BuildAcceleratorPreloadRestoreGuard>> try_acquire_compiler_preload_restore_guard(
    const std::filesystem::path& project_root);

}  // namespace velmora::build_accelerator
