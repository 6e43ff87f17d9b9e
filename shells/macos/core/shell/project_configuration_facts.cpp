/*
 * Flattens the store's state and a partly filled detail model into the plain values behind one
 * project's configuration controls. Header and database facts come from the model, while theme,
 * memory and command settings are asked of the store. Each permission flag requires its listed
 * operations to be idle, so one pending operation turns it off. The model's header, database
 * facts, application name and runtime status must already be filled in.
 */
#include "shell/project_configuration_facts.hpp"

#include "shell/main_content.hpp"
#include "text/text.hpp"

namespace velmora::mac {

ProjectConfigurationFacts readProjectConfigurationFacts(const AppStore& store, const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  const auto& h = m.header;
  const auto& d = m.database;
  ProjectConfigurationFacts f;
  f.applicationOptions = entry.selectableApplications();
  f.selectedApplicationName = m.selectedApplicationName;
  const bool serverBusy = h.isRunning || h.isLifecycleTransitionInProgress;
  f.canChangeApplication = !serverBusy && !h.isRestoreInProgress;
  f.environmentOptions = entry.environmentOptions(m.selectedApplicationName);
  f.selectedEnvironmentName = d.selectedEnvironmentName;
  f.canChangeEnvironment = !d.isEnvironmentSavePending && !d.isApplicationPortSavePending &&
                           !d.isApplicationVMArgumentsSavePending && !m.isFastServerModeUpdating &&
                           !h.isMinimalUIThemeUpdating && !h.isRestoreInProgress;
  const auto& ports = entry.fields().applicationServerPorts;
  // The lookup uses the trimmed name; an application without an entry leaves confirmedPort as
  // constructed.
  if (auto found = ports.find(std::string(text::trim(m.selectedApplicationName))); found != ports.end())
    f.confirmedPort = found->second;
  // Stricter than changing the application: the runtime status must also be stopped, so a ready
  // server keeps its port fixed.
  f.canChangePort = !serverBusy && m.runtimeStatus == ProjectRuntimeStatus::stopped && !h.isRestoreInProgress;
  f.isPortSaving = d.isApplicationPortSavePending;
  f.canEditVMArguments = !serverBusy && !h.isRestoreInProgress && !d.isEnvironmentSavePending &&
                         !d.isApplicationPortSavePending && !h.isMinimalUIThemeUpdating;
  f.companyName = entry.fields().companyName;
  f.minimalUIThemeEnabled = store.minimalUITheme().isMinimalUIThemeEnabled(entry);
  f.minimalUIThemeState = store.minimalUITheme().minimalUIThemeState(entry);
  f.isMinimalUIThemeUpdating = h.isMinimalUIThemeUpdating;
  f.minimalUIThemeMessage = store.minimalUITheme().minimalUIThemeMessage(entry);
  f.minimalUIThemeError = store.minimalUITheme().minimalUIThemeErrorMessage(entry);
  const bool lightweightUpdating = store.lightweightIDE().lightweightIDEUpdatingProjectKeys().contains(
      OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()));
  // Maintenance and deletion block by having a progress value at all, whatever that value says,
  // unlike the plain flags around them.
  f.isMinimalUIThemeInteractive = !h.isRunning && !h.isOpeningIDE && !h.isClosingIDE && !h.isBuildingProject &&
                                  !m.maintenanceProgress && !m.deleteProgress && !h.isRestoreInProgress &&
                                  !d.isEnvironmentSavePending && !d.isApplicationPortSavePending &&
                                  !d.isApplicationVMArgumentsSavePending && !m.isFastServerModeUpdating &&
                                  !lightweightUpdating;
  f.serverMemory = store.serverMemory().serverMemoryInspection(entry);
  f.configPath = StoredCommandSettings::load(store.userDefaults()).configPath;
  f.isIDEOpen = h.isIDEOpen;
  return f;
}

}  // namespace velmora::mac
