/*
 * Derives a project's build button from the store's state and carries out its press. One button
 * has two roles: it cancels while an app-owned build is active and starts a build otherwise. The
 * result is a snapshot, so a store change shows only after `of` runs again.
 */
#include "shell/project_build_action.hpp"

#include "overview/overview_process_grouping.hpp"
#include "text/text.hpp"

namespace velmora::mac {

bool ProjectBuildAction::canRunProjectBuildTask(const AppStore& store, const IdeDiscoveryEntry& entry) {
  if (velmora::text::trim(entry.projectRoot()).empty() || !store.canStartIDEProjectBuild(entry)) return false;
  const auto ide = AppStore::ideKey(entry);
  if (store.openingIDEKeys().contains(ide) || store.closingIDEKeys().contains(ide)) return false;
  // A restore state that is present but no longer active does not block the build.
  if (const auto restore = store.databaseRestoreState(entry); restore && restore->isActive()) return false;
  if (store.minimalUIThemeUpdatingProjectKeys().contains(
          OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot())))
    return false;
  if (store.isBuildAcceleratorUpdating(entry)) return false;
  const auto lifecycle = store.overviewServerLifecycleControlsState(entry);
  // A missing lifecycle state counts as no transition, so the build stays allowed.
  return !(lifecycle && lifecycle->isTransitionInProgress);
}

ProjectBuildAction ProjectBuildAction::of(const AppStore& store, const IdeDiscoveryEntry& entry) {
  ProjectBuildAction action;
  action.isShown = !velmora::text::trim(entry.projectRoot()).empty();
  action.identifier = "projects-header-build-" + entry.id();
  action.isBuilding = store.activeAppOwnedBuildApplicationName(entry.projectRoot()).has_value();
  if (action.isBuilding) {
    // The pending check below needs an application name, so the entry's preferred one stands in
    // when the store projects none.
    const auto application = store.projectedAppOwnedBuildApplicationName(entry.projectRoot())
                                 .value_or(entry.preferredApplicationName(store.selectedApplicationOverride(entry)));
    action.title = "Cancel Build";
    action.systemImage = "xmark.circle";
    action.isEnabled = store.canCancelProjectBuild(entry) &&
                       !store.isExactAppOwnedBuildCancellationPending(entry.projectRoot(), application);
  } else {
    action.title = "Build";
    action.systemImage = "hammer.fill";
    action.isEnabled = canRunProjectBuildTask(store, entry);
  }
  return action;
}

// `wasBuilding` picks the role without asking the store again: if the build ended meanwhile, true
// still requests a cancel, never a new build.
void ProjectBuildAction::press(AppStore& store, const IdeDiscoveryEntry& entry, bool wasBuilding, bool dryRun) {
  if (wasBuilding)
    store.cancelProjectBuild(entry);
  else
    store.runIDEProjectBuildTask(IDEProjectBuildTask::build, entry, dryRun);
}

}  // namespace velmora::mac
