#pragma once
// Memory counters of one process from /proc/<pid>/status.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "error/result.hpp"

namespace velmora::platform {

struct ProcMemory {
  // Resident set size (VmRSS) and its lifetime peak (VmHWM), in bytes. Both are absent for
  // a process without memory of its own: a zombie or a kernel thread.
  std::optional<std::uint64_t> resident_bytes;
  std::optional<std::uint64_t> peak_resident_bytes;
};

// The counters of a status file's text; nothing when a counter is malformed or does not fit
// 64 bits in bytes.
std::optional<ProcMemory> parse_proc_memory(std::string_view text);

// Nothing when the process does not exist; InvalidData when a counter is malformed or does
// not fit 64 bits in bytes; other I/O errors as the read gives them.
Result<std::optional<ProcMemory>> read_proc_memory(pid_t pid);

}  // namespace velmora::platform
