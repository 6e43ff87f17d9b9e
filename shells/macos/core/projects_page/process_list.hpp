#pragma once
// What the Servers tab's process list shows: the empty text for a titled list, and each row's
// lines (name, role and PID subtitle, project hint, redacted command line, the first eight
// evidence markers as chips, and a server's CPU and memory figures).

#include <optional>
#include <string>
#include <vector>

#include "engine_client/process_scan_records.hpp"

namespace velmora::mac {

namespace ProcessListView {
// "No " + the title in lower case + " detected".
std::string emptyStateTitle(const std::string& title);
}  // namespace ProcessListView

struct ProcessRowPresentation {
  std::string title;
  std::string subtitle;
  std::optional<std::string> projectHint;
  std::string command;
  std::vector<std::string> evidenceChips;
  // Only a Zedorizid server with a CPU or memory figure shows the metrics.
  bool showsMetrics = false;
  std::optional<std::string> cpuLabel;
  std::optional<std::string> memoryLabel;
  static ProcessRowPresentation of(const ProcessScanEntry& entry);
  static std::string evidenceChipTitle(const std::string& marker);
  static constexpr std::size_t maximumEvidenceChips = 8;
};

}  // namespace velmora::mac
