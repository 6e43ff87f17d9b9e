// The user's Build Accelerator switch of a project: the plan (`set-build-accelerator`), the managed
// "build-accelerator" rule of the project's AGENTS.md, then a read-only inspection, each verified
// in that order. The choice is saved only once plan and rule are both confirmed, so a failed or
// cancelled change leaves the saved preference as it was. Also the two readings of an agent-guidance
// catalog for that rule.

#include <algorithm>

#include "overview/overview_process_grouping.hpp"
#include "runner/engine_binary_locator.hpp"
#include "store/build_accelerator/build_accelerator_controller.hpp"
#include "store/store_workspace_support.hpp"
#include "support/uuid.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

using namespace store_workspace;

namespace {

constexpr double kMutationPlanTimeoutSeconds = 30;
constexpr double kMutationInspectionTimeoutSeconds = 30;
// The same ID is sent to the engine when the rule is set and looked for in the catalog it returns,
// so the two uses have to agree.
const std::string kRuleItem = "build-accelerator";

// Finds the rule only when it occurs exactly once: none gives null, and so does a second item with
// the same ID, because two could contradict each other. The pointer leads into the catalog and is
// valid only as long as that lives.
const ApplicationAgentsGuidanceItem* onlyRule(const ApplicationAgentsGuidanceCatalogReport& catalog) {
  const ApplicationAgentsGuidanceItem* found = nullptr;
  for (const auto& item : catalog.items) {
    if (item.id != kRuleItem) continue;
    if (found) return nullptr;
    found = &item;
  }
  return found;
}

}  // namespace

// Decides whether the engine's answer proves the requested rule change. Project, Application and
// dry-run flag must be those of the request, so an answer about another project or a mere
// rehearsal cannot pass for a real change.
bool BuildAcceleratorController::buildAcceleratorGuidanceReportConfirmsMutation(
    const ApplicationAgentsGuidanceCatalogReport& catalog, const std::string& projectRoot,
    const std::string& applicationName, bool enabled, bool dryRun) {
  const auto root = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  // The empty case is refused first, since two empty roots would otherwise compare as equal.
  if (root.empty() || root != OverviewProcessGrouping::normalizedProjectPath(catalog.projectRoot)) return false;
  if (text::trim(catalog.applicationName) != text::trim(applicationName) || catalog.dryRun != dryRun) return false;
  const auto* rule = onlyRule(catalog);
  if (!rule || !rule->canToggle) return false;
  // A dry run writes nothing, so the rule may still show its old state; that it can be toggled is
  // all there is to confirm.
  if (dryRun) return true;
  using S = ApplicationAgentsGuidanceItemState;
  // Flag and state must both agree with the wish: a rule flagged enabled whose state is something
  // else does not confirm turning it on.
  return rule->enabled == enabled && rule->state == (enabled ? S::enabled : S::disabled);
}

// Releases the project after a change. An ID that no longer owns the project does nothing, so
// calling it late cannot end a newer change.
void BuildAcceleratorController::finishBuildAcceleratorMutation(const std::string& projectKey,
                                                                const std::string& operationID,
                                                                bool resumesPendingGuidanceSync) {
  const auto owner = buildAcceleratorMutationOperationIDs_.find(projectKey);
  if (owner == buildAcceleratorMutationOperationIDs_.end() || owner->second != operationID) return;
  buildAcceleratorMutationOperationIDs_.erase(owner);
  eraseEntry(buildAcceleratorUpdatingProjectKeys, projectKey);
  // A held-back sync runs after a real change; a dry run drops it.
  if (!neighbours_.takePendingGuidanceSync(projectKey) || !resumesPendingGuidanceSync) return;
  // The entry is looked up again in the current overview instead of being kept from the start of
  // the change; if the project has left the overview, no sync is scheduled.
  for (const auto& entry : neighbours_.overviewIDEs())
    if (keyOf(entry) == projectKey) {
      neighbours_.scheduleGuidanceSync(entry, true);
      return;
    }
}

// Entry point of the switch. A project that is not ready or is already updating is left as it is
// without a message; otherwise the change runs as a task, and its failure is shown as an alert.
void BuildAcceleratorController::setBuildAcceleratorEnabled(bool enabled, const IdeDiscoveryEntry& entry, bool dryRun) {
  if (!neighbours_.isIDEActionable(entry) ||
      OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(
          entry, neighbours_.selectedApplicationOverride(entry)) ||
      !neighbours_.isLoginConfigurationReady(entry) || keyOf(entry).empty() || isBuildAcceleratorUpdating(entry))
    return;
  // Without an exact Application and IDE nothing of the accelerator runs for the project, and the
  // change would be refused before it reached the engine: turning it off is the choice alone. It is
  // saved, so the next Build and Start take the plain road instead of asking for that selection.
  const std::string application(
      text::trim(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry))));
  const auto& selectable = entry.selectableApplications();
  const bool exact = !application.empty() && std::ranges::find(selectable, application) != selectable.end() &&
                     trimmedIDEAppPath(entry).has_value();
  // Turning off with an empty Application name, for example, saves false and clears the message
  // without calling the engine. Turning on, or a dry run, goes on to the mutation even without an
  // exact selection.
  if (!enabled && !dryRun && !exact) {
    persistBuildAcceleratorPreference(false, keyOf(entry));
    setBuildAcceleratorMessage(keyOf(entry), std::nullopt);
    context_.statusText.set("Build Accelerator disabled");
    return;
  }
  const auto weak = weakSelf(this);
  tasks_.start([weak, enabled, entry, dryRun](TaskHandle task) -> Async<void> {
    auto store = weak.lock();
    if (!store) co_return;
    auto changing = store->performBuildAcceleratorMutation(task, enabled, entry, dryRun);
    store.reset();
    const auto changed = co_await changing;
    store = weak.lock();
    // Success needs no alert, and neither does a cancellation.
    if (!store || changed || isCancellation(changed.error())) co_return;
    const auto shown = store->buildAcceleratorMessage(entry);
    store->context_.serverActionSafetyAlert.set(ServerActionSafetyAlert::plain(
        "Build Accelerator update failed",
        shown ? *shown
              : buildAcceleratorWarningMessage(changed.error(), store->isBuildAcceleratorGatedDesiredEnabled(entry))));
  });
}

// Runs plan, rule and inspection in turn, each off the main actor, and locks the controller again
// after every wait because it may be gone by then. A failure up to the rule is collected and
// handled in one place; a failed inspection does not undo the change.
Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>> BuildAcceleratorController::performBuildAcceleratorMutation(
    TaskHandle task, bool enabled, IdeDiscoveryEntry entry, bool dryRun) {
  using Catalog = EngineResult<ApplicationAgentsGuidanceCatalogReport>;
  using Report = EngineResult<BuildAcceleratorReport>;
  // Admission: a refusal changes nothing.
  if (OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(
          entry, neighbours_.selectedApplicationOverride(entry)) ||
      !neighbours_.isLoginConfigurationReady(entry))
    co_return Catalog(std::unexpected(
        uiError("Build Accelerator is unavailable until this project's Start configuration is ready.")));
  const auto target = neighbours_.guidanceTarget(entry);
  if (!target) co_return Catalog(std::unexpected(uiError(target.error())));
  const auto key = OverviewProcessGrouping::normalizedProjectPath(target->projectRoot);
  if (key.empty()) co_return Catalog(std::unexpected(uiError("Project root is empty.")));
  if (buildAcceleratorForegroundOperations_.blocks(key))
    co_return Catalog(std::unexpected(uiError("Wait for the current Build, Start, or Restart operation to finish.")));
  // These hold the project for another writer. The mutation ID registered below makes a second
  // change end here as well.
  if (buildAcceleratorMutationOperationIDs_.contains(key) || buildAcceleratorProfileTasks_.contains(key) ||
      neighbours_.isGuidanceSyncRunning(keyOf(entry)))
    co_return Catalog(std::unexpected(uiError("Build Accelerator is already being updated for this project.")));

  // A running watch would otherwise go on reporting the state from before the change. The mutation
  // ID registered next also makes any late delivery of it count as stale.
  cancelBuildAcceleratorInspection(key);
  // Must be read before the progress message replaces it: a dry run puts it back at its end,
  // whether it succeeded or failed.
  const auto previousMessage = buildAcceleratorMessage(entry);
  const auto operationID = makeUUID();
  // From here on, each way out that still has the controller must finish with this ID. Otherwise
  // the project would stay marked as updating and every later change would be refused.
  buildAcceleratorMutationOperationIDs_[key] = operationID;
  insertKey(buildAcceleratorUpdatingProjectKeys, key);
  // What the runtime does is unknown while a real change is under way; a dry run changes nothing,
  // so its value stays.
  if (!dryRun) buildAcceleratorEffectiveValues_.erase(key);
  setBuildAcceleratorMessage(
      key, BuildAcceleratorWarningPresentation::message(
               enabled, dryRun ? "Dry run only; no project files have been changed."
                               : "The desired Build Accelerator plan and AI build guidance are being applied and "
                                 "verified."));

  const auto weak = weakSelf(this);
  const auto t = *target;
  const auto stop = task ? task->stopToken() : std::stop_token();
  // What went wrong in the steps up to the rule, for the catch below.
  std::optional<EngineCallError> failure;
  // Starts as a cancellation only to hold some value; the success paths are reached after the
  // rule's answer has replaced it.
  Catalog catalog = std::unexpected(EngineCallError(CancellationError{}));
  std::shared_ptr<BuildAcceleratorController> store;
  const auto executable = context_.locateEngine();
  if (!executable) failure = EngineCallError(executable.error());
  auto scanner = scanner_;
  if (!failure) {
    OffMainAwaiter<Report> plan(context_.actor(), stop, [=, path = *executable](std::stop_token s) {
      return scanner->setBuildAccelerator(path, t.projectRoot, t.applicationName, t.ideAppPath, enabled, dryRun,
                                          kMutationPlanTimeoutSeconds, std::move(s));
    });
    const auto report = co_await plan;
    store = weak.lock();
    if (!store) co_return Catalog(std::unexpected(EngineCallError(CancellationError{})));
    // An answer alone is not enough. The report must also confirm the same wish, dry-run flag and
    // project root, or the rule step is skipped.
    if (!report)
      failure = report.error();
    else if (!report->confirmsUpdate(enabled, dryRun, t.projectRoot))
      failure = uiError(report->unconfirmedUpdateMessage());
  }
  if (!failure) {
    // The plan is confirmed, so both values are recorded before the rule is tried. If the rule
    // then fails, the failure branch takes them back.
    if (!dryRun) {
      store->buildAcceleratorAttemptedValues_[key] = enabled;
      store->buildAcceleratorAppliedValues_[key] = enabled;
    }
    OffMainAwaiter<Catalog> rule(
        context_.actor(), stop,
        [=, path = *executable, byDefault = usesBuildAcceleratorByDefault()](std::stop_token s) {
          return scanner->setApplicationAgentsGuidance(path, t.projectRoot, t.applicationName, t.ideAppPath, kRuleItem,
                                                       enabled, dryRun, byDefault, kGuidanceTimeoutSeconds,
                                                       std::move(s));
        });
    store.reset();
    catalog = co_await rule;
    store = weak.lock();
    if (!store) co_return Catalog(std::unexpected(EngineCallError(CancellationError{})));
    if (!catalog) {
      failure = catalog.error();
    } else if (!buildAcceleratorGuidanceReportConfirmsMutation(*catalog, t.projectRoot, t.applicationName, enabled,
                                                               dryRun)) {
      if (!dryRun) store->buildAcceleratorGuidanceAppliedValues_.erase(key);
      failure = uiError("Engine did not confirm the requested Build Accelerator rule in AGENTS.md.");
    }
  }
  // Without a located engine there was no wait, so the controller has not been locked yet; the
  // failure branch below needs it.
  if (!store) store = weak.lock();
  if (!store) co_return Catalog(std::unexpected(EngineCallError(CancellationError{})));

  if (failure) {
    if (dryRun) {
      store->setBuildAcceleratorMessage(key, previousMessage);
      store->finishBuildAcceleratorMutation(key, operationID, false);
      co_return Catalog(std::unexpected(*failure));
    }
    // The plan may have been applied without its rule, so none of the remembered values can be
    // relied on. The saved preference has not been touched: when turning on fails for a project
    // saved as off, the wish read next is still off, and the message is worded for that.
    store->buildAcceleratorAttemptedValues_.erase(key);
    store->buildAcceleratorAppliedValues_.erase(key);
    store->buildAcceleratorEffectiveValues_.erase(key);
    store->buildAcceleratorGuidanceAppliedValues_.erase(key);
    const bool desired = store->isBuildAcceleratorGatedDesiredEnabled(entry);
    store->setBuildAcceleratorMessage(
        key, isCancellation(*failure)
                 ? BuildAcceleratorWarningPresentation::message(
                       desired, "The update was cancelled before both the desired plan and AI guidance were confirmed.")
                 : buildAcceleratorWarningMessage(*failure, desired));
    store->finishBuildAcceleratorMutation(key, operationID, true);
    co_return Catalog(std::unexpected(isCancellation(*failure) ? EngineCallError(CancellationError{}) : *failure));
  }
  if (dryRun) {
    store->setBuildAcceleratorMessage(key, previousMessage);
    store->context_.statusText.set("Build Accelerator dry run completed");
    store->finishBuildAcceleratorMutation(key, operationID, false);
    co_return catalog;
  }
  // The change stands from here on; the inspection only says how far the runtime has followed.
  OffMainAwaiter<Report> inspect(context_.actor(), stop, [=, path = *executable](std::stop_token s) {
    return scanner->inspectBuildAccelerator(path, t.projectRoot, t.applicationName, t.ideAppPath,
                                            kMutationInspectionTimeoutSeconds, std::move(s));
  });
  store.reset();
  const auto inspection = co_await inspect;
  store = weak.lock();
  if (!store) co_return catalog;
  // Saved before the inspection's result is looked at, so an inspection that fails or times out
  // costs only the effective value and changes the message, not the choice.
  store->persistBuildAcceleratorPreference(enabled, key);
  store->buildAcceleratorGuidanceAppliedValues_[key] = enabled;
  if (inspection) {
    store->applyBuildAcceleratorInspectionReport(*inspection, enabled, t.projectRoot);
  } else {
    store->buildAcceleratorEffectiveValues_.erase(key);
    store->setBuildAcceleratorMessage(key, buildAcceleratorWarningMessage(inspection.error(), enabled));
  }
  store->context_.statusText.set(enabled ? "Build Accelerator enabled" : "Build Accelerator disabled");
  // The ID has to be released before automatic work resumes, because scheduling skips a project
  // that still has a mutation registered.
  store->finishBuildAcceleratorMutation(key, operationID, true);
  store->resumeBuildAcceleratorAutomaticWork(entry, false);
  co_return catalog;
}

// The reverse direction of the switch: here the rule found in the project decides the saved
// preference. Returns the value now in force, or nothing when the catalog cannot be used, in which
// case the saved preference is kept.
std::optional<bool> BuildAcceleratorController::adoptBuildAcceleratorGuidanceReport(
    const ApplicationAgentsGuidanceCatalogReport& catalog, const IdeDiscoveryEntry& entry) {
  const auto key = keyOf(entry);
  if (key.empty()) return std::nullopt;
  const auto* rule = onlyRule(catalog);
  const bool matching =
      OverviewProcessGrouping::normalizedProjectPath(catalog.projectRoot) == key &&
      text::trim(catalog.applicationName) ==
          text::trim(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry))) &&
      rule;
  using S = ApplicationAgentsGuidanceItemState;
  // Only a rule whose state and flag agree is adopted; a contradictory one falls through to the
  // diagnostics at the end.
  if (matching && ((rule->state == S::enabled && rule->enabled) || (rule->state == S::disabled && !rule->enabled))) {
    persistBuildAcceleratorPreference(rule->enabled, key);
    buildAcceleratorGuidanceAppliedValues_[key] = rule->enabled;
    reconcileBuildAcceleratorConfirmationMessage(key, rule->enabled);
    return rule->enabled;
  }
  if (matching && rule->state == S::missing) {
    // No rule on disk: the project follows the default again.
    const bool byDefault = usesBuildAcceleratorByDefault();
    // With a saved override of off and a default of on, the override is removed and the result is
    // on. Without an override nothing needs saving, and the preload is left alone.
    if (buildAcceleratorProjectOverrides().contains(key)) {
      auto overrides = buildAcceleratorProjectOverrides();
      overrides.erase(key);
      // Persisting comes before publishing, because publishing moves the edited copy away.
      BuildAcceleratorPreference.persistProjectOverrides(overrides, context_.userDefaults());
      buildAcceleratorProjectOverrides.set(std::move(overrides));
      reconcileSelectedProjectBuildAcceleratorPreload(std::nullopt);
    }
    buildAcceleratorGuidanceAppliedValues_.erase(key);
    setBuildAcceleratorMessage(
        key, BuildAcceleratorWarningPresentation::message(
                 byDefault, "The managed AI-agent Build Accelerator rule is missing and has not been confirmed."));
    return byDefault;
  }
  buildAcceleratorGuidanceAppliedValues_.erase(key);
  std::string_view diagnostic =
      "Engine returned AI-agent guidance for a different project/Application or omitted the managed Build Accelerator "
      "rule.";
  // A matching rule that gets this far with the state enabled must carry a flag that says
  // otherwise, as the consistent case has already returned; the disabled branch mirrors it.
  if (matching && rule->state == S::enabled)
    diagnostic = "Engine returned an inconsistent enabled state for the managed AI-agent Build Accelerator rule.";
  else if (matching && rule->state == S::disabled)
    diagnostic = "Engine returned an inconsistent disabled state for the managed AI-agent Build Accelerator rule.";
  setBuildAcceleratorMessage(
      key, BuildAcceleratorWarningPresentation::message(isBuildAcceleratorGatedDesiredEnabled(entry), diagnostic));
  return std::nullopt;
}

}  // namespace velmora::mac
