#pragma once
// The raw argument area of a process: /proc/<pid>/cmdline, NUL-terminated arguments as the
// kernel holds them (other users' processes included, unless /proc is mounted hidepid).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "error/result.hpp"

namespace velmora::platform {

// At most `bound` + 1 bytes, so that a caller sees an area larger than its bound. The buffer
// grows with the data (no up-front allocation of the bound). Nothing when the process is
// gone; other failures are I/O errors. Blocks on the kernel only.
Result<std::optional<std::string>> read_proc_cmdline(std::int32_t pid, std::size_t bound);

}  // namespace velmora::platform
