/*
 * Bundles three process and disk checks into one object of callbacks, so that the code receiving
 * it can run them without calling process_scan directly. Building the bundle runs none of them;
 * each callback forwards its arguments when called and keeps no result.
 */
#include "process_scan/request_boundary_probes.hpp"

#include "headless_jps/generation_revalidation.hpp"
#include "process_scan/headless_jps_ownership.hpp"
#include "process_scan/server_classification.hpp"

namespace velmora::process_scan {

// The callbacks capture nothing, so the returned object may outlive any caller's data.
headless_jps::RequestBoundaryProbes request_boundary_probes() {
  headless_jps::RequestBoundaryProbes probes;
  probes.rediscover_generation = [](const headless_jps::ValidatedBuildMainLaunch& prepared,
                                    const std::string& application) {
    return headless_jps::rediscover_matching_generation(prepared, application);
  };
  probes.live_server_activity = [](const std::filesystem::path& project_root) {
    return has_live_project_server_activity(project_root);
  };
  probes.ensure_ownership = [](const std::filesystem::path& project_root, std::uint32_t own_builder_pid) {
    return ensure_headless_jps_ownership(project_root, own_builder_pid);
  };
  return probes;
}

}  // namespace velmora::process_scan
