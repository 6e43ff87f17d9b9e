#pragma once
// The small values every step of Codex window routing hands on, and the fixed orders in which
// Codex processes and candidate windows are considered: which thread a window must show, a window
// that log evidence ties to that thread, how one routing attempt ended, the primary Codex process,
// the ranking of candidate windows and the log record of a thread's route leaving a window.
//
// An accessibility element is named by its accessibility bus name and object path: two reads of
// the same window give equal elements. Pure values; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codex_routing/codex_application_policy.hpp"
#include "codex_routing/codex_log_window_snapshot.hpp"

namespace velmora::mac {

struct CodexAccessibilityElement {
  std::string busName;
  std::string objectPath;
  auto operator<=>(const CodexAccessibilityElement&) const = default;
};

// An element as a key of sets and maps.
struct CodexAccessibilityWindowIdentity {
  CodexAccessibilityElement element;
  auto operator<=>(const CodexAccessibilityWindowIdentity&) const = default;
};

// One Codex renderer window within the app.
struct CodexRendererWindowKey {
  std::int32_t processID = 0;
  std::int64_t rendererWindowID = 0;
  auto operator<=>(const CodexRendererWindowKey&) const = default;
};

// An accessibility window of the Codex app bound to one of its renderer windows. Immutable.
struct CodexWindowReference {
  std::int32_t processID = 0;
  std::int64_t rendererWindowID = 0;
  CodexAccessibilityElement element;
  // The binding rests only on the window being the focused one when the log last said a renderer
  // was focused.
  bool isPassiveFocusAnchor = false;
  CodexRendererWindowKey key() const { return {processID, rendererWindowID}; }
  bool operator==(const CodexWindowReference&) const = default;
};

using CodexDiscoveredWindows = std::map<CodexRendererWindowKey, CodexWindowReference>;
// Merges newly discovered references; one whose key is present replaces the earlier.
void mergeDiscoveredWindows(CodexDiscoveredWindows& into, const std::vector<CodexWindowReference>& found);

// The thread a window must show: the session's id as the session carries it (a UUID text).
struct CodexThreadRouteExpectation {
  std::string threadID;
  bool operator==(const CodexThreadRouteExpectation&) const = default;
};

// A thread id and a logged conversation id name one thread when both are standard UUID texts of
// one UUID (letter case does not matter).
bool namesSameThread(std::string_view threadID, std::string_view conversationID);

struct CodexExistingWindowCandidate {
  // Why the window shows the thread: its renderer's latest owner sync names it, or the thread's
  // route was rebound away from this renderer after a duplicate closed.
  using Evidence = std::variant<CodexLogWindowSnapshot::OwnerSync, CodexLogWindowSnapshot::CapturedSessionRouteRebound>;
  CodexWindowReference reference;
  Evidence evidence;
  CodexDate processLaunchDate;
  CodexDate minimumOwnerSyncTimestamp;
  CodexLogWindowReadCheckpoint logCheckpoint;
  bool operator==(const CodexExistingWindowCandidate&) const = default;

  static CodexDate evidenceTimestamp(const Evidence& evidence);
  static std::int64_t evidenceRecencyRank(const Evidence& evidence);
  // The owner sync's window; the rebound's previous window.
  static std::int64_t evidenceWindowID(const Evidence& evidence);
};

struct CodexWindowRouteOutcome {
  enum class Status {
    focusedExistingWindow,            // a window proved to show the thread was focused
    openedNewWindow,                  // a new window was made and proved to show the route
    targetAbsent,                     // every window of the process was mapped; none shows it
    targetUnmapped,                   // some window's ownership could not be proved
    accessibilityPermissionRequired,  // the app may not use the accessibility interface
    failed,                           // failed, or the window change was given up
  };
  Status status = Status::failed;
  CodexDiscoveredWindows discoveredWindows;
  std::optional<CodexExistingWindowCandidate> verifiedThreadCandidate;
  bool operator==(const CodexWindowRouteOutcome&) const = default;

  // Whether the status ends a search over several processes.
  static bool endsSearch(Status status);
  // A search that ended without a definite status: absent when every process said absent (and at
  // least one was searched), unmapped otherwise.
  static Status undecidedSearchStatus(const std::vector<Status>& perProcess);
};

namespace CodexRoutingOrders {
// Earliest launch first (no launch date: after every dated one), then the smaller process id;
// stable. The first is the primary Codex process.
void sortApplications(std::vector<CodexRunningApplicationCandidate>& applications);
// Newest evidence first, then the smaller recency rank, process id and renderer window id; stable.
void sortCandidates(std::vector<CodexExistingWindowCandidate>& candidates);
// The first rebound (in the map's order) away from `windowID` of the expected thread.
std::optional<CodexLogWindowSnapshot::CapturedSessionRouteRebound> displacedRouteMatch(
    const std::map<std::string, CodexLogWindowSnapshot::CapturedSessionRouteRebound>& rebounds,
    std::int64_t windowID, const CodexThreadRouteExpectation& expectation);
// An owner sync that the owner-route rules match to the thread, or a rebound of that thread.
bool candidateEvidenceMatchesThread(const CodexExistingWindowCandidate::Evidence& evidence,
                                    const CodexThreadRouteExpectation& expectation);
}  // namespace CodexRoutingOrders

}  // namespace velmora::mac
