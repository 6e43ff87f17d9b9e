/*
 * Runs a command to its end and returns its status with both outputs as bounded text. The calls
 * are layered: run_command judges the status that run_command_allow_failure returns, and that one
 * prepares the spec for run_prepared_bounded_command, which spawns, drains and turns failures into
 * errors naming the program. The drain reports stdout, stderr and the wait as separate results, so
 * the order in which they are checked decides which error the caller sees.
 */
#include "process/bounded_run.hpp"

#include "process/bounded_capture.hpp"
#include "process/child_drain.hpp"
#include "process/child_wait.hpp"
#include "process/command_errors.hpp"

namespace velmora::process {

Result<ProcessOutput> run_command(const CommandSpec& spec) {
  ProcessOutput output = TRY(run_command_allow_failure(spec));
  // TRY has already passed on failures to run the command, so what remains here is a child that
  // ran and ended with a non-zero status.
  if (output.status != 0) {
    return VelmoraError::CommandFailed{spec.program, output.status,
                                       combine_streams(std::move(output.stdout_text), std::move(output.stderr_text))};
  }
  return output;
}

Result<ProcessOutput> run_command_allow_failure(const CommandSpec& spec) {
  return run_prepared_bounded_command(prepare_command(spec), spec.program, command_capture_limit);
}

Result<ProcessOutput> run_prepared_bounded_command(platform::SpawnRequest command, std::string program,
                                                   std::size_t capture_limit) {
  auto spawned = platform::spawn(command);
  if (!spawned) return command_io_error_for_program(program, "run", io_error_of(spawned.error()));
  platform::SpawnedChild& child = *spawned;
  if (!child.stdout_pipe.valid() || !child.stderr_pipe.valid()) {
    // The child keeps running; it is reaped when it exits.
    reap_in_background(std::move(child.pidfd));
    // Only the pidfd was moved away, so the pipes can still be examined; when both are missing,
    // stdout is the one named.
    const bool stdout_missing = !child.stdout_pipe.valid();
    return command_io_error_for_program(
        program, stdout_missing ? "capture stdout from" : "capture stderr from",
        IoError::custom(IoKind::other, stdout_missing ? "stdout pipe was unavailable" : "stderr pipe was unavailable"));
  }

  ChildDrain drained = drain_child(child, capture_limit);
  if (!drained.stdout_text)
    return command_io_error_for_program(program, "read stdout from", drained.stdout_text.error());
  if (!drained.stderr_text)
    return command_io_error_for_program(program, "read stderr from", drained.stderr_text.error());
  // Checked last, so a read error hides a failed wait; past this point the three results hold
  // values and can be dereferenced.
  if (!drained.wait_status) return command_io_error_for_program(program, "wait for", drained.wait_status.error());
  return ProcessOutput{std::move(*drained.stdout_text), std::move(*drained.stderr_text),
                       exit_status_from_wait_status(*drained.wait_status)};
}

std::expected<std::string, IoError> read_bounded_output(platform::UniqueFd pipe, std::size_t capture_limit) {
  return read_bounded_stream(std::move(pipe), capture_limit);
}

}  // namespace velmora::process
