// Opening a session's window, as far as the Codex processes decide it: the branches, the search
// over the routable processes and when an absence may lead to a new window.

#include "codex_routing/codex_open_session_route.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velmora::mac {
namespace {

namespace R = CodexOpenSessionRoute;
using Status = CodexWindowRouteOutcome::Status;

// `codex` Codex processes, the first `routable` of them with a launch date.
CodexApplicationSnapshot processes(int codex, int routable) {
  // Process ids count up from 100. For processes(14, 12) the set holds 100 to 113 and the routable
  // list 100 to 111, leaving two processes that exist but cannot be searched.
  CodexApplicationSnapshot snapshot;
  for (int pid = 100; pid < 100 + codex; ++pid) {
    snapshot.allProcessIDs.insert(pid);
    if (pid < 100 + routable) snapshot.routable.push_back({pid, {}});
  }
  return snapshot;
}

TEST(CodexOpenSessionRoute, TheBranchesByTheCodexProcesses) {
  const struct {
    // A launch in flight outranks the counts: even with no process it refuses and does not use the
    // handler. Otherwise the routable count decides, with 12 still searched and 13 refused, and
    // the total matters when nothing is routable.
    int codex, routable;
    bool launchInFlight;
    R::Branch branch;
  } cases[] = {
      {0, 0, false, R::Branch::openThroughHandler},
      {2, 0, false, R::Branch::refuseNotSafelyRoutable},
      {1, 1, false, R::Branch::search},
      {12, 12, false, R::Branch::search},
      {13, 13, false, R::Branch::refuseUnboundedProcessSet},
      {14, 12, false, R::Branch::search},  // undated processes are not searched and not counted
      {0, 0, true, R::Branch::refuseWhileLaunchIsVerified},
      {1, 1, true, R::Branch::refuseWhileLaunchIsVerified},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(R::branch(processes(c.codex, c.routable), c.launchInFlight), c.branch)
        << c.codex << " Codex processes, " << c.routable << " routable";
  }
  EXPECT_STREQ(R::refusalLine(R::Branch::refuseUnboundedProcessSet),
               "Refused to search an unbounded ChatGPT process set");
  EXPECT_STREQ(R::refusalLine(R::Branch::refuseNotSafelyRoutable),
               "Refused to launch another ChatGPT process because an existing process is not safely routable");
  // Branches that do not refuse have no line, so a caller must expect a null pointer here.
  EXPECT_EQ(R::refusalLine(R::Branch::openThroughHandler), nullptr);
  EXPECT_EQ(R::refusalLine(R::Branch::search), nullptr);
}

TEST(CodexOpenSessionRoute, TheSearchStopsAtTheFirstDefiniteAnswer) {
  const struct {
    // Absent and unmapped let the search go on, while a focus, a failure or a missing permission
    // ends it. One unmapped process outweighs a later absence, because the thread may be in the
    // window that could not be identified.
    std::vector<Status> perProcess;
    Status result;
    std::size_t asked;
  } cases[] = {
      {{Status::targetUnmapped, Status::focusedExistingWindow}, Status::focusedExistingWindow, 2},
      {{Status::targetUnmapped, Status::targetAbsent}, Status::targetUnmapped, 2},
      {{Status::targetAbsent, Status::targetAbsent}, Status::targetAbsent, 2},
      {{Status::failed, Status::focusedExistingWindow}, Status::failed, 1},
      {{Status::accessibilityPermissionRequired, Status::targetAbsent}, Status::accessibilityPermissionRequired, 1},
      {{Status::targetAbsent, Status::focusedExistingWindow, Status::failed}, Status::focusedExistingWindow, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::int32_t> pids;
    for (std::size_t i = 0; i < c.perProcess.size(); ++i) pids.push_back(static_cast<std::int32_t>(100 + i));
    std::vector<std::int32_t> asked;
    const auto outcome = R::searchProcesses(pids, [&](std::int32_t pid) {
      asked.push_back(pid);
      CodexWindowRouteOutcome one;
      // Ids start at 100, so the difference is the index into the scripted answers.
      one.status = c.perProcess[static_cast<std::size_t>(pid - 100)];
      // Each process reports its own window and one of the first process's, found again.
      one.discoveredWindows[{pid, 1}] = {pid, 1, {":1." + std::to_string(pid), "/w"}};
      // Written under the same key by each process asked, to show how results merge. For process
      // 100 it replaces the entry just made, so two processes asked leave two windows, not three.
      one.discoveredWindows[{100, 1}] = {100, 1, {":1.100", "/seen-by-" + std::to_string(pid)}};
      if (one.status == Status::focusedExistingWindow) one.verifiedThreadCandidate = CodexExistingWindowCandidate{};
      return one;
    });
    EXPECT_EQ(outcome.status, c.result);
    EXPECT_EQ(asked.size(), c.asked);
    EXPECT_EQ(outcome.discoveredWindows.size(), c.asked);
    // The latest report of a window wins: after 100 and 101 were asked, the path is
    // "/seen-by-101".
    EXPECT_EQ(outcome.discoveredWindows.at({100, 1}).element.objectPath, "/seen-by-" + std::to_string(asked.back()));
    EXPECT_EQ(outcome.verifiedThreadCandidate.has_value(), c.result == Status::focusedExistingWindow);
  }
}

TEST(CodexOpenSessionRoute, AnAbsenceMakesAWindowOnlyInTheOneCodexProcess) {
  // Creation needs a single Codex process in total, not a single routable one, so (2, 1) is
  // refused just like (2, 2).
  EXPECT_TRUE(R::mayCreateWindowAfterAbsence(processes(1, 1)));
  EXPECT_FALSE(R::mayCreateWindowAfterAbsence(processes(2, 2)));
  EXPECT_FALSE(R::mayCreateWindowAfterAbsence(processes(2, 1)));  // the other reports no launch date
}

}  // namespace
}  // namespace velmora::mac
