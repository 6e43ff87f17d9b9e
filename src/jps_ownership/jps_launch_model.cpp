/*
 * Wires the launch model to the ownership proof and the server activity check, then shares that
 * one model with the build services.
 */
#include "jps_ownership/jps_launch_model.hpp"

#include "jps_ownership/headless_jps_ownership.hpp"
#include "process_scan/server_classification.hpp"

namespace velmora::headless_jps {

using process_scan::has_live_project_server_activity;

LaunchModelServices jps_launch_model_services() {
  LaunchModelServices services;
  services.prove_ownership = [](const std::filesystem::path& root, std::optional<std::uint32_t> own_builder) {
    return ensure_headless_jps_ownership(root, own_builder);
  };
  services.server_activity = [](const std::filesystem::path& root) { return has_live_project_server_activity(root); };
  return services;
}

LaunchModel& engine_jps_launch_model() {
  // Built on the first call, with initialization guarded by the language against concurrent
  // callers. It lives until process exit, so the raw pointer stored in the build services stays
  // valid.
  static const auto model = make_engine_launch_model(jps_launch_model_services());
  return *model;
}

HeadlessJpsBuildServices headless_jps_build_services() {
  HeadlessJpsBuildServices services(exact_stop_context());
  services.launch_model = &engine_jps_launch_model();
  return services;
}

}  // namespace velmora::headless_jps
