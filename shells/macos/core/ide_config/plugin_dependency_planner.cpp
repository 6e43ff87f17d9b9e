#include "ide_config/plugin_dependency_planner.hpp"

#include <algorithm>
#include <map>

#include "support/unicode.hpp"

namespace velmora::mac {

std::vector<std::string> IDEPluginDependencyPlan::additionalPluginIDs() const {
  std::vector<std::string> out;
  for (const auto& id : affectedPluginIDs)
    if (id != requestedPluginID) out.push_back(id);
  return out;
}

namespace IDEPluginDependencyPlanner {

IDEPluginDependencyPlan plan(const std::string& pluginID, bool targetEnabled, const std::vector<IDEPlugin>& plugins,
                             const std::set<std::string>& enabledPluginIDs) {
  std::map<std::string, const IDEPlugin*> catalog;
  for (const auto& plugin : plugins) catalog.emplace(plugin.id, &plugin);
  std::set<std::string> affected{pluginID};
  if (targetEnabled) {
    std::vector<std::string> stack{pluginID};
    std::set<std::string> visited{pluginID};
    while (!stack.empty()) {
      const auto id = stack.back();
      stack.pop_back();
      const auto found = catalog.find(id);
      if (found == catalog.end()) continue;
      for (const auto& required : found->second->requiredPluginIDs) {
        if (!catalog.contains(required) || !visited.insert(required).second) continue;
        stack.push_back(required);
        if (!enabledPluginIDs.contains(required)) affected.insert(required);
      }
    }
  } else if (!enabledPluginIDs.empty()) {
    for (bool added = true; added;) {
      added = false;
      for (const auto& plugin : plugins) {
        if (!enabledPluginIDs.contains(plugin.id) || affected.contains(plugin.id)) continue;
        if (std::ranges::any_of(plugin.requiredPluginIDs, [&](const std::string& id) { return affected.contains(id); })) {
          affected.insert(plugin.id);
          added = true;
        }
      }
    }
  }
  const auto name = [&](const std::string& id) {
    const auto found = catalog.find(id);
    return unicode::caseFolded(found == catalog.end() ? id : found->second->name);
  };
  std::vector<std::string> ordered(affected.begin(), affected.end());
  std::ranges::stable_sort(ordered, [&](const std::string& a, const std::string& b) {
    const auto left = name(a);
    const auto right = name(b);
    return left != right ? left < right : a < b;
  });
  return IDEPluginDependencyPlan{targetEnabled, pluginID, std::move(ordered)};
}

std::set<std::string> applying(const IDEPluginDependencyPlan& plan, std::set<std::string> enabledPluginIDs) {
  for (const auto& id : plan.affectedPluginIDs) {
    if (plan.targetEnabled)
      enabledPluginIDs.insert(id);
    else
      enabledPluginIDs.erase(id);
  }
  return enabledPluginIDs;
}

}  // namespace IDEPluginDependencyPlanner

std::optional<std::string> IDEPluginSelectionPolicy::resolvedPluginID(const std::optional<std::string>& currentPluginID,
                                                                      const std::vector<std::string>& visiblePluginIDs) {
  if (currentPluginID && std::ranges::find(visiblePluginIDs, *currentPluginID) != visiblePluginIDs.end())
    return currentPluginID;
  if (visiblePluginIDs.empty()) return std::nullopt;
  return visiblePluginIDs.front();
}

}  // namespace velmora::mac
