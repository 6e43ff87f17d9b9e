/*
 * Connects project import, clone and delete to the controllers the store owns. Import needs only
 * immediate admission by discovery. Clone reads the source row's settings, has the new project
 * integrated, then sets preferences on the new row and saves them in separate steps. Delete checks
 * for competing work, edits the published row list and validated roots, and finally either forgets
 * the project or reconciles selections for a row that was put back. The three adapters share no
 * state except the store behind them.
 */
#include "store/app_store_project_neighbours.hpp"

#include "overview/overview_process_grouping.hpp"
#include "server_ops/apd_access.hpp"

namespace velmora::mac {

// ---- Project import ------------------------------------------------------------------------------

Async<std::expected<void, EngineCallError>> AppStore::ProjectImportNeighbours::admitProjectImmediately(
    TaskHandle task, std::string projectRoot) {
  // The handle and path are moved into the asynchronous call, so the work owns them after this
  // function has returned.
  return store_.discovery_->admitProjectImmediately(std::move(task), std::move(projectRoot));
}

// ---- Project clone -------------------------------------------------------------------------------

bool AppStore::ProjectCloneNeighbours::blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry,
                                                                  const std::string& action) {
  return store_.database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), action);
}

bool AppStore::ProjectCloneNeighbours::isForegroundRunning() const { return store_.foreground_->isRunning(); }

bool AppStore::ProjectCloneNeighbours::isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const {
  // The set is keyed by normalized project paths, so the entry's root is normalized before the
  // lookup. Without that, another spelling of the same path would be missed.
  return store_.minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(
      OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()));
}

std::string AppStore::ProjectCloneNeighbours::projectCloneKey(const IdeDiscoveryEntry& entry) const {
  return store_.projectCloneKey(entry);
}

ProjectCloneController::InheritedSettings AppStore::ProjectCloneNeighbours::inheritedSettings(
    const IdeDiscoveryEntry& source) const {
  // The values below fill InheritedSettings by position, so their order must match the order of
  // its fields; two swapped bools would still compile. A source without overrides yields false for
  // detailed messages and true for notification delivery. The last value needs APD data to be
  // present, to be marked as APD and to require a manual access key URL, and the source's id to be
  // among the enabled ones. Testing apd first keeps the later reads from touching an empty value.
  const auto& apd = source.fields().apd;
  return {store_.idePreferences_->openIDEPowerSaveMode(source),
          store_.idePreferences_->detailedMessagesOverride(source).value_or(false),
          store_.idePreferences_->notificationDeliveryOverride(source).value_or(true),
          apd && apd->isAPD && apd->manualAccessKeyURLRequired &&
              store_.apdAccess_->apdAccessEnabledIDEIDs().contains(source.id())};
}

Async<bool> AppStore::ProjectCloneNeighbours::integrateProjectImmediately(TaskHandle task, std::string projectRoot) {
  return store_.discovery_->integrateProjectImmediately(std::move(task), std::move(projectRoot));
}

const std::vector<IdeDiscoveryEntry>& AppStore::ProjectCloneNeighbours::ideDiscoveryEntries() const {
  // This is a reference to the store's current list. Look the new row up again after
  // integrateProjectImmediately instead of holding an element across it.
  return store_.ideDiscoveryEntries();
}

bool AppStore::ProjectCloneNeighbours::setPowerSaveModePreference(bool value, const IdeDiscoveryEntry& entry) {
  // Setting a preference and saving it are separate calls, so several rows can be changed before
  // one persistPowerSaveModes. The same split applies to detailed messages and notification
  // delivery.
  return store_.idePreferences_->setPowerSaveModePreference(value, entry);
}

bool AppStore::ProjectCloneNeighbours::setDetailedMessagesPreference(bool value, const IdeDiscoveryEntry& entry) {
  return store_.idePreferences_->setDetailedMessagesPreference(value, entry);
}

bool AppStore::ProjectCloneNeighbours::setNotificationDeliveryPreference(bool value, const IdeDiscoveryEntry& entry) {
  return store_.idePreferences_->setNotificationDeliveryPreference(value, entry);
}

void AppStore::ProjectCloneNeighbours::persistPowerSaveModes() { store_.idePreferences_->persistIDEPowerSaveModes(); }

void AppStore::ProjectCloneNeighbours::persistDetailedMessages(const std::vector<IdeDiscoveryEntry>& entries) {
  // Two steps are needed: the first saves the preference, and the second passes the overrides for
  // the given rows on to monitoring. Saving alone would not carry the change there through this
  // method.
  store_.idePreferences_->persistIDEDetailedMessages();
  store_.idePreferences_->syncMonitoringDetailedMessageOverrides(entries);
}

void AppStore::ProjectCloneNeighbours::persistNotificationDelivery(const std::vector<IdeDiscoveryEntry>& entries) {
  store_.idePreferences_->persistIDENotificationDelivery();
  store_.idePreferences_->syncMonitoringNotificationDeliveryOverrides(entries);
}

std::set<std::string> AppStore::ProjectCloneNeighbours::apdAccessEnabledIDEIDs() const {
  return store_.apdAccess_->apdAccessEnabledIDEIDs();
}

void AppStore::ProjectCloneNeighbours::enableAPDAccess(std::set<std::string> enabled,
                                                       const std::vector<IdeDiscoveryEntry>& newlyEnabled) {
  // The given set replaces the old one, so it must hold the ids that were already enabled plus the
  // new ones. If a is enabled and b is added, pass a and b as the set and only b's entry as newly
  // enabled; passing just b would drop a. The set is published and saved before the refreshes are
  // scheduled, so a refresh finds the new row already enabled, and rows enabled earlier are not
  // refreshed again.
  store_.apdAccess_->apdAccessEnabledIDEIDs.set(enabled);
  APDAccessPreference::persistEnabledIDEIDs(enabled, *store_.userDefaults_);
  for (const auto& entry : newlyEnabled) store_.apdAccess_->scheduleAPDAccessRefresh(entry, true);
}

// ---- Project delete ------------------------------------------------------------------------------

bool AppStore::ProjectDeleteNeighbours::blockActiveDatabaseRestore(const std::string& projectRoot,
                                                                   const std::string& projectName,
                                                                   const std::string& action) {
  return store_.database_->blockActiveDatabaseRestore(projectRoot, projectName, action);
}

bool AppStore::ProjectDeleteNeighbours::isForegroundRunning() const { return store_.foreground_->isRunning(); }

bool AppStore::ProjectDeleteNeighbours::isServerSafetyCheckActive() const {
  return store_.serverLifecycle_->isCheckingServerActionSafety();
}

bool AppStore::ProjectDeleteNeighbours::isProjectWebResourcesActive(const IdeDiscoveryEntry& entry) const {
  return store_.webResources_->isProjectWebResourcesActive(entry);
}

bool AppStore::ProjectDeleteNeighbours::isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const {
  return store_.minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(
      OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()));
}

bool AppStore::ProjectDeleteNeighbours::isBuildAcceleratorUpdating(const IdeDiscoveryEntry& entry) const {
  return store_.buildAccelerator_->isBuildAcceleratorUpdating(entry);
}

std::string AppStore::ProjectDeleteNeighbours::projectDeleteKey(const IdeDiscoveryEntry& entry) const {
  return store_.projectDeleteKey(entry);
}

std::optional<std::string> AppStore::ProjectDeleteNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedApplicationOverride(entry);
}

std::string AppStore::ProjectDeleteNeighbours::effectiveConfigPath(const std::string& configPath) const {
  return store_.notifications_->effectiveConfigPath(configPath);
}

void AppStore::ProjectDeleteNeighbours::cancelGuidanceSync(const std::string& projectKey) {
  store_.agentGuidance_->cancelApplicationAgentsGuidanceSync(projectKey, true);
}

const std::string& AppStore::ProjectDeleteNeighbours::ideDiscoverySignature() const {
  // This is a reference to discovery's own signature. Copy it before the delete changes anything
  // if the earlier value is to be handed to requestDiscoveryAfterProjectDelete.
  return store_.discovery_->ideDiscoverySignature();
}

const std::vector<IdeDiscoveryEntry>& AppStore::ProjectDeleteNeighbours::ideDiscoveryEntries() const {
  return store_.ideDiscoveryEntries();
}

void AppStore::ProjectDeleteNeighbours::setIdeDiscoveryEntries(std::vector<IdeDiscoveryEntry> entries) {
  // This replaces the whole list, so pass the rows that stay as well. References obtained earlier
  // from ideDiscoveryEntries should not be used past this point.
  store_.setIdeDiscoveryEntries(std::move(entries));
}

void AppStore::ProjectDeleteNeighbours::keepProjectRootsValidated(const std::set<std::string>& rootKeys) {
  // The keys are added only to a set that already exists. With A and B validated, keeping B and C
  // publishes A, B, C. When there is no set, nothing is published, because a set made of these
  // keys alone would make the other projects look as if they had failed validation.
  if (auto roots = store_.validatedProjectRoots()) {
    roots->insert(rootKeys.begin(), rootKeys.end());
    store_.publishValidatedProjectRoots(std::move(*roots));
  }
}

void AppStore::ProjectDeleteNeighbours::reconcileBuildAcceleratorPreload() {
  store_.buildAccelerator_->reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
}

void AppStore::ProjectDeleteNeighbours::setForegroundRunning(bool running) {
  store_.foreground_->setIsRunning(running);
}

void AppStore::ProjectDeleteNeighbours::setForegroundTask(TaskHandle task) {
  store_.foreground_->setCurrentTask(std::move(task));
}

std::weak_ptr<SpotlightIndexingController> AppStore::ProjectDeleteNeighbours::spotlightHandler() const {
  // The pointer is weak, so it does not keep the handler alive. The caller must lock it and cope
  // with a null result.
  return store_.spotlightProjectDeletionLifecycleHandler;
}

void AppStore::ProjectDeleteNeighbours::forgetDeletedProject(const ProjectDeleteConfirmation& confirmation) {
  auto& s = store_;
  // The steps run in a row with no result checked and nothing here to undo them, so call this only
  // for a delete that is to stand. The middle step works from the project root alone, while the
  // other two use the full confirmation.
  s.devices_->recordDeletedProjectAccountDeviceAbsence(confirmation);
  s.discovery_->removeDeletedProjectFromMembership(confirmation.projectRoot);
  s.removeDeletedIDEProject(confirmation);
}

void AppStore::ProjectDeleteNeighbours::reconcileSelectionsAfterRestoredRow() {
  // A restored row can bring back both an application and an environment choice, so the two kinds
  // of selection are reconciled together.
  store_.idePreferences_->reconcileIDEApplicationSelections();
  store_.idePreferences_->reconcileIDEEnvironmentSelections();
}

void AppStore::ProjectDeleteNeighbours::requestDiscoveryAfterProjectDelete(const std::string& signature,
                                                                           bool includeDryRun, bool wasDryRun) {
  // The two bools sit side by side and would compile if swapped: the first says whether to include
  // the dry run, the second whether the delete was one.
  store_.discovery_->requestDiscoveryAfterProjectDelete(signature, includeDryRun, wasDryRun);
}

}  // namespace velmora::mac
