// The exact IDE exit wait on real processes (fake_process children of this test), with the fresh
// scan, and where a case needs it the liveness probe, played by the test.

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "commands/studio/ide_stop.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/pid_reuse.hpp"
#include "support/fake_java.hpp"

namespace velmora::commands {
namespace {

using process_scan::ProcessInstanceLiveness;
using namespace std::chrono_literals;

constexpr IdeExitWaitTiming kFast{300ms, 20ms, 300ms, true};

struct Studio {
  testing::ReportingChild child;
  explicit Studio(bool ignore_term)
      : child({testing::helper_path("fake_process").string()},
              ignore_term ? std::vector<std::string>{"FAKE_TERM=ignore"} : std::vector<std::string>{}) {}
  StudioProcessInstance instance() const {
    const auto pid = static_cast<std::uint32_t>(child.pid());
    return {pid, *process_scan::current_process_instance_id(child.pid())};
  }
};

CapturedIdeStop capture(std::vector<StudioProcessInstance> targets) { return {"/p", "/A.app", std::move(targets)}; }

// The fresh scan a real one would give: the captured instances still running.
IdeFreshScan scan_of(std::vector<StudioProcessInstance> targets) {
  return [targets]() -> Result<std::vector<StudioProcessInstance>> {
    std::vector<StudioProcessInstance> live;
    for (const auto& t : targets) {
      if (ide_target_liveness(t.pid, t.process_instance_id) == ProcessInstanceLiveness::same_instance_live) {
        live.push_back(t);
      }
    }
    return live;
  };
}

TEST(IdeStop, LivenessVerdictsMapToLiveExitedOrTheRefusal) {
  EXPECT_EQ(*captured_ide_is_live(7, ProcessInstanceLiveness::same_instance_live), IdeTargetState::live);
  EXPECT_EQ(*captured_ide_is_live(7, ProcessInstanceLiveness::gone), IdeTargetState::exited);
  for (const auto verdict : {ProcessInstanceLiveness::reused, ProcessInstanceLiveness::unknown}) {
    const auto refused = captured_ide_is_live(7, verdict);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "refusing IDE close for pid 7: exact process identity changed or is unavailable");
  }
}

TEST(IdeStop, AStudioIgnoringSigtermIsKilledAfterTheGraceAndItsZombieCountsAsExited) {
  const Studio studio(true);
  const auto target = studio.instance();
  ::kill(studio.child.pid(), SIGTERM);
  const CommandContext context = CommandContext::create("/p");
  const auto waited = wait_for_captured_ide_exit_with(context, capture({target}), kFast, scan_of({target}),
                                                      ide_target_liveness, rt::Interrupt::none());
  ASSERT_TRUE(waited) << waited.error().text();
  EXPECT_EQ(waited->description, "wait for IDE exit");
  EXPECT_EQ(waited->stdout_text,
            "graceful IDE close timed out; force termination requested for original pid " + std::to_string(target.pid));
  EXPECT_EQ(ide_target_liveness(target.pid, target.process_instance_id), ProcessInstanceLiveness::gone);
}

TEST(IdeStop, TheWaitsFailuresLeaveOrNameTheirTargets) {
  const CommandContext context = CommandContext::create("/p");
  {
    SCOPED_TRACE("forced closure off");
    const Studio studio(true);
    IdeExitWaitTiming timing = kFast;
    timing.force_allowed = false;
    const auto waited = wait_for_captured_ide_exit_with(context, capture({studio.instance()}), timing,
                                                        scan_of({studio.instance()}), ide_target_liveness, {});
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text(),
              "timed out while waiting for IDE processes to exit; forced IDE closure is disabled");
    EXPECT_EQ(ide_target_liveness(studio.instance().pid, studio.instance().process_instance_id),
              ProcessInstanceLiveness::same_instance_live);
  }
  {
    SCOPED_TRACE("survives SIGKILL");
    const Studio studio(true);
    const auto target = studio.instance();
    const auto waited = wait_for_captured_ide_exit_with(
        context, capture({target}), kFast,
        [&]() -> Result<std::vector<StudioProcessInstance>> { return std::vector{target}; },
        [](std::uint32_t, std::string_view) { return ProcessInstanceLiveness::same_instance_live; }, {});
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text(),
              "timed out while waiting for exact IDE processes to exit after forced termination");
  }
  {
    SCOPED_TRACE("the fresh scan no longer binds it");
    const Studio studio(true);
    const auto target = studio.instance();
    const auto waited = wait_for_captured_ide_exit_with(
        context, capture({target}), kFast, []() -> Result<std::vector<StudioProcessInstance>> { return {}; },
        ide_target_liveness, {});
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text(), "refusing to force-stop IDE pid " + std::to_string(target.pid) +
                                         ": fresh scan no longer proves the original project and selected IDE binding");
    EXPECT_EQ(ide_target_liveness(target.pid, target.process_instance_id), ProcessInstanceLiveness::same_instance_live);
  }
  {
    SCOPED_TRACE("a new Studio appears while the captured one exits");
    const Studio captured(false);
    const Studio newcomer(false);
    ::kill(captured.child.pid(), SIGTERM);
    const auto waited = wait_for_captured_ide_exit_with(context, capture({captured.instance()}), kFast,
                                                        scan_of({newcomer.instance()}), ide_target_liveness, {});
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text(),
              "IDE close found a new selected-project Studio; refusing to stop it or continue the plan");
  }
  {
    SCOPED_TRACE("interrupted");
    const Studio studio(false);
    rt::Interrupt interrupt;
    interrupt.checkpoint = [] { return true; };
    const auto waited = wait_for_captured_ide_exit_with(context, capture({studio.instance()}), kFast,
                                                        scan_of({studio.instance()}), ide_target_liveness, interrupt);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text(), "dispatch cancelled before the IDE exited");
  }
}

TEST(IdeStop, AReusedCapturedPidIsRefusedAndNeverSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "choosing a pid needs root";
  StudioProcessInstance target;
  {
    Studio gone(false);
    target = gone.instance();
  }  // killed and reaped: the pid is free
  // Start times are counted in clock ticks: a new process in the same tick would look the same.
  std::this_thread::sleep_for(50ms);
  testing::ChildOnPid reuser;
  if (reuser.start(static_cast<pid_t>(target.pid)) != 0) GTEST_SKIP() << "the pid was taken meanwhile";
  const CommandContext context = CommandContext::create("/p");
  const auto waited =
      wait_for_captured_ide_exit_with(context, capture({target}), kFast, scan_of({}), ide_target_liveness, {});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "refusing IDE close for pid " + std::to_string(target.pid) +
                                       ": exact process identity changed or is unavailable");
  EXPECT_EQ(::kill(reuser.pid(), 0), 0);
}

TEST(IdeStop, ADryRunWaitsForNothing) {
  const Studio studio(false);
  CommandContext context = CommandContext::create("/p");
  context.dry_run = true;
  const auto waited = wait_for_captured_ide_exit_with(context, capture({studio.instance()}), kFast,
                                                      scan_of({studio.instance()}), ide_target_liveness, {});
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->stdout_text, "");
}

}  // namespace
}  // namespace velmora::commands
