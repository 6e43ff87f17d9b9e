/*
 * Runs whole commands through the supervised runner and checks how each one ends: completed,
 * cancelled, or failed with a statement of whether its processes are settled. The run helper
 * passes a prepared shell command to the runner, keeps the identity given to the bound-leader hook
 * and measures the time taken. The tests use that hook to act at a known point, after the leader
 * is bound and before the first supervision pass. Afterwards the recorded pid, which is also the
 * group number, shows whether anything was left running.
 */
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/proc_group.hpp"
#include "process/supervised_run.hpp"
#include "supervision_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::process {
namespace {

using namespace std::chrono_literals;
using testing_support::group_gone;

// At the moment a run reports, nothing of its group may still run (a member killed
// moments ago may still wait, as a zombie, for init to collect it).
bool nothing_of_the_group_runs(std::uint32_t pgid) {
  const auto members = platform::process_group_members(static_cast<pid_t>(pgid));
  // A listing that fails proves nothing, so it counts as a failure here, whereas an empty list
  // passes.
  if (!members) return false;
  for (const auto& m : *members) {
    if (!m.is_zombie()) return false;
  }
  return true;
}

platform::SpawnRequest leader(const std::string& script) {
  platform::SpawnRequest req;
  req.program = "/bin/sh";
  req.argv = {"sh", "-c", script};
  req.env = {"PATH=/usr/bin:/bin"};
  // The new session makes the shell's pid its group number as well, which the runner needs to bind
  // an identity.
  req.new_session = true;
  return req;
}

// The identity stays empty when the hook was never called, which tells a failure before binding
// from a later one.
struct Run {
  SupervisedRunResult result;
  std::optional<SupervisedProcessIdentity> identity;
  rt::Clock::duration took{};
};

Run run(platform::SpawnRequest command, std::optional<HelperCancellation> helper = std::nullopt,
        std::optional<std::filesystem::path> marker = std::nullopt, TerminalMemorySlot* memory = nullptr,
        std::function<Status(const SupervisedProcessIdentity&)> extra = {},
        std::optional<interactive::WorkerPipes> pipes = std::nullopt) {
  // The result type needs some value at construction, so a default terminal fills the place until
  // the runner's answer replaces it.
  Run r{SupervisedRunResult(SupervisedTerminal{}), std::nullopt, {}};
  const auto start = rt::Clock::now();
  r.result = run_prepared_bounded_command_with_cancellation(std::move(command), "tool", 1 << 20, std::move(helper),
                                                            std::move(marker), std::move(pipes), memory,
                                                            [&](const SupervisedProcessIdentity& id) -> Status {
                                                              // The identity is stored before the extra hook runs,
                                                              // so a test whose hook fails can still check that
                                                              // the group is gone.
                                                              r.identity = id;
                                                              return extra ? extra(id) : ok();
                                                            });
  r.took = rt::Clock::now() - start;
  return r;
}

TEST(SupervisedRun, ACommandThatExitsAtOnceCompletesAfterTheGroupIsConfirmedEmpty) {
  auto r = run(leader("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r.result) << r.result.error().error.text();
  EXPECT_EQ(r.result->kind, SupervisedTerminal::Kind::Completed);
  EXPECT_EQ(r.result->output, (ProcessOutput{"out\n", "err\n", 3}));
  // Even a command that ends at once waits for two empty observations of its group, 50 ms apart.
  EXPECT_GE(r.took, 50ms);
  ASSERT_TRUE(r.identity);
  EXPECT_EQ(r.identity->session_id, r.identity->pid);
  EXPECT_NE(::kill(static_cast<pid_t>(r.identity->pid), 0), 0);  // reaped

  auto killed = run(leader("kill -9 $$"));
  ASSERT_TRUE(killed.result);
  // There is no exit code after a death by signal, so -1 is reported.
  EXPECT_EQ(killed.result->output.status, -1);
}

TEST(SupervisedRun, ABackgroundChildLeftBehindFailsAfterTheGracePeriodAndIsKilled) {
  auto r = run(leader("sleep 30 & exit 0"));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().settlement, SupervisedSettlement::Settled);
  EXPECT_EQ(r.result.error().error.text(),
            "supervised wrapper for `tool` exited, but process group " + std::to_string(r.identity->pid) +
                " still had live members or an incomplete member snapshot after the normal completion grace period");
  // The leader is gone at once, and the time goes to the two-second grace period that lets
  // leftover members finish by themselves.
  EXPECT_GE(r.took, 2s);
  EXPECT_LT(r.took, 20s);
  EXPECT_TRUE(nothing_of_the_group_runs(r.identity->pid));
  EXPECT_TRUE(group_gone(static_cast<pid_t>(r.identity->pid)));
}

// Creates the marker file once the run has bound its leader.
std::function<Status(const SupervisedProcessIdentity&)> create_marker_later(const std::filesystem::path& marker,
                                                                            std::jthread& thread) {
  // The marker path and the thread are held by reference, so both must outlive the run and the
  // thread it starts.
  return [&marker, &thread](const SupervisedProcessIdentity&) -> Status {
    thread = std::jthread([&marker] {
      std::this_thread::sleep_for(200ms);
      testing::write_file(marker, "");
    });
    // The hook has to return promptly, because the runner does not begin watching for the marker
    // until it does. The delay therefore sits in the thread.
    return ok();
  };
}

TEST(SupervisedRun, AMarkerEscalatesInterruptThenTerminateThenKill) {
  struct Case {
    const char* script;
    std::chrono::milliseconds at_least;
  };
  // The lower bounds add up from the marker's 200 ms and the 50 ms empty confirmation, giving 250
  // ms. Ignoring INT adds one second before TERM, giving 1250 ms, and ignoring TERM adds two more
  // before KILL, giving 3250 ms.
  for (const Case c : {Case{"sleep 30", 250ms}, Case{"trap '' INT; sleep 30", 1250ms},
                       Case{"trap '' INT TERM; sleep 30 & wait", 3250ms}}) {
    testing::TempDir dir;
    const auto marker = dir / "cancel";
    // Declared after the directory and the marker path, so it is destroyed first and joins its
    // thread before they go away.
    std::jthread creator;
    auto r = run(leader(c.script), std::nullopt, marker, nullptr, create_marker_later(marker, creator));
    ASSERT_TRUE(r.result) << c.script << ": " << r.result.error().error.text();
    EXPECT_EQ(r.result->kind, SupervisedTerminal::Kind::Cancelled) << c.script;
    EXPECT_EQ(r.result->output.status, -1) << c.script;
    EXPECT_GE(r.took, c.at_least) << c.script;
    EXPECT_LT(r.took, c.at_least + 10s) << c.script;
    EXPECT_TRUE(nothing_of_the_group_runs(r.identity->pid)) << c.script;
    EXPECT_TRUE(group_gone(static_cast<pid_t>(r.identity->pid)));
  }
}

TEST(SupervisedRun, AMarkerCreatedAfterTheGroupEmptiedIsNeverAdmitted) {
  testing::TempDir dir;
  const auto marker = dir / "cancel";
  auto r = run(leader("exit 0"), std::nullopt, marker, nullptr, [&marker](const SupervisedProcessIdentity& id) {
    // The hook runs before the first pass: let the leader end, then ask to cancel.
    for (int i = 0; i < 1000; ++i) {
      // Observing does not reap, so the runner can still collect the leader's status. The loop
      // gives up after about five seconds of sleeping.
      auto seen = observe_owned_supervised_leader(static_cast<std::int32_t>(id.pid));
      if (seen && *seen == SupervisedLeaderObservation::Terminal) break;
      std::this_thread::sleep_for(5ms);
    }
    testing::write_file(marker, "");
    return ok();
  });
  ASSERT_TRUE(r.result) << r.result.error().error.text();
  // The marker exists before the first pass, yet the group is already empty by then. Completion
  // wins, since there is nothing left to cancel.
  EXPECT_EQ(r.result->kind, SupervisedTerminal::Kind::Completed);
  EXPECT_EQ(r.result->output.status, 0);
}

TEST(SupervisedRun, ACancelledRunStoresNoMemoryEvenWhenItExitsWithZero) {
  // The flag is set before the run starts, so cancellation is requested from the first check
  // onwards.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  const terminal_memory::TerminalMemory sentinel{"untouched", 1, 1, 1, 1};
  TerminalMemorySlot slot = sentinel;
  // The trap turns the interrupt into a clean exit with status 0. Status alone would look like
  // success, so the Cancelled kind must be what keeps the slot from being written.
  auto r =
      run(leader("trap 'exit 0' INT; while :; do sleep 0.02; done"), HelperCancellation{flag}, std::nullopt, &slot);
  ASSERT_TRUE(r.result) << r.result.error().error.text();
  EXPECT_EQ(r.result->kind, SupervisedTerminal::Kind::Cancelled);
  EXPECT_EQ(r.result->output.status, 0);
  EXPECT_EQ(slot, sentinel);

  // A helper deadline that has passed cancels the same way.
  auto late = run(leader("sleep 30"), HelperCancellation{nullptr, rt::Clock::now()});
  ASSERT_TRUE(late.result);
  EXPECT_EQ(late.result->kind, SupervisedTerminal::Kind::Cancelled);
}

TEST(SupervisedRun, ACompletedRunWithStatusZeroStoresTheLeadersPeakMemory) {
  TerminalMemorySlot slot;
  auto r = run(leader("exit 0"), std::nullopt, std::nullopt, &slot);
  ASSERT_TRUE(r.result);
  ASSERT_TRUE(slot);
  // The measurement must carry the bound leader's identity, so that it cannot be taken for that of
  // another process which later gets the same pid.
  EXPECT_EQ(slot->pid, r.identity->pid);
  EXPECT_EQ(slot->process_instance_id, r.identity->process_instance_id);
  EXPECT_EQ(slot->process_group_id, r.identity->pid);
  EXPECT_GT(slot->peak_footprint_bytes, 0u);

  // A filled slot shows more than an empty one: a failed command must neither write a new value
  // nor clear the old one.
  const terminal_memory::TerminalMemory sentinel{"untouched", 1, 1, 1, 1};
  TerminalMemorySlot failed = sentinel;
  ASSERT_TRUE(run(leader("exit 1"), std::nullopt, std::nullopt, &failed).result);
  EXPECT_EQ(failed, sentinel);
}

TEST(SupervisedRun, AFailingHookAbortsTheChildAndKeepsItsError) {
  // The shell ignores the gentler signals, so the abort has to reach SIGKILL before it can report
  // the child as settled.
  auto r = run(leader("trap '' INT TERM; sleep 30"), std::nullopt, std::nullopt, nullptr,
               [](const SupervisedProcessIdentity&) -> Status { return VelmoraError::message("binding refused"); });
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().settlement, SupervisedSettlement::Settled);
  // A cleanup that worked adds nothing to the text, so the caller sees the hook's own error.
  EXPECT_EQ(r.result.error().error.text(), "binding refused");
  EXPECT_TRUE(group_gone(static_cast<pid_t>(r.identity->pid)));
}

TEST(SupervisedRun, ALeaderReapedBySomeoneElseIsLostWithoutAnySignal) {
  std::jthread reaper;
  auto r = run(leader("sleep 0.2"), std::nullopt, std::nullopt, nullptr,
               [&reaper](const SupervisedProcessIdentity& id) -> Status {
                 // The pid is copied into the thread, because the identity reference belongs to
                 // the hook call and the thread may run on after it.
                 reaper = std::jthread([pid = static_cast<pid_t>(id.pid)] {
                   int status = 0;
                   ::waitpid(pid, &status, 0);
                 });
                 return ok();
               });
  ASSERT_FALSE(r.result);
  const auto pid = std::to_string(r.identity->pid);
  // Once another waiter has taken the status, the pid may be reused at any moment. The runner can
  // therefore neither signal the group nor prove that it ended.
  EXPECT_EQ(r.result.error().settlement, SupervisedSettlement::Unproved);
  EXPECT_EQ(r.result.error().error.text(), "lost wait ownership of supervised leader " + pid +
                                               "; refusing any later signal to numeric process group " + pid);
}

TEST(SupervisedRun, AProgramThatCannotStartIsNotSpawned) {
  auto command = leader("");
  command.program = "/nonexistent/velmora-tool";
  auto r = run(command);
  ASSERT_FALSE(r.result);
  // No process exists, so there is nothing to settle, and the hook cannot have been called.
  EXPECT_EQ(r.result.error().settlement, SupervisedSettlement::NotSpawned);
  ASSERT_TRUE(r.result.error().error.is<VelmoraError::CommandIo>());
  EXPECT_EQ(r.result.error().error.as<VelmoraError::CommandIo>()->operation, "run");
  EXPECT_FALSE(r.identity);
}

TEST(SupervisedRun, AnOutputThatIsNotAPipeAbortsTheChild) {
  auto command = leader("sleep 30");
  // Stderr goes to the null device, so there is no pipe for a reader to take over after the spawn.
  command.err = platform::Stdio::null();
  bool hook_ran = false;
  auto r = run(command, std::nullopt, std::nullopt, nullptr, [&](const SupervisedProcessIdentity&) {
    hook_ran = true;
    return ok();
  });
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().settlement, SupervisedSettlement::Settled);
  EXPECT_EQ(
      r.result.error().error.text(),
      "failed to capture stderr from command `tool` in the retained project directory: stderr pipe was unavailable");
  // The capture is set up before the leader is announced, so a run without its pipes ends the
  // child and never reaches the hook.
  EXPECT_FALSE(hook_ran);
}

TEST(SupervisedRun, AnInteractiveChildEchoesItsInputThroughTheTap) {
  auto [in_tx, in_rx] = interactive::channel<interactive::InputChunk>(4);
  auto [out_tx, out_rx] = interactive::channel<interactive::OutputChunk>(64);
  interactive::State state;
  auto command = leader("cat");
  command.in = platform::Stdio::pipe();
  auto [ack, ack_rx] = rt::OneShot<bool>::make();
  // The chunk can be queued before the child exists because the channel has room for four. Its
  // ten-second deadline leaves time for the spawn and the write.
  ASSERT_EQ(in_tx.try_push(interactive::InputChunk{"ping\n", rt::Clock::now() + 10s, std::move(ack)}),
            rt::BoundedQueue<interactive::InputChunk>::Offer::queued);
  { auto last_sender = std::move(in_tx); }  // cat sees end of input after the chunk
  auto r = run(command, std::nullopt, std::nullopt, nullptr, {},
               interactive::WorkerPipes{std::move(in_rx), std::move(out_tx), state});
  ASSERT_TRUE(r.result) << r.result.error().error.text();
  EXPECT_EQ(r.result->output.stdout_text, "ping\n");
  // The acknowledgement turns true when the chunk has been delivered to the child, not when it was
  // queued.
  EXPECT_EQ(std::get<bool>(ack_rx.wait(rt::Deadline::after(1s), rt::Interrupt::none())), true);
  // The tap receives the same bytes as the captured output, so watching a run live takes nothing
  // away from its final result.
  EXPECT_EQ(std::get<interactive::OutputChunk>(out_rx.pop(rt::Deadline::after(1s), rt::Interrupt::none())), "ping\n");
  // Code 0 means that no pipe failure was recorded: closing the input and the child's normal exit
  // both count as a regular end.
  EXPECT_EQ(state.code(), 0);
}

}  // namespace
}  // namespace velmora::process
