/*
 * Builds the ordered process items of a project and the texts shown for them. The constructor does
 * the work in a fixed order: sort and label the servers, sort and cut the related processes, then
 * add up the figures of the items that were kept. The text functions only read a finished item or
 * the totals, so they hold no state and can be called in any order.
 */
#include "projects_page/process_presentation.hpp"

#include <algorithm>

#include "engine_client/ide_discovery_disk_usage.hpp"

namespace velmora::mac {

namespace {

constexpr std::string_view kUIPortOwner = "ui_port_owner";

bool isReady(const ProcessScanEntry& e) {
  return e.serverStatus && e.serverStatus->kind() == ServerProcessStatus::Case::ready;
}

// Each test decides only when the two entries differ on it, which keeps the order consistent for
// the sort. An owner that is not ready, pid 900, still precedes a ready server with pid 100 that
// lacks the evidence.
bool serverPrecedes(const ProcessScanEntry& a, const ProcessScanEntry& b) {
  const bool ownerA = a.hasEvidence(kUIPortOwner), ownerB = b.hasEvidence(kUIPortOwner);
  if (ownerA != ownerB) return ownerA;
  if (isReady(a) != isReady(b)) return isReady(a);
  return a.pid < b.pid;
}

// Lower positions come first; an unknown kind gets 4 and so sorts behind the named ones.
int kindPosition(const ProcessScanKind& kind) {
  switch (kind.kind()) {
    case ProcessScanKind::Case::serverHelper:
      return 0;
    case ProcessScanKind::Case::zedorizidStudio:
      return 1;
    case ProcessScanKind::Case::ideBuildHelper:
      return 2;
    case ProcessScanKind::Case::zedorizidServer:
      return 3;
    case ProcessScanKind::Case::unknown:
      break;
  }
  return 4;
}

}  // namespace

// The prefixes keep the two sorts of id apart: an instance id "42" can't collide with pid 42.
std::string ProjectsProcessItem::id() const {
  if (const auto instance = entry.processInstanceID()) return "instance:" + *instance;
  return "pid:" + std::to_string(entry.pid);
}

ProjectsProcessPresentation::ProjectsProcessPresentation(std::vector<ProcessScanEntry> servers,
                                                         std::vector<ProcessScanEntry> related) {
  std::stable_sort(servers.begin(), servers.end(), serverPrecedes);
  for (auto& server : servers) {
    // A lone server is "Main" even without the port evidence, while two servers without it are
    // both "Secondary". The role is settled here because the next line moves the entry away; the
    // vector's size is unaffected by that move.
    const bool main = servers.size() == 1 || server.hasEvidence(kUIPortOwner);
    items.push_back({std::move(server), main ? "Main" : "Secondary", "Server"});
  }
  std::stable_sort(related.begin(), related.end(), [](const ProcessScanEntry& a, const ProcessScanEntry& b) {
    const int ka = kindPosition(a.kind), kb = kindPosition(b.kind);
    return ka != kb ? ka < kb : a.pid < b.pid;
  });
  // Cutting after the sort means the entries lost are those with the highest kind position and,
  // within a kind, the highest pid.
  if (related.size() > kRelatedLimit) related.resize(kRelatedLimit);
  for (auto& process : related) {
    // Both texts are taken before the entry is moved into the item, since a moved-from entry can
    // no longer be relied on for them.
    auto role = process.runtimeRoleLabel();
    auto title = process.displayName;
    items.push_back({std::move(process), std::move(role), std::move(title)});
  }
  for (const auto& item : items) {
    // A total stays unset until the first figure arrives, so "no figures" remains distinct from a
    // sum of zero. Entries with 125, none and 30 tenths give 155.
    if (item.entry.cpuTenthsPercent)
      totalCPUTenthsPercent = totalCPUTenthsPercent.value_or(0) + *item.entry.cpuTenthsPercent;
    if (item.entry.memoryBytes) totalMemoryBytes = totalMemoryBytes.value_or(0) + *item.entry.memoryBytes;
  }
}

std::string ProjectsProcessRowTexts::roleText(const ProjectsProcessItem& item) {
  if (item.entry.isIdleGradleDaemon()) return "Idle Gradle daemon, not an active build";
  return item.role + " " + item.title;
}

namespace {

std::string portText(const ProcessScanEntry& e) {
  return e.serverPort ? "Port " + std::to_string(*e.serverPort) : "Port unavailable";
}
std::string cpuText(const ProcessScanEntry& e) {
  const auto label = e.cpuPercentLabel();
  return label ? "CPU " + *label : "CPU unavailable";
}
std::string memoryText(const ProcessScanEntry& e) {
  return e.memoryBytes ? "RAM " + IdeDiscoveryDiskUsage::storageSizeLabel(*e.memoryBytes) : "RAM unavailable";
}

}  // namespace

std::string ProjectsProcessRowTexts::helpText(const ProjectsProcessItem& item) {
  const auto& e = item.entry;
  return roleText(item) + ", PID " + std::to_string(e.pid) + ", " + portText(e) + ", " + cpuText(e) + ", " +
         memoryText(e);
}

std::string ProjectsProcessRowTexts::accessibilityValue(const ProjectsProcessItem& item) {
  const auto& e = item.entry;
  return "Process ID " + std::to_string(e.pid) + ", " + portText(e) + ", " + cpuText(e) + ", " + memoryText(e);
}

std::string ProjectsProcessRowTexts::actionHelpText(const ProjectsProcessItem& item) {
  const auto& e = item.entry;
  const auto pid = std::to_string(e.pid);
  switch (e.kind.kind()) {
    case ProcessScanKind::Case::zedorizidStudio:
      return "Close Zedorizid Studio PID " + pid;
    case ProcessScanKind::Case::ideBuildHelper:
      // A build helper that is not an idle daemon leaves the switch and gets the general wording
      // with its title.
      if (e.isIdleGradleDaemon()) return "Terminate idle Gradle Daemon process PID " + pid;
      break;
    case ProcessScanKind::Case::zedorizidServer:
      return "Stop Server process PID " + pid;
    default:
      break;
  }
  return "Terminate " + item.title + " process PID " + pid;
}

std::string ProjectsProcessRowTexts::port(const ProcessScanEntry& e) {
  return e.serverPort ? std::to_string(*e.serverPort) : "--";
}
std::string ProjectsProcessRowTexts::cpu(const ProcessScanEntry& e) { return e.cpuPercentLabel().value_or("--"); }
std::string ProjectsProcessRowTexts::memory(const ProcessScanEntry& e) {
  return e.memoryBytes ? IdeDiscoveryDiskUsage::storageSizeLabel(*e.memoryBytes) : "--";
}

std::optional<std::string> ProjectsProcessPresentation::resourceSummaryText() const {
  std::string text;
  if (totalCPUTenthsPercent) text = "CPU " + percentLabel(*totalCPUTenthsPercent);
  if (totalMemoryBytes) {
    // The separator is added only after a CPU part, so a lone RAM figure has no leading dot.
    if (!text.empty()) text += " · ";
    text += "RAM " + IdeDiscoveryDiskUsage::storageSizeLabel(*totalMemoryBytes);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace velmora::mac
