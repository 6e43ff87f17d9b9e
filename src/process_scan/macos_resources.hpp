#pragma once
// Resource counters that a scan had to read through `ps`, accepted only for processes that
// agree with the kernel observation.

#include <cstdint>
#include <map>
#include <set>

#include "error/result.hpp"
#include "process_scan/process_observation.hpp"
#include "process_scan/ps_parse.hpp"

namespace velmora::process_scan::macos_resources {

// For every fallback row, in order: its pid is a native row and requested, its command line
// equals the native one byte for byte, its parent agrees (both present and equal, or both
// absent), and the native start lies within its start window widened by 1 s; then its usage
// goes into `output`. The first failed check fails with invalid() (what was already added
// stays). Pure.
Status merge_fallback(const ProcessObservation& native, const ProcessObservation& fallback,
                      const std::map<std::uint32_t, ProcessResourceUsage>& fallback_usage,
                      const std::set<std::uint32_t>& requested, std::map<std::uint32_t, ProcessResourceUsage>& output);

// I/O error of kind other: "incomplete native process resource observation".
VelmoraError invalid();

}  // namespace velmora::process_scan::macos_resources
