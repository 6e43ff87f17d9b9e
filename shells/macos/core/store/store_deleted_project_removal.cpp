// Removing a deleted project from the app's state: once the engine reports the folder removed, the
// store forgets the project in its discovery lists, in every per-IDE and per-project preference (in
// memory and in user defaults), in the stored login password, in the settings queued for clones, in
// the SQL apply and restore state and in the overview's lifecycle bookkeeping.

#include "ide_config/scope_keys.hpp"
#include "overview/overview_process_grouping.hpp"
#include "server_ops/apd_access.hpp"
#include "server_ops/fast_server_mode.hpp"
#include "store/app_store.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

namespace {

const std::string kQueuedActionRemoved = "Queued action was cancelled because the project was removed.";

// Drops the key; true when it was there.
template <class Map>
bool eraseKey(Map& map, const std::string& key) {
  return map.erase(key) > 0;
}

template <class Container>
bool eraseWithPrefix(Container& container, const std::string& prefix) {
  bool changed = false;
  for (auto it = container.begin(); it != container.end();) {
    const std::string& key = [&]() -> const std::string& {
      if constexpr (requires { it->first; })
        return it->first;
      else
        return *it;
    }();
    if (key.starts_with(prefix)) {
      it = container.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

}  // namespace

void AppStore::removeDeletedIDEProject(const ProjectDeleteConfirmation& confirmation) {
  const std::string& ideID = confirmation.ideID;
  const std::string& root = confirmation.projectRoot;
  const auto normalizedRoot = OverviewProcessGrouping::normalizedProjectPath(root);
  // The NUL keeps a sibling whose folder name merely extends this one out of the match.
  const auto targetPrefix = normalizedRoot + std::string(1, '\0');
  const auto lifecycleKey = OverviewProcessGrouping::lifecycleKey(root, confirmation.applicationName);
  const DatabaseRestoreRowKey restoreKey(root);
  auto& defaults = *userDefaults_;

  // 1, 2: the live list compares the root's text, the remembered list the normalized roots.
  {
    auto entries = ideDiscoveryEntries();
    std::erase_if(entries, [&](const IdeDiscoveryEntry& e) { return e.id() == ideID || e.projectRoot() == root; });
    if (entries.size() != ideDiscoveryEntries().size()) setIdeDiscoveryEntries(std::move(entries));
    buildAccelerator_->reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
    auto remembered = rememberedIDEDiscoveryEntries();
    std::erase_if(remembered, [&](const IdeDiscoveryEntry& e) {
      return e.id() == ideID || OverviewProcessGrouping::normalizedProjectPath(e.projectRoot()) == normalizedRoot;
    });
    if (remembered.size() != rememberedIDEDiscoveryEntries().size())
      rememberedIDEDiscoveryEntries.set(std::move(remembered));
  }

  // 3 to 7: per-IDE choices.
  auto& preferences = *idePreferences_;
  const auto dropIDEKey = [&](Published<std::map<std::string, std::string>>& member, auto persist) {
    auto map = member();
    if (!eraseKey(map, ideID)) return;
    member.set(std::move(map));
    (preferences.*persist)();
  };
  dropIDEKey(preferences.selectedIDEApplications, &IDEPreferencesController::persistSelectedIDEApplications);
  dropIDEKey(preferences.customIDEDisplayNames, &IDEPreferencesController::persistCustomIDEDisplayNames);
  dropIDEKey(preferences.customIDECompanyNames, &IDEPreferencesController::persistCustomIDECompanyNames);
  dropIDEKey(preferences.ideDetailedMessages, &IDEPreferencesController::persistIDEDetailedMessages);
  dropIDEKey(preferences.ideNotificationDelivery, &IDEPreferencesController::persistIDENotificationDelivery);

  // 8: the launch profile's manual choice.
  if (auto profiles =
          AutomaticLightweightModePreference::removingManualOverride(ideID, preferences.overviewServerLaunchProfiles());
      profiles != preferences.overviewServerLaunchProfiles()) {
    preferences.overviewServerLaunchProfiles.set(std::move(profiles));
    preferences.persistOverviewServerLaunchProfiles();
  }

  // 9 to 14: Fast Server Mode.
  auto& fastServerMode = *fastServerMode_;
  fastServerMode.forgetDeletedProject(root, normalizedRoot);
  for (auto* member : {&fastServerMode.fastServerModePendingValues,
                       &fastServerMode.fastServerModeApplicationPropertiesPendingValues}) {
    auto values = (*member)();
    if (eraseWithPrefix(values, targetPrefix)) member->set(std::move(values));
  }
  if (auto updating = fastServerMode.fastServerModeApplicationPropertiesUpdatingIDs();
      eraseWithPrefix(updating, targetPrefix))
    fastServerMode.fastServerModeApplicationPropertiesUpdatingIDs.set(std::move(updating));

  // 15: re-derived from the entries that remain.
  preferences.syncMonitoringCompanyOverrides();

  // 16 to 18.
  if (auto environments =
          IDEEnvironmentPreference::removingSelections(preferences.selectedIDEEnvironments(), ideID, root);
      environments != preferences.selectedIDEEnvironments()) {
    preferences.selectedIDEEnvironments.set(std::move(environments));
    preferences.persistSelectedIDEEnvironments();
  }
  if (auto apd = apdAccess_->apdAccessEnabledIDEIDs(); apd.erase(ideID) > 0) {
    apdAccess_->apdAccessEnabledIDEIDs.set(apd);
    APDAccessPreference::persistEnabledIDEIDs(apd, defaults);
  }
  dropIDEKey(preferences.idePowerSaveModes, &IDEPreferencesController::persistIDEPowerSaveModes);

  // 19 to 21: the per-project switches, and the work reconciling them.
  lightweightIDE_->forgetDeletedProject(root, normalizedRoot);
  buildAccelerator_->forgetDeletedProject(root, normalizedRoot);
  minimalUITheme_->forgetDeletedProject(root, normalizedRoot);

  // 22 to 28: verification skips, the login and the known ids.
  dropIDEKey(preferences.ideSkipProductModelVerificationModes,
             &IDEPreferencesController::persistIDESkipProductModelVerificationModes);
  dropIDEKey(preferences.ideSkipProductModelVerificationActivations,
             &IDEPreferencesController::persistIDESkipProductModelVerificationActivations);
  ideLogin_->forgetDeletedIDE(ideID);
  discovery_->forgetKnownIDEEntryID(ideID);

  // 29, 30: settings queued for a clone at this root.
  projectClone_->forgetPendingInheritedSettings(normalizedRoot);

  // 31 to 35: SQL apply and database restore.
  sql_->forgetDeletedProject(root);
  database_->forgetDeletedProject(restoreKey);

  // 36 to 40: the lifecycle key of the deleted run's Application, and the root's failures.
  serverLifecycle_->forgetDeletedProjectLifecycle(lifecycleKey, root, kQueuedActionRemoved);

  serverLifecycle_->reconcileOverviewServerLifecycleState(false);
  deviceHooks_->applyCurrentAccountDeviceProjectionLocally();
  deviceHooks_->scheduleAccountDeviceSnapshotPublish(0, false);
}

}  // namespace velmora::mac
