/*
 * Turns a window's conversation id and route path into a route category and a match with a
 * requested thread, then combines these per-window answers into decisions about whole sets of
 * windows. Ids are brought to canonical form before they are compared, so letter case has no
 * effect. The absence check walks the live windows and asks of each whether its route is known and
 * whether it shows the thread; the delta check runs that same check before and after merging newer
 * log records. The rebound functions work from recorded route moves instead. No state is kept
 * between calls, so callers must pass window sets and owner syncs that belong together.
 */
#include "codex_routing/codex_thread_owner_route_matcher.hpp"

#include <algorithm>
#include <chrono>

#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

using Category = CodexOwnerRouteCategory;
using Assessment = CodexTargetAbsenceAssessment;
namespace M = CodexThreadOwnerRouteMatcher;

// Both prefixes are cut off by their own length before the rest is parsed as a UUID, so each must
// keep its closing ":" or "/".
constexpr std::string_view kClientNewThread = "client-new-thread:";
constexpr std::string_view kLocal = "/local/";

// Indexed by the enumerator's integer value, so the entries must stay in the enum's declaration
// order; inserting a category in one place alone would shift every later name.
constexpr std::string_view kCategoryNames[] = {"indexCanonicalUUID",
                                               "indexCanonicalClientNewThread",
                                               "indexNoncanonicalClientNewThread",
                                               "rootCanonicalClientNewThread",
                                               "rootNoncanonicalClientNewThread",
                                               "localCanonical",
                                               "localConversationMismatch",
                                               "localMalformed",
                                               "otherAbsolute",
                                               "unknown"};
// The same positional rule applies here: entry 0 is invalidTarget and entry 8 is proven, as in the
// enum.
constexpr std::string_view kAssessmentNames[] = {"invalidTarget", "emptyWindowSet",
                                                 "countMismatch", "missingOwner",
                                                 "ownerWindowIDMismatch", "staleOwner",
                                                 "noncanonicalOrUnknownRoute", "targetPresent",
                                                 "proven"};

// The categories that identify a window's content well enough to count in an absence proof. A
// category added later falls into the default and blocks the proof until it is listed here.
bool isKnownCanonicalOwnerRoute(std::string_view conversationID, std::string_view ownerRoutePath) {
  switch (M::ownerRouteCategory(conversationID, ownerRoutePath)) {
    case Category::indexCanonicalUUID:
    case Category::indexCanonicalClientNewThread:
    case Category::rootCanonicalClientNewThread:
    case Category::localCanonical:
      return true;
    default:
      return false;
  }
}

// Subtracts the earlier time from the later, so the argument order does not matter. The limit is
// inclusive: exactly 1 s apart passes, anything longer fails.
bool withinOneSecond(CodexDate a, CodexDate b) {
  const auto difference = a > b ? a - b : b - a;
  return difference <= std::chrono::seconds(1);
}

}  // namespace

std::string_view rawValue(CodexOwnerRouteCategory category) { return kCategoryNames[static_cast<int>(category)]; }

// Inverse of rawValue by linear search over the list of all categories. The comparison is exact
// and case-sensitive, and a category missing from that list could not be found by name.
std::optional<CodexOwnerRouteCategory> codexOwnerRouteCategory(std::string_view raw) {
  for (const auto category : allCodexOwnerRouteCategories)
    if (rawValue(category) == raw) return category;
  return std::nullopt;
}

std::string_view rawValue(CodexTargetAbsenceAssessment assessment) {
  return kAssessmentNames[static_cast<int>(assessment)];
}

std::optional<CodexTargetAbsenceAssessment> codexTargetAbsenceAssessment(std::string_view raw) {
  for (const auto assessment : allCodexTargetAbsenceAssessments)
    if (rawValue(assessment) == raw) return assessment;
  return std::nullopt;
}

std::optional<std::string> M::canonicalUUID(std::string_view text) { return canonicalLowercaseUUID(text); }

// The prefix test must come first: substr throws when its start lies beyond the end of a shorter
// id. The whole remainder has to be the UUID, so trailing text makes the id invalid.
bool M::isValidNewSessionProvisionalConversationID(std::string_view conversationID) {
  return conversationID.starts_with(kClientNewThread) &&
         canonicalUUID(conversationID.substr(kClientNewThread.size())).has_value();
}

bool M::isCanonicalNewSessionOwner(std::string_view conversationID, std::string_view ownerRoutePath) {
  return isValidNewSessionProvisionalConversationID(conversationID) &&
         (ownerRoutePath == "/" || ownerRoutePath == "/index.html");
}

CodexOwnerRouteCategory M::ownerRouteCategory(std::string_view conversationID, std::string_view ownerRoutePath) {
  const bool provisionalPrefix = conversationID.starts_with(kClientNewThread);
  const bool provisional = isValidNewSessionProvisionalConversationID(conversationID);
  // A plain thread UUID is accepted on this route but not on "/", where the same id yields
  // unknown.
  if (ownerRoutePath == "/index.html") {
    if (canonicalUUID(conversationID)) return Category::indexCanonicalUUID;
    if (provisionalPrefix)
      return provisional ? Category::indexCanonicalClientNewThread : Category::indexNoncanonicalClientNewThread;
    return Category::unknown;
  }
  if (ownerRoutePath == "/") {
    if (provisionalPrefix)
      return provisional ? Category::rootCanonicalClientNewThread : Category::rootNoncanonicalClientNewThread;
    return Category::unknown;
  }
  if (ownerRoutePath.starts_with(kLocal)) {
    // Everything after the prefix is parsed, so "/local/<UUID>/" or an added query string counts
    // as malformed.
    const auto routeUUID = canonicalUUID(ownerRoutePath.substr(kLocal.size()));
    if (!routeUUID) return Category::localMalformed;
    // routeUUID holds a value here, so a conversation id without a canonical form can never
    // compare equal to it; such an id passes only if it is provisional.
    if (canonicalUUID(conversationID) == routeUUID || provisional) return Category::localCanonical;
    return Category::localConversationMismatch;
  }
  return ownerRoutePath.starts_with("/") ? Category::otherAbsolute : Category::unknown;
}

bool M::matches(std::string_view conversationID, std::string_view ownerRoutePath, std::string_view targetThreadID) {
  const auto target = canonicalUUID(targetThreadID);
  if (!target) return false;
  // target is known to hold a value, so an unparsable conversation id compares unequal instead of
  // matching as two empty optionals would.
  if (ownerRoutePath == "/index.html") return canonicalUUID(conversationID) == target;
  if (ownerRoutePath.starts_with(kLocal)) {
    if (canonicalUUID(ownerRoutePath.substr(kLocal.size())) != target) return false;
    return canonicalUUID(conversationID) == target || isValidNewSessionProvisionalConversationID(conversationID);
  }
  return false;
}

std::map<CodexOwnerRouteCategory, std::int64_t> M::liveOwnerRouteCategoryCounts(
    const std::set<std::int64_t>& liveRendererWindowIDs, const OwnerSyncs& latestOwnerSyncByWindowID) {
  std::map<CodexOwnerRouteCategory, std::int64_t> counts;
  // Live windows without an owner sync are skipped, so the counts can add up to less than the
  // number of live windows. Syncs of windows that are not live are ignored.
  for (const auto id : liveRendererWindowIDs)
    if (const auto it = latestOwnerSyncByWindowID.find(id); it != latestOwnerSyncByWindowID.end())
      ++counts[ownerRouteCategory(it->second.conversationID, it->second.ownerRoutePath)];
  return counts;
}

CodexTargetAbsenceAssessment M::assessTargetAbsence(std::string_view targetThreadID, std::int64_t nativeWindowCount,
                                                    const std::set<std::int64_t>& liveRendererWindowIDs,
                                                    const OwnerSyncs& latestOwnerSyncByWindowID,
                                                    CodexDate minimumOwnerSyncTimestamp) {
  if (!canonicalUUID(targetThreadID)) return Assessment::invalidTarget;
  if (nativeWindowCount < 1 || liveRendererWindowIDs.empty()) return Assessment::emptyWindowSet;
  // With equal counts, each native window can be accounted for by one renderer window. Two native
  // windows and one live renderer, for example, stop here, because the second could be showing the
  // thread.
  if (static_cast<std::int64_t>(liveRendererWindowIDs.size()) != nativeWindowCount) return Assessment::countMismatch;
  // Ascending: the lowest window that fails decides.
  for (const auto id : liveRendererWindowIDs) {
    const auto it = latestOwnerSyncByWindowID.find(id);
    if (it == latestOwnerSyncByWindowID.end()) return Assessment::missingOwner;
    const auto& sync = it->second;
    if (sync.windowID != id) return Assessment::ownerWindowIDMismatch;
    if (sync.timestamp < minimumOwnerSyncTimestamp) return Assessment::staleOwner;
    // Comes before the match test, so an unclear route ends the proof instead of passing as "does
    // not show the thread". With windows 3 and 7, a stale sync on 3 gives staleOwner even if 7
    // shows the thread.
    if (!isKnownCanonicalOwnerRoute(sync.conversationID, sync.ownerRoutePath))
      return Assessment::noncanonicalOrUnknownRoute;
    if (matches(sync.conversationID, sync.ownerRoutePath, targetThreadID)) return Assessment::targetPresent;
  }
  return Assessment::proven;
}

bool M::provesTargetAbsent(std::string_view targetThreadID, std::int64_t nativeWindowCount,
                           const std::set<std::int64_t>& liveRendererWindowIDs,
                           const OwnerSyncs& latestOwnerSyncByWindowID, CodexDate minimumOwnerSyncTimestamp) {
  return assessTargetAbsence(targetThreadID, nativeWindowCount, liveRendererWindowIDs, latestOwnerSyncByWindowID,
                             minimumOwnerSyncTimestamp) == Assessment::proven;
}

bool M::canReturnTargetAbsentAfterRevalidation(const std::vector<CodexTargetAbsenceAssessment>& initialAssessments,
                                               std::int64_t expectedProcessCount, bool exactAbsenceRevalidated) {
  // Requiring at least one expected process matters because all_of is true for an empty list;
  // without it, zero assessments for zero processes would count as proof.
  return expectedProcessCount >= 1 && static_cast<std::int64_t>(initialAssessments.size()) == expectedProcessCount &&
         std::all_of(initialAssessments.begin(), initialAssessments.end(),
                     [](Assessment a) { return a == Assessment::proven; }) &&
         exactAbsenceRevalidated;
}

bool M::provesTargetAbsentAfterApplyingChanges(std::string_view targetThreadID, std::int64_t nativeWindowCount,
                                               const std::set<std::int64_t>& initialLiveRendererWindowIDs,
                                               const OwnerSyncs& initialOwnerSyncByWindowID,
                                               const std::map<std::int64_t, bool>& latestRendererVisibilityByWindowID,
                                               const OwnerSyncs& latestOwnerSyncByWindowID,
                                               CodexDate minimumOwnerSyncTimestamp) {
  if (!provesTargetAbsent(targetThreadID, nativeWindowCount, initialLiveRendererWindowIDs, initialOwnerSyncByWindowID,
                          minimumOwnerSyncTimestamp))
    return false;
  auto live = initialLiveRendererWindowIDs;
  // Replays the visibility changes on a copy. Showing a window that is already live, or hiding one
  // that is not, leaves the set unchanged and is accepted.
  for (const auto& [id, visible] : latestRendererVisibilityByWindowID) {
    if (id < 0) return false;
    if (visible)
      live.insert(id);
    else
      live.erase(id);
  }
  // Live {1, 2} with window 2 hidden becomes {1} and fails, since the native count and the first
  // proof were based on both windows.
  if (live != initialLiveRendererWindowIDs) return false;
  auto merged = initialOwnerSyncByWindowID;
  for (const auto& [id, sync] : latestOwnerSyncByWindowID) {
    // Applies to every newer sync, including one for a window that is not live, so a single bad
    // record rejects the whole delta.
    if (id < 0 || id != sync.windowID || sync.timestamp < minimumOwnerSyncTimestamp ||
        !isKnownCanonicalOwnerRoute(sync.conversationID, sync.ownerRoutePath))
      return false;
    // An equal timestamp is allowed and the newer record replaces the old one.
    if (const auto it = merged.find(id); it != merged.end() && sync.timestamp < it->second.timestamp) return false;
    merged.insert_or_assign(id, sync);
  }
  // Needed because a valid newer sync may have moved a live window onto the thread.
  return provesTargetAbsent(targetThreadID, nativeWindowCount, initialLiveRendererWindowIDs, merged,
                            minimumOwnerSyncTimestamp);
}

bool M::hasTargetRebound(std::string_view targetThreadID, CodexDate atOrAfter,
                         const Rebounds& latestCapturedSessionRouteReboundByConversationID) {
  // A point in time here is always finite: the rule's "not a finite time" case cannot arise.
  const auto target = canonicalUUID(targetThreadID);
  if (!target) return true;
  return std::any_of(latestCapturedSessionRouteReboundByConversationID.begin(),
                     latestCapturedSessionRouteReboundByConversationID.end(), [&](const auto& item) {
                       // The time limit is inclusive, so a rebound at exactly atOrAfter counts.
                       return canonicalUUID(item.second.conversationID) == target && item.second.timestamp >= atOrAfter;
                     });
}

std::optional<std::int64_t> M::recoverableDisplacedRendererWindowID(
    std::string_view targetThreadID, const std::set<std::int64_t>& liveRendererWindowIDs,
    const OwnerSyncs& latestOwnerSyncByWindowID, const Rebounds& latestCapturedSessionRouteReboundByConversationID,
    CodexDate minimumOwnerSyncTimestamp) {
  const auto target = canonicalUUID(targetThreadID);
  if (!target) return std::nullopt;
  const CodexLogWindowSnapshot::CapturedSessionRouteRebound* rebound = nullptr;
  // Runs through the whole map instead of looking up a key, because records are identified by
  // their own conversation id and a second match must be noticed. The pointer refers into the
  // caller's map, which outlives this call.
  for (const auto& [key, record] : latestCapturedSessionRouteReboundByConversationID) {
    if (canonicalUUID(record.conversationID) != target) continue;
    if (rebound) return std::nullopt;  // more than one
    rebound = &record;
  }
  if (!rebound || rebound->timestamp < minimumOwnerSyncTimestamp) return std::nullopt;
  // The live set and the owner syncs are keyed by window id, so the move is usable only if its web
  // contents ids equal its window ids on both sides.
  if (rebound->ownerWebContentsID != rebound->windowID ||
      rebound->previousOwnerWebContentsID != rebound->previousWindowID)
    return std::nullopt;
  // The source window must still be open and the destination closed; any other combination leaves
  // nothing to recover.
  if (!liveRendererWindowIDs.contains(rebound->previousWindowID) || liveRendererWindowIDs.contains(rebound->windowID))
    return std::nullopt;
  const auto closed = latestOwnerSyncByWindowID.find(rebound->windowID);
  if (closed == latestOwnerSyncByWindowID.end()) return std::nullopt;
  const auto& sync = closed->second;
  // Ties the closed window's last sync to this move: it must be current, at most one second from
  // the rebound, and show the thread.
  if (sync.windowID != rebound->windowID || sync.timestamp < minimumOwnerSyncTimestamp ||
      !withinOneSecond(sync.timestamp, rebound->timestamp) ||
      !matches(sync.conversationID, sync.ownerRoutePath, targetThreadID))
    return std::nullopt;
  // Rejects the previous window if it has since gone on to something else. A missing sync, one no
  // newer than the rebound, or a newer one that shows the thread is no obstacle.
  if (const auto previous = latestOwnerSyncByWindowID.find(rebound->previousWindowID);
      previous != latestOwnerSyncByWindowID.end() && previous->second.timestamp > rebound->timestamp &&
      !matches(previous->second.conversationID, previous->second.ownerRoutePath, targetThreadID))
    return std::nullopt;
  return rebound->previousWindowID;
}

}  // namespace velmora::mac
