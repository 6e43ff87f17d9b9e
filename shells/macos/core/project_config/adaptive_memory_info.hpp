#pragma once
// The Adaptive Memory row's help: the learned server heap ceiling of one project's selected
// Application and environment as a few labelled lines. Pure.

#include <optional>
#include <string>
#include <vector>

#include "server_memory/server_memory_inspection.hpp"

namespace velmora::mac {

struct ProjectsAdaptiveMemoryInfoItem {
  std::string id;
  std::string title;
  std::string detail;
  bool operator==(const ProjectsAdaptiveMemoryInfoItem&) const = default;
};

struct ProjectsAdaptiveMemoryInfoPresentation {
  std::string helpText;  // "title: detail" lines
  std::vector<ProjectsAdaptiveMemoryInfoItem> items;
  bool operator==(const ProjectsAdaptiveMemoryInfoPresentation&) const = default;

  static ProjectsAdaptiveMemoryInfoPresentation resolve(const std::optional<ServerMemoryInspectionState>& state);
  static ProjectsAdaptiveMemoryInfoPresentation presentation(std::vector<ProjectsAdaptiveMemoryInfoItem> items);
  static ProjectsAdaptiveMemoryInfoPresentation availablePresentation(const ServerMemoryTargetInspection& report);
  static std::string statusDetail(const ServerMemoryTargetInspection& report);
  static std::string qualifiedLaunchesDetail(const ServerMemoryTargetInspection& report);
  static std::string memoryCeilingDetail(const ServerMemoryTargetInspection& report);
  static std::string observedDemandDetail(const ServerMemoryTargetInspection& report);
};

}  // namespace velmora::mac
