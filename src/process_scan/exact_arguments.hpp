#pragma once
// The exact argument vector of a live process, as the kernel holds it (never a truncated
// process listing).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ps_command_line.hpp"

namespace velmora::process_scan {

// Element 0 is the program as launched. Nothing when the process is gone or unreadable, or
// when its argument area is malformed: empty (kernel threads, zombies), over 2 MiB, more than
// 8,192 arguments, an argument not NUL-terminated (a rewritten argument area) or not UTF-8.
// Up to four reads, 2 ms apart; a negative pid is absent after the same four attempts.
// Never fails otherwise; blocks only for those reads and sleeps.
std::optional<std::vector<std::string>> exact_process_arguments(std::int32_t pid);

// The argument area's bytes split as above; pure, for the same rules on given bytes.
using platform::parse_process_argument_area;

}  // namespace velmora::process_scan
