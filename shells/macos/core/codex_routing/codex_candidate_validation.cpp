/*
 * Brings a candidate up to date by reading the log lines added since its checkpoint and dropping
 * it when they contradict it. The checks run from process to window to thread, and the first
 * failure ends the call with none. The caller's candidate is left untouched; a copy receives the
 * newer evidence and checkpoint.
 */
#include "codex_routing/codex_candidate_validation.hpp"

#include "codex_routing/codex_log_snapshot_reader.hpp"
#include "codex_routing/codex_thread_owner_route_matcher.hpp"

namespace velmora::mac {

std::optional<CodexExistingWindowCandidate> CodexCandidateValidation::incrementallyValidated(
    const CodexExistingWindowCandidate& candidate, const CodexThreadRouteExpectation& expectation,
    CodexRoutingContext& routingContext, CodexDate now, const std::string& logsRootURL,
    const std::function<bool(std::int32_t, CodexDate)>& processLaunchDateStillMatches) {
  const auto process = candidate.reference.processID;
  if (!processLaunchDateStillMatches(process, candidate.processLaunchDate)) return std::nullopt;
  const auto delta = CodexLogWindowSnapshotReader::readChanges(
      process, candidate.logCheckpoint, now, logsRootURL, &routingContext.logReadBudget,
      CodexLogWindowSnapshotReader::maximumIncrementalReadBytes);
  if (!delta) return std::nullopt;
  // Checked again because the process may have ended, and its id been reused, during the read; the
  // delta would then describe another launch.
  if (!processLaunchDateStillMatches(process, candidate.processLaunchDate)) return std::nullopt;
  const auto window = candidate.reference.rendererWindowID;
  // A window missing from the delta has no newer visibility record and passes; only a recorded
  // false rejects it.
  if (const auto visible = delta->latestRendererVisibilityByWindowID.find(window);
      visible != delta->latestRendererVisibilityByWindowID.end() && !visible->second)
    return std::nullopt;
  const auto evidenceAt = CodexExistingWindowCandidate::evidenceTimestamp(candidate.evidence);
  if (CodexThreadOwnerRouteMatcher::hasTargetRebound(expectation.threadID, evidenceAt,
                                                     delta->latestCapturedSessionRouteReboundByConversationID))
    return std::nullopt;
  auto advanced = candidate;
  if (const auto sync = delta->latestOwnerSyncByWindowID.find(window); sync != delta->latestOwnerSyncByWindowID.end()) {
    const auto& record = sync->second;
    // A sync as old as the present evidence is accepted, an older one is not. One that names
    // another thread means the window has moved on.
    if (record.timestamp < evidenceAt || record.timestamp < candidate.minimumOwnerSyncTimestamp ||
        !CodexThreadOwnerRouteMatcher::matches(record.conversationID, record.ownerRoutePath, expectation.threadID))
      return std::nullopt;
    advanced.evidence = record;
  }
  // Advanced even without a new sync, so the next call does not read the same lines again.
  advanced.logCheckpoint = delta->checkpoint;
  return advanced;
}

}  // namespace velmora::mac
