#pragma once
// A safety proof is worth something only for the exact process it was made for. Per server
// lifecycle key these values remember which exact server process the scans show (the current
// target) and for which one a proof was accepted (the proof target); an availability is handed
// out only while both are the very process observed. The continuity lets a server keep its last
// exact identity through a bounded number of scans that saw its pid without an instance
// identifier. Plain values without I/O, kept by the store on the main actor.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine_client/server_action_safety.hpp"

namespace velmora::mac {

struct ServerActionSafetyTargetIdentity {
  std::string lifecycleKey;
  std::uint32_t pid = 0;
  std::string processInstanceID;
  bool operator==(const ServerActionSafetyTargetIdentity&) const = default;

  // None for an empty key, pid 0, or an identifier that is empty or has white space at an end.
  static std::optional<ServerActionSafetyTargetIdentity> make(std::string lifecycleKey, std::uint32_t pid,
                                                              std::string processInstanceID);
};

enum class ServerActionSafetyIdentityObservation { sameIdentity, requiresFreshProof, missingIdentity };

// The result of one proof task: an availability, or none when no proof could be had.
class ServerActionSafetyRefreshOutcome {
 public:
  static ServerActionSafetyRefreshOutcome verified(ServerActionSafetyAvailability availability) {
    return ServerActionSafetyRefreshOutcome(std::move(availability));
  }
  static ServerActionSafetyRefreshOutcome unavailable() { return ServerActionSafetyRefreshOutcome(std::nullopt); }
  const std::optional<ServerActionSafetyAvailability>& verifiedAvailability() const { return availability_; }
  bool operator==(const ServerActionSafetyRefreshOutcome&) const = default;

 private:
  explicit ServerActionSafetyRefreshOutcome(std::optional<ServerActionSafetyAvailability> availability)
      : availability_(std::move(availability)) {}
  std::optional<ServerActionSafetyAvailability> availability_;
};

class ServerActionSafetyIdentityFence {
 public:
  std::set<std::string> lifecycleKeys() const;
  ServerActionSafetyIdentityObservation observe(const std::optional<ServerActionSafetyTargetIdentity>& identity,
                                                const std::string& lifecycleKey);
  bool isCurrent(const ServerActionSafetyTargetIdentity& identity) const;
  // Stores the proof only for the current target.
  bool acceptProof(const ServerActionSafetyTargetIdentity& identity);
  void invalidateProof(const std::string& lifecycleKey) { proofTargetsByLifecycleKey_.erase(lifecycleKey); }
  void invalidateAllProofs() { proofTargetsByLifecycleKey_.clear(); }
  void retire(const std::string& lifecycleKey);
  void clear();
  // The stored availability only for the very process that was proven; `checking` otherwise.
  ServerActionSafetyAvailability availability(const std::optional<ServerActionSafetyAvailability>& stored,
                                              const std::optional<ServerActionSafetyTargetIdentity>& observedIdentity,
                                              const std::string& lifecycleKey) const;
  bool operator==(const ServerActionSafetyIdentityFence&) const = default;

 private:
  std::map<std::string, ServerActionSafetyTargetIdentity> currentTargetsByLifecycleKey_;
  std::map<std::string, ServerActionSafetyTargetIdentity> proofTargetsByLifecycleKey_;
};

class ServerActionSafetyIdentityContinuity {
 public:
  explicit ServerActionSafetyIdentityContinuity(int maximumConsecutiveIncompleteObservations);
  std::set<std::string> lifecycleKeys() const;
  // The identity to use for this scan.
  std::optional<ServerActionSafetyTargetIdentity> observe(
      const std::optional<ServerActionSafetyTargetIdentity>& exactIdentity, std::optional<std::uint32_t> observedPID,
      const std::string& lifecycleKey);
  std::optional<ServerActionSafetyTargetIdentity> retainedIdentity(const std::string& lifecycleKey,
                                                                   std::uint32_t matchingObservedPID) const;
  void retire(const std::string& lifecycleKey) { retainedByLifecycleKey_.erase(lifecycleKey); }
  void clear() { retainedByLifecycleKey_.clear(); }
  int maximumConsecutiveIncompleteObservations() const { return maximum_; }
  bool operator==(const ServerActionSafetyIdentityContinuity&) const = default;

 private:
  struct Retained {
    ServerActionSafetyTargetIdentity identity;
    int consecutiveIncompleteObservations = 0;
    bool operator==(const Retained&) const = default;
  };
  int maximum_;
  std::map<std::string, Retained> retainedByLifecycleKey_;
};

class OverviewForceStopSourceIdentityDecision {
 public:
  static OverviewForceStopSourceIdentityDecision dispatch(ServerActionSafetyTargetIdentity identity) {
    return OverviewForceStopSourceIdentityDecision(std::move(identity));
  }
  static OverviewForceStopSourceIdentityDecision reject() { return OverviewForceStopSourceIdentityDecision(); }
  // The identity to send the Force Stop to; none for `reject`.
  const std::optional<ServerActionSafetyTargetIdentity>& dispatchedIdentity() const { return identity_; }
  bool operator==(const OverviewForceStopSourceIdentityDecision&) const = default;

 private:
  OverviewForceStopSourceIdentityDecision() = default;
  explicit OverviewForceStopSourceIdentityDecision(ServerActionSafetyTargetIdentity identity)
      : identity_(std::move(identity)) {}
  std::optional<ServerActionSafetyTargetIdentity> identity_;
};

namespace OverviewForceStopSourceIdentityPolicy {
// Dispatch to the source only while it is current and observed exactly as it is.
OverviewForceStopSourceIdentityDecision decision(
    const ServerActionSafetyTargetIdentity& sourceIdentity,
    const std::optional<ServerActionSafetyTargetIdentity>& observedIdentity, bool sourceIdentityIsCurrent);
}  // namespace OverviewForceStopSourceIdentityPolicy

}  // namespace velmora::mac
