#pragma once
// The result of a finished external command: both outputs rendered within their byte
// bound, and the exit status.

#include <cstdint>
#include <string>

namespace velmora::process {

struct ProcessOutput {
  std::string stdout_text;  // rendered standard output (valid UTF-8)
  std::string stderr_text;  // rendered standard error (valid UTF-8)
  // The exit code (0 to 255) when the child exited; -1 when a signal ended it.
  std::int32_t status = 0;

  friend bool operator==(const ProcessOutput&, const ProcessOutput&) = default;
};

// The status of a raw wait status (as waitpid reports it): -1 when any of the low seven
// bits is set (a signal ended the child), otherwise bits 8 to 15.
constexpr std::int32_t exit_status_from_wait_status(int raw) noexcept {
  if ((raw & 0x7f) != 0) return -1;
  return (raw >> 8) & 0xff;
}

}  // namespace velmora::process
