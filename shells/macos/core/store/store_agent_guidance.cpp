// The store's background agent-guidance sync with its one queued re-run, and the guidance page's
// catalog calls.

#include <algorithm>

#include "ide_config/startup_presentation.hpp"
#include "runner/engine_binary_locator.hpp"
#include "runner/output_retention.hpp"
#include "store/app_store.hpp"
#include "store/store_workspace_support.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"
#include "workspace_client/project_switch_preferences.hpp"

namespace velmora::mac {

using namespace store_workspace;

// ---- Agent guidance ---------------------------------------------------------------------------------

std::expected<AppStore::ApplicationAgentsGuidanceTarget, std::string> AppStore::applicationAgentsGuidanceTarget(
    const IdeDiscoveryEntry& entry) const {
  // The checks run in the order root, application, IDE, and the first failure decides the message
  // the caller gets. The background scheduler makes the same checks itself, since it stays silent
  // on a missing root or application and publishes a row message for a missing IDE.
  ApplicationAgentsGuidanceTarget target;
  target.projectRoot = std::string(text::trim(entry.projectRoot()));
  if (target.projectRoot.empty()) return std::unexpected("Project root is empty.");
  target.applicationName = std::string(text::trim(entry.preferredApplicationName(selectedApplicationOverride(entry))));
  const auto selectable = entry.selectableApplications();
  if (target.applicationName.empty() ||
      std::ranges::find(selectable, target.applicationName) == selectable.end())
    return std::unexpected("Select an IntelliJ Application before changing AI guidance.");
  const auto ide = trimmedIDEAppPath(entry);
  if (!ide) return std::unexpected("Select an IntelliJ IDE application before changing AI guidance.");
  target.ideAppPath = *ide;
  return target;
}

void AppStore::publishApplicationAgentsGuidanceMessage(const IdeDiscoveryEntry& entry, const std::string& diagnostic) {
  // The rule counts as desired only when the row needs no application choice, its login
  // configuration is ready and the accelerator is wanted for it. The presentation receives that
  // flag along with the diagnostic, so the same diagnostic can be presented differently from row
  // to row.
  const bool desired = !OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(
                           entry, selectedApplicationOverride(entry)) &&
                       isLoginConfigurationReady(entry) && isBuildAcceleratorDesiredEnabled(entry);
  setEntry(buildAcceleratorMessages, keyOf(entry), BuildAcceleratorWarningPresentation::message(desired, diagnostic));
}

namespace {

// Joins everything a sync depends on, so a later request can tell whether it would ask for the
// same thing. Changing only the default turns the last part from "on" to "off" and makes the
// signature differ.
template <class Target>
std::string guidanceSyncSignature(const Target& target, bool byDefault) {
  // Built with a length because the literal "\0" would convert to an empty string and the parts
  // would run together.
  const std::string separator(1, '\0');
  return target.projectRoot + separator + target.applicationName + separator + target.ideAppPath + separator +
         (byDefault ? "on" : "off");
}

}  // namespace

// A request ends in one of four ways: dropped, held back while the project is busy, queued behind
// running work, or started as a task. The force flag bypasses only the check for an already
// confirmed signature; the other conditions apply to forced requests too.
void AppStore::scheduleApplicationAgentsGuidanceSync(const IdeDiscoveryEntry& entry, bool force) {
  noteHook("scheduleApplicationAgentsGuidanceSync");
  if (!monitoringDesiredActive_ || !allowsAutomaticProjectMutation(entry.projectRoot())) return;
  const auto key = keyOf(entry);
  const std::string root(text::trim(entry.projectRoot()));
  const std::string application(text::trim(entry.preferredApplicationName(selectedApplicationOverride(entry))));
  const auto selectable = entry.selectableApplications();
  if (root.empty() || application.empty() || std::ranges::find(selectable, application) == selectable.end()) return;
  const auto ide = trimmedIDEAppPath(entry);
  if (!ide) {
    // Dropping the applied value also disables the signature check below, so choosing the same IDE
    // again leads to a new sync.
    buildAcceleratorGuidanceAppliedValues_.erase(key);
    publishApplicationAgentsGuidanceMessage(entry,
                                            "Build Accelerator AI guidance is not active: select an IntelliJ IDE "
                                            "application.");
    return;
  }
  if (projectDeleteOperationIDs_.contains(key) || isBuildAcceleratorForegroundOperationActive(key)) return;
  const ApplicationAgentsGuidanceTarget target{root, application, *ide};
  // Skipping needs both a confirmed value and an unchanged signature. After a failed sync neither
  // is left, so the next request runs.
  if (!force && buildAcceleratorGuidanceAppliedValues_.contains(key)) {
    const auto last = lastApplicationAgentsGuidanceSyncSignatures_.find(key);
    if (last != lastApplicationAgentsGuidanceSyncSignatures_.end() &&
        last->second == guidanceSyncSignature(target, usesBuildAcceleratorByDefault()))
      return;
  }
  if (!minimalUIThemeProjectActivity(entry).permitsScheduledReconciliation()) {
    // Only the key is kept. retryHeldBackApplicationAgentsGuidanceSyncs later looks up the entry
    // afresh and so uses the selections of that moment.
    heldBackApplicationAgentsGuidanceSyncs_.insert(key);
    return;
  }
  heldBackApplicationAgentsGuidanceSyncs_.erase(key);
  // A project has at most one sync at a time, and none beside an accelerator mutation. The queue
  // is a set, so three requests during one run still lead to a single re-run.
  if (applicationAgentsGuidanceSyncTasks_.contains(key) || buildAcceleratorMutationOperationIDs_.contains(key)) {
    pendingApplicationAgentsGuidanceSyncs_.insert(key);
    return;
  }
  // A fresh ID separates this run from an earlier cancelled one under the same key that may still
  // be unwinding.
  const auto operationID = makeUUID();
  applicationAgentsGuidanceSyncOperationIDs_[key] = operationID;
  std::weak_ptr<AppStore> weak = weak_from_this();
  // Target, default and entry are captured by value, so the signature stored at the end describes
  // what the engine was asked, even if a setting changes during the run.
  applicationAgentsGuidanceSyncTasks_[key] = storeTasks_->start(
      [weak, target, byDefault = usesBuildAcceleratorByDefault(), key, operationID, entry](TaskHandle task) {
        return applicationAgentsGuidanceSyncBody(weak, std::move(task), target, byDefault, key, operationID, entry);
      });
}

// Collects the quiet entries first and schedules them afterwards, because scheduling edits the
// held-back set that the loop is reading.
void AppStore::retryHeldBackApplicationAgentsGuidanceSyncs() {
  if (heldBackApplicationAgentsGuidanceSyncs_.empty()) return;
  std::set<std::string> present;
  std::vector<IdeDiscoveryEntry> quiet;
  for (const auto& entry : ideMembershipCoordinator_.enrichmentEntries(overviewIDEs())) {
    const auto key = keyOf(entry);
    if (!heldBackApplicationAgentsGuidanceSyncs_.contains(key)) continue;
    present.insert(key);
    if (minimalUIThemeProjectActivity(entry).permitsScheduledReconciliation()) quiet.push_back(entry);
  }
  // Keys whose row no longer appears among the entries are forgotten here. Rows that are present
  // but still busy stay held back for the next call.
  std::erase_if(heldBackApplicationAgentsGuidanceSyncs_, [&](const std::string& key) { return !present.contains(key); });
  for (const auto& entry : quiet) scheduleApplicationAgentsGuidanceSync(entry);
}

// A cancelled run can resume after a new one has started for the same key; its old ID no longer
// matches, so it must not touch the row. After a plain cancel both map entries are gone and the
// answer is also false.
bool AppStore::applicationAgentsGuidanceSyncIsCurrent(const std::string& key, const std::string& operationID) const {
  const auto it = applicationAgentsGuidanceSyncOperationIDs_.find(key);
  return it != applicationAgentsGuidanceSyncOperationIDs_.end() && it->second == operationID &&
         applicationAgentsGuidanceSyncTasks_.contains(key);
}

// Syncs and then inspects the guidance off the main actor, and applies the outcome only if the run
// is still the current one for its key. Arguments are taken by value because the coroutine
// outlives the call that started it.
Async<void> AppStore::applicationAgentsGuidanceSyncBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                        ApplicationAgentsGuidanceTarget target, bool byDefault,
                                                        std::string key, std::string operationID,
                                                        IdeDiscoveryEntry entry) {
  using Catalog = EngineResult<ApplicationAgentsGuidanceCatalogReport>;
  auto store = weak.lock();
  if (!store) co_return;
  // Starting out as cancelled means that a project closed to automatic changes ends in the
  // cancellation branch below: the row gets its message, but the shared status text and output
  // stay untouched.
  Catalog catalog = std::unexpected(EngineCallError(CancellationError{}));
  if (store->allowsAutomaticProjectMutation(target.projectRoot)) {
    const auto executable = EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
    if (!executable) {
      catalog = std::unexpected(EngineCallError(executable.error()));
    } else {
      // The scanner is copied to a local so that the lambda need not mention the store. Using the
      // store inside it would make [=] capture the strong pointer and keep the store alive for the
      // whole run.
      auto scanner = store->scanner_;
      OffMainAwaiter<Catalog> run(store->actor_, task->stopToken(), [=, path = *executable](std::stop_token stop) -> Catalog {
        auto synced = scanner->syncApplicationAgentsGuidance(path, target.projectRoot, target.applicationName,
                                                            target.ideAppPath, false, byDefault,
                                                            kGuidanceTimeoutSeconds, stop);
        if (!synced) return std::unexpected(synced.error());
        if (stop.stop_requested()) return std::unexpected(EngineCallError(CancellationError{}));
        // The verdict rests on this second call, which reads the guidance back, and not on the
        // sync reporting success. A stop requested between or after the calls discards the report.
        auto inspected = scanner->inspectApplicationAgentsGuidance(path, target.projectRoot, target.applicationName,
                                                                  target.ideAppPath, byDefault,
                                                                  kGuidanceTimeoutSeconds, stop);
        if (stop.stop_requested()) return std::unexpected(EngineCallError(CancellationError{}));
        return inspected;
      });
      // Not held across the run: a run still going when the app quits must not keep the store.
      store.reset();
      catalog = co_await run;
      // Cancellation wins even over a report that arrived complete.
      if (task->isCancelled()) catalog = std::unexpected(EngineCallError(CancellationError{}));
      store = weak.lock();
      if (!store) co_return;
    }
  }
  // A superseded or cancelled run leaves without cleaning up, since whatever is now registered
  // under the key belongs to someone else.
  if (!store->applicationAgentsGuidanceSyncIsCurrent(key, operationID)) co_return;
  if (catalog) {
    const auto state = store->adoptBuildAcceleratorGuidanceReport(*catalog, entry);
    // The signature is remembered only together with a confirmed state. Otherwise it is erased, so
    // the next unforced request for the same target is not skipped.
    if (state)
      store->lastApplicationAgentsGuidanceSyncSignatures_[key] = guidanceSyncSignature(target, byDefault);
    else
      store->lastApplicationAgentsGuidanceSyncSignatures_.erase(key);
    if (!state) {
      store->buildAcceleratorGuidanceAppliedValues_.erase(key);
      store->publishApplicationAgentsGuidanceMessage(
          entry, "Engine returned AI-agent guidance for a different project/Application or omitted the managed Build "
                 "Accelerator rule.");
    }
    // The confirmed rule carries the plan: an update when the engine has not confirmed that plan,
    // once this sync is over (an update refuses to start beside a sync of its project).
    store->finishApplicationAgentsGuidanceSync(key, operationID);
    if (state) {
      // An update is requested when no applied value exists or it differs from the confirmed one,
      // for example confirmed on but applied off. When both agree, only the automatic work is
      // resumed.
      const auto applied = store->buildAcceleratorAppliedValues().find(key);
      if (applied == store->buildAcceleratorAppliedValues().end() || applied->second != *state)
        store->scheduleBuildAcceleratorProfileUpdate(entry, *state, false, false);
      store->resumeBuildAcceleratorAutomaticWork(entry, false);
    }
    co_return;
  }
  // Both records go, so the row no longer counts as confirmed and the next unforced request runs
  // again.
  store->buildAcceleratorGuidanceAppliedValues_.erase(key);
  store->lastApplicationAgentsGuidanceSyncSignatures_.erase(key);
  // A cancellation changes only the row's message; any other error also replaces the shared status
  // text and output.
  if (isCancellation(catalog.error())) {
    store->publishApplicationAgentsGuidanceMessage(
        entry, "The AI-agent Build Accelerator rule was not verified before synchronization stopped.");
  } else {
    store->publishApplicationAgentsGuidanceMessage(
        entry, "The AI-agent Build Accelerator rule could not be synchronized or verified.");
    store->statusText.set("Project guidance sync failed");
    store->output.set(CommandOutputRetention::bounded(
        "Project guidance sync failed. The project's AGENTS.md may still reference an older Application or JDK."));
  }
  // Comes last because it may start the queued re-run, which should find the failure already
  // recorded.
  store->finishApplicationAgentsGuidanceSync(key, operationID);
}

// The ID and task must be removed before the queue is handled: with the task still registered, the
// re-run would only be queued again instead of started.
void AppStore::finishApplicationAgentsGuidanceSync(const std::string& key, const std::string& operationID) {
  const auto it = applicationAgentsGuidanceSyncOperationIDs_.find(key);
  if (it == applicationAgentsGuidanceSyncOperationIDs_.end() || it->second != operationID) return;
  applicationAgentsGuidanceSyncOperationIDs_.erase(it);
  applicationAgentsGuidanceSyncTasks_.erase(key);
  // Taking the key out of the queue here is what limits the waiting requests to one re-run.
  if (pendingApplicationAgentsGuidanceSyncs_.erase(key) == 0) return;
  if (!monitoringDesiredActive_ || projectDeleteOperationIDs_.contains(key)) return;
  // The queued request gets its re-run, whatever the last sync confirmed.
  for (const auto& entry : overviewIDEs()) {
    // The row is looked up again by key, so the re-run uses its current application and IDE. If
    // the row has disappeared, the request is dropped.
    if (keyOf(entry) != key) continue;
    scheduleApplicationAgentsGuidanceSync(entry, true);
    return;
  }
}

void AppStore::cancelApplicationAgentsGuidanceSync(const std::string& key, bool clearConfirmation) {
  if (key.empty()) return;
  // With the ID gone, a run that resumes later fails applicationAgentsGuidanceSyncIsCurrent and
  // returns without publishing. Queued and held-back requests for the key are dropped too, so
  // cancelling does not set off a re-run.
  applicationAgentsGuidanceSyncOperationIDs_.erase(key);
  if (const auto task = applicationAgentsGuidanceSyncTasks_.find(key); task != applicationAgentsGuidanceSyncTasks_.end()) {
    if (task->second) task->second->cancel();
    applicationAgentsGuidanceSyncTasks_.erase(task);
  }
  pendingApplicationAgentsGuidanceSyncs_.erase(key);
  heldBackApplicationAgentsGuidanceSyncs_.erase(key);
  if (!clearConfirmation) return;
  buildAcceleratorGuidanceAppliedValues_.erase(key);
  lastApplicationAgentsGuidanceSyncSignatures_.erase(key);
  // Only the key is known here, not the entry, so the desired value comes from the project's
  // override and the default rather than from the row's readiness checks. A missing override is
  // passed as nullopt.
  const auto it = buildAcceleratorProjectOverrides().find(key);
  const bool desired = BuildAcceleratorPreference.effectiveValue(
      it == buildAcceleratorProjectOverrides().end() ? std::nullopt : std::optional<std::string>(it->second),
      usesBuildAcceleratorByDefault());
  setEntry(buildAcceleratorMessages, key,
           BuildAcceleratorWarningPresentation::message(desired,
                                                        "The AI-agent Build Accelerator rule is waiting to be verified."));
}

// Confirmed values and signatures are kept, so when scheduling resumes, an unforced request for an
// unchanged, already confirmed project is skipped.
void AppStore::cancelAllApplicationAgentsGuidanceSyncs() {
  applicationAgentsGuidanceSyncOperationIDs_.clear();
  for (const auto& [key, task] : applicationAgentsGuidanceSyncTasks_)
    if (task) task->cancel();
  applicationAgentsGuidanceSyncTasks_.clear();
  pendingApplicationAgentsGuidanceSyncs_.clear();
  heldBackApplicationAgentsGuidanceSyncs_.clear();
}

Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>> AppStore::inspectApplicationAgentsGuidanceCatalog(
    TaskHandle task, IdeDiscoveryEntry entry) {
  // Without an item the shared call only inspects, and the two false arguments have no effect.
  return applicationAgentsGuidanceCatalogCall(std::move(task), std::move(entry), std::nullopt, false, false);
}

Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>> AppStore::setApplicationAgentsGuidanceItem(
    TaskHandle task, std::string itemIdentifier, bool enabled, IdeDiscoveryEntry entry, bool dryRun) {
  return applicationAgentsGuidanceCatalogCall(std::move(task), std::move(entry), std::move(itemIdentifier), enabled,
                                              dryRun);
}

// Serves both reading and switching. Unlike the background sync it is not entered in the task
// maps, so it neither waits for a running sync nor is cancelled with one, and its errors go back
// to the caller instead of into the row.
Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>> AppStore::applicationAgentsGuidanceCatalogCall(
    TaskHandle task, IdeDiscoveryEntry entry, std::optional<std::string> item, bool enabled, bool dryRun) {
  using Catalog = EngineResult<ApplicationAgentsGuidanceCatalogReport>;
  // The managed Build Accelerator rule changes together with the plan.
  if (item == "build-accelerator") {
    auto changing = performBuildAcceleratorMutation(task, enabled, entry, dryRun);
    co_return co_await changing;
  }
  const auto target = applicationAgentsGuidanceTarget(entry);
  if (!target) co_return Catalog(std::unexpected(uiError(target.error())));
  const auto executable = EngineBinaryLocator::resolve(environment_, bundle_, currentDirectory_);
  if (!executable) co_return Catalog(std::unexpected(EngineCallError(executable.error())));
  auto scanner = scanner_;
  // Without a task the default stop token can never be signalled, so the call then runs until the
  // scanner returns.
  OffMainAwaiter<Catalog> run(
      actor_, task ? task->stopToken() : std::stop_token(),
      [=, t = *target, path = *executable, byDefault = usesBuildAcceleratorByDefault()](std::stop_token stop) {
        return item ? scanner->setApplicationAgentsGuidance(path, t.projectRoot, t.applicationName, t.ideAppPath, *item,
                                                            enabled, dryRun, byDefault, kGuidanceTimeoutSeconds, stop)
                    : scanner->inspectApplicationAgentsGuidance(path, t.projectRoot, t.applicationName, t.ideAppPath,
                                                                byDefault, kGuidanceTimeoutSeconds, stop);
      });
  // A plain inspection adopts its report just as a real switch does, so merely reading the catalog
  // can schedule a profile update.
  auto catalog = co_await run;
  // A dry-run switch adopts nothing.
  if (catalog && !(item && dryRun))
    if (const auto state = adoptBuildAcceleratorGuidanceReport(*catalog, entry))
      scheduleBuildAcceleratorProfileUpdate(entry, *state, false, false);
  co_return catalog;
}

}  // namespace velmora::mac
