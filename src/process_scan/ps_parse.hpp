#pragma once
// Parsers of `ps` listings. Forgiving line by line (a line that does not parse is skipped),
// strict about identity: every accepted row carries the interval in which the process
// certainly started, from its elapsed time and the wall-clock times taken just before and
// just after `ps` ran. None of them fails.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "process_scan/process_observation.hpp"

namespace velmora::process_scan {

struct ProcessResourceUsage {
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint32_t> cpu_tenths_percent;     // one busy processor = 1000
  std::optional<std::uint32_t> memory_tenths_percent;  // share of physical memory
  friend bool operator==(const ProcessResourceUsage&, const ProcessResourceUsage&) = default;
};

struct ResourceObservation {
  ProcessObservation observation;
  std::map<std::uint32_t, ProcessResourceUsage> usage;
};

// Wall-clock milliseconds since the Unix epoch (0 before the epoch).
std::uint64_t unix_time_millis_now();

// The first whitespace-delimited field and the rest with leading whitespace removed;
// nothing when the field is empty.
std::optional<std::pair<std::string_view, std::string_view>> take_unix_ps_field(std::string_view text);

// "[days-][hh:]mm:ss" to seconds (saturating); nothing for any other form.
std::optional<std::uint64_t> parse_ps_elapsed_seconds(std::string_view text);

// "12.7%" to 127; the first fraction digit only, no rounding; saturating.
std::optional<std::uint32_t> parse_percent_tenths(std::string_view text);

// Columns pid, ppid, etime, args. Rows in output order (a repeated pid gives two rows).
ProcessObservation parse_unix_ps_observation_with_elapsed(std::string_view text, std::uint64_t before_ms,
                                                          std::uint64_t after_ms);

// Columns pid, ppid, etime, %cpu, %mem, rss (KiB), args. An unparsable resource column
// leaves that value absent without skipping the line.
ResourceObservation parse_unix_ps_observation_with_elapsed_and_resource_usage(std::string_view text,
                                                                              std::uint64_t before_ms,
                                                                              std::uint64_t after_ms);

// Columns pid, ppid, args: rows without start time, no start windows.
ProcessObservation parse_unix_ps_observation_without_start_time(std::string_view text);

// The first whitespace-separated token of a command line (empty when it has none).
std::string_view first_command_token(std::string_view command);

}  // namespace velmora::process_scan
