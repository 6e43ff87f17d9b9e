#pragma once
// An existing-thread candidate (a window the logs and the accessibility interface tied to one
// thread) carried forward to the newest log lines of its process: it survives only while its
// process is the same launch, its renderer window stays live, the thread was not rebound since its
// evidence, and any newer owner sync of its window still names the thread.

#include <functional>
#include <optional>
#include <string>

#include "codex_routing/codex_routing_context.hpp"
#include "codex_routing/codex_window_route.hpp"

namespace velmora::mac {

namespace CodexCandidateValidation {
// The candidate with the new evidence (when the window's owner sync moved on) and the delta's
// checkpoint; none when the process changed, the log read failed or anything above no longer
// holds. The logs are read from the candidate's checkpoint (at most 256 KiB, charged to the
// attempt's log budget).
std::optional<CodexExistingWindowCandidate> incrementallyValidated(
    const CodexExistingWindowCandidate& candidate, const CodexThreadRouteExpectation& expectation,
    CodexRoutingContext& routingContext, CodexDate now, const std::string& logsRootURL,
    const std::function<bool(std::int32_t, CodexDate)>& processLaunchDateStillMatches);
}  // namespace CodexCandidateValidation

}  // namespace velmora::mac
