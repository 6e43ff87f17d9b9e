/*
 * Converts the platform's process list into running-application values and takes a request for an
 * existing session to a focused window, a new window or a refusal. `run` copies what it needs from
 * the router in one turn, searches away from the main actor, then writes its findings back in
 * another turn. The cached window for the thread is tried before the wider search, and only a
 * result of `targetAbsent` can lead on to creating a window. Cancellation, an expired context and
 * a lost router end the request silently, while refusals log and beep.
 */
#include "codex_sessions/codex_open_session_flow.hpp"

#include <set>

#include "codex_routing/codex_local_project_state.hpp"
#include "codex_routing/codex_open_session_route.hpp"
#include "codex_routing/codex_thread_owner_route_matcher.hpp"

namespace velmora::mac {

// Every entry gets the Codex bundle identifier, and a launch date the platform could not supply
// stays empty, so users of the list must test it.
std::vector<CodexRunningApplication> codexRunningApplications(codex::CodexProcesses& processes) {
  std::vector<CodexRunningApplication> out;
  for (const auto& process : processes.running())
    out.push_back({static_cast<std::int32_t>(process.pid),
                   {std::string(codex::kCodexBundleIdentifier), false, process.launchDate}});
  return out;
}

CodexRunningApplicationLookup codexRunningApplicationLookup(codex::CodexProcesses& processes) {
  // The returned lookup keeps a reference, so `processes` must outlive it. Each call reads the
  // process list again and therefore sees processes started or ended since the last one.
  return [&processes](std::int32_t processID) -> std::optional<CodexRunningApplicationRecord> {
    for (auto& application : codexRunningApplications(processes))
      if (application.processID == processID) return application.record;
    return std::nullopt;
  };
}

}  // namespace velmora::mac

namespace velmora::mac::CodexOpenSessionFlow {

namespace {

using Status = CodexWindowRouteOutcome::Status;

// Decides what may enter the thread cache: a candidate with any other kind of evidence can serve
// the current request but is not remembered.
bool hasOwnerSyncEvidence(const std::optional<CodexExistingWindowCandidate>& candidate) {
  return candidate && std::holds_alternative<CodexLogWindowSnapshot::OwnerSync>(candidate->evidence);
}

void record(CodexWindowRouter::ThreadCandidateCache& cache, const std::string& threadKey,
            const CodexExistingWindowCandidate& candidate) {
  const auto& reference = candidate.reference;
  cache.record(candidate, threadKey, reference.processID, candidate.processLaunchDate, reference.rendererWindowID,
               CodexAccessibilityWindowIdentity{reference.element});
}

}  // namespace

void run(const CodexWindowRouter::OpenRequest& request, CodexOpenSessionFlowFacilities& facilities) {
  const Logger logger("CodexWindowRouter");
  const auto refuse = [&](const char* line) {
    logger.error(line);
    if (facilities.beep) facilities.beep();
  };
  const auto& task = request.task;
  if (task.stop_requested()) return;
  // The cache is keyed by the parsed UUID, so either letter case finds the thread's entry; the
  // route and the expectation keep the id as the session carries it.
  const auto threadKey = CodexThreadOwnerRouteMatcher::canonicalUUID(request.session.id);
  // An id that does not parse as a UUID ends the request without a log line or beep.
  if (!threadKey) return;
  const CodexThreadRouteExpectation expectation{request.session.id};
  // Without X (Wayland alone) neither a window nor a launch could be proved: every route is refused.
  if (!facilities.windows.hasWindowList()) {
    refuse(CodexAccessibilityWindowRouter::noWindowList);
    return;
  }

  bool launchInFlight = false;
  if (!request.onRouter([&](CodexWindowRouter& router) { launchInFlight = router.isRegularCodexLaunchInFlight; }))
    return;
  if (launchInFlight) {
    refuse(CodexOpenSessionRoute::refusalLine(CodexOpenSessionRoute::Branch::refuseWhileLaunchIsVerified));
    return;
  }

  // The process list is read here, off the main actor: reading it blocks on the process table.
  const auto snapshot = CodexApplicationDiscovery::snapshot(facilities.runningApplications(), {});
  // `routable` keeps the snapshot's order, which later sets the search order and the primary
  // process. The date is dereferenced unchecked, so `snapshot.routable` must hold only
  // applications that have one.
  std::vector<std::int32_t> routable;
  std::map<std::int32_t, CodexDate> launchDates;
  for (const auto& application : snapshot.routable) {
    routable.push_back(application.processID);
    launchDates[application.processID] = *application.record.launchDate;
  }

  std::optional<CodexExistingWindowCandidate> cached;
  std::vector<CodexWindowReference> known;
  // Pruning, the cache lookup and the copy of known windows share one turn, so they describe the
  // same router state. The search then works on the copies and does not hold the main actor.
  if (!request.onRouter([&](CodexWindowRouter& router) {
        std::erase_if(router.knownWindows(),
                      [&](const auto& entry) { return !snapshot.allProcessIDs.contains(entry.first.processID); });
        std::map<std::int32_t, std::optional<CodexDate>> live(launchDates.begin(), launchDates.end());
        cached = router.verifiedThreadCandidateCache().value(*threadKey, live);
        for (const auto& [key, reference] : router.knownWindows()) known.push_back(reference);
      }))
    return;
  const auto context = CodexRoutingContext::forOpenSession(request.gate, task);

  const auto branch = CodexOpenSessionRoute::branch(snapshot, false);
  // A null line means the branch is not a refusal and the flow goes on.
  if (const auto* line = CodexOpenSessionRoute::refusalLine(branch)) {
    refuse(line);
    return;
  }
  if (branch == CodexOpenSessionRoute::Branch::openThroughHandler) {
    if (facilities.openURL(request.threadRoute))
      logger.info("Opened the requested session in a newly launched regular ChatGPT application");
    else
      refuse("Failed to open the requested session in the regular ChatGPT application");
    return;
  }

  // Discovery: the verified window first, then every routable process in order.
  std::optional<CodexExpectedWindowPresentation> presentation;
  // A cached attempt that is not a miss is final, even if its outcome is a failure. The project
  // catalog is read only when the cache did not settle the matter, and `presentation` sits outside
  // the lambda because the creation step needs it again.
  const auto discover = [&]() -> CodexWindowRouteOutcome {
    if (cached) {
      auto fast = facilities.windows.focusCachedExistingThread(*cached, expectation, routable, launchDates, *context);
      if (!fast.isMiss) return std::move(fast.outcome);
    }
    const auto catalog =
        CodexSelectedLocalProjectState::readCatalog(facilities.localProjectStateURL, context->projectStateReadBudget);
    presentation = CodexExpectedWindowPresentation::make(request.session, catalog);
    // After a cache miss the cap is 262,144 bytes lower: 12,550,144 less 12,288,000.
    const auto cap = cached ? snapshotReadBytesAfterCacheMiss : snapshotReadBytesWithoutCachedCandidate;
    return CodexOpenSessionRoute::searchProcesses(routable, [&](std::int32_t processID) {
      std::vector<CodexWindowReference> ofProcess;
      for (const auto& reference : known)
        if (reference.processID == processID) ofProcess.push_back(reference);
      return facilities.windows.focusExistingThread(expectation, presentation, {processID}, launchDates, ofProcess,
                                                    *context, cap);
    });
  };
  const auto outcome = discover();
  // Tested before the router is written, so a request that was stopped, expired or lost its gate
  // leaves the known windows and the cache as they were.
  if (task.stop_requested() || CodexRoutingContext::Clock::now() >= context->deadline || !request.gate->isValid())
    return;

  const std::set<std::int32_t> searched(routable.begin(), routable.end());
  if (!request.onRouter([&](CodexWindowRouter& router) {
        // Results replace the old entries of every routable process. If 41 and 57 were routable
        // and only a window of 41 was discovered, the old entries of 57 go too, while those of
        // other processes stay.
        std::erase_if(router.knownWindows(), [&](const auto& entry) { return searched.contains(entry.first.processID); });
        for (const auto& [key, reference] : outcome.discoveredWindows) router.knownWindows().insert_or_assign(key, reference);
        // Without owner-sync evidence the thread's cache entry is removed, so a window that could
        // not be confirmed now is not tried first next time.
        if (hasOwnerSyncEvidence(outcome.verifiedThreadCandidate))
          record(router.verifiedThreadCandidateCache(), *threadKey, *outcome.verifiedThreadCandidate);
        else
          router.verifiedThreadCandidateCache().remove(*threadKey);
      }))
    return;

  switch (outcome.status) {
    case Status::focusedExistingWindow:
      logger.info("Focused the exact Codex process and window for the requested session");
      return;
    case Status::openedNewWindow:
      return;
    case Status::targetUnmapped:
      refuse("Refused to create a duplicate window because existing Codex window ownership could not be proved");
      return;
    case Status::accessibilityPermissionRequired:
      refuse("Accessibility permission is required to open the requested session in the primary ChatGPT process");
      return;
    case Status::failed:
      refuse("Failed to focus the exact existing Codex window");
      return;
    case Status::targetAbsent:
      break;
  }

  // Absence from the searched windows is not enough by itself; the snapshot must also allow
  // creation, or a second window for the same session could appear.
  if (!CodexOpenSessionRoute::mayCreateWindowAfterAbsence(snapshot)) {
    refuse("Refused to create a session window because exact absence was not observed atomically across one ChatGPT "
           "process");
    return;
  }
  logger.notice(
      "The requested Codex session is absent from every mapped ChatGPT window; creating a new window in the primary "
      "existing process");
  const auto primary = routable.front();
  const auto primaryDate = launchDates.find(primary);
  if (primaryDate == launchDates.end()) {
    refuse("The primary ChatGPT process has no stable launch date");
    return;
  }
  const auto created = facilities.windows.openRouteInNewWindow(
      request.threadRoute, CodexAccessibilityWindowRouter::NewWindowRouteExpectation::forThread(expectation),
      presentation, primary, primaryDate->second, *context);
  if (!context->canContinue()) return;
  // Unlike the write after the search, this one only adds: the search has just refreshed this
  // process's entries, and missing evidence leaves the cache untouched.
  if (!request.onRouter([&](CodexWindowRouter& router) {
        for (const auto& [key, reference] : created.discoveredWindows) router.knownWindows().insert_or_assign(key, reference);
        if (hasOwnerSyncEvidence(created.verifiedThreadCandidate))
          record(router.verifiedThreadCandidateCache(), *threadKey, *created.verifiedThreadCandidate);
      }))
    return;
  if (created.status == Status::openedNewWindow)
    logger.info("Opened the requested session in a new window of the primary ChatGPT process");
  else
    refuse("Failed to open the requested session in a new window of the primary ChatGPT process");
}

}  // namespace velmora::mac::CodexOpenSessionFlow
