/*
 * Turns one scan entry into the finished texts of a list row, copying the name, project hint and
 * redacted command unchanged.
 */
#include "projects_page/process_list.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/unicode.hpp"

namespace velmora::mac {

std::string ProcessListView::emptyStateTitle(const std::string& title) {
  return "No " + unicode::lowercased(title) + " detected";
}

std::string ProcessRowPresentation::evidenceChipTitle(const std::string& marker) {
  std::string title = marker;
  std::replace(title.begin(), title.end(), '_', ' ');
  return title;
}

ProcessRowPresentation ProcessRowPresentation::of(const ProcessScanEntry& entry) {
  ProcessRowPresentation row;
  row.title = entry.displayName;
  row.subtitle = fmt::format("{} · PID {} · {}", entry.runtimeRoleLabel(), entry.pid, entry.executable);
  row.projectHint = entry.projectHint;
  row.command = entry.commandRedacted;
  // The entry's own order decides which markers stay, as those past the cap are dropped;
  // "ui_port_owner" becomes the chip "ui port owner".
  for (std::size_t i = 0; i < entry.evidence.size() && i < maximumEvidenceChips; ++i)
    row.evidenceChips.push_back(evidenceChipTitle(entry.evidence[i].marker));
  // One figure is enough to show the metrics; a row that is not a server keeps both labels unset.
  row.showsMetrics = entry.kind.isServer() && (entry.cpuTenthsPercent.has_value() || entry.memoryBytes.has_value());
  if (row.showsMetrics) {
    row.cpuLabel = entry.cpuPercentLabel();
    row.memoryLabel = entry.memorySizeLabel();
  }
  return row;
}

}  // namespace velmora::mac
