// What the switches show of a project's Fast Server Mode: a requested state while its change is
// pending, else what discovery reports for the preferred Application.

#include "store/app_store.hpp"

namespace velmora::mac {

// Builds one target from the project root and the preferred Application, and uses its id as the
// key into the pending and updating collections. The two enabled queries read as off when
// isPolicyCenter is false, then let a pending value win over the discovered mode. The two updating
// queries skip that check and share the set of claimed project roots, so a change of one kind also
// marks the other as busy.
std::optional<AutomaticFastServerModeTarget> AppStore::fastServerModeTarget(const IdeDiscoveryEntry& entry) const {
  return AutomaticFastServerModeTarget::make(entry.projectRoot(),
                                             entry.preferredApplicationName(selectedApplicationOverride(entry)));
}

bool AppStore::isFastServerModeEnabled(const IdeDiscoveryEntry& entry) const {
  if (!entry.isPolicyCenter()) return false;
  const auto target = fastServerModeTarget(entry);
  if (target) {
    // A pending false wins too: with a pending off and a discovered on, the switch reads off.
    if (const auto pending = fastServerModePendingValues().find(target->id());
        pending != fastServerModePendingValues().end())
      return pending->second;
  }
  const auto mode = entry.fastServerMode(entry.preferredApplicationName(selectedApplicationOverride(entry)));
  // Either flag is enough, and a missing mode reads as off.
  return mode && (mode->fullyOptimized || mode->projectRecipeEnabled);
}

bool AppStore::isFastServerModeApplicationPropertiesEnabled(const IdeDiscoveryEntry& entry) const {
  if (!entry.isPolicyCenter()) return false;
  const auto target = fastServerModeTarget(entry);
  if (target) {
    if (const auto pending = fastServerModeApplicationPropertiesPendingValues().find(target->id());
        pending != fastServerModeApplicationPropertiesPendingValues().end())
      return pending->second;
  }
  const auto mode = entry.fastServerMode(entry.preferredApplicationName(selectedApplicationOverride(entry)));
  return mode && mode->applicationPropertiesEnabled();
}

bool AppStore::isFastServerModeUpdating(const IdeDiscoveryEntry& entry) const {
  const auto target = fastServerModeTarget(entry);
  return target && (fastServerModeUpdatingIDs().contains(target->id()) ||
                    fastServerModeUpdatingProjectRoots_.contains(target->projectRoot));
}

bool AppStore::isFastServerModeApplicationPropertiesUpdating(const IdeDiscoveryEntry& entry) const {
  const auto target = fastServerModeTarget(entry);
  return target && (fastServerModeApplicationPropertiesUpdatingIDs().contains(target->id()) ||
                    fastServerModeUpdatingProjectRoots_.contains(target->projectRoot));
}

}  // namespace velmora::mac
