/*
 * Runs the broker's start-up as one straight sequence in which the first failing step returns its
 * error. The name is trimmed once, and that form feeds launch discovery, the ownership check,
 * predecessor recovery and scope resolution. Ownership is checked before the lock is taken; the
 * predecessor is settled and the runtime directories are made under the lock, before the endpoint
 * is published.
 */
#include "headless_jps/broker_process.hpp"

#include "headless_jps/broker_selection_checks.hpp"
#include "headless_jps/broker_startup.hpp"
#include "headless_jps/module_roots.hpp"
#include "headless_jps/project_launch_layout.hpp"

namespace velmora::headless_jps {

Status run_headless_jps_broker(const HeadlessJpsBrokerRequest& request, BrokerProcessServices& services) {
  const std::string application = TRY(trimmed_broker_application_name(request.application_name));
  LaunchModel& model = services.launch_model;
  const LaunchStatusInputs launch =
      TRY(model.discover_build_main_launch(request.project_root, request.ide_app_path, application));
  TRY(model.validate_selected_application_and_ownership(launch, application, std::nullopt));
  const BrokerPaths paths = TRY(broker_paths(launch.project_root, services.account_home));
  // Held until the process ends: its descriptor is closed last.
  const platform::UniqueFd lock = TRY(acquire_broker_lock(paths));
  TRY(settle_broker_predecessor(paths, launch.project_root, application, services.recovery));
  TRY(ensure_build_main_runtime_directories(launch.project_root, launch.compile_server_root, launch.fs_state_path));
  // Declared after `lock`, so it is destroyed before it on every return: the endpoint's cleanup
  // runs while this process still holds the project's lock.
  const BrokerEndpoint endpoint = TRY(publish_broker_endpoint(paths, launch.project_root));
  // From here on a failure leaves the endpoint's cleanup to remove the socket and token.
  TRY(discover_source_roots(launch.project_root));
  TRY(discover_output_roots(launch.project_root));
  if (!model.make_policy(launch)) return VelmoraError::message(std::string(kBrokerMakePolicyUnavailable));
  TRY(model.resolve_build_scope(launch, application));
  return VelmoraError::message(std::string(kBrokerNotBuilt));
}

}  // namespace velmora::headless_jps
