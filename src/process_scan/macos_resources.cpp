/*
 * Copies usage from a fallback process reading into the output only where the native reading
 * describes the same process. Fallback rows are matched by pid through an index of the native
 * rows, then compared on command, parent and start time. The first mismatch ends the merge, so the
 * output is complete only when the status is ok.
 */
#include "process_scan/macos_resources.hpp"

#include <limits>

namespace velmora::process_scan::macos_resources {

VelmoraError invalid() {
  return VelmoraError::Io{IoError::custom(IoKind::other, "incomplete native process resource observation")};
}

Status merge_fallback(const ProcessObservation& native, const ProcessObservation& fallback,
                      const std::map<std::uint32_t, ProcessResourceUsage>& fallback_usage,
                      const std::set<std::uint32_t>& requested, std::map<std::uint32_t, ProcessResourceUsage>& output) {
  constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  // Points into native.rows instead of copying rows. With a repeated pid, emplace keeps the first
  // row.
  std::map<std::uint32_t, const ProcessRow*> native_rows;
  for (const ProcessRow& row : native.rows) native_rows.emplace(row.pid, &row);
  for (const ProcessRow& row : fallback.rows) {
    auto found = native_rows.find(row.pid);
    if (found == native_rows.end() || !requested.contains(row.pid)) return invalid();
    const ProcessRow& kernel = *found->second;
    if (kernel.command != row.command) return invalid();
    auto native_parent = native.parents.find(row.pid);
    auto fallback_parent = fallback.parents.find(row.pid);
    bool native_has = native_parent != native.parents.end();
    bool fallback_has = fallback_parent != fallback.parents.end();
    if (native_has != fallback_has || (native_has && native_parent->second != fallback_parent->second)) {
      return invalid();
    }
    auto window = fallback.start_windows.find(row.pid);
    if (!kernel.start_time_ms || window == fallback.start_windows.end()) return invalid();
    // Both bounds saturate instead of wrapping: an earliest of 400 gives 0. A window of 5000 to
    // 5999 accepts 4000 to 6999 inclusive.
    std::uint64_t low = window->second.earliest >= 1000 ? window->second.earliest - 1000 : 0;
    std::uint64_t high = window->second.latest <= u64_max - 1000 ? window->second.latest + 1000 : u64_max;
    if (*kernel.start_time_ms < low || *kernel.start_time_ms > high) return invalid();
    auto usage = fallback_usage.find(row.pid);
    if (usage == fallback_usage.end()) return invalid();
    // Replaces usage already stored for this pid.
    output[row.pid] = usage->second;
  }
  return ok();
}

}  // namespace velmora::process_scan::macos_resources
