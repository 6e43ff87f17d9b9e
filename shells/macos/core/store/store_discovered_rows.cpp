// The per-IDE keys, the hand-off of reconciled rows to every concern that keeps per-row state, and
// the validated project roots given to Spotlight.

#include "spotlight/spotlight_indexing_controller.hpp"
#include "store/app_store.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

// Derives the keys that identify a row, hands reconciled rows to the controllers and publishes the
// project roots. A row's key is its normalized root, or its trimmed, lowercased id when the root
// normalizes to nothing.
std::string AppStore::ideKey(const IdeDiscoveryEntry& entry) {
  auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  if (!key.empty()) return key;
  return unicode::lowercased(text::trim(entry.id()));
}

// A path cannot contain NUL, so the separator marks where the root begins, and the same root under
// two ids gives two keys.
std::string AppStore::configurationScopeKey(const IdeDiscoveryEntry& entry) {
  return std::string(text::trim(entry.id())) + std::string(1, '\0') +
         OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
}

void AppStore::handOffReconciledEntries(const std::vector<IdeDiscoveryEntry>& entries) {
  fastServerMode_->reconcileFastServerModePendingValues(entries);
  fastServerMode_->reconcileFastServerModeApplicationPropertiesPendingValues(entries);
  idePreferences_->applyAutomaticPowerSaveModeForNewIDEs(entries);
  idePreferences_->applyAutomaticNotificationDeliveryForNewIDEs(entries);
  idePreferences_->applyAutomaticDetailedMessagesForNewIDEs(entries);
  projectClone_->applyPendingInheritedSettings(entries);
  lightweightIDE_->scheduleLightweightIDEReconciliation(entries);
  buildAccelerator_->scheduleBuildAcceleratorReconciliation(entries);
  discovery_->rememberKnownIDEs(entries);
  idePreferences_->syncMonitoringCompanyOverrides(entries);
}

void AppStore::publishValidatedProjectRoots(std::set<std::string> roots) {
  // An unchanged set stops here, so neither observers nor Spotlight are woken. If the controller
  // is gone, the roots are still published.
  if (validatedProjectRoots() && *validatedProjectRoots() == roots) return;
  validatedProjectRoots.set(roots);
  if (auto controller = spotlightProjectDeletionLifecycleHandler.lock()) controller->setProjectRoots(roots);
}

}  // namespace velmora::mac
