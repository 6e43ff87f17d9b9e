#pragma once
// Where a snapshot entry's CPU and memory figures come from: figures the scan already
// gathered, a live reading of that one process, or none.
//
// Linux meanings: CPU usage is the lifetime average of the process (its user plus system
// time over the time since it started), as procps `ps` computes %CPU, the same figure on
// every path; the memory figure is the resident set size (VmRSS), this platform's
// stand-in for the physical footprint; total physical memory is the pages the kernel
// reports times the page size.

#include <cstdint>
#include <map>
#include <optional>

#include "process_scan/ps_parse.hpp"

namespace velmora::process_scan {

// The host's physical memory in bytes, read once per engine process; none when it cannot
// be read or is 0.
std::optional<std::uint64_t> macos_physical_memory_bytes();

struct ProcessResourceUsagePolicy {
  enum class Kind : std::uint8_t { live, supplied, none };
  Kind kind = Kind::none;
  std::optional<ProcessResourceUsage> supplied_usage;  // only for `supplied`

  static ProcessResourceUsagePolicy live() { return {Kind::live, std::nullopt}; }
  static ProcessResourceUsagePolicy supplied(std::optional<ProcessResourceUsage> usage) {
    return {Kind::supplied, std::move(usage)};
  }
  static ProcessResourceUsagePolicy none() { return {Kind::none, std::nullopt}; }

  // Supplied: the carried usage as it is. None: none. Live: runs "ps -p <pid> -o
  // %cpu=,%mem=,rss=" (credential-free, bounded to 2 s) for the CPU figure, then reads the
  // memory now; no usage when `ps` cannot start, fails, times out or prints no line of two
  // fields (a process that has exited). Never fails; blocks for at most that `ps` run.
  std::optional<ProcessResourceUsage> resolve(std::uint32_t pid) const;
};

// The scan's CPU figure for `pid` with the memory figures read now; none when the scan has
// no usage for it. Never fails.
std::optional<ProcessResourceUsage> prefetched_process_resource_usage(
    std::uint32_t pid, const std::map<std::uint32_t, ProcessResourceUsage>& usage_by_pid);

}  // namespace velmora::process_scan
