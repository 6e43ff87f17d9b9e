#pragma once
// Which discovered projects are members of the app's project list. The coordinator keeps the
// membership (a set of root keys) and the queue of explicit roots the next discovery pass must
// look at, and takes each pass result by its coverage: a complete pass decides the membership, a
// truncated one may add and may remove only roots it proved absent. The reconciler merges entry
// lists by root key. Pure values, used on the main thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"

namespace velmora::mac {

struct IDEMembershipUpdate {
  bool membershipChanged = false;
  std::set<std::string> acceptedRootKeys;
  std::set<std::string> newlyAcceptedRootKeys;
  std::set<std::string> removedAcceptedRootKeys;
  std::vector<std::string> satisfiedPendingExplicitRootKeys;
  std::vector<std::string> confirmedAbsentPendingExplicitRootKeys;
  bool operator==(const IDEMembershipUpdate&) const = default;
  // The removed members and the pending roots proved absent: per-project state to forget.
  std::set<std::string> presentationRootKeysToRetire() const;
};

class IDEMembershipCoordinator {
 public:
  explicit IDEMembershipCoordinator(const std::vector<std::string>& acceptedProjectRoots = {});

  const std::set<std::string>& acceptedRootKeys() const { return acceptedRootKeys_; }
  bool cacheHintBootstrapCompleted() const { return cacheHintBootstrapCompleted_; }
  const std::vector<std::string>& pendingExplicitRootsInOrder() const { return pending_; }

  static std::string normalizedRootKey(std::string_view path);
  void enqueueExplicitProjectRoot(const std::string& root) { enqueueExplicitProjectRoots({root}); }
  void enqueueExplicitProjectRoots(const std::vector<std::string>& roots);
  // Queues the roots and marks the bootstrap completed; true when the queue changed.
  bool completeCacheHintBootstrap(const std::vector<std::string>& projectRoots);
  // True when the root was a member; its pending occurrences go too.
  bool removeProjectRoot(const std::string& root);
  std::vector<std::string> explicitProjectRootsForNextPass() const { return pending_; }
  // The queue, then every member not queued in ascending order.
  std::vector<std::string> explicitProjectRootsForNextOwner() const;

  IDEMembershipUpdate accept(const std::vector<IdeDiscoveryEntry>& entries, IdeDiscoveryCoverage coverage,
                             const std::optional<std::vector<std::string>>& capturedExplicitProjectRoots,
                             const std::vector<std::string>& confirmedAbsentExplicitProjectRoots);
  IDEMembershipUpdate acceptExactPresentEntries(const std::vector<IdeDiscoveryEntry>& entries,
                                                const std::vector<std::string>& requestedProjectRoots);

  // The member entries of the list: visible, keyed, accepted, one per key (first kept), in order.
  std::vector<IdeDiscoveryEntry> enrichmentEntries(const std::vector<IdeDiscoveryEntry>& entries) const;
  std::vector<IdeDiscoveryEntry> publishableEntries(const std::vector<IdeDiscoveryEntry>& entries) const;

  static bool shouldCommitMembershipCache(IdeDiscoveryCoverage coverage, bool membershipChanged,
                                          bool cacheRecoveryRequired, bool cacheExists);
  bool operator==(const IDEMembershipCoordinator&) const = default;

 private:
  std::set<std::string> acceptedRootKeys_;
  bool cacheHintBootstrapCompleted_ = false;
  std::vector<std::string> pending_;
};

struct IDEMembershipPassEvidence {
  IDEMembershipPassEvidence(const std::vector<std::string>& capturedExplicitProjectRoots,
                            const std::vector<IdeDiscoveryEntry>& discoveredEntries,
                            const std::vector<std::string>& confirmedAbsentExplicitProjectRoots);
  std::set<std::string> capturedExplicitRootKeys;
  std::set<std::string> discoveredRootKeys;
  std::set<std::string> confirmedAbsentRootKeys;
  std::set<std::string> unresolvedExplicitRootKeys() const;
  bool operator==(const IDEMembershipPassEvidence&) const = default;
};

enum class IDEMembershipPassFenceDecision { commit, retryCurrentOwner, cancel };
namespace IDEMembershipPassFence {
IDEMembershipPassFenceDecision decision(bool isCancelled, bool ownerIsCurrent, bool revisionMatches);
}

namespace IDEMembershipDeviceSnapshotRefreshAdmission {
bool isSatisfied(std::uint64_t completedPassSerial, std::uint64_t initialPassSerial,
                 const std::optional<IDEMembershipPassEvidence>& passEvidence, bool hasPendingExplicitRoots,
                 bool publicationAllowed);
}

namespace IDEMembershipReconciler {
// Keyed by the root key of the project root, or of the id when the root has none.
std::string rootKey(const IdeDiscoveryEntry& entry);
std::vector<IdeDiscoveryEntry> reconcile(const std::vector<IdeDiscoveryEntry>& current,
                                         const std::vector<IdeDiscoveryEntry>& discovered,
                                         IdeDiscoveryCoverage coverage);
std::vector<IdeDiscoveryEntry> applyingEnrichment(const std::vector<IdeDiscoveryEntry>& current,
                                                  const std::vector<IdeDiscoveryEntry>& enriched);
std::vector<IdeDiscoveryEntry> upsertingExactEntry(const std::vector<IdeDiscoveryEntry>& current,
                                                   const IdeDiscoveryEntry& exactEntry);
bool hasSameMembership(const std::vector<IdeDiscoveryEntry>& a, const std::vector<IdeDiscoveryEntry>& b);
}  // namespace IDEMembershipReconciler

}  // namespace velmora::mac
