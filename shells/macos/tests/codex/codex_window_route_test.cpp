// The orders in which Codex processes and candidate windows are considered, thread identity, the
// displaced-route match and how a search over several processes ends.

#include "codex_routing/codex_window_route.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "codex_fixtures.hpp"

namespace velmora::mac {
namespace {

using namespace testing::codex;
using Snapshot = CodexLogWindowSnapshot;
using Status = CodexWindowRouteOutcome::Status;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(CodexRoutingOrders, ThePrimaryApplicationIsTheEarliestLaunched) {
  const auto t = at("2026-03-04T05:00:00.000Z");
  std::vector<CodexRunningApplicationCandidate> apps = {
      {30, std::nullopt, false}, {20, t + std::chrono::seconds(1), false}, {12, t, false}, {11, t, false}};
  CodexRoutingOrders::sortApplications(apps);
  std::vector<std::int32_t> order;
  for (const auto& app : apps) order.push_back(app.processID);
  // Equal launch dates go to the smaller id; no launch date sorts after every dated one.
  EXPECT_EQ(order, (std::vector<std::int32_t>{11, 12, 20, 30}));
}

CodexExistingWindowCandidate candidate(CodexExistingWindowCandidate::Evidence evidence, std::int32_t process,
                                       std::int64_t window) {
  CodexExistingWindowCandidate c;
  c.evidence = std::move(evidence);
  c.reference = {process, window, {":1.5", "/window/" + std::to_string(window)}, false};
  return c;
}

TEST(CodexRoutingOrders, CandidatesByNewestEvidenceThenRankProcessAndWindow) {
  const auto t = at("2026-03-04T05:00:00.000Z");
  const auto sync = [&](CodexDate when, std::int64_t rank) {
    return Snapshot::OwnerSync{1, kThread, 1, "/local/" + kThread, when, rank};
  };
  const auto rebound = [&](CodexDate when, std::int64_t rank) {
    return Snapshot::CapturedSessionRouteRebound{kThread, 1, 2, 3, 4, when, rank};
  };
  std::vector<CodexExistingWindowCandidate> candidates = {
      candidate(sync(t, 0), 9, 9),                              // older evidence
      candidate(rebound(t + std::chrono::seconds(1), 2), 5, 7),  // a rebound ranks by the same fields
      candidate(sync(t + std::chrono::seconds(1), 1), 6, 3),
      candidate(sync(t + std::chrono::seconds(1), 1), 5, 8),
      candidate(sync(t + std::chrono::seconds(1), 1), 5, 2),
  };
  CodexRoutingOrders::sortCandidates(candidates);
  std::vector<std::pair<std::int32_t, std::int64_t>> order;
  for (const auto& c : candidates) order.emplace_back(c.reference.processID, c.reference.rendererWindowID);
  EXPECT_EQ(order, (std::vector<std::pair<std::int32_t, std::int64_t>>{{5, 2}, {5, 8}, {6, 3}, {5, 7}, {9, 9}}));
  EXPECT_EQ(CodexExistingWindowCandidate::evidenceWindowID(candidates[3].evidence), 3);  // the rebound's previous
  EXPECT_EQ(CodexExistingWindowCandidate::evidenceWindowID(candidates[0].evidence), 1);
}

TEST(CodexRoutingOrders, ThreadIdentityDisplacedRoutesAndEvidence) {
  const CodexThreadRouteExpectation expectation{kThread};
  EXPECT_TRUE(namesSameThread(kThread, lower(kThread)));
  EXPECT_FALSE(namesSameThread(kThread, "{" + kThread + "}"));
  EXPECT_FALSE(namesSameThread(kThread, kOtherThread));

  const auto t = at("2026-03-04T05:00:00.000Z");
  std::map<std::string, Snapshot::CapturedSessionRouteRebound> rebounds = {
      {kOtherThread, {kOtherThread, 1, 2, 7, 8, t, 0}},  // from window 7, another thread
      {lower(kThread), {lower(kThread), 1, 2, 7, 9, t, 1}},
  };
  const auto match = CodexRoutingOrders::displacedRouteMatch(rebounds, 7, expectation);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->windowID, 9);
  EXPECT_FALSE(CodexRoutingOrders::displacedRouteMatch(rebounds, 8, expectation));
  rebounds.erase(lower(kThread));
  EXPECT_FALSE(CodexRoutingOrders::displacedRouteMatch(rebounds, 7, expectation));

  struct Case {
    CodexExistingWindowCandidate::Evidence evidence;
    bool matches;
  } cases[] = {
      {Snapshot::OwnerSync{1, kThread, 1, "/local/" + kThread, t, 0}, true},
      {Snapshot::OwnerSync{1, kThread, 1, "/", t, 0}, false},  // the owner-route rules decide
      {Snapshot::CapturedSessionRouteRebound{lower(kThread), 1, 2, 3, 4, t, 0}, true},
      {Snapshot::CapturedSessionRouteRebound{kOtherThread, 1, 2, 3, 4, t, 0}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CodexRoutingOrders::candidateEvidenceMatchesThread(c.evidence, expectation), c.matches);
}

TEST(CodexWindowRouteOutcome, WhichStatusesEndASearchAndHowAnUndecidedOneEnds) {
  struct Case {
    Status status;
    bool ends;
  } cases[] = {{Status::focusedExistingWindow, true}, {Status::openedNewWindow, true},
               {Status::targetAbsent, false},         {Status::targetUnmapped, false},
               {Status::accessibilityPermissionRequired, true}, {Status::failed, true}};
  for (const auto& c : cases) EXPECT_EQ(CodexWindowRouteOutcome::endsSearch(c.status), c.ends);
  EXPECT_EQ(CodexWindowRouteOutcome::undecidedSearchStatus({Status::targetAbsent, Status::targetAbsent}),
            Status::targetAbsent);
  EXPECT_EQ(CodexWindowRouteOutcome::undecidedSearchStatus({Status::targetAbsent, Status::targetUnmapped}),
            Status::targetUnmapped);
  EXPECT_EQ(CodexWindowRouteOutcome::undecidedSearchStatus({}), Status::targetUnmapped);

  CodexDiscoveredWindows windows;
  mergeDiscoveredWindows(windows, {{1, 2, {":1.5", "/a"}, false}, {1, 3, {":1.5", "/b"}, false}});
  mergeDiscoveredWindows(windows, {{1, 2, {":1.5", "/c"}, true}});
  EXPECT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows.at({1, 2}).element.objectPath, "/c");
}

}  // namespace
}  // namespace velmora::mac
