/*
 * Resolves what a release is aimed at, checks it against the evidence the project still has, and
 * then stops the broker. The evidence is a live status and a durable fence, either of which may be
 * absent; both feed the released scope, and the live status takes precedence for the check. The
 * stop comes last, so a failed check returns before anything is stopped.
 */
#include "headless_jps/broker_release.hpp"

#include "headless_jps/fence_file.hpp"
#include "headless_jps/live_status.hpp"
#include "headless_jps/stop_preparation.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

// Each step uses the one before it: the trimmed name drives discovery, the validated launch gives
// the scope, and the launch's own project root, not the requested path, gives the broker paths.
Result<BrokerSelection> resolve_broker_selection(const HeadlessJpsBrokerRequest& request,
                                                 const ExactStopContext& context, LaunchModel& launch_model) {
  BrokerSelection selection;
  selection.application = std::string(text::trim(request.application_name));
  selection.launch = TRY(launch_model.discover_build_main_launch_with_frozen_capability(
      request.project_root, request.ide_app_path, selection.application, std::nullopt));
  TRY(launch_model.validate_selected_application(selection.launch, selection.application));
  selection.scope = TRY(launch_model.resolve_build_scope(selection.launch, selection.application));
  selection.paths = TRY(broker_paths(selection.launch.project_root, context.account_home));
  return selection;
}

Result<HeadlessJpsStatus> release_headless_jps_broker(const HeadlessJpsBrokerRequest& request,
                                                      const ExactStopContext& context, LaunchModel& launch_model,
                                                      BrokerSelectionChecks& checks) {
  const BrokerSelection selection = TRY(resolve_broker_selection(request, context, launch_model));
  const fs::path& root = selection.launch.project_root;
  std::optional<HeadlessJpsStatus> live;
  // A failed status query is not an error here. It leaves `live` empty, and the release goes on
  // with the fence alone.
  if (auto status = live_broker_status_async(root, context.account_home)) live = std::move(*status);
  // Unlike the live query, a failing fence read ends the release; a read that succeeds with
  // nothing in it only leaves `fence` empty.
  auto read = TRY(read_durable_broker_fence(selection.paths.fence_path, root));
  std::optional<DurableBrokerFence> fence;
  if (read) fence = std::move(read->fence);
  const SelectedScopeIdentity released =
      TRY(launch_model.resolve_release_scope(fence, live ? std::optional(live->phase) : std::nullopt, selection.launch,
                                             selection.application, selection.scope));
  const RestartCheckpointDisposition disposition = stop_preparation::release_disposition(live, released.kind);
  // With neither a live status nor a fence there is nothing to compare, so no check runs and the
  // stop below still has to prove settlement.
  if (live) {
    TRY(checks.validate_live_or_durable_selection(selection.paths, selection.launch, selection.application, released,
                                                  *live));
  } else if (fence) {
    TRY(validate_durable_selection_identity(*fence, selection.launch, selection.application, released));
  }
  auto proof = TRY(stop_and_prove_exact_broker_settlement(root, disposition, context));
  return std::move(proof).into_status();
}

}  // namespace velmora::headless_jps
