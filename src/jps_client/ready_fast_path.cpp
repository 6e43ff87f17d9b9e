/*
 * Hands a foreground build straight to a broker that already runs, after a chain of checks: local
 * ones first, then the live status exchange, the selection proof and the token. Control leaves at
 * the first step that fails, so delivery is reached only when the earlier ones have all succeeded.
 */
#include "jps_client/ready_fast_path.hpp"

#include "jps_client/broker_delivery.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_state/broker_token.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_client/live_status.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

ReadyFastPathResult try_ready_broker_fast_path(const HeadlessJpsBuildRequest& request,
                                               std::optional<rt::Clock::time_point> deadline,
                                               AdmissionClosureSlot* slot, const ExactStopContext& context,
                                               LaunchModel& launch_model, BrokerSelectionChecks& checks) {
  const ReadyFastPathNotTaken decline;
  const auto root = canonical_directory(request.project_root, "fast-path project root");
  if (!root || !request.ide_app_path) return decline;
  const auto contents = launch_model.resolve_ide_contents(*request.ide_app_path);
  if (!contents) return decline;
  const auto paths = broker_paths_without_state_directory_creation(*root, context.account_home);
  if (!paths) return decline;
  const auto fence = read_durable_broker_fence(paths->fence_path, *root);
  // Three cases decline: the fence cannot be read, there is none, or its low-memory setting
  // differs from the request's, in either direction.
  if (!fence || !*fence || (*fence)->fence.block_build_on_low_memory != request.block_build_on_low_memory) {
    return decline;
  }
  // The status exchange is bounded by its own deadlines and cut at the foreground deadline; the
  // boundary is asked before it and again once its answer is in.
  if (auto stop = foreground_jps_boundary(request.cancel_file, deadline)) return *stop;
  const auto status = live_broker_status_async(*root, context.account_home, deadline);
  if (auto stop = foreground_jps_boundary(request.cancel_file, deadline)) return *stop;
  // This has to follow the boundary check: an exchange cut by a stop may also give no status, and
  // declining on that would send a stopped build down the full road.
  if (!status) return decline;
  if (!checks.validate_fast_ready_broker_selection(*status, *root, text::trim(request.application_name), *contents)) {
    return decline;
  }
  const auto token = read_broker_token(*paths);
  if (!token) return decline;
  if (auto stop = foreground_jps_boundary(request.cancel_file, deadline)) {
    // The two earlier stops go back bare; this one is passed on with the slot, the context and its
    // own cancellation message.
    return foreground_jps_boundary_outcome(*stop, deadline, *root,
                                           "Build was cancelled immediately before standalone JPS request delivery.",
                                           "immediately before READY-broker request delivery", slot, context);
  }
  auto delivered = deliver_broker_build_request(*token, *paths, *root, request, deadline, context);
  // An outcome of the delivery is final here, even one that reports a failed build.
  if (auto* outcome = std::get_if<HeadlessJpsBuildOutcome>(&delivered)) return std::move(*outcome);
  return decline;  // a READY broker that cannot admit the Build yet: the full road decides
}

}  // namespace velmora::headless_jps
