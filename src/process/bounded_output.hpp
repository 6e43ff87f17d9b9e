#pragma once
// Runs a short-lived tool (ps, lsof) with strictly bounded output and a deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "error/result.hpp"
#include "process/command_spec.hpp"

namespace velmora::process {

// A finished child: its exit status and its raw output bytes.
struct BoundedChildOutput {
  std::int32_t exit_code = 0;  // 0 to 255 when it exited; -1 when a signal ended it
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool success() const noexcept { return exit_code == 0; }
};

// Spawns `command` with both outputs piped and reads them to their end while waiting for
// the child, all on the calling thread. A stream that passes its limit is still drained
// (so the child is never blocked on a full pipe) and then fails the run. When the child
// has not exited, or its pipes are still open, at now + `timeout`, it is killed and reaped.
// Failures: a start failure is the Io variant; Messages "bounded process stdout exceeded its
// limit", "bounded process stderr exceeded its limit" (also for a read error), "bounded
// process timed out". Blocks for at most about `timeout` plus the reaping of a killed child.
Result<BoundedChildOutput> run_bounded_process_output(const process::CommandSpec& command,
                                                      std::chrono::milliseconds timeout, std::size_t stdout_limit,
                                                      std::size_t stderr_limit);

}  // namespace velmora::process
