/*
 * Checks the wait for a controller's port and the recording of a preload in the durable broker
 * fence. The port tests run shell scripts as controllers and pass the wait both the lines read
 * from their output and the child itself, so it can learn of an exit from either. The fence tests
 * apply the step functions through PreloadFence::run() and read the file back with on_disk(). The
 * steps depend on their order: begin records the session, then the controller joins, then the
 * builder, and completion makes the phase Ready unless the broker is already stopping.
 */
#include "jps_compiler/compiler_preparation.hpp"

#include <gtest/gtest.h>

#include "jps_state/broker_paths.hpp"
#include "jps_state/fence_file.hpp"
#include "platform/process_instance_id.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/owned_children.hpp"
#include "support/pipe_controller_lines.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

platform::SpawnedChild spawn_controller(const std::string& script) { return testing::spawn_shell_child(script, true); }

// The test's own child still unreaped: killed and reaped. A settlement without a recorded
// identity only reaps a child that has already exited, and SIGKILL lands a moment after kill()
// returns, so the exit is awaited on the child's pidfd.
void end_controller(platform::SpawnedChild& controller) {
  ::kill(controller.pid, SIGKILL);
  siginfo_t info{};
  // Without WNOWAIT this call both waits and reaps, so it can succeed only once per child.
  ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(controller.pidfd.get()), &info, WEXITED), 0);
  // After the reap the kernel may give the pid to another process, so the struct must stop naming
  // it.
  controller.pid = 0;
}

// The accepted range is 1 to 65535. A leading plus sign passes, so "+65535" gives 65535, while 0,
// 65536 and "80 " with its trailing space are all refused.
TEST(HeadlessJpsCompilerPreparation, TheControllerMustFirstPublishItsPort) {
  const struct {
    std::string script;
    std::string expected;  // the port in decimal, or the failure
  } cases[] = {
      {"printf 'VLJPS\\tPORT\\t4711\\n'; exec sleep 30", "4711"},
      {"printf 'VLJPS\\tPORT\\t+65535\\n'; exec sleep 30", "65535"},
      {"printf 'VLJPS\\tPORT\\t0\\n'; exec sleep 30", "JPS controller published an invalid port"},
      {"printf 'VLJPS\\tPORT\\t65536\\n'; exec sleep 30", "JPS controller published an invalid port"},
      {"printf 'VLJPS\\tPORT\\t80 \\n'; exec sleep 30", "JPS controller published an invalid port"},
      {"printf 'VLJPS\\tREADY\\n'; exec sleep 30", "JPS controller emitted an unexpected startup line `VLJPS\tREADY`"},
      {"exit 1", "JPS controller exited before publishing a port"},
      // Its output stays open after it exits: the exit is seen at a time-out.
      {"sleep 3 & exit 1", "JPS controller exited before publishing a port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    platform::SpawnedChild controller = spawn_controller(c.script);
    // Only the pipe moves into the reader; the pid and pidfd stay in controller for the exit check
    // and for end_controller.
    testing::PipeControllerLines lines(std::move(controller.stdout_pipe));
    std::atomic<bool> stop{false};
    const auto port = wait_for_controller_port(lines, controller, stop, rt::Deadline::after(10s));
    EXPECT_EQ(port ? std::to_string(*port) : port.error().text(), c.expected);
    // This also suits the scripts that have already exited: an unreaped child keeps its pid, so
    // the kill reaches nobody else and the wait returns at once.
    end_controller(controller);
  }
}

TEST(HeadlessJpsCompilerPreparation, ThePortWaitEndsAtAStopOrItsDeadline) {
  for (const bool stop_midway : {true, false}) {
    // This controller prints nothing and stays alive, so neither a line nor an exit can end the
    // wait.
    platform::SpawnedChild controller = spawn_controller("exec sleep 30");
    testing::PipeControllerLines lines(std::move(controller.stdout_pipe));
    std::atomic<bool> stop{false};
    std::thread stopper;
    if (stop_midway)
      stopper = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        stop.store(true);
      });
    // The limits are set so that one cause wins each round: the stop comes at 100 ms, far ahead of
    // 10 s, and without a stopper the 300 ms deadline is all that is left.
    const auto port = wait_for_controller_port(lines, controller, stop, rt::Deadline::after(stop_midway ? 10s : 300ms));
    // Destroying a joinable std::thread terminates the program, and the thread also writes to the
    // local stop flag.
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(port.error().text(), stop_midway
                                       ? "standalone JPS preload was stopped while waiting for the controller port"
                                       : "JPS controller did not publish a loopback port");
    end_controller(controller);
  }
}

// A broker fence file in its own directory, with a launch, scope, session and identities that fit
// it. The constructor's phase is what the first preload step will find.
struct PreloadFence {
  testing::TempDir dir;
  fs::path root;
  BrokerPaths paths;
  ValidatedBuildMainLaunch launch;
  std::shared_ptr<DurableBrokerFenceHandle> handle;
  ResolvedBuildScope scope;
  std::string session = "0f0e0d0c-0b0a-4908-8706-050403020100";
  DurableProcessIdentity controller{101, "controller"};
  DurableProcessIdentity builder{102, "builder"};

  explicit PreloadFence(DurableBrokerPhase phase) {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "project");
    // fs::canonical throws for a path that does not exist, so the directories are created first.
    root = fs::canonical(dir / "project");
    paths = *broker_paths(root, dir / "home");
    DurableBrokerFence fence = testing::broker_fence_with_real_ownership(root);
    fence.application_name = "Server";
    fence.phase = phase;
    // Taken from the finished fence, so the launch belongs to the same generation and the steps
    // are not refused on that ground.
    launch = testing::launch_of_fence_generation(fence);
    handle = *DurableBrokerFenceHandle::create(paths.fence_path, fence);
    scope.request_kind = "project_make";
    scope.scope_parameter_fingerprint = std::string(64, 'd');
    scope.request_fingerprint = std::string(64, 'e');
  }
  // The flag selects the phase the fence must be in: ReplacementPreloading when true, Preloading
  // when false. Stopping is accepted as well.
  PreloadFenceRecord record(bool replacement) const { return {launch, "Server", session, replacement}; }
  // Returns an empty string on success and the refusal's text otherwise, so one comparison covers
  // both outcomes.
  std::string run(const DurableBrokerFenceHandle::Change& change) {
    const Status status = handle->update(change);
    return status ? "" : status.error().text();
  }
  // Reads the file by its path instead of asking the handle, so it shows what was really stored.
  DurableBrokerFence on_disk() const { return (*read_durable_broker_fence(paths.fence_path, root))->fence; }
};

TEST(HeadlessJpsCompilerPreparation, APreloadIsMirroredInTheFenceStepByStep) {
  PreloadFence f(DurableBrokerPhase::ReplacementPreloading);
  const auto record = f.record(true);
  // The controller cannot join before the preload recorded its session.
  EXPECT_NE(f.run([&](auto& x) { return record_preparing_controller_in_fence(x, record, f.controller); }), "");
  ASSERT_EQ(f.run([&](auto& x) { return begin_preload_in_fence(x, record, f.scope); }), "");
  DurableBrokerFence fence = f.on_disk();
  EXPECT_EQ(fence.session_id, f.session);
  EXPECT_EQ(fence.request_fingerprint, f.scope.request_fingerprint);
  // Beginning a preload leaves the phase alone; only the completing step moves it to Ready.
  EXPECT_EQ(fence.phase, DurableBrokerPhase::ReplacementPreloading);
  EXPECT_FALSE(fence.controller || fence.builder);

  const std::string refusal =
      "durable broker fence no longer records the exact preparing JPS controller, BuildMain, Application, and session "
      "identities";
  // The builder needs the controller recorded first.
  EXPECT_EQ(f.run([&](auto& x) { return record_preparing_builder_in_fence(x, record, f.controller, f.builder); }),
            refusal);
  ASSERT_EQ(f.run([&](auto& x) { return record_preparing_controller_in_fence(x, record, f.controller); }), "");
  ASSERT_EQ(f.run([&](auto& x) { return record_preparing_builder_in_fence(x, record, f.controller, f.builder); }), "");
  fence = f.on_disk();
  EXPECT_EQ(fence.controller, f.controller);
  EXPECT_EQ(fence.builder, f.builder);

  ASSERT_EQ(f.run([&](auto& x) { return complete_preload_in_fence(x, record, f.controller, f.builder, f.scope); }), "");
  fence = f.on_disk();
  EXPECT_EQ(fence.phase, DurableBrokerPhase::Ready);
  EXPECT_EQ(fence.request_write_state, JpsRequestWriteState::NotAttempted);
}

TEST(HeadlessJpsCompilerPreparation, APreloadKeepsAStoppingPhaseAndRefusesAnyOther) {
  {
    PreloadFence f(DurableBrokerPhase::Preloading);
    // The message puts the expected phase first and the one found second.
    EXPECT_EQ(f.run([&](auto& x) { return begin_preload_in_fence(x, f.record(true), f.scope); }),
              "durable broker preload phase changed unexpectedly from ReplacementPreloading to Preloading");
    ValidatedBuildMainLaunch other = f.launch;
    other.jdk_version = "21";
    // The record is not a replacement, so its phase fits the fence and the differing generation is
    // the only ground for refusal.
    const PreloadFenceRecord foreign{other, "Server", f.session, false};
    EXPECT_EQ(f.run([&](auto& x) { return begin_preload_in_fence(x, foreign, f.scope); }),
              "durable broker fence belongs to a different JPS capability generation");
  }
  PreloadFence f(DurableBrokerPhase::Stopping);
  const auto record = f.record(false);
  ASSERT_EQ(f.run([&](auto& x) { return begin_preload_in_fence(x, record, f.scope); }), "");
  ASSERT_EQ(f.run([&](auto& x) { return record_preparing_controller_in_fence(x, record, f.controller); }), "");
  ASSERT_EQ(f.run([&](auto& x) { return record_preparing_builder_in_fence(x, record, f.controller, f.builder); }), "");
  ASSERT_EQ(f.run([&](auto& x) { return complete_preload_in_fence(x, record, f.controller, f.builder, f.scope); }), "");
  // All four steps succeeded, yet a stop that was already under way is not overwritten with Ready.
  EXPECT_EQ(f.on_disk().phase, DurableBrokerPhase::Stopping);
}

}  // namespace
}  // namespace velmora::headless_jps
