// The search for the window that shows a thread (read-only discovery, its decision, and the fresh
// proofs of absence) of CodexAccessibilityWindowRouter.

#include <algorithm>

#include "codex_routing/codex_accessibility_window_router.hpp"
#include "codex_routing/codex_log_snapshot_reader.hpp"

namespace velmora::mac {

namespace {

using Element = CodexAccessibilityElement;
using Status = CodexWindowRouteOutcome::Status;
namespace Matcher = CodexThreadOwnerRouteMatcher;

CodexDate wallNow() { return std::chrono::system_clock::now(); }

std::string boolText(bool value) { return value ? "true" : "false"; }

// Byte limits for the re-reads of each process: 256 KiB for the lines since discovery, then 32 KiB
// for the shorter stretch since the first re-read's checkpoint.
constexpr std::int64_t firstRevalidationReadBytes = 262'144;
constexpr std::int64_t secondRevalidationReadBytes = 32'768;

}  // namespace

// Working state of one search, filled process by process in focusExistingThread and then settled
// by decide. The leading members are references to the caller's arguments, so an instance must not
// outlive that call.
struct CodexAccessibilityWindowRouter::Discovery {
  const CodexThreadRouteExpectation& expectation;
  const std::optional<CodexExpectedWindowPresentation>& expectedPresentation;
  const std::vector<std::int32_t>& processIDs;
  const std::map<std::int32_t, CodexDate>& processLaunchDates;
  CodexRoutingContext& routingContext;

  CodexDiscoveredWindows discovered;
  std::map<CodexRendererWindowKey, CodexExistingWindowCandidate> candidates;
  // Renderers whose logs name the thread but which could not be tied to a native window; decide
  // may still bind one through the presentation.
  std::vector<CodexUnboundExistingWindowCandidate> unbound;
  // This map and closedLineage hold evidence per process. An absence proof needs an entry for each
  // process searched, so one process without an entry defeats it.
  std::map<std::int32_t, CodexExactTargetAbsenceEvidence> exactAbsence;
  std::map<std::int32_t, CodexClosedThreadLineageEvidence> closedLineage;
  std::map<std::int32_t, CodexTargetAbsenceAssessment> assessments;
  std::vector<CodexProcessNativeWindows> captured;
  // Set when a process or renderer could not be accounted for. It is reported in the log and does
  // not choose the outcome.
  bool mappingUncertainty = false;

  // Copies the discovered windows as they stand at the call, so changes to that map must come
  // first.
  CodexWindowRouteOutcome outcome(Status status, std::optional<CodexExistingWindowCandidate> candidate = {}) const {
    return {status, discovered, std::move(candidate)};
  }
};

// Looks through each process without moving focus, pairing its native windows with the renderers
// and owner routes in its logs. The results go to decide, which alone focuses a window or reports
// the thread absent. A process that can't be read is skipped rather than ending the search, so a
// match in another process can still be found.
CodexWindowRouteOutcome CodexAccessibilityWindowRouter::focusExistingThread(
    const CodexThreadRouteExpectation& expectation,
    const std::optional<CodexExpectedWindowPresentation>& expectedPresentation,
    const std::vector<std::int32_t>& processIDs, const std::map<std::int32_t, CodexDate>& processLaunchDates,
    const std::vector<CodexWindowReference>& cachedWindows, CodexRoutingContext& routingContext,
    std::int64_t maximumSnapshotReadBytes) {
  // Never prompts: the permission is only read.
  if (!isAccessibilityTrusted()) return {Status::accessibilityPermissionRequired, {}, {}};

  CodexDiscoveredWindows known;
  for (const auto& reference : cachedWindows) known[reference.key()] = reference;

  Discovery d{expectation, expectedPresentation, processIDs, processLaunchDates, routingContext, {}, {}, {}, {}, {},
              {}, {}, false};
  const auto& threadID = expectation.threadID;

  for (const auto processID : processIDs) {
    // When the attempt may not continue, the remaining processes get no evidence, but what was
    // gathered so far still goes to decide.
    if (!routingContext.canContinue()) {
      d.mappingUncertainty = true;
      break;
    }
    const auto skip = [&] { d.mappingUncertainty = true; };
    const auto dated = processLaunchDates.find(processID);
    // Without a launch date a reused process id could not be told from the original process, so
    // nothing read from it would count.
    if (dated == processLaunchDates.end()) {
      skip();
      continue;
    }
    const auto launchDate = dated->second;
    const auto minimum = CodexApplicationLaunchPolicy::minimumOwnerSyncTimestamp(launchDate);
    if (!processLaunchDateStillMatches(processID, launchDate)) {
      skip();
      continue;
    }
    const auto app = application(processID);
    if (!app || !waitForApplicationAccessibility(*app, routingContext, 5.0)) {
      skip();
      continue;
    }
    const auto processWindows = windows(*app);
    if (!processWindows) {
      skip();
      continue;
    }
    const auto windowCount = static_cast<std::int64_t>(processWindows->size());
    // The per-process limit is tested before the shared budget, so an oversized list reserves
    // nothing. An empty list is skipped as well, because it gives nothing to pair with the logs.
    if (windowCount > maximumProcessWindowCount || !routingContext.reserveWindowCount(windowCount) ||
        processWindows->empty()) {
      skip();
      continue;
    }
    // Stored before the logs are read, so the presentation match in decide can still use the
    // windows of a process whose log read fails.
    d.captured.push_back({processID, *processWindows});
    const auto focusedBefore = focusedWindow(*app);
    const auto read = CodexLogWindowSnapshotReader::readWithCheckpoint(processID, wallNow(), platform_.logsRootURL,
                                                                       &routingContext.logReadBudget, false,
                                                                       maximumSnapshotReadBytes, minimum);
    if (!read) {
      skip();
      continue;
    }
    const auto& snapshot = read->snapshot;
    const auto& checkpoint = read->checkpoint;
    const auto& live = snapshot.livePrimaryRendererWindowIDs;
    const auto& owners = snapshot.latestOwnerSyncByWindowID;

    const auto assessment = Matcher::assessTargetAbsence(threadID, windowCount, live, owners, minimum);
    d.assessments[processID] = assessment;
    const auto proof = CodexClosedThreadLineagePolicy::makeProof(threadID, snapshot, minimum);
    // Both proofs join a window list to a log snapshot taken after it. The windows are listed
    // again to show that they stayed the same during the read; otherwise the two could describe
    // different moments.
    if (assessment == CodexTargetAbsenceAssessment::proven || proof) {
      const auto again = windows(*app);
      if (!again || !CodexAccessibilityWindows::sameWindowOrder(*again, *processWindows) ||
          !processLaunchDateStillMatches(processID, launchDate)) {
        d.mappingUncertainty = true;
      } else {
        // The two proofs are independent and both may be kept. Each carries the checkpoint, so the
        // later revalidation reads only the lines added since.
        if (assessment == CodexTargetAbsenceAssessment::proven)
          d.exactAbsence[processID] = {processID, launchDate, minimum, *processWindows, live, owners, checkpoint};
        if (proof) d.closedLineage[processID] = {processID, launchDate, *processWindows, *proof, checkpoint};
      }
    }
    // The counts below serve the log message only. A category without owners has no map entry and
    // is printed as 0.
    if (assessment != CodexTargetAbsenceAssessment::proven) {
      const auto counts = Matcher::liveOwnerRouteCategoryCounts(live, owners);
      std::int64_t categorized = 0;
      for (const auto& [category, count] : counts) categorized += count;
      const auto count = [&](CodexOwnerRouteCategory category) {
        const auto found = counts.find(category);
        return std::to_string(found == counts.end() ? 0 : found->second);
      };
      using C = CodexOwnerRouteCategory;
      logger_.info("Initial exact-target absence proof rejected: reason " + std::string(rawValue(assessment)) +
                   ", AX windows " + std::to_string(windowCount) + ", live renderers " + std::to_string(live.size()) +
                   ", categorized owners " + std::to_string(categorized) + ", indexCanonicalUUID " +
                   count(C::indexCanonicalUUID) + ", indexCanonicalClientNewThread " +
                   count(C::indexCanonicalClientNewThread) + ", indexNoncanonicalClientNewThread " +
                   count(C::indexNoncanonicalClientNewThread) + ", rootCanonicalClientNewThread " +
                   count(C::rootCanonicalClientNewThread) + ", rootNoncanonicalClientNewThread " +
                   count(C::rootNoncanonicalClientNewThread) + ", localCanonical " + count(C::localCanonical) +
                   ", localConversationMismatch " + count(C::localConversationMismatch) + ", localMalformed " +
                   count(C::localMalformed) + ", otherAbsolute " + count(C::otherAbsolute) + ", unknown " +
                   count(C::unknown));
    }
    // This comes after the evidence is stored, because a process whose windows were all removed
    // has no live renderer and yet may hold the lineage proof.
    if (live.empty()) {
      d.mappingUncertainty = true;
      continue;
    }
    // With three native windows and two live renderers, for example, at least one window has no
    // renderer to explain it. The search goes on, since the thread's own window may still be
    // bound.
    if (windowCount != static_cast<std::int64_t>(live.size())) d.mappingUncertainty = true;

    const auto passive =
        passivelyBoundWindowReferences(*app, *processWindows, launchDate, minimum, focusedBefore, snapshot);
    for (const auto& [rendererID, reference] : passive) d.discovered[reference.key()] = reference;

    const auto namesThread = [&](const CodexLogWindowSnapshot::OwnerSync& sync) {
      // A sync from before the minimum does not count, even if it names the thread, because it may
      // not belong to this launch.
      return sync.timestamp >= minimum && Matcher::matches(sync.conversationID, sync.ownerRoutePath, threadID);
    };
    std::int64_t exactOwners = 0;
    for (const auto rendererID : live)
      if (const auto sync = owners.find(rendererID); sync != owners.end() && namesThread(sync->second)) ++exactOwners;
    logger_.info("Read-only ChatGPT discovery for PID " + std::to_string(processID) + ": AX windows " +
                 std::to_string(windowCount) + ", live renderers " + std::to_string(live.size()) +
                 ", exact target owners " + std::to_string(exactOwners) + ", passive bindings " +
                 std::to_string(passive.size()));

    // The first binding that applies: passive, then a known reference whose window is listed once,
    // then the only window of a process with one live renderer.
    const auto bind = [&](std::int64_t rendererID) -> std::optional<CodexWindowReference> {
      if (const auto found = passive.find(rendererID); found != passive.end()) return found->second;
      // A cached reference counts only while its element occurs exactly once in the current list:
      // zero means the window is gone, and two would leave the choice open.
      if (const auto found = known.find({processID, rendererID});
          found != known.end() &&
          std::count(processWindows->begin(), processWindows->end(), found->second.element) == 1)
        return found->second;
      // One window and one live renderer can only belong together, so no further evidence is asked
      // for.
      if (processWindows->size() == 1 && live.size() == 1)
        return CodexWindowReference{processID, rendererID, processWindows->front(), false};
      return std::nullopt;
    };

    for (const auto rendererID : live) {
      const auto sync = owners.find(rendererID);
      // A live renderer without an owner record might be showing the thread, so it can't be
      // dismissed as another session.
      if (sync == owners.end()) {
        d.mappingUncertainty = true;
        continue;
      }
      if (namesThread(sync->second)) {
        if (const auto reference = bind(rendererID)) {
          d.discovered[reference->key()] = *reference;
          // The candidate keeps its launch date, minimum and checkpoint so that it can later be
          // checked against newer log lines without repeating the full read.
          d.candidates[reference->key()] = {*reference, sync->second, launchDate, minimum, checkpoint};
        } else {
          d.unbound.push_back({processID, rendererID, sync->second, launchDate, minimum, checkpoint});
          d.mappingUncertainty = true;
        }
        continue;
      }
      // A recognized route that does not name the thread rules this renderer out; an unrecognized
      // one leaves open what it shows.
      if (CodexNativeWindowPairs::loggedRoute(sync->second).kind == CodexLoggedRoute::Kind::unrecognized)
        d.mappingUncertainty = true;
    }

    // Recovery from a rebound is tried only when no live renderer names the thread. A direct
    // owner, even an unbound one, is stronger evidence and must not compete with a guess from an
    // older route.
    if (exactOwners != 0) continue;
    const auto recovered = Matcher::recoverableDisplacedRendererWindowID(
        threadID, live, owners, snapshot.latestCapturedSessionRouteReboundByConversationID, minimum);
    if (!recovered) continue;
    const auto rebound = CodexRoutingOrders::displacedRouteMatch(
        snapshot.latestCapturedSessionRouteReboundByConversationID, *recovered, expectation);
    if (!rebound) continue;
    auto reference = bind(*recovered);
    // The project's window is a last resort: it is used only if the bindings above fail and the
    // presentation fits exactly one window of this process.
    if (!reference && expectedPresentation)
      if (const auto window = CodexWindowPresentation::uniqueProjectWindow(reader_, *expectedPresentation, *processWindows))
        reference = CodexWindowReference{processID, *recovered, *window, false};
    if (!reference) {
      d.mappingUncertainty = true;
      continue;
    }
    logger_.info("Recovered the exact displaced renderer " + std::to_string(*recovered) +
                 " for the requested session from a canonical route rebound after its duplicate renderer closed");
    d.discovered[reference->key()] = *reference;
    // The evidence here is the rebound, not an owner sync, because the renderer's own latest sync
    // does not name the thread.
    d.candidates[reference->key()] = {*reference, *rebound, launchDate, minimum, checkpoint};
  }
  return decide(d);
}

// Turns the gathered state into one outcome. Candidates from the logs go straight to verification;
// without them the presentation is consulted, then the absence proofs. Absence is reported only
// after a fresh check, and a thread neither found nor proven absent is reported as unmapped.
CodexWindowRouteOutcome CodexAccessibilityWindowRouter::decide(Discovery& d) {
  const auto unboundCount = std::to_string(d.unbound.size());
  enum class Next { absenceProofs, absenceProofsWithLineage, candidates };
  auto next = Next::candidates;

  // The presentation is a fallback: once the logs have given a candidate, what the windows display
  // is not used to choose another.
  if (d.candidates.empty() && d.expectedPresentation) {
    const auto& expected = *d.expectedPresentation;
    const auto resolution = resolvePresentation(expected, d.captured);
    // Kept as a lambda so that the repeated scan runs only where its answer can change the
    // outcome; both uses test for unbound owners first.
    const auto revalidated = [&] {
      return CodexWindowPresentation::revalidatedDecision(
          reader_, expected, resolution, d.captured, d.processLaunchDates, d.routingContext,
          [this](std::int32_t pid, CodexDate date) { return processLaunchDateStillMatches(pid, date); },
          [this](std::int32_t pid) -> std::optional<std::vector<Element>> {
            const auto app = application(pid);
            if (!app) return std::nullopt;
            return windows(*app);
          });
    };
    switch (resolution.kind) {
      case CodexPresentationResolution::Kind::noMatch:
        logger_.info("Accessibility presentation proved no exact native-window match; unbound target owner candidates: " +
                     unboundCount);
        // An unbound owner means the logs still place the thread in some renderer, so a
        // presentation without a match can't prove it absent.
        if (d.unbound.empty() && revalidated() == CodexWindowPresentationRoutingDecision::targetAbsent) {
          logger_.info("Two stable complete Accessibility presentation scans proved the requested session is not open");
          return d.outcome(Status::targetAbsent);
        }
        // The lineage proof itself requires a presentation without a match, so it is tried in this
        // case and left out when the presentation is incomplete.
        next = Next::absenceProofsWithLineage;
        break;
      case CodexPresentationResolution::Kind::incomplete:
        logger_.info("Accessibility presentation was incomplete; unbound target owner candidates: " + unboundCount);
        next = Next::absenceProofs;
        break;
      case CodexPresentationResolution::Kind::uniqueMatch: {
        logger_.info("Accessibility presentation produced one exact native-window match for " + unboundCount +
                     " unbound target owner candidates");
        const auto p = resolution.processID;
        std::vector<const CodexUnboundExistingWindowCandidate*> inProcess;
        for (const auto& candidate : d.unbound)
          if (candidate.processID == p) inProcess.push_back(&candidate);
        // One matching window and one unbound renderer in the same process are joined. If process
        // 40 holds the match and renderer 7 is its only unbound owner, they become the candidate,
        // whatever other processes hold. With two unbound renderers in process 40 the choice stays
        // open and the result is unmapped.
        if (inProcess.size() == 1) {
          const auto& u = *inProcess.front();
          const CodexWindowReference reference{p, u.rendererWindowID, resolution.window, false};
          d.discovered[reference.key()] = reference;
          d.candidates[reference.key()] = {reference, u.ownerSync, u.processLaunchDate, u.minimumOwnerSyncTimestamp,
                                           u.logCheckpoint};
          next = Next::candidates;
          break;
        }
        // Without any unbound owner the presentation stands alone, so a second scan must agree
        // before focus is moved.
        if (d.unbound.empty() && revalidated() == CodexWindowPresentationRoutingDecision::focusExistingWindow) {
          bool focused = false;
          const auto captured = std::find_if(d.captured.begin(), d.captured.end(),
                                             [&](const auto& entry) { return entry.processID == p; });
          const auto date = d.processLaunchDates.find(p);
          // The window must occur exactly once in the list captured for its process, so that the
          // focus step has a single target.
          if (captured != d.captured.end() && date != d.processLaunchDates.end() &&
              std::count(captured->windows.begin(), captured->windows.end(), resolution.window) == 1) {
            // Moving focus runs as an exclusive window mutation. An empty result from it counts as
            // not focused, and the outcome is then a failure rather than absence.
            focused = d.routingContext
                          .performExclusiveWindowMutation([&] {
                            return focusStablePresentationMatch(expected, p, date->second, captured->windows,
                                                                resolution.window, d.routingContext);
                          })
                          .value_or(false);
          }
          logger_.info("Stable Accessibility presentation fallback focus result: " + boolText(focused));
          return d.outcome(focused ? Status::focusedExistingWindow : Status::failed);
        }
        // Reached when the unbound owners don't single out a renderer or the repeated scan
        // disagreed. The thread may well be open, so absence is not claimed.
        return d.outcome(Status::targetUnmapped);
      }
    }
  } else if (d.candidates.empty()) {
    // Without an expected presentation only the log-based absence proof is left, since the lineage
    // proof needs a presentation to compare.
    next = Next::absenceProofs;
  }

  // This branch is entered only with no candidates, so if neither proof holds, the ranked list
  // below is empty and the outcome is unmapped.
  if (next != Next::candidates) {
    if (next == Next::absenceProofsWithLineage &&
        revalidatesClosedThreadLineage(d.expectation, *d.expectedPresentation, d.processIDs, d.closedLineage,
                                       d.routingContext)) {
      logger_.info(
          "Two stable readable Accessibility scans and fresh incremental logs proved that the exact requested session "
          "lineage is closed");
      return d.outcome(Status::targetAbsent);
    }
    const bool revalidated = revalidatesExactTargetAbsence(d.expectation, d.processIDs, d.exactAbsence, d.routingContext);
    // Collected in the order of the process list. A process that was skipped has no assessment, so
    // the list is then shorter than the process count passed with it.
    std::vector<CodexTargetAbsenceAssessment> initial;
    for (const auto pid : d.processIDs)
      if (const auto found = d.assessments.find(pid); found != d.assessments.end()) initial.push_back(found->second);
    if (Matcher::canReturnTargetAbsentAfterRevalidation(initial, static_cast<std::int64_t>(d.processIDs.size()),
                                                        revalidated)) {
      logger_.info(
          "Final read-only validation proved every unchanged live ChatGPT renderer has one fresh canonical non-target "
          "owner route; the requested session is exactly absent");
      return d.outcome(Status::targetAbsent);
    }
    d.mappingUncertainty = true;
  }

  std::vector<CodexExistingWindowCandidate> ranked;
  for (const auto& [key, candidate] : d.candidates) ranked.push_back(candidate);
  CodexRoutingOrders::sortCandidates(ranked);
  if (ranked.empty()) {
    logger_.info("No exact existing-window candidate was bindable; unbound target owners " + unboundCount +
                 ", unrelated mapping uncertainty " + boolText(d.mappingUncertainty));
    return d.outcome(Status::targetUnmapped);
  }
  std::optional<CodexExistingWindowCandidate> validated;
  // At most the two best-ranked candidates are verified, the second only if the first fails, which
  // bounds the log and accessibility reads spent here.
  for (std::size_t i = 0; i < ranked.size() && i < 2 && !validated; ++i)
    validated = verifyExistingWindowReadOnly(ranked[i], d.expectation, d.routingContext);
  if (!validated) return d.outcome(Status::targetUnmapped);
  if (auto focused = focusVerifiedExistingCandidate(*validated, d.expectation, d.routingContext, true)) {
    logger_.info("Focused existing ChatGPT PID " + std::to_string(validated->reference.processID) +
                 ", renderer window " + std::to_string(validated->reference.rendererWindowID) +
                 ", for the exact requested session");
    return d.outcome(Status::focusedExistingWindow, std::move(focused));
  }
  // Removed before the outcome copies the map, so the caller does not get back a window that could
  // not be focused.
  d.discovered.erase(validated->reference.key());
  return d.outcome(Status::failed);
}

namespace {

// Tests that the evidence covers the searched processes, no more and no fewer. Repeated ids count
// once: 12, 12 and 15 need entries for 12 and 15. An empty process list gives false, so absence is
// never proven from having looked nowhere.
template <class Evidence>
bool coversExactly(const std::vector<std::int32_t>& processIDs, const std::map<std::int32_t, Evidence>& evidence) {
  const std::set<std::int32_t> ids(processIDs.begin(), processIDs.end());
  if (ids.empty() || ids.size() != evidence.size()) return false;
  for (const auto id : ids)
    if (!evidence.contains(id)) return false;
  return true;
}

}  // namespace

// Confirms the lineage proofs in two passes over the processes with one presentation match between
// them. Any changed launch, window list or log record ends it with false, and it changes no
// window.
bool CodexAccessibilityWindowRouter::revalidatesClosedThreadLineage(
    const CodexThreadRouteExpectation& expectation, const CodexExpectedWindowPresentation& expectedPresentation,
    const std::vector<std::int32_t>& processIDs, const std::map<std::int32_t, CodexClosedThreadLineageEvidence>& evidence,
    CodexRoutingContext& routingContext) {
  if (!routingContext.canContinue() || !coversExactly(processIDs, evidence)) return false;
  const auto thread = Matcher::canonicalUUID(expectation.threadID);
  if (!thread) return false;
  const std::set<std::int32_t> ordered(processIDs.begin(), processIDs.end());
  const auto unchanged = [&](const CodexApplicationElement& app, const std::vector<Element>& expected) {
    const auto list = windows(app);
    return list && CodexAccessibilityWindows::sameWindowOrder(*list, expected);
  };

  std::vector<CodexProcessNativeWindows> reread;
  std::map<std::int32_t, CodexLogWindowReadCheckpoint> checkpoints;
  for (const auto pid : ordered) {
    if (!routingContext.canContinue()) return false;
    const auto& e = evidence.at(pid);
    if (e.processID != pid || e.processWindows.empty()) return false;
    // Evidence built for another thread is refused, even if it covers the right processes.
    if (Matcher::canonicalUUID(e.proof.canonicalThreadID) != thread) return false;
    if (!processLaunchDateStillMatches(pid, e.processLaunchDate)) return false;
    const auto app = application(pid);
    if (!app || !unchanged(*app, e.processWindows)) return false;
    // Reads from the discovery checkpoint, so a reopening of the thread between discovery and this
    // call shows up in the delta.
    const auto delta = CodexLogWindowSnapshotReader::readChanges(pid, e.logCheckpoint, wallNow(), platform_.logsRootURL,
                                                                 &routingContext.logReadBudget, firstRevalidationReadBytes);
    if (!delta || !routingContext.canContinue()) return false;
    if (!processLaunchDateStillMatches(pid, e.processLaunchDate) ||
        !CodexClosedThreadLineagePolicy::remainsValid(e.proof, *delta))
      return false;
    // The windows are compared on both sides of the log read, so a window opened or closed during
    // the read is noticed.
    const auto second = windows(*app);
    if (!second || !CodexAccessibilityWindows::sameWindowOrder(*second, e.processWindows) ||
        !processLaunchDateStillMatches(pid, e.processLaunchDate))
      return false;
    // The fresh list and checkpoint are kept for the next steps: the presentation match needs the
    // windows of every process together, and the second pass continues from this checkpoint.
    reread.push_back({pid, *second});
    checkpoints[pid] = delta->checkpoint;
  }
  // Only a complete scan without a match supports absence; a match or an incomplete scan ends the
  // proof.
  if (resolvePresentation(expectedPresentation, reread).kind != CodexPresentationResolution::Kind::noMatch) return false;
  // The presentation scan takes time in which the thread could reappear, so each process is
  // checked once more for log lines and window changes since the first pass.
  for (const auto pid : ordered) {
    if (!routingContext.canContinue()) return false;
    const auto& e = evidence.at(pid);
    const auto checkpoint = checkpoints.find(pid);
    if (checkpoint == checkpoints.end() || !processLaunchDateStillMatches(pid, e.processLaunchDate)) return false;
    const auto app = application(pid);
    if (!app) return false;
    const auto delta = CodexLogWindowSnapshotReader::readChanges(pid, checkpoint->second, wallNow(), platform_.logsRootURL,
                                                                 &routingContext.logReadBudget, secondRevalidationReadBytes);
    if (!delta || !CodexClosedThreadLineagePolicy::remainsValid(e.proof, *delta)) return false;
    if (!processLaunchDateStillMatches(pid, e.processLaunchDate) || !unchanged(*app, e.processWindows)) return false;
  }
  return true;
}

// Confirms absence from owner routes in one pass. The lines logged since discovery are applied to
// the stored live renderers and owners, and the result must still rule the thread out in each
// process. Unlike the lineage check it needs no expected presentation.
bool CodexAccessibilityWindowRouter::revalidatesExactTargetAbsence(
    const CodexThreadRouteExpectation& expectation, const std::vector<std::int32_t>& processIDs,
    const std::map<std::int32_t, CodexExactTargetAbsenceEvidence>& evidence, CodexRoutingContext& routingContext) {
  if (!routingContext.canContinue() || !coversExactly(processIDs, evidence)) return false;
  for (const auto pid : std::set<std::int32_t>(processIDs.begin(), processIDs.end())) {
    if (!routingContext.canContinue()) return false;
    const auto& e = evidence.at(pid);
    if (e.processID != pid || e.processWindows.empty()) return false;
    if (!processLaunchDateStillMatches(pid, e.processLaunchDate)) return false;
    const auto app = application(pid);
    if (!app) return false;
    const auto before = windows(*app);
    if (!before || !CodexAccessibilityWindows::sameWindowOrder(*before, e.processWindows)) return false;
    const auto delta = CodexLogWindowSnapshotReader::readChanges(pid, e.logCheckpoint, wallNow(), platform_.logsRootURL,
                                                                 &routingContext.logReadBudget, firstRevalidationReadBytes);
    if (!delta || !routingContext.canContinue() || !processLaunchDateStillMatches(pid, e.processLaunchDate)) return false;
    // The stored window count can be used because the list was just found unchanged. The minimum
    // from discovery is passed along, so old and new syncs are held to the same bound.
    if (!Matcher::provesTargetAbsentAfterApplyingChanges(
            expectation.threadID, static_cast<std::int64_t>(e.processWindows.size()), e.liveRendererWindowIDs,
            e.ownerSyncByWindowID, delta->latestRendererVisibilityByWindowID, delta->latestOwnerSyncByWindowID,
            e.minimumOwnerSyncTimestamp))
      return false;
    // The last look at the windows and launch date comes after the log check, so a change made
    // while the logs were read still defeats the proof.
    const auto after = windows(*app);
    if (!after || after->empty() || !CodexAccessibilityWindows::sameWindowOrder(*after, e.processWindows) ||
        !processLaunchDateStillMatches(pid, e.processLaunchDate))
      return false;
  }
  return true;
}

}  // namespace velmora::mac
