#include "headless_jps/delivery_loop.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/spawn.hpp"
#include "process_scan/headless_jps_ownership.hpp"
#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = HeadlessJpsBuildOutcome::Kind;

struct LoopFixture {
  testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path root;
  BrokerPaths paths;
  platform::SpawnedChild broker;
  explicit LoopFixture(const std::vector<std::string>& knobs) {
    fs::create_directories(home);
    root = fs::canonical(testing::write_build_project(dir / "project"));
    paths = *broker_paths(root, home);
    platform::SpawnRequest request;
    request.program = testing::helper_path("fake_broker").native();
    request.argv = {request.program, root.native(), home.native(), (dir / "requests").native()};
    request.env = platform::current_environment();
    request.env.insert(request.env.end(), knobs.begin(), knobs.end());
    broker = std::move(*platform::spawn(request));
    char ready[6] = {};
    EXPECT_EQ(::read(broker.stdout_pipe.get(), ready, 6), 6);
  }
  ~LoopFixture() {
    ::kill(broker.pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(broker.pidfd.get()), &info, WEXITED);
  }
  HeadlessJpsBuildOutcome run(std::optional<rt::Clock::time_point> deadline, AdmissionClosureSlot* slot) {
    ReadinessInputs in;
    in.request.project_root = root;
    in.request.application_name = "App";
    in.request.cancel_file = dir / "cancel";
    in.paths = paths;
    in.root = root;
    in.deadline = deadline;
    in.slot = slot;
    std::optional<SpawnedBroker> none;
    return wait_for_ready_broker_and_deliver(std::move(in), none,
                                             {process_scan::exact_stale_recovery_services(), home});
  }
  bool broker_exited() {
    siginfo_t info{};
    return ::waitid(P_PIDFD, static_cast<id_t>(broker.pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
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
  EXPECT_TRUE(outcome.reason.starts_with("foreground Build admission deadline expired "));
  EXPECT_TRUE(outcome.reason.ends_with("; no JPS request was delivered, and fallback authority was not issued"));
  EXPECT_FALSE(f.broker_exited());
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
  cancel.join();
  EXPECT_EQ(outcome.kind, Kind::Cancelled) << outcome.reason;
  EXPECT_FALSE(outcome.request_delivered);
  EXPECT_EQ(outcome.stdout_text, "Build was cancelled while waiting for the standalone JPS broker to become READY.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(testing::read_file(f.dir / "requests").find(R"("command":"stop")") != std::string::npos);
  EXPECT_FALSE(slot.get());
}

}  // namespace
}  // namespace velmora::headless_jps
