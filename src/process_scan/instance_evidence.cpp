/*
 * Writes and reads the evidence item that ties a snapshot entry to one process instance, and works
 * out the interval in which a process started. The writer hashes nothing itself: it wraps the id
 * made from the pid and raw start identity in a strong item, and the reader takes back only a
 * strong item under the same marker. Where a fact is missing or ambiguous, the functions return
 * nothing.
 */
#include "process_scan/instance_evidence.hpp"

#include <algorithm>
#include <limits>

#include "process_scan/instance_id.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {

std::optional<std::string> process_entry_instance_id(const ProcessScanEntry& entry) {
  const auto is_marker = [](const ProcessScanEvidence& e) { return e.marker == kProcessInstanceIdMarker; };
  const auto first = std::find_if(entry.evidence.begin(), entry.evidence.end(), is_marker);
  if (first == entry.evidence.end()) return std::nullopt;
  // A second marker is refused even when both items carry the same id, and its strength doesn't
  // matter.
  if (std::find_if(std::next(first), entry.evidence.end(), is_marker) != entry.evidence.end()) return std::nullopt;
  if (first->strength != ProcessEvidenceStrength::strong) return std::nullopt;

  const std::string_view id = text::trim(first->source);
  if (id.size() != 64 || !text::is_lower_hex(id)) return std::nullopt;
  return std::string(id);
}

std::optional<ProcessScanEvidence> process_instance_evidence(ProcessScanKind kind, ProcessScanConfidence confidence,
                                                             std::uint32_t pid,
                                                             const std::optional<std::string>& raw_start_identity) {
  // A confidence that is neither low nor high is enough for a helper but not for a studio or
  // server.
  const bool main_process = kind == ProcessScanKind::zedorizid_studio || kind == ProcessScanKind::zedorizid_server;
  const bool confident_enough =
      main_process ? confidence == ProcessScanConfidence::high : confidence != ProcessScanConfidence::low;
  if (!confident_enough || !raw_start_identity) return std::nullopt;
  return ProcessScanEvidence{std::string(kProcessInstanceIdMarker), ProcessEvidenceStrength::strong,
                             opaque_process_instance_id(pid, *raw_start_identity)};
}

std::optional<ProcessStartWindow> process_start_evidence(
    std::uint32_t pid, const std::map<std::uint32_t, std::optional<std::uint64_t>>& start_times_by_pid,
    const std::map<std::uint32_t, ProcessStartWindow>* override_windows) {
  // The override map replaces the start times altogether: a pid missing from it gives nothing,
  // even if start_times_by_pid knows it.
  if (override_windows) {
    const auto window = override_windows->find(pid);
    if (window == override_windows->end()) return std::nullopt;
    return window->second;
  }
  const auto start = start_times_by_pid.find(pid);
  if (start == start_times_by_pid.end() || !start->second) return std::nullopt;
  constexpr std::uint64_t slack = 1000;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t t = *start->second;
  // Each bound is compared before the arithmetic, so the unsigned values can't wrap: t = 5000
  // gives 4000 to 6000, t = 400 gives 0 to 1400.
  return ProcessStartWindow{t > slack ? t - slack : 0, t < max - slack ? t + slack : max};
}

}  // namespace velmora::process_scan
