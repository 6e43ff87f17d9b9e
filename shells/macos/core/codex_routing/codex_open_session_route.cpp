/*
 * Decides from a snapshot of process ids whether a session route is refused, opened through the
 * handler or searched, and runs that search. `branch` makes the choice, `refusalLine` words its
 * refusals, and `searchProcesses` serves the search case. `mayCreateWindowAfterAbsence` judges
 * from the same snapshot whether an absent result is strong enough.
 */
#include "codex_routing/codex_open_session_route.hpp"

namespace velmora::mac::CodexOpenSessionRoute {

Branch branch(const CodexApplicationSnapshot& snapshot, bool regularLaunchInFlight) {
  if (regularLaunchInFlight) return Branch::refuseWhileLaunchIsVerified;
  if (snapshot.routable.empty())
    return snapshot.allProcessIDs.empty() ? Branch::openThroughHandler : Branch::refuseNotSafelyRoutable;
  // The limit itself is still searched: 12 routable processes pass, 13 are refused.
  if (snapshot.routable.size() > maximumSearchedProcessCount) return Branch::refuseUnboundedProcessSet;
  return Branch::search;
}

const char* refusalLine(Branch branch) {
  switch (branch) {
    case Branch::refuseWhileLaunchIsVerified:
      return "Refused a session route while the regular ChatGPT launch is still being verified";
    case Branch::refuseNotSafelyRoutable:
      return "Refused to launch another ChatGPT process because an existing process is not safely routable";
    case Branch::refuseUnboundedProcessSet:
      return "Refused to search an unbounded ChatGPT process set";
    case Branch::openThroughHandler:
    case Branch::search:
      break;
  }
  return nullptr;
}

CodexWindowRouteOutcome searchProcesses(const std::vector<std::int32_t>& processIDs,
                                        const std::function<CodexWindowRouteOutcome(std::int32_t)>& searchProcess) {
  CodexWindowRouteOutcome combined;
  combined.status = CodexWindowRouteOutcome::Status::targetAbsent;
  std::vector<CodexWindowRouteOutcome::Status> statuses;
  for (const auto processID : processIDs) {
    auto outcome = searchProcess(processID);
    // Merged before the status is tested, so windows found by the process that ends the search are
    // kept too.
    for (auto& [key, reference] : outcome.discoveredWindows) combined.discoveredWindows.insert_or_assign(key, reference);
    if (CodexWindowRouteOutcome::endsSearch(outcome.status)) {
      combined.status = outcome.status;
      combined.verifiedThreadCandidate = std::move(outcome.verifiedThreadCandidate);
      return combined;
    }
    statuses.push_back(outcome.status);
  }
  // With no process ids `statuses` stays empty and the result remains targetAbsent.
  if (!statuses.empty()) combined.status = CodexWindowRouteOutcome::undecidedSearchStatus(statuses);
  return combined;
}

bool mayCreateWindowAfterAbsence(const CodexApplicationSnapshot& snapshot) {
  // One routable process beside an unroutable one gives sizes 1 and 2, so false: the second may
  // show the thread.
  return snapshot.routable.size() == 1 && snapshot.allProcessIDs.size() == 1;
}

}  // namespace velmora::mac::CodexOpenSessionRoute
