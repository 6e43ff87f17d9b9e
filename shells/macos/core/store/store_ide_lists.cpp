// The per-IDE keys, the discovered rows as the pages read them (with the user's names,
// Applications and companies), the hand-off of reconciled rows to every concern that keeps per-row
// state, the validated project roots given to Spotlight, whether a row may be acted on, and the
// configuration the engine reads.

#include <algorithm>

#include "ide_config/startup_presentation.hpp"
#include "remote_control/device_snapshot_presentation.hpp"
#include "spotlight/spotlight_indexing_controller.hpp"
#include "store/app_store.hpp"
#include "support/project_paths.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
std::string keyOf(std::string_view root) { return OverviewProcessGrouping::normalizedProjectPath(root); }
}  // namespace

std::string AppStore::ideKey(const IdeDiscoveryEntry& entry) {
  auto key = keyOf(entry.projectRoot());
  if (!key.empty()) return key;
  return unicode::lowercased(text::trim(entry.id()));
}

std::string AppStore::configurationScopeKey(const IdeDiscoveryEntry& entry) {
  return std::string(text::trim(entry.id())) + std::string(1, '\0') +
         OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
}

std::vector<IdeDiscoveryEntry> AppStore::withUserOverrides(std::vector<IdeDiscoveryEntry> entries) const {
  std::vector<IdeDiscoveryEntry> result;
  result.reserve(entries.size());
  for (const auto& entry : entries) {
    auto adjusted =
        entry.withApplicationName(entry.preferredApplicationName(idePreferences_->selectedApplicationOverride(entry)));
    adjusted = adjusted.withDisplayName(
        AccountDeviceSnapshotBuilder::instanceTitle(entry, idePreferences_->customIDEDisplayNames()));
    const auto company = idePreferences_->customIDECompanyNames().find(entry.id());
    adjusted = adjusted.withCompanyName(company != idePreferences_->customIDECompanyNames().end()
                                            ? std::optional(company->second)
                                            : idePreferences_->engineCompanyName(entry));
    result.push_back(std::move(adjusted));
  }
  return result;
}

std::vector<IdeDiscoveryEntry> AppStore::overviewIDEs() const { return withUserOverrides(ideDiscoveryEntries()); }

std::vector<IdeDiscoveryEntry> AppStore::overviewPresentationIDEs() const {
  return withUserOverrides(discovery_->overviewPresentationEntries());
}

std::vector<IdeDiscoveryEntry> AppStore::projectsIDEs() const {
  auto entries = IDEProjectPresentationPolicy::visibleEntries(ideDiscoveryEntries());
  std::set<std::string> keys;
  for (const auto& entry : entries) keys.insert(ideKey(entry));
  for (const auto& [key, snapshot] : projectDelete_->activeProjectDeleteSnapshots())
    if (keys.insert(key).second) entries.push_back(snapshot);
  const auto* deleteOrder = projectDelete_->currentProjectDeletePresentationOrder();
  entries = deleteOrder ? IDEProjectPresentationPolicy::ordered(entries, *deleteOrder)
                        : IdeDiscoveryCanonicalOrdering::sorted(entries);
  return withUserOverrides(std::move(entries));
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
  if (validatedProjectRoots() && *validatedProjectRoots() == roots) return;
  validatedProjectRoots.set(roots);
  if (auto controller = spotlightProjectDeletionLifecycleHandler.lock()) controller->setProjectRoots(roots);
}

bool AppStore::isIDEActionable(const IdeDiscoveryEntry& entry) const {
  const auto key = normalizedProjectPath(entry.projectRoot());
  if (key.empty() || !discovery_->ideMembershipCoordinator().acceptedRootKeys().contains(key)) return false;
  return std::ranges::any_of(ideDiscoveryEntries(), [&key](const IdeDiscoveryEntry& discovered) {
    return normalizedProjectPath(discovered.projectRoot()) == key;
  });
}

std::string AppStore::effectiveConfigPath(const std::string& configPath) const {
  if (auto given = std::string(velmora::text::trim(configPath)); !given.empty()) return given;
  // Lifecycle notifications need the engine to read the configuration the binding generated.
  const auto& binding = telegramBinding();
  return binding.hasEnabledServerLifecycleChannel() ? binding.configPath : std::string();
}

}  // namespace velmora::mac
