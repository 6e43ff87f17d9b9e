/*
 * Turns the live store into value snapshots for the Projects page: a sectioned list, the selected
 * project's detail, and an identity whose change restarts the database access check. The list
 * groups the discovered projects with a process snapshot, and a group picked from it is the input
 * for the detail and the identity. The detail read works in stages, since later facts are computed
 * from the header, application name and database facts stored earlier. The functions take the
 * store as const and keep nothing between calls, so each refresh starts anew.
 */
#include "shell/projects_page_model.hpp"

#include <algorithm>

#include "runner/command_catalog.hpp"
#include "server_ops/server_log_viewer_presentation.hpp"
#include "shell/main_content.hpp"
#include "shell/project_configuration_facts.hpp"
#include "text/text.hpp"

namespace velmora::mac {

// Gives nullopt for a group without servers as well as for one whose servers yield no target.
std::optional<Url> serverPageTarget(const AppStore& store, const OverviewIDEGroup& group) {
  if (const auto display = OverviewProcessGrouping::displayServer(group.servers))
    if (auto target = store.serverLifecycle().makeServerBrowserTarget(group.ide, *display)) return target;
  for (const auto& server : group.servers)
    if (auto target = store.serverLifecycle().makeServerBrowserTarget(group.ide, server)) return target;
  return std::nullopt;
}

std::vector<std::string> ProjectsListModel::orderedProjectIDs() const {
  std::vector<std::string> ids;
  for (const auto& group : orderedGroups) ids.push_back(group.id());
  return ids;
}

// A selection whose project has disappeared falls through to the first group, just as no selection
// does: with groups A and B, a stale C yields A.
std::optional<OverviewIDEGroup> ProjectsListModel::selectedGroup(const std::optional<std::string>& selection) const {
  if (selection)
    for (const auto& group : orderedGroups)
      if (group.id() == *selection) return group;
  if (orderedGroups.empty()) return std::nullopt;
  return orderedGroups.front();
}

ProjectsListModel ProjectsListModel::read(const AppStore& store) {
  ProjectsListModel model;
  const auto entries = store.discovery().projectsIDEs();
  const OverviewProcessGrouping grouping(store.projectBuilds().processSnapshotForBuildPresentation(), entries);
  for (const auto& section : grouping.productSections()) {
    // The reference into the new section holds through the inner loop because sections grows again
    // only at the next outer pass, when the reference is taken afresh.
    auto& rows = model.sections.emplace_back(ProjectsSidebarSectionModel{section.id, section.productName, {}}).rows;
    for (const auto& group : section.ideGroups) {
      const auto& ide = group.ide;
      ProjectsSidebarRowModel row;
      row.id = ide.id();
      row.displayName = ide.displayName();
      row.productName = ide.productName();
      row.applicationName = ide.applicationName();
      row.status = store.serverLifecycle().projectRuntimeStatus(ide, group.servers);
      // The dot depends on two things: whether a server start is under way, and whether the user
      // still has to choose an application, which takes any chosen override into account.
      row.showsStatus = OverviewProcessGrouping::showsServerStatusDot(
          store.serverLifecycle().isOverviewServerStarting(ide),
          OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(
              ide, store.idePreferences().selectedApplicationOverride(ide)));
      row.isAuthoritativeBuildActive = store.projectBuilds().isBuildPresentationActive(ide);
      rows.push_back(std::move(row));
    }
  }
  model.orderedGroups = grouping.orderedIDEGroups();
  // Refreshing is reported only while there is nothing to list; once entries exist, a running
  // discovery leaves the flag false and the rows stay in place.
  model.isRefreshingProjects = entries.empty() && store.isRefreshingIDEDiscovery();
  model.processMonitorErrorMessage = store.processMonitorError();
  return model;
}

IDEProjectDatabaseAccessRefreshIdentity IDEProjectDatabaseAccessRefreshIdentity::read(
    const AppStore& store, const std::optional<OverviewIDEGroup>& group) {
  IDEProjectDatabaseAccessRefreshIdentity identity;
  // Without a group the defaults are returned, and isBlocked defaults to true, so no check is due.
  if (!group) return identity;
  const auto& entry = group->ide;
  identity.projectID = entry.id();
  identity.projectRoot = entry.projectRoot();
  const auto override = store.idePreferences().selectedApplicationOverride(entry);
  // Names are trimmed so that a difference in surrounding spaces alone doesn't make two identities
  // unequal and restart the check.
  identity.applicationName = std::string(velmora::text::trim(entry.preferredApplicationName(override)));
  // Depends on the application name set just above, so the order matters. No confirmed environment
  // becomes an empty string.
  identity.environmentName = std::string(velmora::text::trim(
      entry
          .confirmedEnvironmentName(store.idePreferences().selectedEnvironmentOverride(entry), identity.applicationName)
          .value_or("")));
  // A missing capability leaves databaseBackend empty, which is a different identity from a
  // capability that reports "unsupported".
  if (const auto capability = entry.databaseCapability(identity.environmentName)) {
    switch (capability->backend) {
      case IdeDiscoveryDatabaseBackend::sqlServer:
        identity.databaseBackend = "sql_server";
        break;
      case IdeDiscoveryDatabaseBackend::h2File:
        identity.databaseBackend = "h2_file";
        break;
      case IdeDiscoveryDatabaseBackend::unsupported:
        identity.databaseBackend = "unsupported";
        break;
    }
  }
  // Metadata, JDK and executable path are each optional, and a gap at any level leaves javaPath
  // empty.
  if (const auto& runtime = entry.fields().runtimeMetadata; runtime && runtime->jdk && runtime->jdk->javaExecutablePath)
    identity.javaPath = std::string(velmora::text::trim(*runtime->jdk->javaExecutablePath));
  ProjectsDatabaseAccessRefreshFacts f;
  f.isRunning = store.foreground().isRunning();
  f.isEnvironmentSavePending = store.ideEngineSettings().isEnvironmentSavePending(entry);
  f.isApplicationVMArgumentsSavePending = store.ideEngineSettings().isApplicationVMArgumentsSavePending(entry);
  // The three SQL flags are only ever raised here, so one busy bundle is enough to set a flag and
  // a later idle bundle can't clear it.
  for (const auto& bundle : CommandCatalog::sqlGenerationBundles()) {
    if (const auto status = store.sql().sqlApplyStatus(bundle, entry); status && isActive(status->phase))
      f.isSQLApplyActive = true;
    if (store.sql().isPreparingIDEProjectSQLApply(bundle, entry)) f.isSQLApplyPreparing = true;
    if (const auto generation = store.sql().sqlGenerationState(bundle, entry); generation && generation->isActive())
      f.isSQLGenerating = true;
  }
  const auto restore = store.database().databaseRestoreState(entry);
  f.isRestoreInProgress = restore && restore->isActive();
  // Held in one variable because both iterators of the search must come from the same list; the
  // const reference also keeps a returned temporary alive.
  const auto& selectable = entry.selectableApplications();
  f.isApplicationSelectable = std::find(selectable.begin(), selectable.end(), identity.applicationName) !=
                              selectable.end();
  f.environmentName = identity.environmentName;
  // Computed last, once the facts it judges have been filled in. Only the verdict enters the
  // identity, so a fact that changes without changing the verdict does not restart the check.
  identity.isBlocked = f.isBlocked();
  return identity;
}

// Leaves hasBrowserTarget and hasLogTarget at their defaults, because they need the group's
// servers; ProjectsDetailModel::read fills them in. A caller using this function alone must not
// rely on those two.
ProjectsHeaderFacts readProjectsHeaderFacts(const AppStore& store, const IdeDiscoveryEntry& entry) {
  ProjectsHeaderFacts f;
  f.hasProjectRoot = !velmora::text::trim(entry.projectRoot()).empty();
  f.webResourcesShown = store.webResources().projectWebResourcesState(entry) != ProjectWebResourcesButtonState::hidden;
  // No lifecycle state counts as hidden and as not in transition.
  const auto lifecycle = store.serverLifecycle().overviewServerLifecycleControlsState(entry);
  f.lifecycleShown = lifecycle && lifecycle->mode != OverviewServerLifecycleControlsMode::hidden;
  f.isLifecycleTransitionInProgress = lifecycle && lifecycle->isTransitionInProgress;
  f.isRunning = store.foreground().isRunning();
  const auto& sessions = store.ideSessions();
  f.isOpeningIDE = sessions.isIDEOpenOperationActive(entry);
  f.isIDEOpen = sessions.isIDEOpen(entry);
  f.isClosingIDE = sessions.closingIDEKeys().contains(sessions.closingIDEKey(entry));
  f.isIDEOpenOperationAvailable = sessions.ideOpenOperationAvailability(entry).permitsOpenOrFocus();
  f.canStartIDEProjectBuild = store.projectBuilds().canStartIDEProjectBuild(entry);
  const auto restore = store.database().databaseRestoreState(entry);
  f.isRestoreInProgress = restore && restore->isActive();
  // The updating set is keyed by normalized project path, so looking up the raw root could miss an
  // update in progress.
  f.isMinimalUIThemeUpdating = store.minimalUITheme().minimalUIThemeUpdatingProjectKeys().contains(
      OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()));
  f.isBuildAcceleratorUpdating = store.buildAccelerator().isBuildAcceleratorUpdating(entry);
  f.isBuildingProject = store.projectBuilds().activeAppOwnedBuildApplicationName(entry.projectRoot()).has_value();
  // The cancel facts mean something only during a build; otherwise both keep their defaults.
  if (f.isBuildingProject) {
    // A pending cancellation is matched by root and application together. The projected build name
    // comes first, and the project's preferred application stands in when there is none.
    const auto application =
        store.projectBuilds()
            .projectedAppOwnedBuildApplicationName(entry.projectRoot())
            .value_or(entry.preferredApplicationName(store.idePreferences().selectedApplicationOverride(entry)));
    f.canCancelProjectBuild = store.projectBuilds().canCancelProjectBuild(entry);
    f.isCancellingProjectBuild =
        store.projectBuilds().isExactAppOwnedBuildCancellationPending(entry.projectRoot(), application);
  }
  return f;
}

// The order of the steps matters: the header and application name feed the targets and database
// facts, and the configuration facts read from all of them.
ProjectsDetailModel ProjectsDetailModel::read(const AppStore& store, const OverviewIDEGroup& group) {
  const auto& entry = group.ide;
  ProjectsDetailModel m(group);
  m.dryRun = StoredCommandSettings::load(store.userDefaults()).dryRun;
  m.header = readProjectsHeaderFacts(store, entry);
  m.webResources = store.webResources().projectWebResourcesState(entry);
  // A project without a lifecycle state is shown as one whose controls are hidden.
  if (auto state = store.serverLifecycle().overviewServerLifecycleControlsState(entry))
    m.lifecycle = std::move(*state);
  else
    m.lifecycle.mode = OverviewServerLifecycleControlsMode::hidden;
  m.runtimeStatus = store.serverLifecycle().projectRuntimeStatus(entry, group.servers);
  const auto override = store.idePreferences().selectedApplicationOverride(entry);
  m.needsApplicationSelection = OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(entry, override);
  m.selectedApplicationName = entry.preferredApplicationName(override);
  // Only a ready server gets a page to open; in any other state browserTarget stays empty, and
  // with it the header's hasBrowserTarget.
  if (m.runtimeStatus == ProjectRuntimeStatus::ready) m.browserTarget = serverPageTarget(store, group);
  m.logTarget = ServerLogViewerPresentation::projectLogTarget(
      entry, store.serverLifecycle().isOverviewServerStarting(entry), group.servers, m.selectedApplicationName);
  // Completes the two header facts that readProjectsHeaderFacts could not know.
  m.header.hasBrowserTarget = m.browserTarget.has_value();
  m.header.hasLogTarget = m.logTarget.has_value();
  m.notificationDelivery = store.idePreferences().notificationDeliveryOverride(entry).value_or(false);
  m.detailedMessages = store.idePreferences().detailedMessagesOverride(entry).value_or(false);
  m.runtimeInstallProgress = store.ideSessions().runtimeInstallProgress(entry);
  m.maintenanceProgress = store.ideMaintenance().maintenanceProgress(entry);
  m.blocksMaintenance = m.header.isRunning || m.header.isOpeningIDE || m.header.isClosingIDE ||
                        m.header.isRestoreInProgress;
  m.deleteProgress = store.projectDelete().projectDeleteProgress(entry);
  m.databaseAccess = store.database().databaseAccessState(entry);
  auto& d = m.database;
  d.selectedApplicationName = m.selectedApplicationName;
  // The environment is confirmed against the application chosen above, and the capability below is
  // then looked up for this environment, so these lines can't be reordered.
  d.selectedEnvironmentName = entry
                                  .confirmedEnvironmentName(store.idePreferences().selectedEnvironmentOverride(entry),
                                                            m.selectedApplicationName)
                                  .value_or("");
  d.selectableApplications = entry.selectableApplications();
  d.capability = entry.databaseCapability(d.selectedEnvironmentName);
  d.isDatabaseAccessAvailable = m.databaseAccess && m.databaseAccess->isAvailable();
  d.isEnvironmentSavePending = store.ideEngineSettings().isEnvironmentSavePending(entry);
  d.isApplicationVMArgumentsSavePending = store.ideEngineSettings().isApplicationVMArgumentsSavePending(entry);
  d.isApplicationPortSavePending = store.ideEngineSettings().isApplicationPortSavePending(entry);
  d.isRestoreInProgress = m.header.isRestoreInProgress;
  // Login readiness counts only once an application is settled. It shapes the performance groups
  // and also gates the accelerator switch, which reads as off until then even if the accelerator
  // is wanted.
  const bool loginReady = !m.needsApplicationSelection && store.ideLogin().isLoginConfigurationReady(entry);
  m.performanceGroups = ProjectsPerformanceLayout::groups(loginReady, m.needsApplicationSelection, entry.isPolicyCenter());
  m.buildAccelerator = loginReady && store.buildAccelerator().isBuildAcceleratorDesiredEnabled(entry);
  m.isBuildAcceleratorControlBusy = store.buildAccelerator().buildAcceleratorUpdatingProjectKeys().contains(
      OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()));
  m.buildAcceleratorMessage = store.buildAccelerator().buildAcceleratorMessage(entry);
  m.fastServerMode = store.fastServerMode().isFastServerModeEnabled(entry);
  m.isFastServerModeUpdating = store.fastServerMode().isFastServerModeUpdating(entry);
  m.serverLaunchProfile = store.idePreferences().serverLaunchProfile(entry);
  m.isAPDAccessEnabled = store.apdAccess().apdAccessEnabledIDEIDs().contains(entry.id());
  m.loginUsername = store.ideLogin().loginUsername(entry);
  m.loginPassword = store.ideLogin().loginPassword(entry);
  m.powerSaveMode = store.idePreferences().openIDEPowerSaveMode(entry);
  m.lightweightIDE = store.lightweightIDE().isLightweightIDEEnabled(entry);
  m.isLightweightIDEUpdating = store.lightweightIDE().lightweightIDEUpdatingProjectKeys().contains(
      OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()));
  m.lightweightIDEUpdateMessage = store.lightweightIDE().lightweightIDEUpdateMessage(entry);
  m.isCloningProject = store.projectClone().cloningProjectKeys().contains(store.projectCloneKey(entry));
  m.cloneProgress = store.projectClone().cloneProgress(entry);
  // Collected over all bundles for the restore check below: one bundle being applied or prepared
  // is enough.
  bool applying = false, preparing = false;
  for (auto& bundle : CommandCatalog::sqlGenerationBundles()) {
    auto& state = m.sqlBundles.emplace_back();
    state.status = store.sql().sqlApplyStatus(bundle, entry);
    state.isPreparingApply = store.sql().isPreparingIDEProjectSQLApply(bundle, entry);
    state.generationState = store.sql().sqlGenerationState(bundle, entry);
    applying = applying || (state.status && isActive(state.status->phase));
    preparing = preparing || state.isPreparingApply;
    // Moved last because the three queries above still read the bundle.
    state.bundle = std::move(bundle);
  }
  m.databaseRestoreBackupPath = store.database().databaseRestoreBackupPath(entry);
  m.databaseRestoreState = store.database().databaseRestoreState(entry);
  // Needs the totals from the bundle loop, so it must follow it. A generation that is merely
  // running does not block a restore here, while an apply or its preparation does.
  m.isRestoreBlocked = m.header.isOpeningIDE || m.header.isClosingIDE || m.isCloningProject ||
                       store.serverLifecycle().isOverviewServerStarting(entry) ||
                       store.serverLifecycle().isOverviewServerStopping(entry) || applying || preparing;
  // Must stay last: it reads the header, the pending saves, the runtime status, the fast server
  // flag and the maintenance and deletion progress from m, and would see defaults if called
  // earlier.
  m.configuration = readProjectConfigurationFacts(store, m);
  return m;
}

}  // namespace velmora::mac
