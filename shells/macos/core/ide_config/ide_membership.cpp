/*
 * Keeps the set of accepted project roots and an ordered list of explicitly requested roots still
 * waiting for an answer, and merges discovery results into both. Roots are queued first;
 * discovered entries then arrive through accept, or through acceptExactPresentEntries, which
 * considers just the requested roots. Both change the two collections together and return an
 * update computed from the accepted set before and after. Pass evidence separately works out which
 * requested roots got no answer. The reconciler functions hold no state and merge whole entry
 * lists by root key.
 */
#include "ide_config/ide_membership.hpp"

#include <algorithm>
#include <map>

#include "ide_config/startup_presentation.hpp"
#include "overview/overview_process_grouping.hpp"
#include "support/unicode.hpp"

namespace velmora::mac {

namespace {

constexpr std::size_t kMaximumRootBytes = 4096;

// The explicit root hint: a bounded absolute path without control characters whose key is neither
// empty nor "/".
std::optional<std::string> explicitRootHint(const std::string& root) {
  if (root.empty() || root.size() > kMaximumRootBytes || !isAbsolutePathText(root)) return std::nullopt;
  if (unicode::containsControlCharacter(root)) return std::nullopt;
  auto key = IDEMembershipCoordinator::normalizedRootKey(root);
  // Length and emptiness are tested again because the checks above saw the raw text, not the
  // normalised key.
  if (key.empty() || key == "/" || key.size() > kMaximumRootBytes) return std::nullopt;
  return key;
}

// Gate for the accepted set: a root for which the policy gives no key is dropped silently. Pending
// roots pass explicitRootHint instead, so accept asks about visibility again before it infers that
// one is absent.
std::optional<std::string> visibleKey(std::string_view root) {
  return IDEProjectPresentationPolicy::visibleProjectRootKey(root);
}

// Unusable roots and duplicates disappear here, and so does the caller's order, so this suits
// lookups but not filling the ordered pending list.
std::set<std::string> hints(const std::vector<std::string>& roots) {
  std::set<std::string> result;
  for (const auto& root : roots)
    if (auto hint = explicitRootHint(root)) result.insert(std::move(*hint));
  return result;
}

// Both differences rely on the sorted order of std::set. With before {a, b} and after {b, c}, c is
// newly accepted, a is removed and the membership counts as changed.
IDEMembershipUpdate makeUpdate(const std::set<std::string>& before, const std::set<std::string>& after,
                               std::vector<std::string> satisfied, std::vector<std::string> absent) {
  IDEMembershipUpdate update;
  update.membershipChanged = before != after;
  update.acceptedRootKeys = after;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::inserter(update.newlyAcceptedRootKeys, update.newlyAcceptedRootKeys.end()));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::inserter(update.removedAcceptedRootKeys, update.removedAcceptedRootKeys.end()));
  update.satisfiedPendingExplicitRootKeys = std::move(satisfied);
  update.confirmedAbsentPendingExplicitRootKeys = std::move(absent);
  return update;
}

// Normalises without the length or visibility tests, so the result can be empty and callers have
// to handle that.
std::string emptyKeyOf(const std::string& path) { return OverviewProcessGrouping::normalizedProjectPath(path); }

}  // namespace

// A pending root confirmed absent may never have been accepted, in which case the removed set
// alone would miss it.
std::set<std::string> IDEMembershipUpdate::presentationRootKeysToRetire() const {
  auto keys = removedAcceptedRootKeys;
  keys.insert(confirmedAbsentPendingExplicitRootKeys.begin(), confirmedAbsentPendingExplicitRootKeys.end());
  return keys;
}

IDEMembershipCoordinator::IDEMembershipCoordinator(const std::vector<std::string>& acceptedProjectRoots) {
  for (const auto& root : acceptedProjectRoots)
    if (auto key = visibleKey(root)) acceptedRootKeys_.insert(std::move(*key));
}

std::string IDEMembershipCoordinator::normalizedRootKey(std::string_view path) {
  return OverviewProcessGrouping::normalizedProjectPath(path);
}

// Keeps the order of first request and compares normalised keys, so a second spelling of a queued
// root adds nothing. A root that is already accepted is still queued.
void IDEMembershipCoordinator::enqueueExplicitProjectRoots(const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    auto hint = explicitRootHint(root);
    if (hint && std::find(pending_.begin(), pending_.end(), *hint) == pending_.end()) pending_.push_back(*hint);
  }
}

// The result tells whether the pending list grew. Bootstrap is marked completed even when no hint
// was usable.
bool IDEMembershipCoordinator::completeCacheHintBootstrap(const std::vector<std::string>& projectRoots) {
  const auto before = pending_;
  enqueueExplicitProjectRoots(projectRoots);
  cacheHintBootstrapCompleted_ = true;
  return before != pending_;
}

// Returns true only when an accepted root was removed; one that was merely pending is dropped too,
// but gives false. Clearing both collections keeps explicitProjectRootsForNextOwner from handing
// the root on. A later discovery can accept it again.
bool IDEMembershipCoordinator::removeProjectRoot(const std::string& root) {
  if (!IDEProjectPresentationPolicy::isVisibleProjectRoot(root)) return false;
  const auto key = normalizedRootKey(root);
  if (key.empty()) return false;
  std::erase(pending_, key);
  return acceptedRootKeys_.erase(key) > 0;
}

// Pending roots come first in their queue order, then the accepted ones not already listed.
// Pending [c, a] with accepted {a, b} gives c, a, b.
std::vector<std::string> IDEMembershipCoordinator::explicitProjectRootsForNextOwner() const {
  auto roots = pending_;
  for (const auto& key : acceptedRootKeys_)  // a std::set iterates in ascending order
    if (std::find(pending_.begin(), pending_.end(), key) == pending_.end()) roots.push_back(key);
  return roots;
}

IDEMembershipUpdate IDEMembershipCoordinator::accept(
    const std::vector<IdeDiscoveryEntry>& entries, IdeDiscoveryCoverage coverage,
    const std::optional<std::vector<std::string>>& capturedExplicitProjectRoots,
    const std::vector<std::string>& confirmedAbsentExplicitProjectRoots) {
  // Copied before any change, because makeUpdate needs the old set to work out the differences.
  const auto before = acceptedRootKeys_;
  std::set<std::string> found;
  std::vector<std::string> entryRoots;
  for (const auto& entry : entries) {
    if (auto key = visibleKey(entry.projectRoot())) found.insert(std::move(*key));
    entryRoots.push_back(entry.projectRoot());
  }
  const auto foundHints = hints(entryRoots);
  // Without a captured list the current queue stands in for it. When a list is given, a root
  // queued after the capture is not in it, so this pass cannot declare that root absent.
  const auto captured = hints(capturedExplicitProjectRoots.value_or(pending_));
  std::set<std::string> absent;
  // An absence counts only for a root that was asked for and that no entry reports; a discovered
  // entry outweighs a contradicting absence.
  for (const auto& key : hints(confirmedAbsentExplicitProjectRoots))
    if (captured.contains(key) && !foundHints.contains(key)) absent.insert(key);

  // Complete coverage replaces the accepted set, while other coverage only adds to it and removes
  // confirmed absences. From {a, b} with c found and b confirmed absent, complete gives {c} and
  // partial gives {a, c}.
  if (coverage == IdeDiscoveryCoverage::complete) {
    acceptedRootKeys_ = found;
  } else {
    acceptedRootKeys_.insert(found.begin(), found.end());
    for (const auto& key : absent) acceptedRootKeys_.erase(key);
  }

  std::vector<std::string> satisfied, confirmedAbsent, stillPending;
  // Each pending root ends in exactly one list, and being found is tested first. A complete pass
  // also settles a captured, visible root it did not find, even without an explicit confirmation.
  // Everything else waits for another pass.
  for (const auto& root : pending_) {
    if (found.contains(root)) {
      satisfied.push_back(root);
    } else if (absent.contains(root)) {
      confirmedAbsent.push_back(root);
    } else if (coverage == IdeDiscoveryCoverage::complete && captured.contains(root) &&
               IDEProjectPresentationPolicy::isVisibleProjectRoot(root)) {
      confirmedAbsent.push_back(root);
    } else {
      stillPending.push_back(root);
    }
  }
  pending_ = std::move(stillPending);
  return makeUpdate(before, acceptedRootKeys_, std::move(satisfied), std::move(confirmedAbsent));
}

// Only adds members. Entries outside the request are ignored, and a requested root with no entry
// proves nothing here: it stays accepted or pending as it was, and the update reports no absences.
IDEMembershipUpdate IDEMembershipCoordinator::acceptExactPresentEntries(
    const std::vector<IdeDiscoveryEntry>& entries, const std::vector<std::string>& requestedProjectRoots) {
  const auto before = acceptedRootKeys_;
  std::set<std::string> requested, present;
  for (const auto& root : requestedProjectRoots)
    if (auto key = visibleKey(root)) requested.insert(std::move(*key));
  for (const auto& entry : entries)
    if (auto key = visibleKey(entry.projectRoot()); key && requested.contains(*key)) present.insert(std::move(*key));
  acceptedRootKeys_.insert(present.begin(), present.end());
  std::vector<std::string> satisfied, stillPending;
  // The conditional yields one of the two vectors itself, not a copy, so the push reaches the
  // named list.
  for (const auto& root : pending_) (present.contains(root) ? satisfied : stillPending).push_back(root);
  pending_ = std::move(stillPending);
  return makeUpdate(before, acceptedRootKeys_, std::move(satisfied), {});
}

std::vector<IdeDiscoveryEntry> IDEMembershipCoordinator::enrichmentEntries(
    const std::vector<IdeDiscoveryEntry>& entries) const {
  std::vector<IdeDiscoveryEntry> members;
  std::set<std::string> kept;
  for (const auto& entry : entries) {
    const auto key = visibleKey(entry.projectRoot());
    // The insertion comes last so that only accepted keys are recorded; the first entry for a root
    // wins and the input order is kept.
    if (key && acceptedRootKeys_.contains(*key) && kept.insert(*key).second) members.push_back(entry);
  }
  return members;
}

std::vector<IdeDiscoveryEntry> IDEMembershipCoordinator::publishableEntries(
    const std::vector<IdeDiscoveryEntry>& entries) const {
  return enrichmentEntries(entries);
}

// A partial result is never committed, even when no cache exists. After complete coverage, an
// unchanged membership with an existing cache and no recovery needed skips the write.
bool IDEMembershipCoordinator::shouldCommitMembershipCache(IdeDiscoveryCoverage coverage, bool membershipChanged,
                                                           bool cacheRecoveryRequired, bool cacheExists) {
  return coverage == IdeDiscoveryCoverage::complete && (membershipChanged || cacheRecoveryRequired || !cacheExists);
}

IDEMembershipPassEvidence::IDEMembershipPassEvidence(
    const std::vector<std::string>& capturedExplicitProjectRoots,
    const std::vector<IdeDiscoveryEntry>& discoveredEntries,
    const std::vector<std::string>& confirmedAbsentExplicitProjectRoots) {
  for (const auto& root : capturedExplicitProjectRoots)
    if (auto key = emptyKeyOf(root); !key.empty()) capturedExplicitRootKeys.insert(std::move(key));
  for (const auto& entry : discoveredEntries)
    if (auto key = emptyKeyOf(entry.projectRoot()); !key.empty()) discoveredRootKeys.insert(std::move(key));
  // Has to run after the two loops above, since an absence is kept only if its root was captured
  // and not discovered.
  for (const auto& root : confirmedAbsentExplicitProjectRoots) {
    auto key = emptyKeyOf(root);
    if (!key.empty() && capturedExplicitRootKeys.contains(key) && !discoveredRootKeys.contains(key))
      confirmedAbsentRootKeys.insert(std::move(key));
  }
}

// Captured {a, b, c} with a discovered and b confirmed absent leaves {c}.
std::set<std::string> IDEMembershipPassEvidence::unresolvedExplicitRootKeys() const {
  std::set<std::string> unresolved;
  for (const auto& key : capturedExplicitRootKeys)
    if (!discoveredRootKeys.contains(key) && !confirmedAbsentRootKeys.contains(key)) unresolved.insert(key);
  return unresolved;
}

// Cancellation or a lost owner outranks the revision test, so a retry is offered only while the
// owner is still current.
IDEMembershipPassFenceDecision IDEMembershipPassFence::decision(bool isCancelled, bool ownerIsCurrent,
                                                                bool revisionMatches) {
  if (isCancelled || !ownerIsCurrent) return IDEMembershipPassFenceDecision::cancel;
  return revisionMatches ? IDEMembershipPassFenceDecision::commit : IDEMembershipPassFenceDecision::retryCurrentOwner;
}

bool IDEMembershipDeviceSnapshotRefreshAdmission::isSatisfied(
    std::uint64_t completedPassSerial, std::uint64_t initialPassSerial,
    const std::optional<IDEMembershipPassEvidence>& passEvidence, bool hasPendingExplicitRoots,
    bool publicationAllowed) {
  // The comparison is strict, so the pass already counted at the start does not satisfy the
  // request: from serial 7, only 8 or later will do. Missing evidence also fails, and testing it
  // first keeps the dereference valid.
  return completedPassSerial > initialPassSerial && passEvidence &&
         passEvidence->unresolvedExplicitRootKeys().empty() && !hasPendingExplicitRoots && publicationAllowed;
}

namespace IDEMembershipReconciler {

// Falling back to the id keeps entries without a usable root from all collapsing into one empty
// key.
std::string rootKey(const IdeDiscoveryEntry& entry) {
  auto key = emptyKeyOf(entry.projectRoot());
  return key.empty() ? emptyKeyOf(entry.id()) : key;
}

namespace {
// The first entry for a key wins and order is kept, unlike dictionaryByRoot below, where the last
// one wins.
std::vector<IdeDiscoveryEntry> deduplicated(const std::vector<IdeDiscoveryEntry>& entries) {
  std::vector<IdeDiscoveryEntry> result;
  std::set<std::string> seen;
  for (const auto& entry : entries)
    if (seen.insert(rootKey(entry)).second) result.push_back(entry);
  return result;
}

std::map<std::string, IdeDiscoveryEntry> dictionaryByRoot(const std::vector<IdeDiscoveryEntry>& entries) {
  std::map<std::string, IdeDiscoveryEntry> byRoot;
  for (const auto& entry : entries) byRoot.insert_or_assign(rootKey(entry), entry);
  return byRoot;
}
}  // namespace

// Membership comes from the discovery, but an entry already held is preferred over its newly
// discovered counterpart, so details it has gained are not overwritten. With current [a, b] and
// discovered [b, c], truncated coverage gives a, b, c; otherwise a is dropped and the held b is
// returned with c.
std::vector<IdeDiscoveryEntry> reconcile(const std::vector<IdeDiscoveryEntry>& current,
                                         const std::vector<IdeDiscoveryEntry>& discovered,
                                         IdeDiscoveryCoverage coverage) {
  const auto found = deduplicated(discovered);
  std::vector<IdeDiscoveryEntry> result;
  if (coverage == IdeDiscoveryCoverage::truncated) {
    result = current;
    std::set<std::string> keys;
    for (const auto& entry : result) keys.insert(rootKey(entry));
    for (const auto& entry : found)
      if (keys.insert(rootKey(entry)).second) result.push_back(entry);
  } else {
    const auto byRoot = dictionaryByRoot(current);
    for (const auto& entry : found) {
      const auto known = byRoot.find(rootKey(entry));
      result.push_back(known == byRoot.end() ? entry : known->second);
    }
  }
  return IdeDiscoveryCanonicalOrdering::sorted(result);
}

// Replaces entries but never adds or removes a root, so enrichment that arrives late for a removed
// project cannot bring it back.
std::vector<IdeDiscoveryEntry> applyingEnrichment(const std::vector<IdeDiscoveryEntry>& current,
                                                  const std::vector<IdeDiscoveryEntry>& enriched) {
  const auto byRoot = dictionaryByRoot(enriched);
  std::vector<IdeDiscoveryEntry> result;
  for (const auto& entry : current) {
    const auto fresh = byRoot.find(rootKey(entry));
    result.push_back(fresh == byRoot.end() ? entry : fresh->second);
  }
  return IdeDiscoveryCanonicalOrdering::sorted(result);
}

// The first entry with the same key is replaced and later duplicates are dropped; without a match
// the entry is appended. The final sort decides its position either way.
std::vector<IdeDiscoveryEntry> upsertingExactEntry(const std::vector<IdeDiscoveryEntry>& current,
                                                   const IdeDiscoveryEntry& exactEntry) {
  const auto key = rootKey(exactEntry);
  std::vector<IdeDiscoveryEntry> result;
  bool placed = false;
  for (const auto& entry : current) {
    if (rootKey(entry) != key) {
      result.push_back(entry);
    } else if (!placed) {
      result.push_back(exactEntry);
      placed = true;
    }
  }
  if (!placed) result.push_back(exactEntry);
  return IdeDiscoveryCanonicalOrdering::sorted(result);
}

// Compares root keys only, so order, duplicates and changed details do not count as a difference.
bool hasSameMembership(const std::vector<IdeDiscoveryEntry>& a, const std::vector<IdeDiscoveryEntry>& b) {
  std::set<std::string> left, right;
  for (const auto& entry : a) left.insert(rootKey(entry));
  for (const auto& entry : b) right.insert(rootKey(entry));
  return left == right;
}

}  // namespace IDEMembershipReconciler

}  // namespace velmora::mac
