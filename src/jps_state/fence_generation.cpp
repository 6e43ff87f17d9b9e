/*
 * Compares a fence with a launch field by field and answers with one shared error, so a caller
 * learns that they differ but not where.
 */
#include "jps_state/fence_generation.hpp"

#include "jps_records/status_records.hpp"

namespace velmora::headless_jps {

Status validate_durable_fence_generation(const DurableBrokerFence& fence, const LaunchStatusInputs& launch) {
  // The capability is compared with the constant, not with the launch, so another capability value
  // is refused even when every launch field agrees.
  if (!same_path_components(fence.project_root, launch.project_root) || fence.product_build != launch.product_build ||
      fence.capability_id != kTerminalCapability || fence.jdk_version != launch.jdk_version ||
      fence.generation_fingerprint != launch.generation_fingerprint ||
      !same_path_components(fence.ide_home, launch.ide_home) ||
      !same_path_components(fence.java_executable, launch.java_executable) ||
      !same_path_components(fence.compile_server.path, launch.compile_server_root)) {
    return VelmoraError::message("durable broker fence belongs to a different JPS capability generation");
  }
  return ok();
}

}  // namespace velmora::headless_jps
