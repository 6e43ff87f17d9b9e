// Which Codex applications run and may be reused, the wait for a launched one and the bundles that
// could be launched, over the test's own lists.

#include "codex_routing/codex_application_discovery.hpp"

#include <gtest/gtest.h>


#include "codex_fixtures.hpp"

namespace velmora::mac {
namespace {

namespace D = CodexApplicationDiscovery;
using Kind = CodexApplicationReuseDecision::Kind;
using namespace testing::codex;

// One fixed launch instant, 1,700,000,000 seconds after the clock's epoch. Launch dates are
// compared exactly, so the tests share this constant, and a single second's difference makes
// another process.
const CodexDate kT = CodexDate{} + std::chrono::seconds(1'700'000'000);
const std::string kCodex = CodexApplicationLaunchPolicy::bundleIdentifier;

// Without a bundle or launch date the field stays absent, which is how the cases model a process
// that does not report it. The aggregate takes `terminated` before `launch`, the reverse of the
// parameters here.
CodexRunningApplication app(std::int32_t pid, std::optional<std::string> bundle, std::optional<CodexDate> launch,
                            bool terminated = false) {
  return {pid, {std::move(bundle), terminated, launch}};
}

// Keeps the order of the list, so comparing its result checks the ordering as well as the
// membership.
std::vector<std::int32_t> ids(const std::vector<CodexRunningApplication>& apps) {
  std::vector<std::int32_t> out;
  for (const auto& a : apps) out.push_back(a.processID);
  return out;
}

TEST(CodexApplicationDiscovery, SnapshotsAndTheReusableApplication) {
  // A foreign bundle identifier and an absent one are both filtered out before the decision, which
  // then sees no process and answers launch.
  const auto none = D::snapshot({app(5, "other", kT), app(6, std::nullopt, kT)}, {});
  EXPECT_TRUE(none.allProcessIDs.empty());
  EXPECT_TRUE(none.regular.empty());
  EXPECT_EQ(none.reuseDecision.kind, Kind::launch);

  // Process 40 is terminating and 50 has no launch date, so each tests a different filter: 40
  // drops out everywhere, while 50 stays in the regular list but is not routable.
  const auto two = D::snapshot({app(30, kCodex, kT), app(12, kCodex, kT), app(40, kCodex, kT, true),
                                app(50, kCodex, std::nullopt)},
                               {});
  EXPECT_EQ(two.allProcessIDs, (std::set<std::int32_t>{12, 30, 50}));  // the terminating one left out
  EXPECT_EQ(two.regularProcessIDs, two.allProcessIDs);
  // The regular list keeps the input order, 30, 12, 50. The routable one below does not: with
  // equal launch dates, 12 comes before 30.
  EXPECT_EQ(ids(two.regular), (std::vector<std::int32_t>{30, 12, 50}));
  EXPECT_EQ(ids(two.routable), (std::vector<std::int32_t>{12, 30}));
  EXPECT_EQ(two.reuseDecision.kind, Kind::refuse);  // a regular process without a launch date

  const auto one = D::snapshot({app(30, kCodex, kT)}, {});
  ASSERT_EQ(one.reuseDecision.kind, Kind::reuse);
  // The decision holds only an id and a launch date, so the application is looked up again in the
  // list, and both must match.
  const auto reused = D::reusableApplication(one.regular, one.reuseDecision);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->first.processID, 30);
  EXPECT_EQ(reused->second, kT);
  // The process was replaced under the same id; or the decision is not to reuse.
  EXPECT_FALSE(D::reusableApplication({app(30, kCodex, kT + std::chrono::seconds(1))}, one.reuseDecision));
  EXPECT_FALSE(D::reusableApplication(one.regular, CodexApplicationReuseDecision::launch()));
  EXPECT_FALSE(D::reusableApplication({}, one.reuseDecision));

  // An adopted isolated profile marks its process legacy isolated for the decision.
  const auto isolated = D::snapshot({app(30, kCodex, kT), app(31, kCodex, kT)}, {31});
  // The expected value is asked of the policy itself, with 30 as a regular process and 31, named
  // in the adopted set, as a legacy one.
  EXPECT_EQ(isolated.reuseDecision,
            CodexApplicationReusePolicy::decision({{30, kT, false}, {31, kT, true}}));
}

TEST(CodexApplicationDiscovery, TheRegistrationWait) {
  int taken = 0;
  // Never routable, so only the bound, the sleep or the stop token can end the wait; `taken`
  // counts the snapshots.
  const auto empty = [&] {
    ++taken;
    return CodexApplicationSnapshot{};
  };
  // Returning true means the sleep ran its course. It returns at once, so the test spends no real
  // time waiting.
  const auto sleeps = [](std::chrono::milliseconds) { return true; };
  // A bound of zero, or a negative one, still takes one snapshot, so the caller gets a real
  // reading.
  D::waitForRegistration(0, empty, {}, sleeps);
  EXPECT_EQ(taken, 1);
  taken = 0;
  D::waitForRegistration(-3, empty, {}, sleeps);
  EXPECT_EQ(taken, 1);
  // Routable on the third snapshot.
  taken = 0;
  // The bound of 10 leaves room to spare: two empty snapshots, then one with process 7 routable,
  // and the wait stops at three.
  const auto third = D::waitForRegistration(
      10,
      [&] {
        ++taken;
        return taken < 3 ? CodexApplicationSnapshot{} : D::snapshot({app(7, kCodex, kT)}, {});
      },
      {}, sleeps);
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(ids(third.routable), std::vector<std::int32_t>{7});
  // A cancelled sleep, or a cancelled task, ends it with the last snapshot.
  taken = 0;
  D::waitForRegistration(10, empty, {}, [](std::chrono::milliseconds) { return false; });
  EXPECT_EQ(taken, 1);
  std::stop_source stop;
  // The stop is requested before the wait begins, yet one snapshot is still taken.
  stop.request_stop();
  taken = 0;
  D::waitForRegistration(10, empty, stop.get_token(), sleeps);
  EXPECT_EQ(taken, 1);
}

TEST(CodexApplicationDiscovery, CandidatesInTheFixedOrderAndProcessIDTexts) {
  const std::set<std::string> present = {"/Applications/Codex.app", "/opt/handler/ChatGPT.app"};
  // Stands in for reading a bundle from disk: a path outside `present` gives no candidate and is
  // skipped.
  const auto inspect = [&](const std::string& url) -> std::optional<CodexApplicationCandidate> {
    if (!present.contains(url)) return std::nullopt;
    return CodexApplicationCandidate{url, kCodex, "1", std::nullopt};
  };
  const auto urls = [](const std::vector<CodexApplicationCandidate>& candidates) {
    std::vector<std::string> out;
    for (const auto& c : candidates) out.push_back(c.url);
    return out;
  };
  EXPECT_EQ(urls(D::applicationCandidates(std::nullopt, std::nullopt, inspect)),
            std::vector<std::string>{"/Applications/Codex.app"});
  // The two given locations come first, then the fixed ones. The same path given twice stays
  // twice, as duplicates are not removed at this step.
  EXPECT_EQ(urls(D::applicationCandidates("/opt/handler/ChatGPT.app", "/opt/handler/ChatGPT.app", inspect)),
            (std::vector<std::string>{"/opt/handler/ChatGPT.app", "/opt/handler/ChatGPT.app", "/Applications/Codex.app"}));
  // The ids are listed in numeric order; sorted as text, 512 would come before 73.
  EXPECT_EQ(D::processIDListDescription({512, 73, 90}), "73,90,512");
  EXPECT_EQ(D::processIDListDescription({}), "");
}

}  // namespace
}  // namespace velmora::mac
