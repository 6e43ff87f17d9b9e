/*
 * Supplies the comparisons and orderings that window routing relies on when it weighs log
 * evidence. Candidates carry one of two evidence records, and the accessors here read both through
 * one interface, so that `sortCandidates` can rank them together. Thread matching goes through
 * canonical UUIDs, and the status helpers decide when a search over several processes may stop and
 * what it reports otherwise. The functions keep no state between calls.
 */
#include "codex_routing/codex_window_route.hpp"

#include <algorithm>

#include "codex_routing/codex_thread_owner_route_matcher.hpp"

namespace velmora::mac {

namespace {
using Status = CodexWindowRouteOutcome::Status;
using Candidate = CodexExistingWindowCandidate;
}  // namespace

void mergeDiscoveredWindows(CodexDiscoveredWindows& into, const std::vector<CodexWindowReference>& found) {
  // References sharing a key within `found` also replace each other, so the last one wins.
  for (const auto& reference : found) into.insert_or_assign(reference.key(), reference);
}

bool namesSameThread(std::string_view threadID, std::string_view conversationID) {
  const auto thread = CodexThreadOwnerRouteMatcher::canonicalUUID(threadID);
  const auto conversation = CodexThreadOwnerRouteMatcher::canonicalUUID(conversationID);
  // Both texts must parse; two identical texts that are not UUIDs do not name the same thread.
  return thread && conversation && *thread == *conversation;
}

CodexDate Candidate::evidenceTimestamp(const Evidence& evidence) {
  // The generic lambda needs a `timestamp` of the same type in every alternative, so a new kind of
  // evidence must provide one too.
  return std::visit([](const auto& record) { return record.timestamp; }, evidence);
}

std::int64_t Candidate::evidenceRecencyRank(const Evidence& evidence) {
  return std::visit([](const auto& record) { return record.recencyRank; }, evidence);
}

std::int64_t Candidate::evidenceWindowID(const Evidence& evidence) {
  if (const auto* sync = std::get_if<CodexLogWindowSnapshot::OwnerSync>(&evidence)) return sync->windowID;
  return std::get<CodexLogWindowSnapshot::CapturedSessionRouteRebound>(evidence).previousWindowID;
}

bool CodexWindowRouteOutcome::endsSearch(Status status) {
  // Failure and a missing permission end the search as well; only the two statuses that leave room
  // for another process let it go on.
  return status != Status::targetAbsent && status != Status::targetUnmapped;
}

Status CodexWindowRouteOutcome::undecidedSearchStatus(const std::vector<Status>& perProcess) {
  // `all_of` is true for an empty list, so the explicit test keeps a search that covered no
  // process from reporting `targetAbsent`.
  const bool allAbsent = !perProcess.empty() && std::all_of(perProcess.begin(), perProcess.end(), [](Status status) {
    return status == Status::targetAbsent;
  });
  return allAbsent ? Status::targetAbsent : Status::targetUnmapped;
}

void CodexRoutingOrders::sortApplications(std::vector<CodexRunningApplicationCandidate>& applications) {
  std::stable_sort(applications.begin(), applications.end(), [](const auto& a, const auto& b) {
    if (a.launchDate != b.launchDate) {
      // Reached only when the dates differ, so at most one is missing here and the dereference
      // below is safe for both. Processes launched at 10:00, at 09:00 and with no date sort as
      // 09:00, 10:00, no date.
      if (!a.launchDate || !b.launchDate) return a.launchDate.has_value();
      return *a.launchDate < *b.launchDate;
    }
    return a.processID < b.processID;
  });
}

void CodexRoutingOrders::sortCandidates(std::vector<Candidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    const auto at = Candidate::evidenceTimestamp(a.evidence), bt = Candidate::evidenceTimestamp(b.evidence);
    // Timestamps run downwards and every later key upwards: of two candidates with equal
    // timestamps and ranks 0 and 2, rank 0 comes first.
    if (at != bt) return at > bt;
    const auto ar = Candidate::evidenceRecencyRank(a.evidence), br = Candidate::evidenceRecencyRank(b.evidence);
    if (ar != br) return ar < br;
    if (a.reference.processID != b.reference.processID) return a.reference.processID < b.reference.processID;
    return a.reference.rendererWindowID < b.reference.rendererWindowID;
  });
}

std::optional<CodexLogWindowSnapshot::CapturedSessionRouteRebound> CodexRoutingOrders::displacedRouteMatch(
    const std::map<std::string, CodexLogWindowSnapshot::CapturedSessionRouteRebound>& rebounds,
    std::int64_t windowID, const CodexThreadRouteExpectation& expectation) {
  // The map is ordered by its key text, not by time, so if several rebounds fit, the one returned
  // is not necessarily the newest.
  for (const auto& [conversation, rebound] : rebounds)
    if (rebound.previousWindowID == windowID && namesSameThread(expectation.threadID, rebound.conversationID))
      return rebound;
  return std::nullopt;
}

bool CodexRoutingOrders::candidateEvidenceMatchesThread(const Candidate::Evidence& evidence,
                                                        const CodexThreadRouteExpectation& expectation) {
  // An owner sync is judged by its route path together with its conversation id, whereas a rebound
  // has only its conversation id compared.
  if (const auto* sync = std::get_if<CodexLogWindowSnapshot::OwnerSync>(&evidence))
    return CodexThreadOwnerRouteMatcher::matches(sync->conversationID, sync->ownerRoutePath, expectation.threadID);
  return namesSameThread(expectation.threadID,
                         std::get<CodexLogWindowSnapshot::CapturedSessionRouteRebound>(evidence).conversationID);
}

}  // namespace velmora::mac
