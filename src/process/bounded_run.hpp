#pragma once
// Bounded command runs: spawn, drain both outputs within a byte bound, wait, and return
// the ProcessOutput. They block the calling thread until the child has exited and both
// outputs have ended; there is no deadline and no cancellation (a descendant that keeps
// an output open keeps the run waiting): runs that need them are supervised runs.
// Every failure is a CommandIo error with the context " in the retained project directory".

#include <cstddef>
#include <expected>
#include <string>

#include "error/result.hpp"
#include "platform/spawn.hpp"
#include "process/command_spec.hpp"
#include "process/process_output.hpp"

namespace velmora::process {

// Byte bound of each output of the CommandSpec runs.
inline constexpr std::size_t command_capture_limit = 1'048'576;

// Runs the spec; a non-zero status becomes CommandFailed with combine_streams of the two
// outputs (stderr first).
Result<ProcessOutput> run_command(const CommandSpec& spec);

// Runs the spec with prepare_command and command_capture_limit; the status is not judged.
Result<ProcessOutput> run_command_allow_failure(const CommandSpec& spec);

// Runs an already prepared command (its stdout and stderr must be pipes), quoting
// `program` in errors. Failures, first one wins: spawn ("run"), a missing stdout or
// stderr pipe ("capture stdout from" / "capture stderr from": the child is then left
// running and reaped in the background), a read error ("read stdout from", then
// "read stderr from"), the wait ("wait for").
Result<ProcessOutput> run_prepared_bounded_command(platform::SpawnRequest command, std::string program,
                                                   std::size_t capture_limit);

// One stream read to its end within `capture_limit` bytes and rendered; the pipe is closed.
std::expected<std::string, IoError> read_bounded_output(platform::UniqueFd pipe, std::size_t capture_limit);

}  // namespace velmora::process
