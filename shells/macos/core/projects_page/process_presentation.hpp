#pragma once
// A project's processes as its detail page shows them: the servers first (the UI port's owner,
// then ready ones, then by pid), then at most ten related processes by kind and pid, with CPU and
// RAM totals over exactly those items and the header's one-line resource summary.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_client/process_scan_records.hpp"

namespace velmora::mac {

struct ProjectsProcessItem {
  ProcessScanEntry entry;
  std::string role;   // "Main" or "Secondary" for a server, else the runtime role label
  std::string title;  // "Server" for a server, else the process's display name
  // "instance:<id>", or "pid:<pid>" without an instance id; stable while the process lives.
  std::string id() const;
  bool operator==(const ProjectsProcessItem&) const = default;
};

// A process row's texts: the row's tooltip and spoken value, and its button's action.
struct ProjectsProcessRowTexts {
  static std::string roleText(const ProjectsProcessItem& item);
  static std::string helpText(const ProjectsProcessItem& item);
  static std::string accessibilityValue(const ProjectsProcessItem& item);
  static std::string actionHelpText(const ProjectsProcessItem& item);
  // A metric cell: the value, or "--" without one.
  static std::string port(const ProcessScanEntry& entry);
  static std::string cpu(const ProcessScanEntry& entry);
  static std::string memory(const ProcessScanEntry& entry);
};

struct ProjectsProcessPresentation {
  static constexpr std::size_t kRelatedLimit = 10;
  std::vector<ProjectsProcessItem> items;
  std::optional<std::uint64_t> totalCPUTenthsPercent;
  std::optional<std::uint64_t> totalMemoryBytes;
  bool operator==(const ProjectsProcessPresentation&) const = default;

  ProjectsProcessPresentation(std::vector<ProcessScanEntry> servers, std::vector<ProcessScanEntry> relatedProcesses);
  // "CPU 12.5% · RAM 3.4 GB", either part alone, or none without figures.
  std::optional<std::string> resourceSummaryText() const;
};

}  // namespace velmora::mac
