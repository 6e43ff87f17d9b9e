// The discovered rows as the pages read them (discovery_controller.hpp): with the user's names,
// Applications and companies, the Projects page's with the rows of the projects being deleted, and
// whether a row may be acted on.

#include <algorithm>

#include "ide_config/startup_presentation.hpp"
#include "store/discovery/discovery_controller.hpp"
#include "support/project_paths.hpp"

namespace velmora::mac {

std::vector<IdeDiscoveryEntry> DiscoveryController::overviewIDEs() const {
  return neighbours_.withUserOverrides(neighbours_.ideDiscoveryEntries());
}

std::vector<IdeDiscoveryEntry> DiscoveryController::overviewPresentationIDEs() const {
  return neighbours_.withUserOverrides(overviewPresentationEntries());
}

std::vector<IdeDiscoveryEntry> DiscoveryController::projectsIDEs() const {
  auto entries = IDEProjectPresentationPolicy::visibleEntries(neighbours_.ideDiscoveryEntries());
  std::set<std::string> keys;
  for (const auto& entry : entries) keys.insert(neighbours_.ideKey(entry));
  for (const auto& [key, snapshot] : neighbours_.activeProjectDeleteSnapshots())
    if (keys.insert(key).second) entries.push_back(snapshot);
  const auto* deleteOrder = neighbours_.currentProjectDeletePresentationOrder();
  entries = deleteOrder ? IDEProjectPresentationPolicy::ordered(entries, *deleteOrder)
                        : IdeDiscoveryCanonicalOrdering::sorted(entries);
  return neighbours_.withUserOverrides(std::move(entries));
}

bool DiscoveryController::isIDEActionable(const IdeDiscoveryEntry& entry) const {
  const auto key = normalizedProjectPath(entry.projectRoot());
  if (key.empty() || !ideMembershipCoordinator_.acceptedRootKeys().contains(key)) return false;
  return std::ranges::any_of(neighbours_.ideDiscoveryEntries(), [&key](const IdeDiscoveryEntry& discovered) {
    return normalizedProjectPath(discovered.projectRoot()) == key;
  });
}

}  // namespace velmora::mac
