#pragma once
// Whether a Codex window shows a requested thread, and whether the live windows of a Codex process
// prove the thread absent, decided from the log records alone (codex_log_window_snapshot.hpp).
// Every rule fails closed: what it cannot prove yields no match, not proven or no window; only
// `hasTargetRebound` answers true when in doubt, because its caller then drops a cached candidate.
// Pure functions of their arguments; any thread.
//
// Identifier forms: a thread id counts only as the standard 36-character UUID text (either letter
// case; braces, spaces or missing hyphens are not canonical); UUIDs compare by value. A provisional
// new-session conversation id is "client-new-thread:" directly followed by such a text. Route paths
// compare exactly: "/index.html", "/", "/local/<thread UUID>", other absolute paths, relative text.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codex_routing/codex_log_window_snapshot.hpp"

namespace velmora::mac {

// What kind of route a window's owner sync names, in this order; the raw value is the case name.
enum class CodexOwnerRouteCategory {
  indexCanonicalUUID,                // "/index.html" with a thread UUID
  indexCanonicalClientNewThread,     // "/index.html" with a provisional new-session id
  indexNoncanonicalClientNewThread,  // "/index.html" with "client-new-thread:" and no valid UUID
  rootCanonicalClientNewThread,      // "/" with a provisional new-session id
  rootNoncanonicalClientNewThread,   // "/" with "client-new-thread:" and no valid UUID
  localCanonical,                    // "/local/<UUID>" with that UUID or any provisional id
  localConversationMismatch,         // "/local/<UUID>" with anything else
  localMalformed,                    // "/local/" with no canonical UUID after it
  otherAbsolute,                     // any other path beginning with "/"
  unknown,                           // anything else
};
inline constexpr CodexOwnerRouteCategory allCodexOwnerRouteCategories[] = {
    CodexOwnerRouteCategory::indexCanonicalUUID,
    CodexOwnerRouteCategory::indexCanonicalClientNewThread,
    CodexOwnerRouteCategory::indexNoncanonicalClientNewThread,
    CodexOwnerRouteCategory::rootCanonicalClientNewThread,
    CodexOwnerRouteCategory::rootNoncanonicalClientNewThread,
    CodexOwnerRouteCategory::localCanonical,
    CodexOwnerRouteCategory::localConversationMismatch,
    CodexOwnerRouteCategory::localMalformed,
    CodexOwnerRouteCategory::otherAbsolute,
    CodexOwnerRouteCategory::unknown};
std::string_view rawValue(CodexOwnerRouteCategory category);
std::optional<CodexOwnerRouteCategory> codexOwnerRouteCategory(std::string_view rawValue);

// Why absence is not proven (the first failing reason), or `proven`, in this order.
enum class CodexTargetAbsenceAssessment {
  invalidTarget,               // the thread id is not canonical
  emptyWindowSet,              // no Accessibility window, or no live renderer window
  countMismatch,               // the live renderer count differs from the Accessibility count
  missingOwner,                // a live window has no owner sync
  ownerWindowIDMismatch,       // the owner sync kept under a window names another window
  staleOwner,                  // a live window's owner sync is older than the minimum
  noncanonicalOrUnknownRoute,  // a live window's route is not a known canonical owner route
  targetPresent,               // a live window shows the thread
  proven,                      // every live window shows another known conversation
};
inline constexpr CodexTargetAbsenceAssessment allCodexTargetAbsenceAssessments[] = {
    CodexTargetAbsenceAssessment::invalidTarget,      CodexTargetAbsenceAssessment::emptyWindowSet,
    CodexTargetAbsenceAssessment::countMismatch,      CodexTargetAbsenceAssessment::missingOwner,
    CodexTargetAbsenceAssessment::ownerWindowIDMismatch, CodexTargetAbsenceAssessment::staleOwner,
    CodexTargetAbsenceAssessment::noncanonicalOrUnknownRoute, CodexTargetAbsenceAssessment::targetPresent,
    CodexTargetAbsenceAssessment::proven};
std::string_view rawValue(CodexTargetAbsenceAssessment assessment);
std::optional<CodexTargetAbsenceAssessment> codexTargetAbsenceAssessment(std::string_view rawValue);

namespace CodexThreadOwnerRouteMatcher {
using OwnerSyncs = std::map<std::int64_t, CodexLogWindowSnapshot::OwnerSync>;
using Rebounds = std::map<std::string, CodexLogWindowSnapshot::CapturedSessionRouteRebound>;

// The lower-case text of a canonical UUID text; none for any other text.
std::optional<std::string> canonicalUUID(std::string_view text);
bool isValidNewSessionProvisionalConversationID(std::string_view conversationID);
// A provisional new-session id on "/" or "/index.html": a new session's window.
bool isCanonicalNewSessionOwner(std::string_view conversationID, std::string_view ownerRoutePath);
CodexOwnerRouteCategory ownerRouteCategory(std::string_view conversationID, std::string_view ownerRoutePath);
// Whether a window with this owner sync shows the thread: "/index.html" with the thread's UUID, or
// "/local/<the thread's UUID>" with that UUID or a provisional id. Never on "/" or other routes.
bool matches(std::string_view conversationID, std::string_view ownerRoutePath, std::string_view targetThreadID);
// Per category, how many live windows (that have an owner sync) show it; empty categories absent.
std::map<CodexOwnerRouteCategory, std::int64_t> liveOwnerRouteCategoryCounts(
    const std::set<std::int64_t>& liveRendererWindowIDs, const OwnerSyncs& latestOwnerSyncByWindowID);
CodexTargetAbsenceAssessment assessTargetAbsence(std::string_view targetThreadID, std::int64_t nativeWindowCount,
                                                 const std::set<std::int64_t>& liveRendererWindowIDs,
                                                 const OwnerSyncs& latestOwnerSyncByWindowID,
                                                 CodexDate minimumOwnerSyncTimestamp);
bool provesTargetAbsent(std::string_view targetThreadID, std::int64_t nativeWindowCount,
                        const std::set<std::int64_t>& liveRendererWindowIDs,
                        const OwnerSyncs& latestOwnerSyncByWindowID, CodexDate minimumOwnerSyncTimestamp);
// Absence over several processes: as many assessments as expected (at least one), all proven, and
// the second read-only pass confirmed it.
bool canReturnTargetAbsentAfterRevalidation(const std::vector<CodexTargetAbsenceAssessment>& initialAssessments,
                                            std::int64_t expectedProcessCount, bool exactAbsenceRevalidated);
// Whether a proven absence survives the newer log lines of a delta: no window appeared or vanished,
// every newer owner sync is consistent, current, canonical and not older than the one it replaces,
// and the merged owner syncs still prove absence.
bool provesTargetAbsentAfterApplyingChanges(std::string_view targetThreadID, std::int64_t nativeWindowCount,
                                            const std::set<std::int64_t>& initialLiveRendererWindowIDs,
                                            const OwnerSyncs& initialOwnerSyncByWindowID,
                                            const std::map<std::int64_t, bool>& latestRendererVisibilityByWindowID,
                                            const OwnerSyncs& latestOwnerSyncByWindowID,
                                            CodexDate minimumOwnerSyncTimestamp);
// Whether the thread was rebound at or after `atOrAfter`; true for a thread id that is not canonical
// (the caller discards its candidate on true). The map's keys are not consulted.
bool hasTargetRebound(std::string_view targetThreadID, CodexDate atOrAfter,
                      const Rebounds& latestCapturedSessionRouteReboundByConversationID);
// The live window a thread can be shown in again after the window its route was moved into closed:
// the rebound's previous window, when exactly one rebound of the thread proves that move.
std::optional<std::int64_t> recoverableDisplacedRendererWindowID(
    std::string_view targetThreadID, const std::set<std::int64_t>& liveRendererWindowIDs,
    const OwnerSyncs& latestOwnerSyncByWindowID, const Rebounds& latestCapturedSessionRouteReboundByConversationID,
    CodexDate minimumOwnerSyncTimestamp);
}  // namespace CodexThreadOwnerRouteMatcher

}  // namespace velmora::mac
