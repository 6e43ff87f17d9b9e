#include "build_accelerator/compiler_preload_handover.hpp"

namespace velmora::build_accelerator {

Status activate_compiler_preload_for_healthy_broker(const std::filesystem::path&) { return ok(); }

Result<std::optional<BuildAcceleratorPreloadRestoreGuard>> try_acquire_compiler_preload_restore_guard(
    const std::filesystem::path&) {
  return std::optional<BuildAcceleratorPreloadRestoreGuard>(BuildAcceleratorPreloadRestoreGuard{});
}

}  // namespace velmora::build_accelerator
