/*
 * Tracks exact server processes per lifecycle key in two independent state holders and decides
 * whether a Force Stop may go to its source. In the fence, an observation sets the current target,
 * a proof is accepted only for that target, and an availability is released only when both match
 * the process just observed. The continuity keeps a separate map that bridges scans with a pid but
 * no exact identity. A changed or missing identity discards what was stored for the key, so old
 * evidence does not carry over.
 */
#include "server_ops/server_identity_fence.hpp"

#include <algorithm>

namespace velmora::mac {

namespace {

template <class Map>
std::set<std::string> keysOf(const Map& map) {
  std::set<std::string> keys;
  for (const auto& [key, value] : map) keys.insert(key);
  return keys;
}

// Compares key, pid and instance identifier together, so a reused pid with a new instance
// identifier does not match.
template <class Map>
bool holds(const Map& map, const std::string& key, const ServerActionSafetyTargetIdentity& identity) {
  const auto it = map.find(key);
  return it != map.end() && it->second == identity;
}

}  // namespace

std::optional<ServerActionSafetyTargetIdentity> ServerActionSafetyTargetIdentity::make(std::string lifecycleKey,
                                                                                       std::uint32_t pid,
                                                                                       std::string processInstanceID) {
  if (lifecycleKey.empty() || pid == 0 || !isExactProcessInstanceID(processInstanceID)) return std::nullopt;
  return ServerActionSafetyTargetIdentity{std::move(lifecycleKey), pid, std::move(processInstanceID)};
}

std::set<std::string> ServerActionSafetyIdentityFence::lifecycleKeys() const {
  return keysOf(currentTargetsByLifecycleKey_);
}

ServerActionSafetyIdentityObservation ServerActionSafetyIdentityFence::observe(
    const std::optional<ServerActionSafetyTargetIdentity>& identity, const std::string& lifecycleKey) {
  // An identity made for another key counts as missing. The entries under the requested key are
  // retired; those under the identity's own key stay untouched.
  if (!identity || identity->lifecycleKey != lifecycleKey) {
    retire(lifecycleKey);
    return ServerActionSafetyIdentityObservation::missingIdentity;
  }
  if (holds(currentTargetsByLifecycleKey_, lifecycleKey, *identity)) {
    return ServerActionSafetyIdentityObservation::sameIdentity;
  }
  currentTargetsByLifecycleKey_.insert_or_assign(lifecycleKey, *identity);
  // The old proof belongs to the replaced process, so it must go when the target changes.
  proofTargetsByLifecycleKey_.erase(lifecycleKey);
  return ServerActionSafetyIdentityObservation::requiresFreshProof;
}

bool ServerActionSafetyIdentityFence::isCurrent(const ServerActionSafetyTargetIdentity& identity) const {
  return holds(currentTargetsByLifecycleKey_, identity.lifecycleKey, identity);
}

// Refuses a proof that arrives late: if it was made for pid 41 and the scans have since shown pid
// 52, nothing is stored and the result is false.
bool ServerActionSafetyIdentityFence::acceptProof(const ServerActionSafetyTargetIdentity& identity) {
  if (!isCurrent(identity)) return false;
  proofTargetsByLifecycleKey_.insert_or_assign(identity.lifecycleKey, identity);
  return true;
}

void ServerActionSafetyIdentityFence::retire(const std::string& lifecycleKey) {
  currentTargetsByLifecycleKey_.erase(lifecycleKey);
  proofTargetsByLifecycleKey_.erase(lifecycleKey);
}

void ServerActionSafetyIdentityFence::clear() {
  currentTargetsByLifecycleKey_.clear();
  proofTargetsByLifecycleKey_.clear();
}

// A matching proof without a stored availability still gives `checking`, because the fence records
// which process was proven but not the outcome.
ServerActionSafetyAvailability ServerActionSafetyIdentityFence::availability(
    const std::optional<ServerActionSafetyAvailability>& stored,
    const std::optional<ServerActionSafetyTargetIdentity>& observedIdentity, const std::string& lifecycleKey) const {
  if (observedIdentity && observedIdentity->lifecycleKey == lifecycleKey &&
      holds(currentTargetsByLifecycleKey_, lifecycleKey, *observedIdentity) &&
      holds(proofTargetsByLifecycleKey_, lifecycleKey, *observedIdentity) && stored) {
    return *stored;
  }
  return ServerActionSafetyAvailability::checking();
}

// A negative limit becomes 0, which means an incomplete scan is never bridged.
ServerActionSafetyIdentityContinuity::ServerActionSafetyIdentityContinuity(int maximumConsecutiveIncompleteObservations)
    : maximum_(std::max(maximumConsecutiveIncompleteObservations, 0)) {}

std::set<std::string> ServerActionSafetyIdentityContinuity::lifecycleKeys() const {
  return keysOf(retainedByLifecycleKey_);
}

// An exact identity that agrees with the observed pid is stored with its count at 0. With a limit
// of 2, the next two scans that show only the same pid return the stored identity and raise the
// count to 1 and 2; the third returns none and drops it.
std::optional<ServerActionSafetyTargetIdentity> ServerActionSafetyIdentityContinuity::observe(
    const std::optional<ServerActionSafetyTargetIdentity>& exactIdentity, std::optional<std::uint32_t> observedPID,
    const std::string& lifecycleKey) {
  if (exactIdentity) {
    if (exactIdentity->lifecycleKey == lifecycleKey && observedPID == exactIdentity->pid) {
      retainedByLifecycleKey_.insert_or_assign(lifecycleKey, Retained{*exactIdentity, 0});
      return exactIdentity;
    }
    // Exact data that contradicts the key or the observed pid, or comes without a pid, also ends
    // the retention, so the next pid-only scan cannot revive the old identity.
    retainedByLifecycleKey_.erase(lifecycleKey);
    return std::nullopt;
  }
  const auto it = retainedByLifecycleKey_.find(lifecycleKey);
  if (observedPID && it != retainedByLifecycleKey_.end() && it->second.identity.pid == *observedPID &&
      it->second.consecutiveIncompleteObservations < maximum_) {
    ++it->second.consecutiveIncompleteObservations;
    return it->second.identity;
  }
  // Reached on a missing or different pid or a used-up limit. After the erase, only a new exact
  // identity can start retention again.
  if (it != retainedByLifecycleKey_.end()) retainedByLifecycleKey_.erase(it);
  return std::nullopt;
}

// Reads without counting as a scan, so calling it does not use up the limit.
std::optional<ServerActionSafetyTargetIdentity> ServerActionSafetyIdentityContinuity::retainedIdentity(
    const std::string& lifecycleKey, std::uint32_t matchingObservedPID) const {
  const auto it = retainedByLifecycleKey_.find(lifecycleKey);
  if (it == retainedByLifecycleKey_.end() || it->second.identity.pid != matchingObservedPID) return std::nullopt;
  return it->second.identity;
}

OverviewForceStopSourceIdentityDecision OverviewForceStopSourceIdentityPolicy::decision(
    const ServerActionSafetyTargetIdentity& sourceIdentity,
    const std::optional<ServerActionSafetyTargetIdentity>& observedIdentity, bool sourceIdentityIsCurrent) {
  // An absent observation never equals the source, so it rejects. The caller's currency flag is
  // required as well; a matching observation alone is not enough.
  if (sourceIdentityIsCurrent && observedIdentity == sourceIdentity) {
    return OverviewForceStopSourceIdentityDecision::dispatch(sourceIdentity);
  }
  return OverviewForceStopSourceIdentityDecision::reject();
}

}  // namespace velmora::mac
