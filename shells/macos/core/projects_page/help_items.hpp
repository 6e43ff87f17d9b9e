#pragma once
// The titled bullet rows of the help popovers: what Fast Server Mode changes and what of it needs
// attention, built from the engine's report of the mode, and the split of a warning that starts
// with a name in backticks into its title and detail.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_client/ide_discovery_records.hpp"

namespace velmora::mac {

struct ProjectsHoverHelpItem {
  std::string id;
  std::string title;  // may be empty
  std::string detail;
  bool operator==(const ProjectsHoverHelpItem&) const = default;
};

// One row per applicable component with an effect (ids "<component>-<position>"); never empty.
std::vector<ProjectsHoverHelpItem> projectsFastServerModeHelpItems(
    const std::optional<IdeDiscoveryFastServerMode>& mode);
// One row per warning and matching component, duplicates dropped; empty without warnings.
std::vector<ProjectsHoverHelpItem> projectsFastServerModeWarningItems(
    const std::optional<IdeDiscoveryFastServerMode>& mode);
// The Lightweight IDE rows (always 19), the VCS-log index row fitting the discovered Studio build,
// and the Build Accelerator rows (always 10).
std::vector<ProjectsHoverHelpItem> projectsLightweightIDEHelpItems(const std::optional<std::string>& discoveredIDEBuildNumber);
ProjectsHoverHelpItem projectsLightweightIDEVCSLogIndexHelpItem(const std::optional<std::string>& discoveredIDEBuildNumber);
std::vector<ProjectsHoverHelpItem> projectsBuildAcceleratorHelpItems();
// (title, detail) of "`Name` detail"; (fallbackTitle, message) for any other message.
std::pair<std::string, std::string> projectsWarningPresentation(const std::string& message,
                                                                const std::string& fallbackTitle);

}  // namespace velmora::mac
