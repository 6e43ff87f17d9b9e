#pragma once
// The process instance id as a snapshot entry carries it, and the start-time facts that
// bracket a process's start.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ide_build_activity/build_activity.hpp"
#include "process_scan/scan_record.hpp"

namespace velmora::process_scan {

inline constexpr std::string_view kProcessInstanceIdMarker = "process_instance_id";

// The instance id an entry's evidence names: the one "process_instance_id" item, strong,
// whose trimmed source is 64 lower-case hexadecimal digits. Nothing when there is no such
// item, when the marker occurs twice, or when the first item fails those checks.
std::optional<std::string> process_entry_instance_id(const ProcessScanEntry& entry);

// The "process_instance_id" evidence for an entry of `kind` and `confidence` about `pid`.
// Studios and servers get it only at high confidence, helpers at any confidence but low;
// nothing without a raw start identity.
std::optional<ProcessScanEvidence> process_instance_evidence(ProcessScanKind kind, ProcessScanConfidence confidence,
                                                             std::uint32_t pid,
                                                             const std::optional<std::string>& raw_start_identity);

// The interval in which a process certainly started; the build activity verdicts take it, so
// their module defines it.
using ide_build_activity::ProcessStartWindow;

// The start window of `pid`. With `override_windows`, its window there as it is (nothing
// without one). Otherwise a known start time t gives t - 1000 .. t + 1000, clamped to the
// 64-bit range; a pid without entry or start time gives nothing.
std::optional<ProcessStartWindow> process_start_evidence(
    std::uint32_t pid, const std::map<std::uint32_t, std::optional<std::uint64_t>>& start_times_by_pid,
    const std::map<std::uint32_t, ProcessStartWindow>* override_windows = nullptr);

}  // namespace velmora::process_scan
