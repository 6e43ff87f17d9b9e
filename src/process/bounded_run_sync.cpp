/*
 * Runs an already built spawn request with fixed stdio and returns its status and bounded outputs,
 * optionally ending its process group early. The variants funnel into the overload taking a
 * GroupInterruption: the plain one passes an empty interruption, and the timed one passes a
 * checkpoint that compares the clock with a deadline. The drain loop works with that object, and
 * its fired flag tells the timed variant afterwards that the run was cut short.
 */
#include "process/bounded_run_sync.hpp"

#include <fmt/format.h>

#include "process/child_drain.hpp"
#include "process/command_errors.hpp"

namespace velmora::process {

Result<ProcessOutput> run_std_command_bounded(platform::SpawnRequest command, std::string_view program,
                                              std::size_t limit) {
  GroupInterruption none;
  return run_std_command_bounded(std::move(command), program, limit, none);
}

Result<ProcessOutput> run_std_command_bounded(platform::SpawnRequest command, std::string_view program,
                                              std::size_t limit, GroupInterruption& interruption) {
  command.in = platform::Stdio::null();
  command.out = platform::Stdio::pipe();
  command.err = platform::Stdio::pipe();
  // The group is requested just for interruptible runs, so that ending it can't reach the caller's
  // own group; without a checkpoint the request's setting stays as it was.
  if (interruption.interrupt.checkpoint) command.new_process_group = true;
  auto spawned = platform::spawn(command);
  if (!spawned) return command_io_error_for_program(program, "run", io_error_of(spawned.error()));
  ChildDrain drained = drain_child(*spawned, limit, interruption);
  // The wait is checked before the reads, so its error wins when several of them failed.
  if (!drained.wait_status) return command_io_error_for_program(program, "wait for", drained.wait_status.error());
  if (!drained.stdout_text)
    return command_io_error_for_program(program, "read stdout from", drained.stdout_text.error());
  if (!drained.stderr_text)
    return command_io_error_for_program(program, "read stderr from", drained.stderr_text.error());
  return ProcessOutput{std::move(*drained.stdout_text), std::move(*drained.stderr_text),
                       exit_status_from_wait_status(*drained.wait_status)};
}

Result<ProcessOutput> run_std_command_bounded_within(platform::SpawnRequest command, std::string_view label,
                                                     std::size_t limit, std::chrono::seconds time_limit) {
  // Fixed before the spawn, so starting the child counts against the limit; the steady clock keeps
  // changes of the system time from moving it.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  GroupInterruption interruption;
  interruption.interrupt.checkpoint = [deadline] { return std::chrono::steady_clock::now() >= deadline; };
  auto output = TRY(run_std_command_bounded(std::move(command), label, limit, interruption));
  // Errors from the run itself have already returned through TRY. Once the interruption has fired,
  // the output is discarded, even if the child ended with status 0.
  if (interruption.fired) {
    return VelmoraError::message(fmt::format("{} did not finish within {} s", label, time_limit.count()));
  }
  return output;
}

std::expected<std::string, IoError> read_bounded_output_sync(platform::UniqueFd pipe, std::size_t limit) {
  return read_bounded_stream(std::move(pipe), limit);
}

}  // namespace velmora::process
