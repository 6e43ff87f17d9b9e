#pragma once
// One observed process: what every process query of the scanner walks. Rows of one observation
// are ordered by ascending pid, one per pid.

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::process_scan {

struct ProcessRow {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start_time_ms;  // milliseconds since the Unix epoch, when known
  std::string executable;                      // the first whitespace-separated token of the command line
  std::string command;                         // the full command line as observed
};

}  // namespace velmora::process_scan
