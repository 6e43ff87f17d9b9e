#pragma once
// Which plug-ins one switch on the plug-ins screen drags along, before anything is saved: enabling
// needs the plug-ins required (transitively), disabling takes the enabled plug-ins that require the
// switched one; and the screen's selection kept valid while its visible list changes. Pure.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_client/ide_plugin_client.hpp"

namespace velmora::mac {

struct IDEPluginDependencyPlan {
  bool targetEnabled = false;
  std::string requestedPluginID;
  // In display order (name ignoring case, then id), the requested one included.
  std::vector<std::string> affectedPluginIDs;
  bool operator==(const IDEPluginDependencyPlan&) const = default;
  // Non-empty: the screen asks for confirmation.
  std::vector<std::string> additionalPluginIDs() const;
};

namespace IDEPluginDependencyPlanner {
IDEPluginDependencyPlan plan(const std::string& pluginID, bool targetEnabled, const std::vector<IDEPlugin>& plugins,
                             const std::set<std::string>& enabledPluginIDs);
std::set<std::string> applying(const IDEPluginDependencyPlan& plan, std::set<std::string> enabledPluginIDs);
}  // namespace IDEPluginDependencyPlanner

namespace IDEPluginSelectionPolicy {
std::optional<std::string> resolvedPluginID(const std::optional<std::string>& currentPluginID,
                                            const std::vector<std::string>& visiblePluginIDs);
}  // namespace IDEPluginSelectionPolicy

}  // namespace velmora::mac
