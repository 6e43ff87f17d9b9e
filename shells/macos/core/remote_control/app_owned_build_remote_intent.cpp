/*
 * Decides whether a remote Stop cancels one app-owned Build, concerns no Build, or is too
 * uncertain to act on. forStop first checks that the recorded Stop intent, the offered action ids
 * and the observation time fit together, and only then asks its resolveByTime callback about a
 * time. byTime does that lookup over the windows passed in; neither function keeps state.
 */
#include "remote_control/app_owned_build_remote_intent.hpp"

#include <set>

namespace velmora::mac {

namespace {

using Intent = RemoteAppOwnedBuildCancellationIntent;

// Anything but an exact answer is ambiguous where only a Build cancel was meant.
Intent exactOrAmbiguous(const Intent& intent) {
  return intent.kind() == Intent::Kind::exact ? intent : Intent::ambiguous();
}

}  // namespace

Intent AppOwnedBuildRemoteIntentResolution::byTime(std::int64_t t,
                                                   const std::vector<AppOwnedBuildRemoteIntentWindow>& windows,
                                                   const Clock& clock, bool hasExactAppOwnedBuildOwner) {
  if (t < 1) return Intent::ambiguous();
  std::set<std::string> containing;
  std::set<std::string> near;
  // Containment is strict, so a time equal to a start or end counts only as near. For a window
  // from 10,000 to 20,000, 15,000 is inside, 25,000 is near and 25,001 is neither.
  for (const auto& window : windows) {
    const bool open = !window.endedAtUnixMs;
    if (window.startedAtUnixMs < t && (open || t < *window.endedAtUnixMs)) {
      containing.insert(window.ownerID);
    } else if (t >= window.startedAtUnixMs - boundaryMarginMs && (open || t <= *window.endedAtUnixMs + boundaryMarginMs)) {
      near.insert(window.ownerID);
    }
  }
  if (containing.size() == 1 && near.empty()) return Intent::exact(*containing.begin());
  if (!containing.empty() || !near.empty()) return Intent::ambiguous();
  if (t < clock.nowUnixMs - retentionMs) return Intent::ambiguous();
  if (t < clock.processStartedAtUnixMs + startupMarginMs) return Intent::ambiguous();
  if (hasExactAppOwnedBuildOwner) return Intent::ambiguous();
  return Intent::none();
}

Intent AppOwnedBuildRemoteIntentResolution::forStop(const TelegramRemotePendingAction& action,
                                                    const std::function<Intent(std::int64_t)>& resolveByTime) {
  const auto& observed = action.intentObservedAtUnixMs;
  const auto& ids = action.sourceAvailableActionIDs;
  if (action.stopIntent) {
    if (!observed || *observed < 1 || !ids || !matchesSourceAvailableActionIDs(*action.stopIntent, *ids))
      return Intent::ambiguous();
    if (*action.stopIntent == RemoteLifecycleStopIntent::stopServer) return Intent::none();
    return exactOrAmbiguous(resolveByTime(*observed));
  }
  // With neither ids nor an observation time, the creation time stands in, and none may pass
  // through here.
  if (!ids) return observed ? Intent::ambiguous() : resolveByTime(action.createdAtUnixMs);
  if (!observed) return Intent::ambiguous();
  const std::set<std::string> distinct(ids->begin(), ids->end());
  // Stop offered beside Restart means the server; Stop alone is read as a Build cancel, so none
  // becomes ambiguous.
  if (ids->size() == 2 && distinct == std::set<std::string>{"ide.stop", "ide.restart"}) return Intent::none();
  if (ids->size() == 1 && distinct == std::set<std::string>{"ide.stop"}) return exactOrAmbiguous(resolveByTime(*observed));
  return Intent::ambiguous();
}

}  // namespace velmora::mac
