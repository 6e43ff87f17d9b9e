#pragma once
// The entries retained across a change of the discovery owner, so that a project whose server runs
// keeps its Stop and Restart controls (and its place in the device snapshot) until the new owner's
// passes have made it a member again; and the policies that bring a cloned, imported or received
// project into the list. Plain values, used on the main thread.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "ide_config/refresh_schedules.hpp"

namespace velmora::mac {

class IDEServerLifecycleMembershipContinuity {
 public:
  std::vector<IdeDiscoveryEntry> retainedEntries() const;
  void beginOwnerRefresh(const std::vector<IdeDiscoveryEntry>& authoritativeEntries);
  void retire(const std::set<std::string>& rootKeys);
  void clear() { retained_.clear(); }
  std::vector<IdeDiscoveryEntry> merging(const std::vector<IdeDiscoveryEntry>& currentAuthoritativeEntries) const;
  bool permitsLifecycleActions(const IdeDiscoveryEntry& entry, bool isCurrentlyActionable, bool hasLiveServer,
                               bool processTopologyAuthoritative) const;
  bool operator==(const IDEServerLifecycleMembershipContinuity&) const = default;

 private:
  std::map<std::string, IdeDiscoveryEntry> retained_;
};

// Bounded retries of a cloned target's membership discovery: busy attempts do not count, the first
// success ends them, and after `maximumFailures` failures the ordinary scheduled passes take over.
struct IDEPostCloneDiscoveryPolicy {
  enum class AttemptOutcome { busy, failed, succeeded };

  int maximumFailures = 1;
  bool membershipIsPending = true;
  int failures = 0;

  explicit IDEPostCloneDiscoveryPolicy(int maximum) : maximumFailures(maximum < 1 ? 1 : maximum) {}
  bool operator==(const IDEPostCloneDiscoveryPolicy&) const = default;

  bool shouldAttemptMembership() const { return membershipIsPending && failures < maximumFailures; }
  void record(AttemptOutcome outcome);
  // The clone changed what is on disk: the next pass measures it exactly.
  static void markExactDiskUsageDue(IDEDiskUsageRefreshSchedule& schedule) {
    schedule.lastSuccessfulExactRefreshAt.reset();
    schedule.lastFailedExactRefreshAt.reset();
  }
};

enum class IDEPostCloneDeviceReconciliationDecision { publishImmediately, refreshCompleteMembership };

struct IDEPostCloneDeviceReconciliationPolicy {
  // A device snapshot must not lack the new project: without complete membership a complete pass
  // runs first.
  static IDEPostCloneDeviceReconciliationDecision decision(bool hasCompleteMembershipAuthority) {
    return hasCompleteMembershipAuthority ? IDEPostCloneDeviceReconciliationDecision::publishImmediately
                                          : IDEPostCloneDeviceReconciliationDecision::refreshCompleteMembership;
  }
};

}  // namespace velmora::mac
