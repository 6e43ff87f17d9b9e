/*
 * Implements the adapters between the store and the controllers for IDE settings, from lightweight
 * mode and themes to maintenance, preferences and server login. Most calls pass straight to the
 * controller that owns the state, so the settings controllers do not have to refer to each other.
 * The remaining methods combine several owners into one answer, or run the follow-up steps after a
 * setting has changed. In those sequences state is updated before it is persisted, and the device
 * snapshot is scheduled after the server and presentation steps. Methods with the same name recur
 * because each adapter implements its own interface.
 */
#include "store/app_store_ide_settings_neighbours.hpp"

#include <algorithm>

#include "ide_config/scope_keys.hpp"
#include "overview/overview_process_grouping.hpp"

namespace velmora::mac {

// ---- Lightweight IDE -----------------------------------------------------------------------------

bool AppStore::LightweightIDENeighbours::isIDEActionable(const IdeDiscoveryEntry& entry) const {
  return store_.discovery_->isIDEActionable(entry);
}

std::vector<IdeDiscoveryEntry> AppStore::LightweightIDENeighbours::projectsIDEs() const {
  return store_.discovery_->projectsIDEs();
}

const std::vector<IdeDiscoveryEntry>& AppStore::LightweightIDENeighbours::ideDiscoveryEntries() const {
  return store_.ideDiscoveryEntries();
}

// The origin goes along with the root because the store's policy takes both into account. The
// allowsAutomaticProjectMutation variant used by other adapters here has no such parameter.
bool AppStore::LightweightIDENeighbours::allowsProjectMutation(
    const std::string& projectRoot, AppStoreAutomaticProjectMutationPolicy::Origin origin) const {
  return store_.allowsProjectMutation(projectRoot, origin);
}

bool AppStore::LightweightIDENeighbours::isIDEOpen(const IdeDiscoveryEntry& entry) const {
  return store_.ideSessions_->isIDEOpen(entry);
}

bool AppStore::LightweightIDENeighbours::isIDEOpenOrCloseActive(const IdeDiscoveryEntry& entry) const {
  // Opening is asked by entry, but closing is a lookup by IDE key, hence the conversion. Either
  // one counts as busy.
  return store_.ideSessions_->isIDEOpenOperationActive(entry) ||
         store_.ideSessions_->closingIDEKeys().contains(AppStore::ideKey(entry));
}

void AppStore::LightweightIDENeighbours::openIDE(const IdeDiscoveryEntry& entry) {
  // Callers of this interface cannot choose the second argument; it is fixed at false.
  store_.ideSessions_->openIDE(entry, false);
}

bool AppStore::LightweightIDENeighbours::isProcessMonitoringActive() const {
  return store_.isProcessMonitoringActive();
}

IDEMembershipPass AppStore::LightweightIDENeighbours::currentIDEMembershipPass() const {
  // Bundles four values that identify a membership pass, read one after another with no suspension
  // in between. The braces fill the result by position, so the order generation, revision,
  // signature, serial has to match the fields of IDEMembershipPass.
  const auto& discovery = *store_.discovery_;
  return {discovery.ideMembershipGeneration(), discovery.ideMembershipRevision(), discovery.ideDiscoverySignature(),
          discovery.completedCompleteIDEMembershipPassSerial()};
}

// ---- Minimal UI Theme ----------------------------------------------------------------------------

bool AppStore::MinimalUIThemeNeighbours::isIDEActionable(const IdeDiscoveryEntry& entry) const {
  return store_.discovery_->isIDEActionable(entry);
}

std::vector<IdeDiscoveryEntry> AppStore::MinimalUIThemeNeighbours::projectsIDEs() const {
  return store_.discovery_->projectsIDEs();
}

const std::vector<IdeDiscoveryEntry>& AppStore::MinimalUIThemeNeighbours::ideDiscoveryEntries() const {
  return store_.ideDiscoveryEntries();
}

bool AppStore::MinimalUIThemeNeighbours::allowsProjectMutation(
    const std::string& projectRoot, AppStoreAutomaticProjectMutationPolicy::Origin origin) const {
  return store_.allowsProjectMutation(projectRoot, origin);
}

// The activity is worked out by the store itself, since it concerns more than the theme
// controller's own state.
MinimalUIThemeProjectActivity AppStore::MinimalUIThemeNeighbours::minimalUIThemeProjectActivity(
    const IdeDiscoveryEntry& entry) const {
  return store_.minimalUIThemeProjectActivity(entry);
}

// ---- Fast Server Mode ----------------------------------------------------------------------------

std::optional<std::string> AppStore::FastServerModeNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedApplicationOverride(entry);
}

const std::vector<IdeDiscoveryEntry>& AppStore::FastServerModeNeighbours::ideDiscoveryEntries() const {
  return store_.ideDiscoveryEntries();
}

bool AppStore::FastServerModeNeighbours::allowsAutomaticProjectMutation(const std::string& projectRoot) const {
  return store_.allowsAutomaticProjectMutation(projectRoot);
}

// Returned by reference from a private store member, so the caller sees later changes to the
// exclusions and must copy them if it needs a fixed set.
const AppStoreAutomaticProjectMutationPolicy::Exclusions&
AppStore::FastServerModeNeighbours::automaticProjectMutationExclusions() const {
  return store_.automaticProjectMutationExclusions_;
}

bool AppStore::FastServerModeNeighbours::isPreparingForApplicationTermination() const {
  return store_.isPreparingForApplicationTermination_;
}

bool AppStore::FastServerModeNeighbours::blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry,
                                                                    const std::string& action) {
  return store_.database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), action);
}

bool AppStore::FastServerModeNeighbours::showsPendingApplicationSave(const IdeDiscoveryEntry& entry) {
  return store_.idePreferences_->showsPendingApplicationSave(entry);
}

bool AppStore::FastServerModeNeighbours::isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.ideEngineSettings_->isEnvironmentSavePending(entry);
}

bool AppStore::FastServerModeNeighbours::isApplicationPortSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.ideEngineSettings_->isApplicationPortSavePending(entry);
}

bool AppStore::FastServerModeNeighbours::isApplicationVMArgumentsSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.ideEngineSettings_->isApplicationVMArgumentsSavePending(entry);
}

// Expects a lifecycle key, not an IDE key or a project root. A server counts as in transition when
// its key is in the starting, stopping or restarting collection; a key of another kind would
// simply not be found and give false.
bool AppStore::FastServerModeNeighbours::isServerTransitionActive(const std::string& lifecycleKey) const {
  return store_.serverLifecycle_->overviewStartingServerKeys().contains(lifecycleKey) ||
         store_.serverLifecycle_->overviewStoppingServerKeys().contains(lifecycleKey) ||
         store_.serverLifecycle_->overviewRestartingServerKeys().contains(lifecycleKey);
}

// The global form of the two per-server questions: any server starting, stopping or restarting, or
// any safety check under way, is enough. With one server restarting and nothing else going on, the
// last test makes the result true.
bool AppStore::FastServerModeNeighbours::isAnyServerTransitionOrSafetyCheckActive() const {
  return store_.serverLifecycle_->isCheckingServerActionSafety() ||
         !store_.serverLifecycle_->overviewStartingServerKeys().empty() ||
         !store_.serverLifecycle_->overviewStoppingServerKeys().empty() ||
         !store_.serverLifecycle_->overviewRestartingServerKeys().empty();
}

bool AppStore::FastServerModeNeighbours::isServerSafetyCheckActive(const std::string& lifecycleKey) const {
  return store_.serverLifecycle_->isCheckingServerActionSafety(lifecycleKey);
}

// Ownership is recorded by project root, so this takes a root while the two transition queries for
// a single server take a lifecycle key.
bool AppStore::FastServerModeNeighbours::isServerLifecycleOperationOwned(const std::string& projectRoot) const {
  return store_.serverLifecycle_->overviewServerLifecycleOperationOwnership().contains(projectRoot);
}

std::string AppStore::FastServerModeNeighbours::ideKey(const IdeDiscoveryEntry& entry) const {
  return AppStore::ideKey(entry);
}

// An opening IDE is looked for in two places, the set of opening keys and the stored open tasks,
// so a trace in either is enough. Closing and cloning use the same IDE key, which lets one
// parameter serve the four lookups.
bool AppStore::FastServerModeNeighbours::isIDEOpenCloseOrCloneActive(const std::string& ideKey) const {
  return store_.ideSessions_->openingIDEKeys().contains(ideKey) || store_.ideSessions_->hasOpenIDETask(ideKey) ||
         store_.ideSessions_->closingIDEKeys().contains(ideKey) ||
         store_.projectClone_->cloningProjectKeys().contains(ideKey);
}

void AppStore::FastServerModeNeighbours::clearSkipProductModelVerificationState(const IdeDiscoveryEntry& entry) {
  store_.idePreferences_->clearSkipProductModelVerificationState(entry);
}

bool AppStore::FastServerModeNeighbours::isForegroundRunning() const { return store_.foreground_->isRunning(); }

// Changes the running flag alone. Storing or releasing the task is a separate call, so a caller
// has to do both when it begins and when it ends foreground work.
void AppStore::FastServerModeNeighbours::setForegroundRunning(bool running) {
  store_.foreground_->setIsRunning(running);
}

// The handle is moved into the foreground controller. A caller that means to release it later
// needs its own copy for the comparison in releaseForegroundTask.
void AppStore::FastServerModeNeighbours::setForegroundTask(TaskHandle task) {
  store_.foreground_->setCurrentTask(std::move(task));
}

// Clears the slot only if it still holds the given task. If A was stored, then B replaced it and A
// finishes afterwards, the comparison fails and B stays in place; an unconditional reset would
// drop the handle of the newer task. The running flag is left as it is.
void AppStore::FastServerModeNeighbours::releaseForegroundTask(const TaskHandle& task) {
  if (store_.foreground_->currentTask() == task) store_.foreground_->setCurrentTask(nullptr);
}

void AppStore::FastServerModeNeighbours::lifecycleExecutionChanged() { store_.runLifecycleProjectionRefresh(); }

bool AppStore::FastServerModeNeighbours::isProcessMonitoringActive() const {
  return store_.isProcessMonitoringActive();
}

// This and the next three getters return references into discovery's state. They suit comparisons
// before and after a refresh only if the earlier value was copied, since a held reference would
// follow the change.
const std::string& AppStore::FastServerModeNeighbours::ideDiscoverySignature() const {
  return store_.discovery_->ideDiscoverySignature();
}

const std::string& AppStore::FastServerModeNeighbours::processPollingSignature() const {
  return store_.discovery_->processPollingSignature();
}

const std::string& AppStore::FastServerModeNeighbours::ideMembershipProjectRoot() const {
  return store_.discovery_->ideMembershipProjectRoot();
}

const std::string& AppStore::FastServerModeNeighbours::ideMembershipApplicationName() const {
  return store_.discovery_->ideMembershipApplicationName();
}

// The strings arrive by value and are moved on, so the asynchronous refresh does not depend on the
// caller's variables staying alive. The method is not a coroutine itself; it returns discovery's
// Async for the caller to await.
Async<IDEMembershipRefreshResult> AppStore::FastServerModeNeighbours::refreshIDEDiscoveryNow(
    TaskHandle task, std::string projectRoot, std::string applicationName, std::string signature) {
  return store_.discovery_->refreshIDEDiscoveryNow(std::move(task), std::move(projectRoot), std::move(applicationName),
                                                   std::move(signature), true, false);
}

Async<ScannerRefreshResult> AppStore::FastServerModeNeighbours::refreshIDEEnrichment(TaskHandle task,
                                                                                     std::string signature) {
  // The last argument is fixed at true, so callers here have no say in how the IfDue condition is
  // handled.
  return store_.discovery_->refreshIDEEnrichmentIfDue(std::move(task), std::move(signature), true);
}

// ---- IDE engine settings -------------------------------------------------------------------------

std::optional<std::string> AppStore::IDEEngineSettingsNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedApplicationOverride(entry);
}

std::string AppStore::IDEEngineSettingsNeighbours::effectiveConfigPath(const std::string& configPath) const {
  return store_.notifications_->effectiveConfigPath(configPath);
}

// Tells whether some other change to the same project's configuration is in progress: an
// environment or port save, a Fast Server Mode or theme update, or an active restore. A pending
// save of VM arguments is not among the tests, so the answer does not cover it.
bool AppStore::IDEEngineSettingsNeighbours::isOtherApplicationConfigurationChangeActive(
    const IdeDiscoveryEntry& entry) const {
  const auto& s = store_;
  // The iterator is compared further down with end() from a second call, so
  // databaseRestoreStates() must return a reference to one lasting map. Two separate copies would
  // make that comparison undefined.
  const auto restore = s.database_->databaseRestoreStates().find(DatabaseRestoreRowKey(entry.projectRoot()));
  return s.ideEngineSettings_->isEnvironmentSavePending(entry) ||
         s.ideEngineSettings_->isApplicationPortSavePending(entry) ||
         s.fastServerMode_->isFastServerModeUpdating(entry) ||
         s.minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(
             OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot())) ||
         (restore != s.database_->databaseRestoreStates().end() && restore->second.isActive());
}

// Looks at the starting and stopping keys. Restarting keys, which the Fast Server Mode adapter
// also tests, do not count for this answer.
bool AppStore::IDEEngineSettingsNeighbours::isServerTransitionActive(const std::string& lifecycleKey) const {
  return store_.serverLifecycle_->overviewStartingServerKeys().contains(lifecycleKey) ||
         store_.serverLifecycle_->overviewStoppingServerKeys().contains(lifecycleKey);
}

void AppStore::IDEEngineSettingsNeighbours::invalidateDatabaseAccess(const IdeDiscoveryEntry& entry) {
  store_.database_->invalidateDatabaseAccess(entry);
}

// Pending saves are an input to the lifecycle projection, so it is refreshed when they change. The
// port and environment signals below do the same.
void AppStore::IDEEngineSettingsNeighbours::vmArgumentsSavesChanged() { store_.runLifecycleProjectionRefresh(); }

// Follow-up to a VM arguments save. The browser login and the readiness refresh tied to this root
// and application are dropped first, so that the restarted presentation does not work alongside a
// check begun under the old arguments. The device snapshot is scheduled last.
void AppStore::IDEEngineSettingsNeighbours::refreshAfterVMArgumentsSave(const std::string& projectRoot,
                                                                        const std::string& applicationName) {
  store_.serverLifecycle_->invalidateAuthenticatedServerBrowser(projectRoot, applicationName);
  store_.serverLifecycle_->cancelServerReadinessRefresh(projectRoot, applicationName);
  store_.restartProcessPresentation();
  store_.deviceHooks_->scheduleAccountDeviceSnapshotPublish(350'000'000, false);
}

// A coroutine that repeats discovery with the root, application and signature it already uses. The
// adapter, the store and discovery have to stay alive until it finishes, because the references
// are kept across the suspension.
Async<void> AppStore::IDEEngineSettingsNeighbours::refreshDiscoveryAfterSave(TaskHandle task) {
  auto& s = store_;
  auto& discovery = *s.discovery_;
  // Skips the refresh when monitoring is off or discovery has no signature yet, in which case the
  // coroutine completes without doing anything. The refresh result is dropped on purpose through
  // the void cast, so a caller learns that the step ended but not how.
  if (s.isProcessMonitoringActive() && !discovery.ideDiscoverySignature().empty())
    (void)co_await discovery.refreshIDEDiscoveryNow(task, discovery.ideMembershipProjectRoot(),
                                                    discovery.ideMembershipApplicationName(),
                                                    discovery.ideDiscoverySignature(), true, false);
}

bool AppStore::IDEEngineSettingsNeighbours::isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const {
  // The updating set holds normalized paths, so the root has to go through the same normalization;
  // a raw root that differs in form would be missed.
  return store_.minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(
      OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()));
}

bool AppStore::IDEEngineSettingsNeighbours::blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry,
                                                                       const std::string& action) {
  return store_.database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), action);
}

const std::vector<IdeDiscoveryEntry>& AppStore::IDEEngineSettingsNeighbours::ideDiscoveryEntries() const {
  return store_.ideDiscoveryEntries();
}

bool AppStore::IDEEngineSettingsNeighbours::isFastServerModeUpdating(const IdeDiscoveryEntry& entry) const {
  return store_.fastServerMode_->isFastServerModeUpdating(entry);
}

// Answers from the snapshot already presented and does not start a scan, so a server started or
// stopped since then is not reflected.
bool AppStore::IDEEngineSettingsNeighbours::isServerOfEntryRunning(const IdeDiscoveryEntry& entry) const {
  // Groups the processes against a list holding just this entry, which spares the work of grouping
  // for the other projects.
  const OverviewProcessGrouping grouping(store_.processPresentation().snapshot, std::vector<IdeDiscoveryEntry>{entry});
  // The id is compared as well, so servers found in a group for some other IDE do not count. With
  // no groups at all any_of gives false.
  return std::ranges::any_of(grouping.ideGroups, [&](const OverviewIDEGroup& group) {
    return group.ide.id() == entry.id() && !group.servers.empty();
  });
}

void AppStore::IDEEngineSettingsNeighbours::invalidateAuthenticatedServerBrowser(const std::string& projectRoot,
                                                                                 const std::string& applicationName) {
  store_.serverLifecycle_->invalidateAuthenticatedServerBrowser(projectRoot, applicationName);
}

std::expected<std::string, std::string> AppStore::IDEEngineSettingsNeighbours::ideDiscoveryCachePath() const {
  return store_.discovery_->ideDiscoveryCachePath();
}

void AppStore::IDEEngineSettingsNeighbours::publishExactIDEEntry(const IdeDiscoveryEntry& entry,
                                                                 const std::string& readinessApplication) {
  store_.discovery_->publishExactIDEEntry(entry, readinessApplication);
}

void AppStore::IDEEngineSettingsNeighbours::portSavesChanged() { store_.runLifecycleProjectionRefresh(); }

void AppStore::IDEEngineSettingsNeighbours::environmentSavesChanged() { store_.runLifecycleProjectionRefresh(); }

std::optional<std::string> AppStore::IDEEngineSettingsNeighbours::selectedEnvironmentOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedEnvironmentOverride(entry);
}

bool AppStore::IDEEngineSettingsNeighbours::showsPendingApplicationSave(const IdeDiscoveryEntry& entry) {
  return store_.idePreferences_->showsPendingApplicationSave(entry);
}

// Records a saved environment, then renews what was derived from the previous one. The preference
// is changed in memory first, next written out, and after that the readiness refresh is cancelled,
// the presentation restarted and the device snapshot scheduled, so the later steps start from the
// new choice.
void AppStore::IDEEngineSettingsNeighbours::environmentSaved(const std::string& key, const std::string& option,
                                                             const IdeDiscoveryEntry& entry,
                                                             const std::string& projectRoot,
                                                             const std::string& applicationName) {
  auto& s = store_;
  // Works on a copy, so the insertion and the cleanup below become visible together through a
  // single set().
  auto environments = s.idePreferences_->selectedIDEEnvironments();
  // Replaces an existing choice: with {k: dev} and the option prod the map becomes {k: prod},
  // where a plain insert would have kept dev.
  environments.insert_or_assign(key, option);
  // Selections may also sit under the entry's id. Removing that one leaves the new key as the
  // place where the choice is found.
  environments = IDEEnvironmentPreference::removingLegacySelection(environments, entry.id());
  s.idePreferences_->selectedIDEEnvironments.set(std::move(environments));
  // Takes no argument and so saves what the preferences currently hold. Calling it before set()
  // would write the old selection.
  s.idePreferences_->persistSelectedIDEEnvironments();
  s.serverLifecycle_->cancelServerReadinessRefresh(projectRoot, applicationName);
  s.restartProcessPresentation();
  s.deviceHooks_->scheduleAccountDeviceSnapshotPublish(350'000'000, false);
}

// ---- IDE maintenance -----------------------------------------------------------------------------

bool AppStore::IDEMaintenanceNeighbours::blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry,
                                                                    const std::string& action) {
  return store_.database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), action);
}

bool AppStore::IDEMaintenanceNeighbours::isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const {
  return store_.minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(
      OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()));
}

std::optional<std::string> AppStore::IDEMaintenanceNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedApplicationOverride(entry);
}

std::string AppStore::IDEMaintenanceNeighbours::ideKey(const IdeDiscoveryEntry& entry) const {
  return AppStore::ideKey(entry);
}

// A stored open task counts even if the key is not in the opening set. Cloning is not part of this
// answer, unlike the similar query for Fast Server Mode.
bool AppStore::IDEMaintenanceNeighbours::isIDEOpenOrCloseActive(const std::string& ideKey) const {
  return store_.ideSessions_->openingIDEKeys().contains(ideKey) ||
         store_.ideSessions_->closingIDEKeys().contains(ideKey) || store_.ideSessions_->hasOpenIDETask(ideKey);
}

bool AppStore::IDEMaintenanceNeighbours::isForegroundRunning() const { return store_.foreground_->isRunning(); }

// As with Fast Server Mode, the flag and the task are set separately. This adapter has no release
// method that compares handles, so clearing is done by passing an empty handle to
// setForegroundTask.
void AppStore::IDEMaintenanceNeighbours::setForegroundRunning(bool running) {
  store_.foreground_->setIsRunning(running);
}

void AppStore::IDEMaintenanceNeighbours::setForegroundTask(TaskHandle task) {
  store_.foreground_->setCurrentTask(std::move(task));
}

// The project builds controller tracks activity by a key made from the entry and the task kind.
// Marking a task inactive needs the same pair that marked it active, or a different key would be
// addressed.
void AppStore::IDEMaintenanceNeighbours::setProjectBuildTaskActive(const IdeDiscoveryEntry& entry,
                                                                   IDEProjectBuildTask task, bool active) {
  store_.projectBuilds_->setIDEProjectBuildTask(active, store_.projectBuilds_->ideProjectBuildTaskKey(entry, task),
                                                task);
}

// Asks discovery for a new process snapshot, so that the views do not keep showing processes from
// before the IDE changed state.
void AppStore::IDEMaintenanceNeighbours::refreshProcessSnapshotAfterIDEStateChange() {
  store_.discovery_->refreshProcessSnapshotAfterIDEStateChange();
}

// ---- APD access ----------------------------------------------------------------------------------

bool AppStore::APDAccessNeighbours::monitoringDesiredActive() const { return store_.monitoringDesiredActive_; }

bool AppStore::APDAccessNeighbours::isPreparingForApplicationTermination() const {
  return store_.isPreparingForApplicationTermination_;
}

const AppStoreAutomaticProjectMutationPolicy::Exclusions&
AppStore::APDAccessNeighbours::automaticProjectMutationExclusions() const {
  return store_.automaticProjectMutationExclusions_;
}

bool AppStore::APDAccessNeighbours::allowsAutomaticProjectMutation(const std::string& projectRoot) const {
  return store_.allowsAutomaticProjectMutation(projectRoot);
}

std::optional<std::string> AppStore::APDAccessNeighbours::selectedApplicationOverride(
    const IdeDiscoveryEntry& entry) const {
  return store_.idePreferences_->selectedApplicationOverride(entry);
}

// Passes the overview's IDEs through the membership coordinator, which decides which entries to
// return for enrichment. The result is a separate vector that the caller may keep.
std::vector<IdeDiscoveryEntry> AppStore::APDAccessNeighbours::enrichmentEntries() const {
  return store_.discovery_->ideMembershipCoordinator().enrichmentEntries(store_.discovery_->overviewIDEs());
}

// ---- The per-IDE preferences ----------------------------------------------------------------------

const std::vector<IdeDiscoveryEntry>& AppStore::IDEPreferencesNeighbours::ideDiscoveryEntries() const {
  return store_.ideDiscoveryEntries();
}

// Compares entry ids, which are not interchangeable with the keys that ideKey produces.
bool AppStore::IDEPreferencesNeighbours::isKnownIDEEntryID(const std::string& id) const {
  return store_.discovery_->knownIDEEntryIDs().contains(id);
}

// This is a store-wide setting, so it takes no entry.
bool AppStore::IDEPreferencesNeighbours::automaticallyAppliesLightweightMode() const {
  return store_.automaticallyAppliesLightweightMode();
}

bool AppStore::IDEPreferencesNeighbours::blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry,
                                                                    const std::string& action) {
  return store_.database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), action);
}

bool AppStore::IDEPreferencesNeighbours::isBuildAcceleratorUpdating(const IdeDiscoveryEntry& entry) const {
  return store_.buildAccelerator_->isBuildAcceleratorUpdating(entry);
}

bool AppStore::IDEPreferencesNeighbours::isFastServerModeUpdating(const IdeDiscoveryEntry& entry) const {
  return store_.fastServerMode_->isFastServerModeUpdating(entry);
}

bool AppStore::IDEPreferencesNeighbours::isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.ideEngineSettings_->isEnvironmentSavePending(entry);
}

bool AppStore::IDEPreferencesNeighbours::isApplicationPortSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.ideEngineSettings_->isApplicationPortSavePending(entry);
}

bool AppStore::IDEPreferencesNeighbours::isApplicationVMArgumentsSavePending(const IdeDiscoveryEntry& entry) const {
  return store_.ideEngineSettings_->isApplicationVMArgumentsSavePending(entry);
}

// Needed when a preference change makes the database access held for this entry out of date; the
// engine settings adapter forwards to the same call.
void AppStore::IDEPreferencesNeighbours::invalidateDatabaseAccess(const IdeDiscoveryEntry& entry) {
  store_.database_->invalidateDatabaseAccess(entry);
}

void AppStore::IDEPreferencesNeighbours::reconcileSelectedProjectBuildAcceleratorPreload() {
  // The nullopt means that no particular value is supplied by the caller.
  store_.buildAccelerator_->reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
}

// Spreads a new application choice to the parts that depend on it. Both names go to the readiness
// invalidation: after a switch from shop to admin the list is {shop, admin}, so neither keeps its
// earlier stamps. The work is largely scheduled, so a return from here does not mean that it has
// finished.
void AppStore::IDEPreferencesNeighbours::applicationSelectionChanged(const IdeDiscoveryEntry& entry,
                                                                     const std::string& previous,
                                                                     const std::string& selected) {
  store_.restartProcessPresentation();
  // Stamps made under either choice belong to the other selection now.
  store_.serverLifecycle_->scheduleServerReadinessInvalidation(entry, {previous, selected});
  // Runs after the presentation restart and the invalidation request, so the lifecycle state is
  // reconciled with those already under way.
  store_.serverLifecycle_->reconcileOverviewServerLifecycleState(false);
  store_.projectBuilds_->reconcileIdeaBuildMonitors();
  // The true argument forces the sync, since the guidance depends on the application that was just
  // selected.
  store_.agentGuidance_->scheduleApplicationAgentsGuidanceSync(entry, true);
  store_.notificationHooks_->scheduleTelegramRemoteControlSync(store_.isProcessMonitoringActive());
  // Applies the change to the local device projection at once, then schedules the publish with 0
  // instead of the larger value used after saves.
  store_.deviceHooks_->applyCurrentAccountDeviceProjectionLocally();
  store_.deviceHooks_->scheduleAccountDeviceSnapshotPublish(0, false);
  store_.fastServerMode_->scheduleAutomaticFastServerModeFreshReconciliation();
}

// An empty result means that no build started by the app is active for this root, so callers have
// to test it before using the name.
std::optional<std::string> AppStore::IDEPreferencesNeighbours::activeAppOwnedBuildApplicationName(
    const std::string& projectRoot) const {
  return store_.projectBuilds_->activeAppOwnedBuildApplicationName(projectRoot);
}

void AppStore::IDEPreferencesNeighbours::scheduleServerReadinessInvalidation(
    const IdeDiscoveryEntry& entry, const std::vector<std::string>& applicationNames) {
  store_.serverLifecycle_->scheduleServerReadinessInvalidation(entry, applicationNames);
}

// A new display name affects what is shown remotely and on devices, not which server runs. That is
// why these three steps from applicationSelectionChanged are enough, without restarting the
// presentation or touching readiness.
void AppStore::IDEPreferencesNeighbours::displayNameChanged() {
  store_.notificationHooks_->scheduleTelegramRemoteControlSync(store_.isProcessMonitoringActive());
  store_.deviceHooks_->applyCurrentAccountDeviceProjectionLocally();
  store_.deviceHooks_->scheduleAccountDeviceSnapshotPublish(0, false);
}

// Narrower still than a display name change: the Telegram sync is the one consumer told about it,
// and no device snapshot is scheduled.
void AppStore::IDEPreferencesNeighbours::companyNameChanged() {
  store_.notificationHooks_->scheduleTelegramRemoteControlSync(store_.isProcessMonitoringActive());
}

// The result says whether a reset was scheduled, not whether it succeeded.
bool AppStore::IDEPreferencesNeighbours::scheduleAdaptiveMemoryReset(const IdeDiscoveryEntry& entry) {
  const auto target = store_.serverMemory_->serverMemoryInspectionTarget(entry);
  // Without an inspection target there is nothing to reset, and returning here also protects the
  // dereference below.
  if (!target) return false;
  store_.serverMemory_->scheduleAdaptiveMemoryReset(*target);
  return true;
}

// An error comes back as text in the expected value instead of an exception, so a caller that
// ignores the result misses a failed write. The two methods below report in the same way.
std::expected<void, std::string> AppStore::IDEPreferencesNeighbours::syncMonitoringCompanyOverrides(
    const std::map<std::string, std::string>& overrides) {
  return store_.telegramBindingStore_->syncMonitoringCompanyOverrides(overrides);
}

// In a map to bool, a key holding false differs from a missing key, so entries set to false should
// not be filtered out before the call.
std::expected<void, std::string> AppStore::IDEPreferencesNeighbours::syncMonitoringDetailedMessageOverrides(
    const std::map<std::string, bool>& overrides) {
  return store_.telegramBindingStore_->syncMonitoringDetailedMessageOverrides(overrides);
}

std::expected<void, std::string> AppStore::IDEPreferencesNeighbours::syncMonitoringNotificationDeliveryOverrides(
    const std::map<std::string, bool>& overrides) {
  return store_.telegramBindingStore_->syncMonitoringNotificationDeliveryOverrides(overrides);
}

// ---- The server login ---------------------------------------------------------------------------

std::string AppStore::IDELoginSettingsNeighbours::configurationScopeKey(const IdeDiscoveryEntry& entry) const {
  // Qualified so that it reaches the store's function; the bare name would resolve to this method
  // and recurse.
  return AppStore::configurationScopeKey(entry);
}

// Pending and failed scopes are kept in separate collections, so a false here does not mean
// success. Ask hasReadinessInvalidationFailed with the same scope key to tell a failure from a
// scope with nothing outstanding.
bool AppStore::IDELoginSettingsNeighbours::isReadinessInvalidationPending(const std::string& scope) const {
  return store_.serverLifecycle_->readinessInvalidationPendingScopes().contains(scope);
}

bool AppStore::IDELoginSettingsNeighbours::hasReadinessInvalidationFailed(const std::string& scope) const {
  return store_.serverLifecycle_->readinessInvalidationFailedScopes().contains(scope);
}

// Takes a list of names because one entry can have stamps under more than one application. It
// schedules the work; progress is then visible through the two scope queries above.
void AppStore::IDELoginSettingsNeighbours::scheduleServerReadinessInvalidation(
    const IdeDiscoveryEntry& entry, const std::vector<std::string>& applicationNames) {
  store_.serverLifecycle_->scheduleServerReadinessInvalidation(entry, applicationNames);
}

}  // namespace velmora::mac
