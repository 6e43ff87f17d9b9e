#pragma once
// The synchronous bounded runner for plain commands (see credential_free_std_command).
// It shares the drain loop of the bounded runs: both outputs are drained on the calling
// thread while it waits, so no reader thread is started. Blocks until the child has exited
// and both outputs have ended; no deadline.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/spawn.hpp"
#include "process/child_drain.hpp"
#include "process/process_output.hpp"

namespace velmora::process {

// Runs the command with stdin from the null device and stdout and stderr piped (whatever
// the caller set), `limit` bytes kept per stream. A non-zero status is not an error.
// Failures (CommandIo, context " in the retained project directory"): spawn ("run"), the
// wait ("wait for"), then a read error ("read stdout from", then "read stderr from").
Result<ProcessOutput> run_std_command_bounded(platform::SpawnRequest command, std::string_view program,
                                              std::size_t limit);
// The same with the child leading a process group of its own, which `interruption` ends (see
// GroupInterruption); after the run `interruption.fired` says whether it did.
Result<ProcessOutput> run_std_command_bounded(platform::SpawnRequest command, std::string_view program,
                                              std::size_t limit, GroupInterruption& interruption);

// The same with a time limit, for children that may hang (a held database, a server that never
// answers): the child leads a process group of its own, which gets SIGTERM once `time_limit`
// has passed and SIGKILL a second later; the run then fails with "{label} did not finish within
// {seconds} s". `label` also names the program in the other errors.
Result<ProcessOutput> run_std_command_bounded_within(platform::SpawnRequest command, std::string_view label,
                                                     std::size_t limit, std::chrono::seconds time_limit);

// Reads a pipe to its end within `limit` bytes and renders it; closes the pipe.
std::expected<std::string, IoError> read_bounded_output_sync(platform::UniqueFd pipe, std::size_t limit);

}  // namespace velmora::process
