/*
 * Scans lifecycle events in the given order and lets the first decisive one settle the outcome;
 * with none, the result is empty.
 */
#include "server_ops/server_action_progress.hpp"

namespace velmora::mac {

std::optional<RemoteLifecycleActionProgress> RemoteLifecycleCanonicalTerminalProjection::firstProgress(
    OverviewServerAction action, const std::vector<VelmoraLifecycleEvent>& events) {
  if (action != OverviewServerAction::start && action != OverviewServerAction::restart) return std::nullopt;
  // A later contrary event changes nothing: "server_ready" followed by "server_stopped" still
  // yields succeeded.
  for (const auto& event : events) {
    if (!event.satisfiesBridgeContract() || event.source != "startup-monitor") continue;
    if (event.eventType == "server_ready")
      return RemoteLifecycleActionProgress::terminal(RemoteLifecycleTerminalOutcome::succeeded);
    if (event.eventType == "startup_failed" || event.eventType == "server_stopped")
      return RemoteLifecycleActionProgress::terminal(RemoteLifecycleTerminalOutcome::failed);
  }
  return std::nullopt;
}

}  // namespace velmora::mac
