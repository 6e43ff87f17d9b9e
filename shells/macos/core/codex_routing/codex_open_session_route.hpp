#pragma once
// The decisions of opening a session's window that rest on the Codex processes alone: whether the
// request is refused, handed to the scheme handler or searched; the search over the routable
// processes, one at a time, until the first definite answer; and whether an absence the search
// reported may lead to a new window.

#include <cstdint>
#include <functional>
#include <vector>

#include "codex_routing/codex_application_discovery.hpp"
#include "codex_routing/codex_window_route.hpp"

namespace velmora::mac {

namespace CodexOpenSessionRoute {

// More routable processes than this are never searched.
inline constexpr std::size_t maximumSearchedProcessCount = 12;

enum class Branch {
  refuseWhileLaunchIsVerified,  // a new session's regular launch is still being verified
  refuseNotSafelyRoutable,      // Codex runs, but no process of it reports a launch date
  openThroughHandler,           // no Codex process runs: the route goes to the scheme's handler
  refuseUnboundedProcessSet,    // more routable processes than are searched
  search,                       // search the routable processes in their order
};
Branch branch(const CodexApplicationSnapshot& snapshot, bool regularLaunchInFlight);
// The error line of a refusing branch; nullptr for the others.
const char* refusalLine(Branch branch);

// Asks `searchProcess` about each pid in order (with the windows found so far merged, later ones
// replacing earlier ones of the same key) and stops at the first status that ends a search; that
// outcome's status and candidate are the result. Otherwise absent when every process reported the
// thread absent, unmapped when one could not prove a window's ownership; no candidate.
CodexWindowRouteOutcome searchProcesses(const std::vector<std::int32_t>& processIDs,
                                        const std::function<CodexWindowRouteOutcome(std::int32_t)>& searchProcess);

// An absence proves the thread is shown nowhere only when the one Codex process was the one
// searched.
bool mayCreateWindowAfterAbsence(const CodexApplicationSnapshot& snapshot);

}  // namespace CodexOpenSessionRoute

}  // namespace velmora::mac
