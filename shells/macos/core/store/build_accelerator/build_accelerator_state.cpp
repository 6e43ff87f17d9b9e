// The Build Accelerator's wish per project (a default and overrides in user defaults), what the app
// tried, what the engine confirmed and what the read-only watch proved, and the reconciliation
// that starts a profile update where the wish and the confirmed plan differ.
//
// Every map is keyed by the normalised project root. Resets remove the identities of the
// project's tasks before cancelling them, so a cancelled task finds on its ending that it no
// longer owns the project and changes nothing.

#include <algorithm>

#include "overview/overview_process_grouping.hpp"
#include "store/build_accelerator/build_accelerator_controller.hpp"
#include "store/store_workspace_support.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

using namespace store_workspace;

namespace {

// A missing key matches neither value: with no entry, asking for true and asking for false both
// return false. So "not known yet" stays distinct from a known false in the checks that decide
// whether to start work.
bool holds(const std::map<std::string, bool>& values, const std::string& key, bool value) {
  const auto it = values.find(key);
  return it != values.end() && it->second == value;
}

// The trimmed name must be non-empty and equal to one of the entry's selectable applications. The
// answer picks the route for a plan change: through the agent-guidance sync when true, by a direct
// profile update when false.
bool hasExactApplication(const IdeDiscoveryEntry& entry, const std::optional<std::string>& override) {
  const std::string application(text::trim(entry.preferredApplicationName(override)));
  const auto& selectable = entry.selectableApplications();
  return !application.empty() && std::ranges::find(selectable, application) != selectable.end();
}

}  // namespace

std::optional<IdeDiscoveryEntry> BuildAcceleratorController::buildAcceleratorEntry(
    const std::string& projectKey) const {
  for (const auto& entry : neighbours_.projectsIDEs())
    if (keyOf(entry) == projectKey) return entry;
  return std::nullopt;
}

// No text removes the key instead of storing an empty message, because the readers below take the
// presence of a key as "there is something to show".
void BuildAcceleratorController::setBuildAcceleratorMessage(const std::string& projectKey,
                                                            std::optional<std::string> message) {
  if (message)
    setEntry(buildAcceleratorMessages, projectKey, std::move(*message));
  else
    eraseEntry(buildAcceleratorMessages, projectKey);
}

// Two kinds of work count as updating: a profile update, tracked in the key set, and a guidance
// sync, which the neighbours track. An entry without a usable key is reported as idle.
bool BuildAcceleratorController::isBuildAcceleratorUpdating(const IdeDiscoveryEntry& entry) const {
  const auto key = keyOf(entry);
  if (key.empty()) return false;
  return buildAcceleratorUpdatingProjectKeys().contains(key) || neighbours_.isGuidanceSyncRunning(key);
}

// Narrower than isBuildAcceleratorUpdating: it looks at the mutation identities alone, the same
// ones that make resetBuildAcceleratorReconciliation leave a project's work in place.
bool BuildAcceleratorController::isBuildAcceleratorMutationPending(const IdeDiscoveryEntry& entry) const {
  const auto key = keyOf(entry);
  return !key.empty() && buildAcceleratorMutationOperationIDs_.contains(key);
}

std::optional<std::string> BuildAcceleratorController::buildAcceleratorMessage(const IdeDiscoveryEntry& entry) const {
  const auto key = keyOf(entry);
  if (key.empty()) return std::nullopt;
  const auto it = buildAcceleratorMessages().find(key);
  if (it == buildAcceleratorMessages().end()) return std::nullopt;
  return it->second;
}

// An unchanged value returns before anything else, in a dry run too. Otherwise, turning the
// default from on to off sends an update with false to a project that has neither an override nor
// an exact Application, while a project overridden to "on" gets no update from this loop.
void BuildAcceleratorController::setUsesBuildAcceleratorByDefault(bool enabled, bool dryRun) {
  if (enabled == usesBuildAcceleratorByDefault()) return;
  if (dryRun) {
    // Only planned, for the projects that follow the default; nothing is stored.
    for (const auto& entry : neighbours_.projectsIDEs())
      if (!buildAcceleratorProjectOverrides().contains(keyOf(entry)))
        scheduleBuildAcceleratorProfileUpdate(entry, enabled, true, false);
    return;
  }
  // The new default is published and stored before any work is scheduled, so whatever reads the
  // wish from here on sees the new value.
  usesBuildAcceleratorByDefault.set(enabled);
  BuildAcceleratorPreference.persistDefault(enabled, context_.userDefaults());
  // The next syncs run even where their inputs look unchanged.
  neighbours_.forgetGuidanceSyncSignatures();
  reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
  for (const auto& entry : neighbours_.projectsIDEs()) {
    const auto key = keyOf(entry);
    if (buildAcceleratorProjectOverrides().contains(key)) continue;
    // The agent-guidance sync below carries the change for a project with an exact Application.
    if (hasExactApplication(entry, neighbours_.selectedApplicationOverride(entry))) continue;
    // The reset must come before the schedule call. It erases the project's profile task and
    // identity, so running it afterwards would take down the update that was just requested.
    resetBuildAcceleratorReconciliation(key);
    scheduleBuildAcceleratorProfileUpdate(entry, enabled, false, false);
  }
  // This loop does not look at overrides, so overridden projects among the enrichment entries get
  // a sync as well.
  for (const auto& entry : neighbours_.enrichmentEntries()) neighbours_.scheduleGuidanceSync(entry, true);
}

// Overrides are kept as the texts "on" and "off". The map is edited as a copy, saved, and then
// published, and the selected project's preload is reconciled once the new wish is in place.
void BuildAcceleratorController::persistBuildAcceleratorPreference(bool enabled, const std::string& projectKey) {
  const std::string text = enabled ? "on" : "off";
  const auto it = buildAcceleratorProjectOverrides().find(projectKey);
  // A project without an override is not treated as unchanged, even if the wish equals the
  // default. With the default on, choosing on still stores "on", and the project stays on when the
  // default is later turned off.
  if (it != buildAcceleratorProjectOverrides().end() && it->second == text) return;
  auto overrides = buildAcceleratorProjectOverrides();
  overrides[projectKey] = text;
  BuildAcceleratorPreference.persistProjectOverrides(overrides, context_.userDefaults());
  buildAcceleratorProjectOverrides.set(std::move(overrides));
  reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
}

// The overrides are saved only if the removal changed them, but the reset runs either way, since a
// project that followed the default can still have tasks and recorded values.
void BuildAcceleratorController::forgetDeletedProject(const std::string& projectRoot, const std::string& projectKey) {
  auto overrides = ProjectSwitchPreference::removingProject(projectRoot, buildAcceleratorProjectOverrides());
  if (overrides != buildAcceleratorProjectOverrides()) {
    buildAcceleratorProjectOverrides.set(overrides);
    BuildAcceleratorPreference.persistProjectOverrides(overrides, context_.userDefaults());
  }
  resetBuildAcceleratorReconciliation(projectKey);
}

// Returns the cancelled task so that a caller can wait for its end, or null if there was none. The
// identity is erased even when no task is stored.
TaskHandle BuildAcceleratorController::cancelBuildAcceleratorInspection(const std::string& projectKey) {
  buildAcceleratorInspectionOperationIDs_.erase(projectKey);
  const auto task = buildAcceleratorInspectionTasks_.find(projectKey);
  if (task == buildAcceleratorInspectionTasks_.end()) return nullptr;
  // The handle is copied out first because the erase destroys the map element that the iterator
  // points to.
  auto handle = task->second;
  buildAcceleratorInspectionTasks_.erase(task);
  if (handle) handle->cancel();
  return handle;
}

// Puts a project back to "nothing known". The guidance sync is cancelled even while the user's own
// change is pending; in that case everything else, recorded values included, stays as it is.
void BuildAcceleratorController::resetBuildAcceleratorReconciliation(const std::string& projectKey) {
  neighbours_.cancelGuidanceSync(projectKey, false);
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
  // With the attempted and applied values gone, the next scheduled pass no longer sees the wish as
  // handled. Without a guidance value, a project with an exact Application is left to the guidance
  // sync again.
  buildAcceleratorAttemptedValues_.erase(projectKey);
  buildAcceleratorAppliedValues_.erase(projectKey);
  buildAcceleratorEffectiveValues_.erase(projectKey);
  buildAcceleratorGuidanceAppliedValues_.erase(projectKey);
  setBuildAcceleratorMessage(projectKey, std::nullopt);
}

void BuildAcceleratorController::cancelAllBuildAcceleratorOperations() {
  context_.noteHook("cancelAllBuildAcceleratorOperations");
  // The keys are gathered before anything is cancelled, because the resets erase from the very
  // maps that are walked here.
  auto keys = neighbours_.projectKeysWithGuidanceSyncWork();
  for (const auto* tasks : {&buildAcceleratorProfileTasks_, &buildAcceleratorInspectionTasks_})
    for (const auto& [key, task] : *tasks) keys.insert(key);
  // Identities are collected as well as tasks, so a project that has one without the other is
  // still reset.
  for (const auto* ids : {&buildAcceleratorProfileOperationIDs_, &buildAcceleratorInspectionOperationIDs_})
    for (const auto& [key, id] : *ids) keys.insert(key);
  neighbours_.cancelAllGuidanceSyncs();
  for (const auto& key : keys) resetBuildAcceleratorReconciliation(key);
}

// The dry-run preference stops the whole pass, while an unready project is merely skipped. For a
// wish of on: applied on starts nothing, attempted on starts nothing, and applied off with no
// attempt starts an update to on.
void BuildAcceleratorController::scheduleBuildAcceleratorReconciliation(const std::vector<IdeDiscoveryEntry>& entries) {
  context_.noteHook("scheduleBuildAcceleratorReconciliation");
  if (context_.userDefaults().boolForKey(kMainWindowDryRunKey)) return;
  for (const auto& entry : entries) {
    const auto override = neighbours_.selectedApplicationOverride(entry);
    if (OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(entry, override) ||
        !neighbours_.isLoginConfigurationReady(entry) ||
        !neighbours_.projectActivity(entry).permitsScheduledReconciliation())
      continue;
    const auto key = keyOf(entry);
    if (key.empty() || buildAcceleratorForegroundOperations_.blocks(key)) continue;
    const bool desired = isBuildAcceleratorGatedDesiredEnabled(entry);
    // The agent-guidance sync applies the plan together with the managed rule.
    if (hasExactApplication(entry, override) && !buildAcceleratorGuidanceAppliedValues_.contains(key)) continue;
    // The attempted value keeps a try that was not confirmed from being repeated on every pass. A
    // changed wish no longer matches it, so the update is tried again.
    if (holds(buildAcceleratorAppliedValues_, key, desired) || holds(buildAcceleratorAttemptedValues_, key, desired))
      continue;
    scheduleBuildAcceleratorProfileUpdate(entry, desired, false, false);
  }
}

// Clears the message once the plan, the runtime and the guidance rule all agree with the wish. An
// effective value must have been recorded: with the wish off, a missing value or an effective true
// both leave the runtime unconfirmed.
void BuildAcceleratorController::reconcileBuildAcceleratorConfirmationMessage(const std::string& projectKey,
                                                                              bool desiredEnabled) {
  const auto effective = buildAcceleratorEffectiveValues_.find(projectKey);
  // With the wish on, an effective false is the broker that starts on demand.
  const bool runtimeConfirmed =
      effective != buildAcceleratorEffectiveValues_.end() && (desiredEnabled || !effective->second);
  if (runtimeConfirmed && holds(buildAcceleratorAppliedValues_, projectKey, desiredEnabled) &&
      holds(buildAcceleratorGuidanceAppliedValues_, projectKey, desiredEnabled)) {
    setBuildAcceleratorMessage(projectKey, std::nullopt);
    return;
  }
  // A message that is already shown stays, so this general text does not replace a more specific
  // diagnostic.
  if (buildAcceleratorMessages().contains(projectKey)) return;
  setBuildAcceleratorMessage(
      projectKey,
      BuildAcceleratorWarningPresentation::message(
          desiredEnabled,
          "The desired plan, effective JPS runtime, and AI build guidance have not all been confirmed yet."));
}

void BuildAcceleratorController::showGuidanceRuleMessage(const IdeDiscoveryEntry& entry,
                                                         const std::string& diagnostic) {
  // The wish counts as off while an Application still has to be selected or the login
  // configuration is not ready, whatever the preference says. The warning is worded for that
  // result.
  const bool desired = !OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(
                           entry, neighbours_.selectedApplicationOverride(entry)) &&
                       neighbours_.isLoginConfigurationReady(entry) && isBuildAcceleratorDesiredEnabled(entry);
  setBuildAcceleratorMessage(OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()),
                             BuildAcceleratorWarningPresentation::message(desired, diagnostic));
}

// With just a key at hand, the wish comes from the override or, failing that, the default, without
// the Application and login checks that showGuidanceRuleMessage makes.
void BuildAcceleratorController::showGuidanceRuleAwaitingVerification(const std::string& projectKey) {
  const auto it = buildAcceleratorProjectOverrides().find(projectKey);
  const bool desired = BuildAcceleratorPreference.effectiveValue(
      it == buildAcceleratorProjectOverrides().end() ? std::nullopt : std::optional<std::string>(it->second),
      usesBuildAcceleratorByDefault());
  setBuildAcceleratorMessage(projectKey,
                             BuildAcceleratorWarningPresentation::message(
                                 desired, "The AI-agent Build Accelerator rule is waiting to be verified."));
}

void BuildAcceleratorController::guidanceRuleSynced(const IdeDiscoveryEntry& entry, bool state) {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
  // A missing applied value counts as a difference. If the rule was synced with true and the plan
  // is confirmed true, no update is scheduled and the automatic work simply resumes.
  const auto applied = buildAcceleratorAppliedValues().find(key);
  if (applied == buildAcceleratorAppliedValues().end() || applied->second != state)
    scheduleBuildAcceleratorProfileUpdate(entry, state, false, false);
  resumeBuildAcceleratorAutomaticWork(entry, false);
}

}  // namespace velmora::mac
