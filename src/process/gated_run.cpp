/*
 * Runs a command behind the exec gate: it creates the gate, turns the spec into the wrapper
 * command and gives the supervised runner a hook that decides whether the gate opens. The hook
 * receives the spawned wrapper's identity, runs the caller's steps and writes the release line
 * last. A cancellation or error found before the spawn returns early, with no process to clean up.
 * The gate's ends live in shared storage that the hook reaches by pointer.
 */
#include "process/gated_run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "process/cancellation_marker.hpp"
#include "process/command_errors.hpp"
#include "process/exec_gate.hpp"

namespace velmora::process {

namespace {

SupervisedTerminal cancelled_before_spawn(const char* why) {
  return SupervisedTerminal::Cancelled(ProcessOutput{"", why, -1});
}

// Writes the release line whole. A wrapper that is already gone gives EPIPE; SIGPIPE is
// held off this thread for the write and a pending one is consumed.
Status open_gate(int write_end) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  std::size_t done = 0;
  const std::size_t size = std::strlen(kExecGateReleaseLine);
  int error = 0;
  // A short write resumes at `done`, since the wrapper accepts only the whole line.
  while (done < size) {
    const ssize_t n = ::write(write_end, kExecGateReleaseLine + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write of zero bytes counts as EIO, so the loop can't spin.
      error = n < 0 ? errno : EIO;
      break;
    }
  }
  // The pending SIGPIPE must be taken before the old mask returns; otherwise unblocking would
  // deliver it, and its default action ends the process.
  if (error == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) return IoError::from_errno(error);
  return ok();
}

SupervisedRunResult run_command_supervised_with_exec_gate_inner(const CommandSpec& spec, GateOpeningSteps steps,
                                                                std::optional<HelperCancellation> helper_cancellation,
                                                                std::optional<std::filesystem::path> cancel_marker,
                                                                std::optional<interactive::WorkerPipes> interactive,
                                                                TerminalMemorySlot* terminal_memory) {
  const auto not_spawned = [](VelmoraError e) {
    return std::unexpected(SupervisedCommandError{std::move(e), SupervisedSettlement::NotSpawned});
  };
  if (helper_cancellation && helper_cancellation->requested()) {
    return cancelled_before_spawn("helper cancelled before gate spawn");
  }
  if (cancel_marker) {
    if (!cancel_marker->is_absolute()) {
      return not_spawned(VelmoraError::message("the cooperative Build cancellation marker must be an absolute path"));
    }
    auto requested = cooperative_cancellation_requested(*cancel_marker);
    if (!requested) return not_spawned(std::move(requested).error());
    if (*requested) return cancelled_before_spawn("Build cancellation was requested before the wrapper gate started");
  }
  auto created = create_supervised_exec_gate();
  if (!created) return not_spawned(std::move(created).error());
  // The hook owns both ends; dropped unrun (a failed spawn) it closes them, read end first.
  struct HeldGate {
    SupervisedExecGate ends;
    ~HeldGate() {
      ends.read_end.reset();
      ends.write_end.reset();
    }
  };
  // On the heap, so `gate` keeps pointing at the ends while the hook is moved into the runner.
  auto held = std::make_shared<HeldGate>();
  held->ends = std::move(*created);
  SupervisedExecGate* const gate = &held->ends;
  auto command = prepare_supervised_exec_gate_command(spec, gate->read_end.get(), gate->write_end.get());
  if (!command) return not_spawned(std::move(command).error());
  std::optional<interactive::State> transport_state;
  if (interactive) {
    command->in = platform::Stdio::pipe();
    transport_state = interactive->state;
  }

  // Errors name the spec's program, not the /bin/sh that the prepared command starts.
  const std::string& program = spec.program;
  auto hook = [held, gate, &steps, &helper_cancellation, &transport_state,
               &program](const SupervisedProcessIdentity& identity) -> Status {
    // Without this the engine itself would remain a reader, and writing to a wrapper that has died
    // would succeed instead of giving EPIPE.
    gate->read_end.reset();
    struct CloseWriteEnd {
      SupervisedExecGate& gate;
      // Covers every return from here on: a failed step leaves the wrapper at end of file, which
      // makes it exit with 125, and after a release the line is already in the pipe.
      ~CloseWriteEnd() { gate.write_end.reset(); }
    } close_write_end{*gate};
    if (steps.foreground_admission_check) TRY(steps.foreground_admission_check());
    if (steps.memory_handoff) TRY(steps.memory_handoff(identity));
    if (steps.binding) TRY(steps.binding(identity));
    if (transport_state) TRY(transport_state->require_healthy());
    // Asked again after the steps, so a cancellation that came in while they ran still keeps the
    // gate closed.
    if (helper_cancellation && helper_cancellation->requested()) {
      return VelmoraError::message("helper cancelled after durable binding; exec gate remains closed");
    }
    if (auto opened = open_gate(gate->write_end.get()); !opened) {
      // open_gate fails only with an IoError, so the Io alternative is there to dereference.
      return command_io_error_for_program(program, "open exec gate for",
                                          std::move(opened).error().as<VelmoraError::Io>()->error);
    }
    return ok();
  };
  // A copy, because the hook still reads `helper_cancellation` by reference while the runner
  // works; moving it away would leave the hook a moved-from value.
  const std::optional<HelperCancellation> run_cancellation = helper_cancellation;
  return run_prepared_bounded_command_with_cancellation(std::move(*command), program, kGatedRunCaptureLimit,
                                                        run_cancellation, std::move(cancel_marker),
                                                        std::move(interactive), terminal_memory, std::move(hook));
}

}  // namespace

SupervisedRunResult run_command_supervised_with_exec_gate(const CommandSpec& spec, GateOpeningSteps steps,
                                                          std::optional<HelperCancellation> helper_cancellation,
                                                          std::optional<std::filesystem::path> cancel_marker,
                                                          std::optional<interactive::WorkerPipes> interactive,
                                                          TerminalMemorySlot* terminal_memory) {
  return run_command_supervised_with_exec_gate_inner(spec, std::move(steps), std::move(helper_cancellation),
                                                     std::move(cancel_marker), std::move(interactive), terminal_memory);
}

}  // namespace velmora::process
