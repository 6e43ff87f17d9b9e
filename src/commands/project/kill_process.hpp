#pragma once
// The one way the engine signals one exact process instance it did not just spawn: a verified
// handle bound to the pid and its instance, SIGKILL when forced and SIGTERM otherwise. A process
// that exits between binding and signalling counts as signalled. Reads /proc; never waits.

#include <cstdint>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::commands {

// What a signal reports, shaped like a finished command: empty output, status 0.
struct SignalledProcess {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t status = 0;
  bool operator==(const SignalledProcess&) const = default;
};

// The handle's refusals (identity unavailable or changed, pid out of range, binding errors) and
// the signal's system error are returned unchanged.
Result<SignalledProcess> kill_process(std::uint32_t pid, std::string_view process_instance_id, bool force);

}  // namespace velmora::commands
