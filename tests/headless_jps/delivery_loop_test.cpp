/*
 * Runs the wait-and-deliver loop against a fake broker process and checks its three ways out: a
 * completed build, an expired deadline and a cancellation. Environment-style knobs decide how the
 * broker answers, and the requests it logs to a file show what was sent to it. The admission slot
 * is filled only when the deadline closes admission, so each test also checks whether it is empty.
 */
#include "headless_jps/delivery_loop.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "process_scan/headless_jps_ownership.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_broker_process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = HeadlessJpsBuildOutcome::Kind;

// The members build on one another in declaration order: the directory, home and project root come
// first, then the paths derived from them, and last the broker that is started on them.
struct LoopFixture {
  testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  // The comma expression creates the home directory before its path is passed on.
  BrokerPaths paths = *broker_paths(root, (fs::create_directories(home), home));
  testing::FakeBrokerProcess broker;
  explicit LoopFixture(const std::vector<std::string>& knobs) : broker(root, home, dir / "requests", knobs) {}
  HeadlessJpsBuildOutcome run(std::optional<rt::Clock::time_point> deadline, AdmissionClosureSlot* slot) {
    ReadinessInputs in;
    in.request.project_root = root;
    in.request.application_name = "App";
    in.request.cancel_file = dir / "cancel";
    in.paths = paths;
    in.root = root;
    in.deadline = deadline;
    in.slot = slot;
    // Passed empty, so the loop has no broker of its own and works with the one already running.
    std::optional<SpawnedBroker> none;
    return wait_for_ready_broker_and_deliver(std::move(in), none,
                                             {process_scan::exact_stale_recovery_services(), home});
  }
};

TEST(HeadlessJpsDeliveryLoop, AWaitingAdmissionIsDeliveredAgainUntilTheBrokerBuilds) {
  LoopFixture f({"FAKE_BROKER_READY=1", "FAKE_BROKER_WAITING=3"});
  AdmissionClosureSlot slot;
  const auto outcome = f.run(rt::Clock::now() + 20s, &slot);
  EXPECT_EQ(outcome.kind, Kind::Completed) << outcome.reason;
  EXPECT_EQ(outcome.stdout_text, "fake broker compiled\n");
  EXPECT_FALSE(slot.get());
  const std::string requests = testing::read_file(f.dir / "requests");
  std::size_t builds = 0;
  // Moving one character on after each match keeps find from returning the same place again. Three
  // waiting answers and the delivery that builds make four requests.
  for (std::size_t at = 0; (at = requests.find(R"("command":"build")", at)) != std::string::npos; ++at) ++builds;
  EXPECT_EQ(builds, 4u);
}

TEST(HeadlessJpsDeliveryLoop, TheDeadlineClosesAdmissionWithoutTouchingThePreloadingBroker) {
  // Without the READY knob the broker keeps preloading, so the 600 ms deadline is what ends the
  // wait.
  LoopFixture f({});
  AdmissionClosureSlot slot;
  const auto outcome = f.run(rt::Clock::now() + 600ms, &slot);
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_FALSE(outcome.request_delivered);
  ASSERT_TRUE(slot.get());
  EXPECT_EQ(slot.get()->kind, ForegroundJpsAdmissionClosure::Kind::DeadlineExpired);
  EXPECT_TRUE(outcome.reason.starts_with("foreground Build admission deadline expired "));
  EXPECT_TRUE(outcome.reason.ends_with("; no JPS request was delivered, and fallback authority was not issued"));
  EXPECT_FALSE(f.broker.exited());
}

TEST(HeadlessJpsDeliveryLoop, ACancelDuringTheBackoffStopsTheBrokerExactly) {
  LoopFixture f({});
  // The cancel file appears after 500 ms, when the loop is already waiting for a broker that is
  // not ready.
  std::thread cancel([&] {
    std::this_thread::sleep_for(500ms);
    testing::write_file(f.dir / "cancel", "");
  });
  AdmissionClosureSlot slot;
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = f.run(rt::Clock::now() + 20s, &slot);
  cancel.join();
  EXPECT_EQ(outcome.kind, Kind::Cancelled) << outcome.reason;
  EXPECT_FALSE(outcome.request_delivered);
  EXPECT_EQ(outcome.stdout_text, "Build was cancelled while waiting for the standalone JPS broker to become READY.");
  // Five seconds is far below the 20 s deadline, so passing shows that the cancel file ended the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(testing::read_file(f.dir / "requests").find(R"("command":"stop")") != std::string::npos);
  EXPECT_FALSE(slot.get());
}

}  // namespace
}  // namespace velmora::headless_jps
