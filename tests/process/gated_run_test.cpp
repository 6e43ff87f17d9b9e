/*
 * Runs commands through run_command_supervised_with_exec_gate, which starts a wrapper shell first
 * and lets it become the real program only after the caller's steps have passed. The steps run as
 * foreground, handoff, binding, and the last two receive the identity of the waiting process. A
 * refusal, a cancellation or a failed transport at that stage leaves the gate closed. The outcome
 * is either a terminal with its output or an error whose settlement tells whether a process had
 * been started. A trace file shows whether the program itself ran.
 */
#include <chrono>
#include <string>
#include <vector>

#include "process/gated_run.hpp"
#include "support/temp_dir.hpp"

namespace velmora::process {
namespace {

using namespace std::chrono_literals;

// A program that leaves a trace if it ever runs.
CommandSpec touching(const std::filesystem::path& trace) {
  // The second sh fills $0, so the trace path arrives as $1 and needs no quoting inside the
  // script. The printed pid lets a test compare the program with the process that was bound.
  return CommandSpec("/bin/sh").arg("-c").arg("echo $$; touch \"$1\"").arg("sh").arg(trace.string());
}

TEST(GatedRun, TheProgramRunsAfterTheStepsInOrderAsTheBoundProcess) {
  testing::TempDir dir;
  std::vector<std::string> order;
  std::optional<SupervisedProcessIdentity> bound;
  GateOpeningSteps steps{[&]() -> Status {
                           order.push_back("foreground");
                           return ok();
                         },
                         [&](const SupervisedProcessIdentity&) -> Status {
                           order.push_back("handoff");
                           return ok();
                         },
                         [&](const SupervisedProcessIdentity& id) -> Status {
                           order.push_back("binding");
                           // Still waiting at the gate: the wrapper shows its own name.
                           const auto cmdline = testing::read_file("/proc/" + std::to_string(id.pid) + "/cmdline");
                           // Arguments in /proc cmdline end with a NUL, so the added '\0' makes
                           // sure the name ends there and isn't just the start of a longer one.
                           EXPECT_NE(cmdline.find(std::string("velmora-supervised-exec-gate") + '\0'),
                                     std::string::npos);
                           bound = id;
                           return ok();
                         }};
  // The three optional arguments are the helper's cancel flag, the marker path and the interactive
  // pipes. With none of them given, the steps alone decide whether the gate opens.
  auto r = run_command_supervised_with_exec_gate(touching(dir / "ran"), std::move(steps), std::nullopt, std::nullopt,
                                                 std::nullopt, nullptr);
  ASSERT_TRUE(r) << r.error().error.text();
  EXPECT_EQ(r->kind, SupervisedTerminal::Kind::Completed);
  EXPECT_EQ(order, (std::vector<std::string>{"foreground", "handoff", "binding"}));
  ASSERT_TRUE(bound);
  // An exec replaces the shell in place and keeps its pid, so the identity recorded while waiting
  // still fits the released program.
  EXPECT_EQ(r->output.stdout_text, std::to_string(bound->pid) + "\n");  // same process as the bound wrapper
  EXPECT_TRUE(std::filesystem::exists(dir / "ran"));
}

TEST(GatedRun, AFailingStepKeepsTheGateClosedAndTheProgramNeverRuns) {
  for (int failing = 0; failing < 3; ++failing) {
    // A fresh directory each round, so a trace left by one round can't be taken for that of the
    // next.
    testing::TempDir dir;
    const auto refuse = [](const char* what) { return Status(VelmoraError::message(what)); };
    GateOpeningSteps steps{
        [&]() { return failing == 0 ? refuse("foreground cancelled") : ok(); },
        [&](const SupervisedProcessIdentity&) { return failing == 1 ? refuse("handoff refused") : ok(); },
        [&](const SupervisedProcessIdentity&) { return failing == 2 ? refuse("binding refused") : ok(); }};
    auto r = run_command_supervised_with_exec_gate(touching(dir / "ran"), std::move(steps), std::nullopt, std::nullopt,
                                                   std::nullopt, nullptr);
    ASSERT_FALSE(r);
    // Settled even when the foreground step refuses: the wrapper is already running when the first
    // step is called, and it has been dealt with before the error is returned.
    EXPECT_EQ(r.error().settlement, SupervisedSettlement::Settled);
    EXPECT_EQ(r.error().error.text(), failing == 0   ? "foreground cancelled"
                                      : failing == 1 ? "handoff refused"
                                                     : "binding refused");
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  }
}

TEST(GatedRun, HelperCancellationBeforeTheSpawnOrDuringTheBindingStopsTheProgram) {
  testing::TempDir dir;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto before = run_command_supervised_with_exec_gate(touching(dir / "ran"), {}, HelperCancellation{flag}, std::nullopt,
                                                      std::nullopt, nullptr);
  // A cancellation seen before the spawn is a normal result with status -1 and the reason as its
  // error output. Once the wrapper exists, the same flag leads to an error, as the second run
  // shows.
  ASSERT_TRUE(before);
  EXPECT_EQ(before->kind, SupervisedTerminal::Kind::Cancelled);
  EXPECT_EQ(before->output, (ProcessOutput{"", "helper cancelled before gate spawn", -1}));

  flag->store(false);
  GateOpeningSteps steps;
  // Raises the flag inside the last step and still reports success, so only a check made after the
  // binding can stop the release.
  steps.binding = [&](const SupervisedProcessIdentity&) -> Status {
    flag->store(true);
    return ok();
  };
  auto during = run_command_supervised_with_exec_gate(touching(dir / "ran"), std::move(steps), HelperCancellation{flag},
                                                      std::nullopt, std::nullopt, nullptr);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().error.text(), "helper cancelled after durable binding; exec gate remains closed");
  EXPECT_EQ(during.error().settlement, SupervisedSettlement::Settled);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(GatedRun, AMarkerIsCheckedBeforeAnythingStarts) {
  testing::TempDir dir;
  bool hook_ran = false;
  GateOpeningSteps steps;
  steps.binding = [&](const SupervisedProcessIdentity&) -> Status {
    hook_ran = true;
    return ok();
  };
  auto relative = run_command_supervised_with_exec_gate(touching(dir / "ran"), {}, std::nullopt,
                                                        std::filesystem::path("cancel"), std::nullopt, nullptr);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().settlement, SupervisedSettlement::NotSpawned);
  EXPECT_EQ(relative.error().error.text(), "the cooperative Build cancellation marker must be an absolute path");

  // An empty file is enough, because the marker's existence is the request.
  testing::write_file(dir / "cancel", "");
  auto present = run_command_supervised_with_exec_gate(touching(dir / "ran"), std::move(steps), std::nullopt,
                                                       dir / "cancel", std::nullopt, nullptr);
  ASSERT_TRUE(present);
  EXPECT_EQ(present->kind, SupervisedTerminal::Kind::Cancelled);
  EXPECT_EQ(present->output,
            (ProcessOutput{"", "Build cancellation was requested before the wrapper gate started", -1}));
  // The marker is looked at before the wrapper starts, so the binding step isn't reached at all.
  EXPECT_FALSE(hook_ran);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));

  // A path below a regular file can't be looked up, which leaves open whether a cancellation was
  // requested. The run is refused instead of reading that as "no request".
  testing::write_file(dir / "file", "");
  auto unreadable = run_command_supervised_with_exec_gate(touching(dir / "ran"), {}, std::nullopt,
                                                          dir / "file" / "cancel", std::nullopt, nullptr);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().settlement, SupervisedSettlement::NotSpawned);
}

TEST(GatedRun, AMissingProgramIsReportedByTheWrapperShell) {
  auto r = run_command_supervised_with_exec_gate(CommandSpec("velmora-no-such-program"), {}, std::nullopt, std::nullopt,
                                                 std::nullopt, nullptr);
  // The wrapper shell itself starts without trouble, so this isn't a spawn error: the run
  // completes with 127, the shell's status for a command it can't find.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, SupervisedTerminal::Kind::Completed);
  EXPECT_EQ(r->output.status, 127);
}

TEST(GatedRun, AnUnhealthyTransportKeepsTheGateClosed) {
  testing::TempDir dir;
  // in_tx and out_rx stay in scope until the end of the test, so the channels aren't closed from
  // this side during the run.
  auto [in_tx, in_rx] = interactive::channel<interactive::InputChunk>(1);
  auto [out_tx, out_rx] = interactive::channel<interactive::OutputChunk>(1);
  interactive::State state;
  GateOpeningSteps steps;
  // Marks the transport as failed during the last step while returning ok, so its health has to be
  // read again between the binding and the release.
  steps.binding = [&](const SupervisedProcessIdentity&) -> Status {
    state.fail(interactive::Health::InvalidFrame);
    return ok();
  };
  auto r = run_command_supervised_with_exec_gate(touching(dir / "ran"), std::move(steps), std::nullopt, std::nullopt,
                                                 interactive::WorkerPipes{std::move(in_rx), std::move(out_tx), state},
                                                 nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.text(), "interactive child emitted an invalid or incomplete bounded frame");
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

}  // namespace
}  // namespace velmora::process
