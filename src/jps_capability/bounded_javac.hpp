#pragma once
// Runs a short-lived Java tool (the controller compile, the capability probe) under a deadline and
// a stop flag, keeping at most 262,144 bytes of each output stream (first and last halves). When
// it gives up on the process (stop, deadline, wait error, lost pipe, unbound identity) it settles
// it exactly, and says whether the process is proved gone. The exit status is left to the caller
// to judge. Texts name the process "JPS controller javac" whatever the program.
//
// One poll loop on the calling thread drains both pipes and watches the process descriptor; at
// the 5 s finishing deadline the pipes are closed, so nothing stays blocked on a pipe that a
// descendant holds open.

#include <atomic>
#include <expected>
#include <string>

#include "platform/spawn.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

struct BoundedJavacOutput {
  std::string stdout_text;
  int exit_status = 0;  // raw wait status
  std::string stderr_text;
};

struct BoundedJavacFailure {
  std::string error;
  bool settled = false;  // the process never started, or was reaped
};

using BoundedJavacRun = std::expected<BoundedJavacOutput, BoundedJavacFailure>;

inline constexpr std::size_t BOUNDED_JAVAC_OUTPUT_BYTES = 262'144;

// The deadline is 120 s from the call; the stop flag is the engine-wide stop request.
BoundedJavacRun run_bounded_controller_javac(platform::SpawnRequest command);
// The caller prepares program, arguments, environment, directory and stdin; stdout and stderr
// become pipes.
BoundedJavacRun run_bounded_controller_javac_stop_aware(platform::SpawnRequest command, const std::atomic<bool>& stop,
                                                        rt::Deadline deadline);

}  // namespace velmora::headless_jps
