#pragma once
// The lifetime peak memory of a supervised leader that has just ended, read before its
// final reap, provably about the recorded process instance or nothing.
//
// Linux: a zombie has no memory figures in /proc, so the peak comes from the kernel's
// resource usage of the terminated child, read by waitid with WNOWAIT (which leaves it
// unreaped): ru_maxrss, the peak resident set size. That figure is the largest of the
// leader's own peak and those of the children it had already reaped. It stands where a
// "physical footprint" is meant elsewhere.

#include <cstdint>
#include <optional>
#include <string>

#include "process/supervised_identity.hpp"

namespace velmora::process::terminal_memory {

struct TerminalMemory {
  std::string process_instance_id;
  std::uint32_t pid = 0;
  std::uint32_t session_id = 0;
  std::uint32_t process_group_id = 0;
  std::uint64_t peak_footprint_bytes = 0;  // peak RSS (see above)
  friend bool operator==(const TerminalMemory&, const TerminalMemory&) = default;
};

// Nothing unless the identity is well formed, the leader is observed terminal (not reaped)
// before and after the reading, it still carries the recorded process instance and its
// peak is above 0. Never fails, never reaps, signals or waits.
std::optional<TerminalMemory> capture(const SupervisedProcessIdentity& identity);

}  // namespace velmora::process::terminal_memory
