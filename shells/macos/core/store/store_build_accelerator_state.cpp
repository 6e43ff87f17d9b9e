// The Build Accelerator's wish per project (a default and overrides in user defaults), what the app
// tried, what the engine confirmed and what the read-only watch proved, and the reconciliation
// that starts a profile update where the wish and the confirmed plan differ.
//
// Every map is keyed by the normalised project root. Resets remove the identities of the
// project's tasks before cancelling them, so a cancelled task finds on its ending that it no
// longer owns the project and changes nothing.

#include <algorithm>

#include "overview/overview_process_grouping.hpp"
#include "store/app_store.hpp"
#include "store/store_workspace_support.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

using namespace store_workspace;

namespace {

bool holds(const std::map<std::string, bool>& values, const std::string& key, bool value) {
  const auto it = values.find(key);
  return it != values.end() && it->second == value;
}

bool hasExactApplication(const IdeDiscoveryEntry& entry, const std::optional<std::string>& override) {
  const std::string application(text::trim(entry.preferredApplicationName(override)));
  const auto& selectable = entry.selectableApplications();
  return !application.empty() && std::ranges::find(selectable, application) != selectable.end();
}

}  // namespace

std::optional<IdeDiscoveryEntry> AppStore::buildAcceleratorEntry(const std::string& projectKey) const {
  for (const auto& entry : projectsIDEs())
    if (keyOf(entry) == projectKey) return entry;
  return std::nullopt;
}

void AppStore::setBuildAcceleratorMessage(const std::string& projectKey, std::optional<std::string> message) {
  if (message)
    setEntry(buildAcceleratorMessages, projectKey, std::move(*message));
  else
    eraseEntry(buildAcceleratorMessages, projectKey);
}

bool AppStore::isBuildAcceleratorUpdating(const IdeDiscoveryEntry& entry) const {
  const auto key = keyOf(entry);
  if (key.empty()) return false;
  return buildAcceleratorUpdatingProjectKeys().contains(key) ||
         agentGuidance_->isApplicationAgentsGuidanceSyncRunning(key);
}

bool AppStore::isBuildAcceleratorMutationPending(const IdeDiscoveryEntry& entry) const {
  const auto key = keyOf(entry);
  return !key.empty() && buildAcceleratorMutationOperationIDs_.contains(key);
}

std::optional<std::string> AppStore::buildAcceleratorMessage(const IdeDiscoveryEntry& entry) const {
  const auto key = keyOf(entry);
  if (key.empty()) return std::nullopt;
  const auto it = buildAcceleratorMessages().find(key);
  if (it == buildAcceleratorMessages().end()) return std::nullopt;
  return it->second;
}

void AppStore::setUsesBuildAcceleratorByDefault(bool enabled, bool dryRun) {
  if (enabled == usesBuildAcceleratorByDefault()) return;
  if (dryRun) {
    // Only planned, for the projects that follow the default; nothing is stored.
    for (const auto& entry : projectsIDEs())
      if (!buildAcceleratorProjectOverrides().contains(keyOf(entry)))
        scheduleBuildAcceleratorProfileUpdate(entry, enabled, true, false);
    return;
  }
  usesBuildAcceleratorByDefault.set(enabled);
  BuildAcceleratorPreference.persistDefault(enabled, userDefaults());
  // The next syncs run even where their inputs look unchanged.
  agentGuidance_->forgetApplicationAgentsGuidanceSyncSignatures();
  reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
  for (const auto& entry : projectsIDEs()) {
    const auto key = keyOf(entry);
    if (buildAcceleratorProjectOverrides().contains(key)) continue;
    // The agent-guidance sync below carries the change for a project with an exact Application.
    if (hasExactApplication(entry, selectedApplicationOverride(entry))) continue;
    resetBuildAcceleratorReconciliation(key);
    scheduleBuildAcceleratorProfileUpdate(entry, enabled, false, false);
  }
  for (const auto& entry : ideMembershipCoordinator_.enrichmentEntries(overviewIDEs()))
    agentGuidance_->scheduleApplicationAgentsGuidanceSync(entry, true);
}

void AppStore::persistBuildAcceleratorPreference(bool enabled, const std::string& projectKey) {
  const std::string text = enabled ? "on" : "off";
  const auto it = buildAcceleratorProjectOverrides().find(projectKey);
  if (it != buildAcceleratorProjectOverrides().end() && it->second == text) return;
  auto overrides = buildAcceleratorProjectOverrides();
  overrides[projectKey] = text;
  BuildAcceleratorPreference.persistProjectOverrides(overrides, userDefaults());
  buildAcceleratorProjectOverrides.set(std::move(overrides));
  reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
}

TaskHandle AppStore::cancelBuildAcceleratorInspection(const std::string& projectKey) {
  buildAcceleratorInspectionOperationIDs_.erase(projectKey);
  const auto task = buildAcceleratorInspectionTasks_.find(projectKey);
  if (task == buildAcceleratorInspectionTasks_.end()) return nullptr;
  auto handle = task->second;
  buildAcceleratorInspectionTasks_.erase(task);
  if (handle) handle->cancel();
  return handle;
}

void AppStore::resetBuildAcceleratorReconciliation(const std::string& projectKey) {
  agentGuidance_->cancelApplicationAgentsGuidanceSync(projectKey, false);
  // The user's own change owns the project and ends by itself.
  if (buildAcceleratorMutationOperationIDs_.contains(projectKey)) return;
  buildAcceleratorProfileOperationIDs_.erase(projectKey);
  if (const auto task = buildAcceleratorProfileTasks_.find(projectKey); task != buildAcceleratorProfileTasks_.end()) {
    auto handle = task->second;
    buildAcceleratorProfileTasks_.erase(task);
    if (handle) handle->cancel();
  }
  cancelBuildAcceleratorInspection(projectKey);
  buildAcceleratorMutationOperationIDs_.erase(projectKey);
  eraseEntry(buildAcceleratorUpdatingProjectKeys, projectKey);
  buildAcceleratorAttemptedValues_.erase(projectKey);
  buildAcceleratorAppliedValues_.erase(projectKey);
  buildAcceleratorEffectiveValues_.erase(projectKey);
  buildAcceleratorGuidanceAppliedValues_.erase(projectKey);
  setBuildAcceleratorMessage(projectKey, std::nullopt);
}

void AppStore::cancelAllBuildAcceleratorOperations() {
  noteHook("cancelAllBuildAcceleratorOperations");
  auto keys = agentGuidance_->projectKeysWithSyncWork();
  for (const auto* tasks : {&buildAcceleratorProfileTasks_, &buildAcceleratorInspectionTasks_})
    for (const auto& [key, task] : *tasks) keys.insert(key);
  for (const auto* ids : {&buildAcceleratorProfileOperationIDs_, &buildAcceleratorInspectionOperationIDs_})
    for (const auto& [key, id] : *ids) keys.insert(key);
  agentGuidance_->cancelAllApplicationAgentsGuidanceSyncs();
  for (const auto& key : keys) resetBuildAcceleratorReconciliation(key);
}

void AppStore::scheduleBuildAcceleratorReconciliation(const std::vector<IdeDiscoveryEntry>& entries) {
  noteHook("scheduleBuildAcceleratorReconciliation");
  if (userDefaults().boolForKey(kMainWindowDryRunKey)) return;
  for (const auto& entry : entries) {
    const auto override = selectedApplicationOverride(entry);
    if (OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(entry, override) ||
        !isLoginConfigurationReady(entry) || !minimalUIThemeProjectActivity(entry).permitsScheduledReconciliation())
      continue;
    const auto key = keyOf(entry);
    if (key.empty() || buildAcceleratorForegroundOperations_.blocks(key)) continue;
    const bool desired = isBuildAcceleratorGatedDesiredEnabled(entry);
    // The agent-guidance sync applies the plan together with the managed rule.
    if (hasExactApplication(entry, override) && !buildAcceleratorGuidanceAppliedValues_.contains(key)) continue;
    if (holds(buildAcceleratorAppliedValues_, key, desired) || holds(buildAcceleratorAttemptedValues_, key, desired))
      continue;
    scheduleBuildAcceleratorProfileUpdate(entry, desired, false, false);
  }
}

void AppStore::reconcileBuildAcceleratorConfirmationMessage(const std::string& projectKey, bool desiredEnabled) {
  const auto effective = buildAcceleratorEffectiveValues_.find(projectKey);
  // With the wish on, an effective false is the broker that starts on demand.
  const bool runtimeConfirmed =
      effective != buildAcceleratorEffectiveValues_.end() && (desiredEnabled || !effective->second);
  if (runtimeConfirmed && holds(buildAcceleratorAppliedValues_, projectKey, desiredEnabled) &&
      holds(buildAcceleratorGuidanceAppliedValues_, projectKey, desiredEnabled)) {
    setBuildAcceleratorMessage(projectKey, std::nullopt);
    return;
  }
  if (buildAcceleratorMessages().contains(projectKey)) return;
  setBuildAcceleratorMessage(
      projectKey,
      BuildAcceleratorWarningPresentation::message(
          desiredEnabled, "The desired plan, effective JPS runtime, and AI build guidance have not all been confirmed yet."));
}

}  // namespace velmora::mac
