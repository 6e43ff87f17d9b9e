#pragma once
// A second way to prove that a Codex process no longer shows a thread: the windows that last showed
// it were explicitly removed after the last evidence that they showed it (one window that owned the
// thread, or both windows of a route rebound). `makeProof` builds the proof from one log snapshot;
// `remainsValid` decides from a later delta whether anything newer undoes it. Any inconsistent map
// entry (a key that disagrees with its record, a negative window id) prevents or undoes a proof.
// Pure functions; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "codex_routing/codex_log_window_snapshot.hpp"

namespace velmora::mac {

struct CodexClosedThreadLineageProof {
  enum class Source {
    directOwner,           // one window owned the thread and was removed
    capturedRouteRebound,  // the thread's route moved between two windows, and both were removed
  };
  std::string canonicalThreadID;             // the thread's UUID, lower case
  std::set<std::int64_t> rendererWindowIDs;  // the removed windows the proof rests on
  CodexDate closedAt;                        // the (later) removal time
  Source source = Source::directOwner;
  bool operator==(const CodexClosedThreadLineageProof&) const = default;
};

namespace CodexClosedThreadLineagePolicy {
std::optional<CodexClosedThreadLineageProof> makeProof(std::string_view targetThreadID,
                                                       const CodexLogWindowSnapshot& snapshot,
                                                       CodexDate minimumEvidenceTimestamp);
bool remainsValid(
    const CodexClosedThreadLineageProof& proof,
    const std::map<std::int64_t, CodexLogWindowSnapshot::OwnerSync>& latestOwnerSyncByWindowID,
    const std::map<std::int64_t, bool>& latestRendererVisibilityByWindowID,
    const std::map<std::int64_t, CodexLogWindowSnapshot::PrimaryRendererVisibility>&
        latestPrimaryRendererVisibilityByWindowID,
    const std::map<std::string, CodexLogWindowSnapshot::CapturedSessionRouteRebound>&
        latestCapturedSessionRouteReboundByConversationID);
bool remainsValid(const CodexClosedThreadLineageProof& proof, const CodexLogWindowSnapshotDelta& after);
}  // namespace CodexClosedThreadLineagePolicy

}  // namespace velmora::mac
