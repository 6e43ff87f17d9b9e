/*
 * Decides from log records whether the windows that last showed a thread have since been removed,
 * and later whether that finding still stands. makeProof gathers the owner syncs and route
 * rebounds that name the thread; a rebound leads to the two-window path, otherwise a single owning
 * window must carry the proof. On both paths a window must be out of the live set and removed
 * after its own latest evidence. remainsValid then looks at newer records alone and gives false
 * once one of them conflicts with the proof.
 */
#include "codex_routing/codex_closed_thread_lineage.hpp"

#include <algorithm>
#include <vector>

#include "codex_routing/codex_thread_owner_route_matcher.hpp"

namespace velmora::mac {

namespace {

using Proof = CodexClosedThreadLineageProof;
using Snapshot = CodexLogWindowSnapshot;
namespace M = CodexThreadOwnerRouteMatcher;

// The window's kept renderer state is an explicit removal of that window, at or after the minimum,
// later than `evidence`.
bool removedAfter(const Snapshot& snapshot, std::int64_t window, CodexDate evidence, CodexDate minimum) {
  const auto it = snapshot.latestPrimaryRendererVisibilityByWindowID.find(window);
  if (it == snapshot.latestPrimaryRendererVisibilityByWindowID.end()) return false;
  const auto& state = it->second;
  // The comparison with the evidence is strict: for evidence at 10:00:05, a removal at 10:00:05
  // proves nothing because the order is unknown, while one at 10:00:06 counts.
  return state.windowID == window && state.isExplicitRemoval && !state.isVisible && state.timestamp >= minimum &&
         state.timestamp > evidence;
}

CodexDate removalTime(const Snapshot& snapshot, std::int64_t window) {
  // The lookup throws for an unknown window, so call this only after removedAfter has returned
  // true for the same window.
  return snapshot.latestPrimaryRendererVisibilityByWindowID.at(window).timestamp;
}

std::optional<Proof> makeReboundProof(const std::string& targetUUID, std::string_view targetThreadID,
                                      const std::vector<Snapshot::OwnerSync>& targetOwners,
                                      const std::vector<Snapshot::CapturedSessionRouteRebound>& targetRebounds,
                                      const Snapshot& snapshot, CodexDate minimum) {
  // With several rebounds it would be unclear which pair of windows showed the thread last, so
  // exactly one is required.
  if (targetRebounds.size() != 1) return std::nullopt;
  const auto& rebound = targetRebounds.front();
  if (rebound.timestamp < minimum) return std::nullopt;
  const auto previous = rebound.previousWindowID, next = rebound.windowID;
  // The ids must be non-negative and distinct, and each window id must equal its owner's web
  // contents id. A rebound from window 3 to window 5 needs owners 3 and 5.
  if (previous < 0 || next < 0 || previous == next || rebound.previousOwnerWebContentsID != previous ||
      rebound.ownerWebContentsID != next)
    return std::nullopt;
  const auto nextSync = snapshot.latestOwnerSyncByWindowID.find(next);
  if (nextSync == snapshot.latestOwnerSyncByWindowID.end()) return std::nullopt;
  const auto& sync = nextSync->second;
  // The distance is absolute because the sync may be logged on either side of the rebound. A sync
  // 0.8 seconds before or after it passes the limit below; one 1.1 seconds away does not.
  const auto gap = sync.timestamp > rebound.timestamp ? sync.timestamp - rebound.timestamp
                                                      : rebound.timestamp - sync.timestamp;
  if (sync.windowID != next || sync.originWebContentsID != next || sync.timestamp < minimum ||
      gap > std::chrono::seconds(1) || !M::matches(sync.conversationID, sync.ownerRoutePath, targetThreadID))
    return std::nullopt;
  if (targetOwners.empty()) return std::nullopt;
  // The rebound is the least evidence for the previous window, and a later owner sync of that
  // window raises it. With a rebound at second 10 and such a sync at second 12, a removal at
  // second 11 is too early.
  CodexDate previousEvidence = rebound.timestamp;
  for (const auto& owner : targetOwners) {
    // A third window that names the thread may still show it, so it defeats the proof, as does a
    // sync from before the minimum.
    if ((owner.windowID != previous && owner.windowID != next) || owner.timestamp < minimum) return std::nullopt;
    if (owner.windowID == previous) previousEvidence = std::max(previousEvidence, owner.timestamp);
  }
  const CodexDate nextEvidence = std::max(rebound.timestamp, sync.timestamp);
  // Both windows must be gone, each measured against its own evidence; one surviving window could
  // still show the thread.
  for (const auto& [window, evidence] : {std::pair{previous, previousEvidence}, std::pair{next, nextEvidence}})
    if (snapshot.livePrimaryRendererWindowIDs.contains(window) || !removedAfter(snapshot, window, evidence, minimum))
      return std::nullopt;
  // The later removal is the moment from which neither window remained.
  return Proof{targetUUID,
               {previous, next},
               std::max(removalTime(snapshot, previous), removalTime(snapshot, next)),
               Proof::Source::capturedRouteRebound};
}

}  // namespace

std::optional<Proof> CodexClosedThreadLineagePolicy::makeProof(std::string_view targetThreadID,
                                                               const Snapshot& snapshot,
                                                               CodexDate minimumEvidenceTimestamp) {
  // Thread ids are compared in canonical form, so different spellings of one UUID still match.
  const auto target = M::canonicalUUID(targetThreadID);
  if (!target) return std::nullopt;
  std::vector<Snapshot::OwnerSync> owners;
  for (const auto& [key, sync] : snapshot.latestOwnerSyncByWindowID) {
    if (!M::matches(sync.conversationID, sync.ownerRoutePath, targetThreadID)) continue;
    // Only entries that name the target are checked for a matching key here; inconsistent entries
    // of other threads are passed over.
    if (key != sync.windowID) return std::nullopt;
    owners.push_back(sync);
  }
  std::vector<Snapshot::CapturedSessionRouteRebound> rebounds;
  for (const auto& [key, rebound] : snapshot.latestCapturedSessionRouteReboundByConversationID) {
    if (M::canonicalUUID(rebound.conversationID) != target) continue;
    // The record names the target but its key does not, so the map cannot be relied on for this
    // thread.
    if (M::canonicalUUID(key) != target) return std::nullopt;
    rebounds.push_back(rebound);
  }
  // Once a rebound exists its result is final: a failed rebound proof does not fall back to the
  // single-owner rule below, which would ignore the second window.
  if (!rebounds.empty())
    return makeReboundProof(*target, targetThreadID, owners, rebounds, snapshot, minimumEvidenceTimestamp);

  // No owner gives nothing to prove, and two owners without a rebound leave open which window
  // showed the thread last.
  if (owners.size() != 1) return std::nullopt;
  const auto& owner = owners.front();
  const auto window = owner.windowID;
  if (window < 0 || owner.originWebContentsID != window || owner.timestamp < minimumEvidenceTimestamp ||
      snapshot.livePrimaryRendererWindowIDs.contains(window) ||
      !removedAfter(snapshot, window, owner.timestamp, minimumEvidenceTimestamp))
    return std::nullopt;
  return Proof{*target, {window}, removalTime(snapshot, window), Proof::Source::directOwner};
}

bool CodexClosedThreadLineagePolicy::remainsValid(
    const Proof& proof, const std::map<std::int64_t, Snapshot::OwnerSync>& latestOwnerSyncByWindowID,
    const std::map<std::int64_t, bool>& latestRendererVisibilityByWindowID,
    const std::map<std::int64_t, Snapshot::PrimaryRendererVisibility>& latestPrimaryRendererVisibilityByWindowID,
    const std::map<std::string, Snapshot::CapturedSessionRouteRebound>&
        latestCapturedSessionRouteReboundByConversationID) {
  const auto target = M::canonicalUUID(proof.canonicalThreadID);
  if (!target || proof.rendererWindowIDs.empty()) return false;
  const auto& windows = proof.rendererWindowIDs;
  // A new sync on one of the proof's windows undoes it even when it names another thread, because
  // a removed window should report no owner. A key that disagrees with its record undoes it too,
  // whichever window it concerns.
  for (const auto& [key, sync] : latestOwnerSyncByWindowID)
    if (key < 0 || key != sync.windowID || windows.contains(key) ||
        M::matches(sync.conversationID, sync.ownerRoutePath, proof.canonicalThreadID))
      return false;
  // Either the key or the record naming the thread is enough, since a new rebound means its route
  // moved again.
  for (const auto& [key, rebound] : latestCapturedSessionRouteReboundByConversationID)
    if (M::canonicalUUID(key) == target || M::canonicalUUID(rebound.conversationID) == target) return false;
  // A repeated removal of a proof window is harmless; only a visible state for it counts against
  // the proof.
  for (const auto& [key, state] : latestPrimaryRendererVisibilityByWindowID)
    if (key < 0 || key != state.windowID || (windows.contains(key) && state.isVisible)) return false;
  // A window missing from this map has no news, and a recorded false agrees with the removal.
  for (const auto window : windows)
    if (const auto it = latestRendererVisibilityByWindowID.find(window);
        it != latestRendererVisibilityByWindowID.end() && it->second)
      return false;
  return true;
}

bool CodexClosedThreadLineagePolicy::remainsValid(const Proof& proof, const CodexLogWindowSnapshotDelta& after) {
  return remainsValid(proof, after.latestOwnerSyncByWindowID, after.latestRendererVisibilityByWindowID,
                      after.latestPrimaryRendererVisibilityByWindowID,
                      after.latestCapturedSessionRouteReboundByConversationID);
}

}  // namespace velmora::mac
