/*
 * Runs the loop that waits for a broker to become READY and then delivers the build request,
 * against a fake broker process whose behaviour is set by environment-style knobs. The fixture
 * supplies the paths, deadline, cancel file and an optional memory reclaimer, and the tests judge
 * the outcome, the admission closure slot and the request log the broker writes. Several tests
 * rely on real time, so their bounds leave room for a slow machine.
 */
#include "jps_client/delivery_loop.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "jps_ownership/headless_jps_ownership.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_broker_process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = HeadlessJpsBuildOutcome::Kind;

// Members are initialised in declaration order, and each one here uses those above it, so the
// broker is started last, once its project and home exist.
struct LoopFixture {
  testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  // The comma expression creates the home directory before its path is passed on.
  BrokerPaths paths = *broker_paths(root, (fs::create_directories(home), home));
  testing::FakeBrokerProcess broker;
  explicit LoopFixture(const std::vector<std::string>& knobs) : broker(root, home, dir / "requests", knobs) {}
  // Borrowed, not owned: the test must keep the reclaimer alive until run returns.
  BrokerMemoryReclamation* reclaimer = nullptr;
  HeadlessJpsBuildOutcome run(std::optional<rt::Clock::time_point> deadline, AdmissionClosureSlot* slot) {
    ReadinessInputs in;
    in.request.project_root = root;
    in.request.application_name = "App";
    // The file does not exist at first; a test cancels by creating it while the loop runs.
    in.request.cancel_file = dir / "cancel";
    in.paths = paths;
    in.root = root;
    in.deadline = deadline;
    in.slot = slot;
    in.reclaimer = reclaimer;
    // Left empty because the fixture started the broker, so the loop has no spawn of its own to
    // look after.
    std::optional<SpawnedBroker> none;
    return wait_for_ready_broker_and_deliver(std::move(in), none,
                                             {headless_jps::exact_stale_recovery_services(), home});
  }
};

// The test's own memory reclamation: it counts its steps and retargets, and fails as told.
struct CountingReclamation final : BrokerMemoryReclamation {
  struct Seen {
    int steps = 0;
    std::vector<std::uint64_t> retargets;
  };
  // Shared so that a test can read the counts after the reclaimer has been handed over as a
  // pointer to its base class.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::optional<std::string> failure;
  std::optional<std::uint64_t> complete;
  Status retarget_checked_operating_physical_mebibytes(std::optional<std::uint64_t> mebibytes) override {
    // A missing claim is recorded as 0, which keeps the call visible in the list.
    seen->retargets.push_back(mebibytes.value_or(0));
    return ok();
  }
  ReclamationStep reclaim_one_request_free_broker(const std::optional<fs::path>&,
                                                  std::optional<rt::Clock::time_point>) override {
    // Counted before the failure is returned, so failed attempts show up in the total too.
    ++seen->steps;
    if (failure) return std::unexpected(*failure);
    return ReclamationContinuation{"step " + std::to_string(seen->steps), false, false};
  }
  std::optional<std::uint64_t> complete_claim_mebibytes() const override { return complete; }
};

std::pair<std::unique_ptr<BrokerMemoryReclamation>, std::shared_ptr<CountingReclamation::Seen>> counting_reclaimer(
    std::optional<std::string> failure = std::nullopt, std::optional<std::uint64_t> complete = std::nullopt) {
  auto reclamation = std::make_unique<CountingReclamation>();
  reclamation->failure = std::move(failure);
  reclamation->complete = complete;
  // The counts must be picked up before the return statement moves the reclaimer away.
  auto seen = reclamation->seen;
  return {std::move(reclamation), seen};
}

TEST(HeadlessJpsDeliveryLoop, APreloadingBrokerIsPacedWhileMemoryIsReclaimedEvery500Ms) {
  LoopFixture f({});
  auto [reclaimer, seen] = counting_reclaimer();
  f.reclaimer = reclaimer.get();
  AdmissionClosureSlot slot;
  // With 1300 ms, steps at 0, 500 and 1000 ms fit and the one at 1500 ms does not, which gives at
  // most three. Probes about 200 ms apart give six or seven, and the accepted range of 4 to 8
  // allows for delays.
  const auto outcome = f.run(rt::Clock::now() + 1300ms, &slot);
  EXPECT_EQ(outcome.kind, Kind::Failed);
  ASSERT_TRUE(slot.get());
  EXPECT_EQ(slot.get()->kind, ForegroundJpsAdmissionClosure::Kind::DeadlineExpired);
  // Steps at 0, 0.5 and 1 s; status probes about every 200 ms.
  EXPECT_GE(seen->steps, 2);
  EXPECT_LE(seen->steps, 3);
  const std::string requests = testing::read_file(f.dir / "requests");
  const auto probes = std::count(requests.begin(), requests.end(), '\n');
  EXPECT_GE(probes, 4);
  EXPECT_LE(probes, 8);
  EXPECT_FALSE(f.broker.exited());
}

TEST(HeadlessJpsDeliveryLoop, ReclamationFailuresStopOrRetryByWhereTheyHappen) {
  {  // while preloading: the broker is stopped exactly and the arbitration failure reported
    LoopFixture f({});
    auto [reclaimer, seen] = counting_reclaimer("no yield");
    f.reclaimer = reclaimer.get();
    const auto outcome = f.run(rt::Clock::now() + 20s, nullptr);
    EXPECT_EQ(outcome.kind, Kind::Unavailable);
    EXPECT_EQ(outcome.reason, "foreground compiler-memory arbitration failed before JPS request delivery: no yield");
    EXPECT_EQ(f.broker.wait_exit_status(), 0);
  }
  {  // after a waiting admission: kept for a retry; the operating claim retargets the reclaimer
    // The same "no yield" failure that ended the run above is survived here. Two waiting
    // admissions lead to two retargets of 2048 before the third delivery completes.
    LoopFixture f({"FAKE_BROKER_READY=1", "FAKE_BROKER_WAITING=2"});
    auto [reclaimer, seen] = counting_reclaimer("no yield");
    f.reclaimer = reclaimer.get();
    const auto outcome = f.run(rt::Clock::now() + 20s, nullptr);
    EXPECT_EQ(outcome.kind, Kind::Completed) << outcome.reason;
    EXPECT_EQ(seen->retargets, (std::vector<std::uint64_t>{2048, 2048}));
  }
  {  // an operating claim above the complete claim cannot retarget: stopped and reported
    LoopFixture f({"FAKE_BROKER_READY=1", "FAKE_BROKER_WAITING=1"});
    // The complete claim is 1024, below the 2048 seen in the previous block, so the run stops
    // before the reclaimer is retargeted and the list stays empty.
    auto [reclaimer, seen] = counting_reclaimer(std::nullopt, 1024);
    f.reclaimer = reclaimer.get();
    const auto outcome = f.run(rt::Clock::now() + 20s, nullptr);
    EXPECT_EQ(outcome.kind, Kind::Unavailable);
    EXPECT_EQ(outcome.reason,
              "READY-broker memory wait returned an operating physical claim larger than its complete 1024 MiB claim");
    EXPECT_TRUE(seen->retargets.empty());
  }
}

TEST(HeadlessJpsDeliveryLoop, AWaitingAdmissionIsDeliveredAgainUntilTheBrokerBuilds) {
  LoopFixture f({"FAKE_BROKER_READY=1", "FAKE_BROKER_WAITING=3"});
  AdmissionClosureSlot slot;
  const auto outcome = f.run(rt::Clock::now() + 20s, &slot);
  EXPECT_EQ(outcome.kind, Kind::Completed) << outcome.reason;
  EXPECT_EQ(outcome.stdout_text, "fake broker compiled\n");
  EXPECT_FALSE(slot.get());
  const std::string requests = testing::read_file(f.dir / "requests");
  std::size_t builds = 0;
  // Stepping one character past each match keeps the next search from finding the same request
  // again. Three waiting replies plus the accepted delivery make four builds.
  for (std::size_t at = 0; (at = requests.find(R"("command":"build")", at)) != std::string::npos; ++at) ++builds;
  EXPECT_EQ(builds, 4u);
}

TEST(HeadlessJpsDeliveryLoop, TheDeadlineClosesAdmissionWithoutTouchingThePreloadingBroker) {
  LoopFixture f({});
  AdmissionClosureSlot slot;
  const auto outcome = f.run(rt::Clock::now() + 600ms, &slot);
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_FALSE(outcome.request_delivered);
  ASSERT_TRUE(slot.get());
  EXPECT_EQ(slot.get()->kind, ForegroundJpsAdmissionClosure::Kind::DeadlineExpired);
  // Just the start and the end of the text are compared, so the middle part may vary between runs.
  EXPECT_TRUE(outcome.reason.starts_with("foreground Build admission deadline expired "));
  EXPECT_TRUE(outcome.reason.ends_with("; no JPS request was delivered, and fallback authority was not issued"));
  EXPECT_FALSE(f.broker.exited());
}

TEST(HeadlessJpsDeliveryLoop, ACancelDuringTheBackoffStopsTheBrokerExactly) {
  LoopFixture f({});
  std::thread cancel([&] {
    std::this_thread::sleep_for(500ms);
    testing::write_file(f.dir / "cancel", "");
  });
  AdmissionClosureSlot slot;
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = f.run(rt::Clock::now() + 20s, &slot);
  // Joined before the first expectation, since destroying a thread that is still joinable would
  // terminate the whole test program.
  cancel.join();
  EXPECT_EQ(outcome.kind, Kind::Cancelled) << outcome.reason;
  EXPECT_FALSE(outcome.request_delivered);
  EXPECT_EQ(outcome.stdout_text, "Build was cancelled while waiting for the standalone JPS broker to become READY.");
  // The deadline is 20 s away, so finishing within 5 s shows that the cancel file ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(testing::read_file(f.dir / "requests").find(R"("command":"stop")") != std::string::npos);
  // A cancel is not an admission closure, so the slot stays empty, unlike after an expired
  // deadline.
  EXPECT_FALSE(slot.get());
}

}  // namespace
}  // namespace velmora::headless_jps
