// Project clone from the app: the engine copies a row's project into a sibling folder; the store
// asks first when the volume would be left nearly full, follows the engine's progress lines, lets
// the user cancel through a private marker, admits the new folder at once and carries four of the
// source row's settings over to the new row once discovery has produced it.

#include <algorithm>
#include <cstdio>

#include "overview/overview_process_grouping.hpp"
#include "runner/engine_binary_locator.hpp"
#include "runner/output_retention.hpp"
#include "server_ops/apd_access.hpp"
#include "store/app_store.hpp"
#include "support/cancel_markers.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Runs a project clone from the request to the new row. The request passes guards and perhaps a
// disk space confirmation, then a task per clone key calls the engine off the main actor while
// progress is posted back. Cancellation travels through a marker file whose path the engine was
// given, not through the task. After a confirmed copy, the source row's settings are queued under
// the target root and the root is admitted through exact discovery. Each ending with a living
// store goes through finishProjectClone, which frees the key for another clone.
constexpr double kProjectCloneTimeoutSeconds = 3600;
const std::string kCloneCancelFolder = "ProjectCloneCancel";

// Gives the store's own messages the error type of engine calls, so one failure path can show
// both.
EngineCallError cloneError(const std::string& message) {
  return EngineCallError(ProcessScannerClientInputError{message});
}

}  // namespace

// The cancelling and cancelled phases both set the flag that setProjectCloneProgress uses to hold
// back later ordinary progress.
ProjectCloneProgressState ProjectCloneProgressState::from(const ProjectCloneProgressEvent& event) {
  return ProjectCloneProgressState{event.message, event.fractionCompleted(), event.displayPercent(), std::nullopt,
                                   event.phase == ProjectCloneProgressPhase::cancelling ||
                                       event.phase == ProjectCloneProgressPhase::cancelled};
}

// ---- Progress and markers ---------------------------------------------------------------------------

std::optional<ProjectCloneProgressState> AppStore::cloneProgress(const IdeDiscoveryEntry& entry) const {
  const auto& progress = projectCloneProgress();
  const auto found = progress.find(projectCloneKey(entry));
  if (found == progress.end()) return std::nullopt;
  return found->second;
}

// Works on a copy of the map and publishes it only when the state differs, so a repeated progress
// line causes no update.
void AppStore::setProjectCloneProgress(ProjectCloneProgressState state, const std::string& cloneKey) {
  auto progress = projectCloneProgress();
  const auto current = progress.find(cloneKey);
  // A late progress line does not hide "Cancelling clone".
  if (current != progress.end() && current->second.isCancellationRequested && !state.isCancellationRequested) return;
  if (current != progress.end() && current->second == state) return;
  progress.insert_or_assign(cloneKey, std::move(state));
  projectCloneProgress.set(std::move(progress));
}

void AppStore::clearProjectCloneProgress(const std::string& cloneKey) {
  auto progress = projectCloneProgress();
  // The copy is published only if the key was in it, so clearing twice causes no second update.
  if (progress.erase(cloneKey) > 0) projectCloneProgress.set(std::move(progress));
}

std::string AppStore::newProjectCloneCancelFileURL() const {
  return CancelMarkerRoot::forEnvironment(environment_).makeMarkerPath(kCloneCancelFolder);
}

void AppStore::cleanupProjectCloneCancelFile(const std::string& cloneKey) {
  const auto found = projectCloneCancelFiles_.find(cloneKey);
  if (found == projectCloneCancelFiles_.end()) return;
  // This must be a copy: the erase on the next line destroys the string that the iterator points
  // to.
  const auto marker = found->second;
  projectCloneCancelFiles_.erase(found);
  // Usually the marker never existed; a failed removal changes nothing for the user.
  (void)CancelMarkerRoot::forEnvironment(environment_).removeCancelFileDirectory(marker);
}

// Joins the engine's messages for display: stderr without its progress lines comes first, then the
// report from stdout. Both are trimmed, and an empty part leaves no blank line.
std::string AppStore::projectCloneOutput(const EngineCommandResult& result) {
  std::string diagnostics;
  std::size_t start = 0;
  bool first = true;
  while (start <= result.stderr.size()) {
    // Without a further newline, find returns npos and min cuts it to the size. For "a\nb" the
    // lines end at 1 and 3; start then becomes 4, which is past the size of 3, and the loop ends.
    const auto end = std::min(result.stderr.find('\n', start), result.stderr.size());
    const auto line = std::string_view(result.stderr).substr(start, end - start);
    start = end + 1;
    if (isProjectCloneProgressLine(line)) continue;
    // The newline goes before each kept line except the first, so removed progress lines leave no
    // gaps.
    if (!first) diagnostics += '\n';
    diagnostics += line;
    first = false;
  }
  const std::string filtered(text::trim(diagnostics));
  const std::string report(text::trim(result.stdout));
  if (filtered.empty()) return report;
  if (report.empty()) return filtered;
  return filtered + "\n" + report;
}

// ---- Starting -----------------------------------------------------------------------------------------

void AppStore::cloneProject(const IdeDiscoveryEntry& entry, bool dryRun) {
  // The guards run from the widest to the narrowest: a restore of the project's database, a
  // running foreground command, a theme update of this project, then the row itself.
  if (database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), "Clone Project")) return;
  if (foreground_->isRunning()) {
    statusText.set("Project clone unavailable");
    return;
  }
  if (minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(
          OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()))) {
    statusText.set("Wait for Web Resources");
    return;
  }
  const std::string root(text::trim(entry.projectRoot()));
  if (root.empty()) {
    context_->refuse("Project is missing", "This IDE row does not have a project folder.");
    return;
  }
  const auto key = projectCloneKey(entry);
  // A second request for a project that is already being cloned is ignored without a message.
  if (key.empty() || cloningProjectKeys().contains(key)) return;
  // A dry run skips the space checks. A row without disk usage data also goes on, because there is
  // nothing to compare.
  if (const auto& usage = entry.fields().diskUsage; !dryRun && usage) {
    if (usage->isCloneDiskSpaceBlocked()) {
      context_->refuse("Not enough disk space",
                       entry.displayName() + " is about " + IdeDiscoveryDiskUsage::storageSizeLabel(usage->usedBytes) +
                           ", but the target volume has only " +
                           IdeDiscoveryDiskUsage::storageSizeLabel(usage->availableBytes) +
                           " available. Free disk space and refresh IDE discovery before cloning.");
      statusText.set("Project clone blocked");
      return;
    }
    // Nothing is started here; the confirmation carries the entry, the root and the two sizes. The
    // second size is what the copy would leave: 45 GiB available and 40 GiB used gives 5 GiB.
    if (const auto threshold = usage->cloneFreeSpaceWarningThresholdGib()) {
      statusText.set("Project clone needs confirmation");
      projectCloneToConfirm.set(ProjectCloneConfirmation{
          makeUUID(), entry, root, false, *threshold, IdeDiscoveryDiskUsage::storageSizeLabel(usage->usedBytes),
          IdeDiscoveryDiskUsage::storageSizeLabel(usage->availableBytes - usage->usedBytes)});
      return;
    }
  }
  runProjectClone(root, key, entry, dryRun);
}

void AppStore::runProjectClone(const std::string& projectRoot, const std::string& cloneKey,
                               const IdeDiscoveryEntry& sourceIDE, bool dryRun) {
  // The guards that matter for a second start are repeated, so a call that does not come straight
  // from cloneProject cannot run two clones under one key.
  if (foreground_->isRunning() || cloneKey.empty() || cloningProjectKeys().contains(cloneKey)) return;
  std::optional<std::string> cancelFile;
  // A dry run gets no marker, so cancelProjectClone answers with its "unavailable" alert for it.
  if (!dryRun) cancelFile = newProjectCloneCancelFileURL();
  output.set(CommandOutputRetention::bounded(""));
  statusText.set(dryRun ? "Planning project clone" : "Cloning project");
  // The key is marked as cloning, and the marker is filed, before the task starts. From then on a
  // cancel request finds both.
  auto cloning = cloningProjectKeys();
  cloning.insert(cloneKey);
  cloningProjectKeys.set(std::move(cloning));
  if (cancelFile) projectCloneCancelFiles_.insert_or_assign(cloneKey, *cancelFile);
  setProjectCloneProgress({dryRun ? "Planning clone" : "Preparing clone", 0.0, 0, std::nullopt, false}, cloneKey);
  // The settings are read now and passed by value, so a change on the source row during the copy
  // does not reach the clone. Without an override, detailed messages count as off and notification
  // delivery as on.
  const bool powerSave = openIDEPowerSaveMode(sourceIDE);
  const bool detailed = detailedMessagesOverride(sourceIDE).value_or(false);
  const bool delivery = notificationDeliveryOverride(sourceIDE).value_or(true);
  const bool apd = sourceIDE.fields().apd && sourceIDE.fields().apd->isAPD &&
                   sourceIDE.fields().apd->manualAccessKeyURLRequired &&
                   apdAccess_->apdAccessEnabledIDEIDs().contains(sourceIDE.id());
  std::weak_ptr<AppStore> weak = weak_from_this();
  // The handle stays filed under the clone key until finishProjectClone removes it.
  projectCloneTasks_.insert_or_assign(cloneKey, storeTasks_->start([=](TaskHandle task) {
    return projectCloneBody(weak, task, projectRoot, cloneKey, dryRun, cancelFile, powerSave, detailed, delivery, apd);
  }));
}

// The strings are taken by value because the coroutine goes on after its caller has returned;
// references to the caller's arguments would dangle.
Async<void> AppStore::projectCloneBody(std::weak_ptr<AppStore> weak, TaskHandle task, std::string projectRoot,
                                       std::string cloneKey, bool dryRun, std::optional<std::string> cancelFile,
                                       bool powerSave, bool detailedMessages, bool notificationDelivery,
                                       bool apdAccess) {
  EngineResult<EngineCommandResult> result = std::unexpected(EngineCallError(CancellationError{}));
  {
    auto store = weak.lock();
    if (!store) co_return;
    auto executable = EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
    if (!executable) {
      // A missing engine is stored as a result, so it reaches the same failure alert as a failed
      // run.
      result = std::unexpected(EngineCallError(executable.error()));
    } else {
      MainActor& actor = task->actor();
      auto scanner = store->scanner_;
      // From here until the engine returns, the coroutine holds no strong reference, so a running
      // clone does not keep the store alive.
      store.reset();
      auto progress = [&actor, weak, cloneKey](const ProjectCloneProgressEvent& event) {
        // The state is changed on the main actor, not where the callback runs. The posted work
        // locks the weak pointer itself, because the store may be gone by then.
        actor.post([weak, cloneKey, event] {
          if (auto alive = weak.lock()) alive->setProjectCloneProgress(ProjectCloneProgressState::from(event), cloneKey);
        });
      };
      OffMainAwaiter<EngineResult<EngineCommandResult>> run(
          actor, task->stopToken(),
          [scanner, exe = *executable, projectRoot, dryRun, marker = cancelFile.value_or(""),
           progress](std::stop_token stop) {
            return scanner->cloneProject(exe, projectRoot, dryRun, kProjectCloneTimeoutSeconds, true, marker, progress,
                                         {}, std::move(stop));
          });
      result = co_await run;
      // A cancelled task wins over whatever the engine returned, even a successful result.
      if (task->isCancelled()) result = std::unexpected(EngineCallError(CancellationError{}));
    }
  }
  auto store = weak.lock();
  if (!store) co_return;
  // The alert is moved into the store last, because the output text is taken from it first.
  const auto fail = [&](const EngineCallError& error) {
    auto alert = commandExecutionFailureAlert(error, "Project clone failed", "clone-project command");
    store->output.set(CommandOutputRetention::bounded(alert.details ? alert.details->fullOutput : alert.message));
    store->statusText.set("Project clone failed");
    store->serverActionSafetyAlert.set(std::move(alert));
    store->finishProjectClone(cloneKey);
  };
  if (!result) {
    if (std::holds_alternative<CancellationError>(result.error())) {
      store->statusText.set("Project clone cancelled");
      store->finishProjectClone(cloneKey);
    } else {
      fail(result.error());
    }
    co_return;
  }
  // The duration is shown with one decimal, so 12.34 becomes "12.3s". A run without any text to
  // show is reported as "Completed."
  const auto completed = [&] {
    const auto text = projectCloneOutput(*result);
    store->output.set(CommandOutputRetention::bounded(text.empty() ? "Completed." : text));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1fs", result->duration);
    store->statusText.set(std::string("Project clone completed in ") + seconds);
    store->finishProjectClone(cloneKey);
  };
  auto decoded = decodeProjectCloneReport(result->stdout);
  // An unreadable report becomes an empty optional. Whether that is an error depends on the kind
  // of run decided below.
  const std::optional<ProjectCloneReport> report = decoded ? std::optional(*decoded) : std::nullopt;
  // The engine can end normally and still report a cancelled clone. This comes before the other
  // checks so that it is not shown as a failure to copy.
  if (report && report->cancelled) {
    const auto text = projectCloneOutput(*result);
    store->output.set(CommandOutputRetention::bounded(text.empty() ? report->message : text));
    store->statusText.set("Project clone cancelled");
    store->finishProjectClone(cloneKey);
    co_return;
  }
  // A dry run creates no folder to admit, so it is complete even without a readable report.
  if (dryRun) {
    completed();
    co_return;
  }
  if (!report) {
    fail(cloneError("Project clone completed, but its completion report could not be read. IDE rediscovery and row "
                    "preference inheritance were not completed."));
    co_return;
  }
  // The target path is used only after the report confirms the copy; otherwise settings would be
  // queued for a folder that may not exist.
  if (!report->copied) {
    fail(cloneError("Project clone did not confirm that the target folder was copied."));
    co_return;
  }
  // If the user asked to cancel but the copy still finished, setProjectCloneProgress drops this
  // state and the row goes on showing the cancellation.
  store->setProjectCloneProgress({"Adding project to workspace", std::nullopt, std::nullopt, std::nullopt, false},
                                 cloneKey);
  const auto target = report->targetProjectRoot;
  // The settings are queued before the admission, so they are already waiting when the new row is
  // published.
  store->queueClonedProjectPowerSaveMode(powerSave, target);
  store->queueClonedProjectDetailedMessages(detailedMessages, target);
  store->queueClonedProjectNotificationDelivery(notificationDelivery, target);
  if (apdAccess) store->queueClonedProjectAPDAccess(true, target);
  const bool integrated = co_await store->integrateProjectImmediately(task, target);
  // The lambdas above capture the pointer by reference and therefore use the one assigned here.
  store = weak.lock();
  if (!store) co_return;
  if (integrated) {
    completed();
    co_return;
  }
  // The copy exists even though the row does not, so this ending keeps the engine's output and
  // names the folder instead of using the failure alert.
  const auto text = projectCloneOutput(*result);
  store->output.set(CommandOutputRetention::bounded(text.empty() ? "Completed." : text));
  store->context_->refuse("Project cloned, but not added",
                          "The project folder was created at " + target +
                              ", but its Engine-validated row could not be published to Projects and Overview "
                              "immediately. The exact path remains queued for the next fresh discovery pass.");
  store->finishProjectClone(cloneKey);
}

// Removes what is filed under the key. Each step accepts a missing key, so endings with and
// without a marker can share it.
void AppStore::finishProjectClone(const std::string& cloneKey) {
  clearProjectCloneProgress(cloneKey);
  auto cloning = cloningProjectKeys();
  if (cloning.erase(cloneKey) > 0) cloningProjectKeys.set(std::move(cloning));
  projectCloneTasks_.erase(cloneKey);
  cleanupProjectCloneCancelFile(cloneKey);
}

// This only asks the engine to stop. The task goes on, and the key stays marked as cloning until
// the engine's result reaches projectCloneBody.
void AppStore::cancelProjectClone(const IdeDiscoveryEntry& entry) {
  const auto key = projectCloneKey(entry);
  if (key.empty() || !cloningProjectKeys().contains(key)) return;
  if (const auto progress = cloneProgress(entry); progress && progress->isCancellationRequested) return;
  const auto marker = projectCloneCancelFiles_.find(key);
  if (marker == projectCloneCancelFiles_.end()) {
    serverActionSafetyAlert.set(ServerActionSafetyAlert{makeUUID(), "Project clone cancellation unavailable",
                                                        "This clone job does not have a cancellation marker.",
                                                        std::nullopt, false});
    return;
  }
  // The marker is written before the state changes. If writing fails, the row is not marked as
  // cancelling, and the user can try again.
  if (auto written = CancelMarkerRoot::forEnvironment(environment_).writeCancelMarker(marker->second); !written) {
    context_->refuse("Project clone cancellation failed", written.error());
    return;
  }
  statusText.set("Cancelling project clone");
  // The set flag blocks a second request and keeps late progress lines from replacing this
  // message.
  setProjectCloneProgress({"Cancelling clone", std::nullopt, std::nullopt, std::nullopt, true}, key);
}

// ---- Settings inherited by clones --------------------------------------------------------------------

namespace {
// Filed under the normalized path so that the lookup in applyPending, which normalizes each
// entry's root, finds it.
template <class Map>
void queueUnderRoot(Map& pending, const std::string& root, bool value) {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(root);
  if (!key.empty()) pending.insert_or_assign(key, value);
}
}  // namespace

// Queues and applies in one call, so it works both before and after discovery has produced the
// row. In the first case the value simply remains in the map.
void AppStore::queueClonedProjectPowerSaveMode(bool value, const std::string& targetRoot) {
  queueUnderRoot(pendingClonedProjectPowerSaveModes_, targetRoot, value);
  applyPendingClonedProjectPowerSaveModes(ideDiscoveryEntries());
}

void AppStore::queueClonedProjectDetailedMessages(bool value, const std::string& targetRoot) {
  queueUnderRoot(pendingClonedProjectDetailedMessages_, targetRoot, value);
  applyPendingClonedProjectDetailedMessages(ideDiscoveryEntries());
}

void AppStore::queueClonedProjectNotificationDelivery(bool value, const std::string& targetRoot) {
  queueUnderRoot(pendingClonedProjectNotificationDelivery_, targetRoot, value);
  applyPendingClonedProjectNotificationDelivery(ideDiscoveryEntries());
}

void AppStore::queueClonedProjectAPDAccess(bool enabled, const std::string& targetRoot) {
  // Access that is off on the source leaves the clone as it is; nothing is written to switch it
  // off.
  if (!enabled) return;
  const auto key = OverviewProcessGrouping::normalizedProjectPath(targetRoot);
  if (key.empty()) return;
  pendingClonedProjectAPDAccessProjectKeys_.insert(key);
  applyPendingClonedProjectAPDAccess(ideDiscoveryEntries());
}

namespace {
// One pending value per root: the first entry of the root consumes it; true when a setter changed
// something.
bool applyPending(std::map<std::string, bool>& pending, const std::vector<IdeDiscoveryEntry>& entries,
                  const std::function<bool(bool, const IdeDiscoveryEntry&)>& set) {
  bool changed = false;
  for (const auto& entry : entries) {
    // Stops as soon as the last pending value is consumed, so the remaining entries need no path
    // normalization.
    if (pending.empty()) break;
    const auto found = pending.find(OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()));
    if (found == pending.end()) continue;
    const bool value = found->second;
    // Erased before the setter runs, so a second entry with the same root finds nothing and keeps
    // its own setting.
    pending.erase(found);
    // The call comes before "changed" on purpose: the "or" would otherwise skip the setter once an
    // earlier entry had changed something.
    changed = set(value, entry) || changed;
  }
  return changed;
}
}  // namespace

// The early return spares the loop when no clone is waiting. Writing to storage happens at most
// once per call, however many rows changed.
void AppStore::applyPendingClonedProjectPowerSaveModes(const std::vector<IdeDiscoveryEntry>& entries) {
  if (pendingClonedProjectPowerSaveModes_.empty()) return;
  if (applyPending(pendingClonedProjectPowerSaveModes_, entries,
                   [this](bool value, const IdeDiscoveryEntry& entry) { return setPowerSaveModePreference(value, entry); }))
    persistIDEPowerSaveModes();
}

void AppStore::applyPendingClonedProjectDetailedMessages(const std::vector<IdeDiscoveryEntry>& entries) {
  if (pendingClonedProjectDetailedMessages_.empty()) return;
  if (applyPending(pendingClonedProjectDetailedMessages_, entries, [this](bool value, const IdeDiscoveryEntry& entry) {
        return setDetailedMessagesPreference(value, entry);
      })) {
    persistIDEDetailedMessages();
    // Runs only after a change; a pass in which the setters altered nothing leaves the monitoring
    // overrides alone.
    syncMonitoringDetailedMessageOverrides(entries);
  }
}

void AppStore::applyPendingClonedProjectNotificationDelivery(const std::vector<IdeDiscoveryEntry>& entries) {
  if (pendingClonedProjectNotificationDelivery_.empty()) return;
  if (applyPending(pendingClonedProjectNotificationDelivery_, entries,
                   [this](bool value, const IdeDiscoveryEntry& entry) {
                     return setNotificationDeliveryPreference(value, entry);
                   })) {
    persistIDENotificationDelivery();
    syncMonitoringNotificationDeliveryOverrides(entries);
  }
}

void AppStore::applyPendingClonedProjectAPDAccess(const std::vector<IdeDiscoveryEntry>& entries) {
  if (pendingClonedProjectAPDAccessProjectKeys_.empty()) return;
  // Ids are added to a copy, so the published set changes in one step after the loop.
  auto enabled = apdAccess_->apdAccessEnabledIDEIDs();
  std::vector<IdeDiscoveryEntry> newlyEnabled;
  for (const auto& entry : entries) {
    const auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
    if (!pendingClonedProjectAPDAccessProjectKeys_.contains(key)) continue;
    const auto& apd = entry.fields().apd;
    // A row without manual-key APD metadata leaves the root pending for a later pass.
    if (!apd || !apd->isAPD || !apd->manualAccessKeyURLRequired) continue;
    pendingClonedProjectAPDAccessProjectKeys_.erase(key);
    // A row that was enabled before uses up its root here but gets no second refresh.
    if (enabled.insert(entry.id()).second) newlyEnabled.push_back(entry);
  }
  // Roots may have been consumed by now, but without a newly enabled row there is nothing to
  // publish or store.
  if (newlyEnabled.empty()) return;
  apdAccess_->apdAccessEnabledIDEIDs.set(enabled);
  APDAccessPreference::persistEnabledIDEIDs(enabled, *userDefaults_);
  // Scheduled last, when the enabled ids are already published and stored with the new rows.
  for (const auto& entry : newlyEnabled) apdAccess_->scheduleAPDAccessRefresh(entry, true);
}

// ---- Admitting a new project ---------------------------------------------------------------------------

Async<bool> AppStore::integrateProjectImmediately(TaskHandle task, std::string projectRoot) {
  auto admitted = co_await admitProjectImmediately(std::move(task), std::move(projectRoot));
  // The error is reduced to false; projectCloneBody then shows its own message about the missing
  // row.
  co_return admitted.has_value();
}

Async<std::expected<void, EngineCallError>> AppStore::admitProjectImmediately(TaskHandle task, std::string projectRoot) {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty()) co_return std::unexpected(cloneError("Project root is empty."));
  // Comes before the attempts so that the root is known to the membership coordinator whatever
  // their result.
  ideMembershipCoordinator_.enqueueExplicitProjectRoot(key);
  // The new folder changed what is on disk: the next pass measures its size exactly.
  IDEPostCloneDiscoveryPolicy::markExactDiskUsageDue(ideDiskUsageRefreshSchedule_);
  // A row that already exists needs no engine run and counts as success.
  if (exactIDEEntry(key)) co_return std::expected<void, EngineCallError>{};
  const auto signature = ideDiscoverySignature_;
  const auto generation = ideMembershipGeneration_;
  const EngineCallError cancelled{CancellationError{}};
  std::weak_ptr<AppStore> weak = weak_from_this();
  // A few exact discoveries, a short pause between them, until the row is published.
  IDEPostCloneDiscoveryPolicy attempts(3);
  for (;;) {
    auto store = weak.lock();
    // Checked at the start of each round because the pause before it gives other work time to
    // change the context or destroy the store.
    if (!store || task->isCancelled() || store->ideDiscoverySignature_ != signature ||
        store->ideMembershipGeneration_ != generation)
      co_return std::unexpected(cancelled);
    // Describes the round until something more exact is known. The last round's value is what the
    // caller receives when no attempt is left.
    std::expected<void, EngineCallError> failed =
        std::unexpected(cloneError("Exact IDE discovery could not add the project."));
    const auto executable = EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
    const auto cachePath = store->ideDiscoveryCachePath();
    if (executable && cachePath) {
      // Taken out of the store now, because the store pointer is dropped before the engine call is
      // awaited.
      auto scanner = store->scanner_;
      OffMainAwaiter<EngineResult<IdeDiscoverySnapshot>> discover(
          task->actor(), task->stopToken(), [scanner, exe = *executable, path = *cachePath, key](std::stop_token stop) {
            return scanner->discoverExactIDEProject(exe, path, key, std::move(stop));
          });
      store.reset();
      auto snapshot = co_await discover;
      store = weak.lock();
      // The snapshot belongs to the context in which it was requested. If the user has moved to
      // another one, it is discarded here.
      if (!store || task->isCancelled() || store->ideDiscoverySignature_ != signature ||
          store->ideMembershipGeneration_ != generation)
        co_return std::unexpected(cancelled);
      if (snapshot) {
        for (const auto& entry : snapshot->entries) {
          // Rows for other roots are passed over; the first match is published and ends the
          // admission.
          if (OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()) != key) continue;
          store->publishExactIDEEntry(entry, std::nullopt);
          attempts.record(IDEPostCloneDiscoveryPolicy::AttemptOutcome::succeeded);
          // A device snapshot must not lack the new project: without a complete membership a
          // complete pass runs first and publishes it.
          switch (IDEPostCloneDeviceReconciliationPolicy::decision(
              store->completedFreshIDEDiscoverySignatures_.contains(signature))) {
            case IDEPostCloneDeviceReconciliationDecision::publishImmediately:
              store->deviceHooks_->scheduleAccountDeviceSnapshotPublish(0, false);
              break;
            case IDEPostCloneDeviceReconciliationDecision::refreshCompleteMembership:
              store->requestImmediateCompleteIDEMembershipRefresh(signature, generation);
              break;
          }
          co_return std::expected<void, EngineCallError>{};
        }
        failed = std::unexpected(cloneError("Exact IDE discovery did not publish the project row."));
      }
    }
    attempts.record(IDEPostCloneDiscoveryPolicy::AttemptOutcome::failed);
    if (!attempts.shouldAttemptMembership()) co_return failed;
    // The store is released for the pause as well, and the next round locks it again.
    store.reset();
    auto pause = sleepFor(task, std::chrono::milliseconds(250));
    // A failed pause counts as cancellation, so the caller does not get the discovery error of the
    // last round.
    if (!co_await pause) co_return std::unexpected(cancelled);
  }
}

}  // namespace velmora::mac

namespace velmora::mac {

Async<std::expected<void, EngineCallError>> AppStore::refreshIDEDiscoveryAfterProjectCloneAttempt(
    TaskHandle task, std::optional<std::string> targetRoot, bool updatesStatusText, bool preferCachedDiskUsage,
    std::optional<std::string> expectedSignature, std::optional<std::uint64_t> expectedGeneration) {
  // Both values stay fixed for the whole call, also when the pass has to be repeated.
  const auto generation = expectedGeneration.value_or(ideMembershipGeneration_);
  const auto signature = expectedSignature.value_or(ideDiscoverySignature_);
  const EngineCallError cancelled{CancellationError{}};
  std::weak_ptr<AppStore> weak = weak_from_this();
  // Takes the store as an argument and reads its current values, so each call compares them anew
  // with the fixed ones.
  const auto sameContext = [&](const AppStore& store) {
    return store.ideMembershipGeneration_ == generation && store.ideDiscoverySignature_ == signature;
  };
  // The bootstrap must finish before the slot is taken. Until then the wait ends early on
  // cancellation, stopped monitoring or a changed context.
  while (!ideMembershipCoordinator_.cacheHintBootstrapCompleted()) {
    if (task->isCancelled() || !monitoringDesiredActive_ || !isProcessMonitoringActive() || !sameContext(*this))
      co_return std::unexpected(cancelled);
    auto slept = sleepFor(task, std::chrono::milliseconds(250));
    (void)co_await slept;
    if (!weak.lock()) co_return std::unexpected(cancelled);
  }
  // Another scan holds the slot. Returning here leaves its id and the refreshing flag untouched.
  if (ideDiscoveryScannerID_) co_return std::unexpected(cloneError("IDE discovery is busy."));
  const std::string slot = makeUUID();
  ideDiscoveryScannerID_ = slot;
  isRefreshingIDEDiscovery.set(true);
  std::expected<void, EngineCallError> outcome;
  for (;;) {
    if (task->isCancelled() || !sameContext(*this)) {
      outcome = std::unexpected(cancelled);
      break;
    }
    // Compared after the engine run, where a difference leads to a new round instead of
    // overwriting newer rows with older ones.
    const auto revision = ideMembershipRevision_;
    auto explicitRoots = membershipExplicitProjectRoots(ideMembershipProjectRoot_, {});
    if (targetRoot) {
      // The target may already be among the explicit roots, so the list is sorted and duplicates
      // are removed before it goes to the engine.
      explicitRoots.push_back(OverviewProcessGrouping::normalizedProjectPath(*targetRoot));
      std::ranges::sort(explicitRoots);
      explicitRoots.erase(std::unique(explicitRoots.begin(), explicitRoots.end()), explicitRoots.end());
    }
    auto discovered = co_await runOwnerCommitDiscovery(task, preferCachedDiskUsage, true, false, explicitRoots);
    auto store = weak.lock();
    // With the store gone there is no slot left to release, so this path returns directly.
    if (!store) co_return std::unexpected(cancelled);
    if (task->isCancelled() || !sameContext(*this)) {
      outcome = std::unexpected(cancelled);
      break;
    }
    // The engine's message is kept but wrapped in the error type that this method returns.
    if (!discovered) {
      outcome = std::unexpected(cloneError(discovered.error()));
      break;
    }
    // The membership moved while the engine ran: this result is older than what is published.
    if (ideMembershipRevision_ != revision) continue;
    // The target root is passed along with the pass, and the check below then looks for it among
    // the roots the coordinator accepted.
    publishIDEMembershipPass(*discovered, explicitRoots, generation, signature, false, ideMembershipProjectRoot_,
                             ideMembershipApplicationName_, targetRoot);
    if (targetRoot &&
        !ideMembershipCoordinator_.acceptedRootKeys().contains(OverviewProcessGrouping::normalizedProjectPath(*targetRoot))) {
      outcome = std::unexpected(cloneError("Fresh IDE discovery did not return the cloned project row."));
      break;
    }
    // An older scan error is cleared only after the target row has been accepted; a pass without a
    // target leaves the error and the status text alone.
    if (targetRoot) {
      if (processScanError()) processScanError.set(std::nullopt);
      if (updatesStatusText) statusText.set("IDE discovery refreshed");
    }
    break;
  }
  // Passes the id made for this call, and does so before the outcome is returned, so the caller
  // can start another pass at once.
  releaseDiscoveryScannerSlot(slot);
  co_return outcome;
}

}  // namespace velmora::mac
