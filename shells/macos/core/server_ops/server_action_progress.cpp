#include "server_ops/server_action_progress.hpp"

#include <cctype>

#include "text/text.hpp"

namespace velmora::mac {

std::string RemoteLifecycleProgressPresentation::message(std::string_view actionTitle,
                                                         const RemoteLifecycleActionProgress& progress) {
  const std::string t(velmora::text::trim(actionTitle));
  std::string lower = t;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool stop = lower == "stop" || lower == "force stop";
  using Kind = RemoteLifecycleActionProgress::Kind;
  switch (progress.kind()) {
    case Kind::requested:
      return t + " requested.";
    case Kind::dispatchStarted:
      if (lower == "start") return "Starting.";
      if (stop) return "Stopping.";
      if (lower == "restart") return "Restarting.";
      return t + " started.";
    case Kind::queued:
      if (progress.queuedReason() == RemoteLifecycleQueuedReason::safetyVerification)
        return t + " queued — verifying the exact server process.";
      return t + " queued — waiting for the current Velmora operation.";
    case Kind::terminal:
      break;
  }
  switch (progress.terminalOutcome().value_or(RemoteLifecycleTerminalOutcome::failed)) {
    case RemoteLifecycleTerminalOutcome::succeeded:
      if (lower == "start") return "Started.";
      if (stop) return "Stopped.";
      if (lower == "restart") return "Restarted.";
      return t + " completed.";
    case RemoteLifecycleTerminalOutcome::failed:
      return t + " failed.";
    case RemoteLifecycleTerminalOutcome::cancelled:
      return t + " cancelled.";
    case RemoteLifecycleTerminalOutcome::expired:
      return expiredFallbackMessage;
    case RemoteLifecycleTerminalOutcome::superseded:
      return t + " superseded by a newer request.";
    case RemoteLifecycleTerminalOutcome::rejected:
      return t + " rejected by Velmora.";
    case RemoteLifecycleTerminalOutcome::completedBeforeCancellation:
      break;
  }
  return completedBeforeCancellationMessage;
}

std::optional<RemoteLifecycleActionProgress> RemoteLifecycleCanonicalTerminalProjection::firstProgress(
    OverviewServerAction action, const std::vector<VelmoraLifecycleEvent>& events) {
  if (action != OverviewServerAction::start && action != OverviewServerAction::restart) return std::nullopt;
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
