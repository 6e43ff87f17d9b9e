// The admission of a new project root into the discovered projects (a clone's or an import's
// target, published at once through exact discovery) and the settings a clone's new row inherits
// from its source row once discovery has produced it.

#include <algorithm>
#include <functional>

#include "overview/overview_process_grouping.hpp"
#include "runner/engine_binary_locator.hpp"
#include "server_ops/apd_access.hpp"
#include "store/app_store.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

// Brings a new project root into the discovered projects and hands a clone's inherited settings to
// its row. Settings wait in maps keyed by normalized root until a list of entries contains that
// root; the first matching entry consumes the value. Admission queues the root, then runs exact
// discoveries off the main actor until the row is published, the attempts run out or the context
// changes. The refresh after a clone instead runs a whole membership pass and holds the discovery
// scanner slot meanwhile. Both compare signature and generation after each engine run, so a result
// for an old context is not published.
EngineCallError admissionError(const std::string& message) {
  return EngineCallError(ProcessScannerClientInputError{message});
}

}  // namespace

// ---- Settings inherited by clones --------------------------------------------------------------------

namespace {
// A second value for the same root replaces the first. A root that normalizes to nothing is
// dropped, since no row could be matched to it.
template <class Map>
void queueUnderRoot(Map& pending, const std::string& root, bool value) {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(root);
  if (!key.empty()) pending.insert_or_assign(key, value);
}
}  // namespace

// The row may already be published, so the current entries are tried at once. Otherwise the value
// stays pending until a later call brings entries that contain the root.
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
  // Only an enabled state is inherited. That is why a set of keys is enough here, where the other
  // settings need a map with values.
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
    if (pending.empty()) break;
    const auto found = pending.find(OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()));
    if (found == pending.end()) continue;
    const bool value = found->second;
    // The value is copied out first because erase invalidates the iterator. The root is used up
    // even when the setter then reports no change.
    pending.erase(found);
    // The setter stands left of the "or" so that it runs for each matched entry. With the operands
    // swapped, one earlier change would skip it after its pending value had already been erased.
    changed = set(value, entry) || changed;
  }
  return changed;
}
}  // namespace

// The preferences are stored once after the whole pass, and only if a setter reported a change.
void AppStore::applyPendingClonedProjectPowerSaveModes(const std::vector<IdeDiscoveryEntry>& entries) {
  if (pendingClonedProjectPowerSaveModes_.empty()) return;
  if (applyPending(pendingClonedProjectPowerSaveModes_, entries, [this](bool value, const IdeDiscoveryEntry& entry) {
        return idePreferences_->setPowerSaveModePreference(value, entry);
      }))
    idePreferences_->persistIDEPowerSaveModes();
}

void AppStore::applyPendingClonedProjectDetailedMessages(const std::vector<IdeDiscoveryEntry>& entries) {
  if (pendingClonedProjectDetailedMessages_.empty()) return;
  if (applyPending(pendingClonedProjectDetailedMessages_, entries, [this](bool value, const IdeDiscoveryEntry& entry) {
        return idePreferences_->setDetailedMessagesPreference(value, entry);
      })) {
    idePreferences_->persistIDEDetailedMessages();
    // The overrides are synced from the entries of this same pass, after the setters have changed
    // the preferences they reflect.
    idePreferences_->syncMonitoringDetailedMessageOverrides(entries);
  }
}

void AppStore::applyPendingClonedProjectNotificationDelivery(const std::vector<IdeDiscoveryEntry>& entries) {
  if (pendingClonedProjectNotificationDelivery_.empty()) return;
  if (applyPending(pendingClonedProjectNotificationDelivery_, entries,
                   [this](bool value, const IdeDiscoveryEntry& entry) {
                     return idePreferences_->setNotificationDeliveryPreference(value, entry);
                   })) {
    idePreferences_->persistIDENotificationDelivery();
    idePreferences_->syncMonitoringNotificationDeliveryOverrides(entries);
  }
}

void AppStore::applyPendingClonedProjectAPDAccess(const std::vector<IdeDiscoveryEntry>& entries) {
  if (pendingClonedProjectAPDAccessProjectKeys_.empty()) return;
  // This is a working copy. It replaces the published set once, after the loop, and only if an id
  // was added.
  auto enabled = apdAccess_->apdAccessEnabledIDEIDs();
  std::vector<IdeDiscoveryEntry> newlyEnabled;
  for (const auto& entry : entries) {
    const auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
    if (!pendingClonedProjectAPDAccessProjectKeys_.contains(key)) continue;
    const auto& apd = entry.fields().apd;
    // A row without manual-key APD metadata leaves the root pending for a later pass.
    if (!apd || !apd->isAPD || !apd->manualAccessKeyURLRequired) continue;
    pendingClonedProjectAPDAccessProjectKeys_.erase(key);
    // If the id was already enabled, insert reports false: the root is consumed, but no extra
    // refresh is scheduled for that row.
    if (enabled.insert(entry.id()).second) newlyEnabled.push_back(entry);
  }
  if (newlyEnabled.empty()) return;
  // The ids are published and stored before the refreshes are scheduled, so a refresh that looks
  // at the enabled ids finds the new rows among them.
  apdAccess_->apdAccessEnabledIDEIDs.set(enabled);
  APDAccessPreference::persistEnabledIDEIDs(enabled, *userDefaults_);
  for (const auto& entry : newlyEnabled) apdAccess_->scheduleAPDAccessRefresh(entry, true);
}

// ---- Admitting a new project ---------------------------------------------------------------------------

Async<bool> AppStore::integrateProjectImmediately(TaskHandle task, std::string projectRoot) {
  // Only success or failure is passed on; a caller that needs the reason must use
  // admitProjectImmediately.
  auto admitted = co_await admitProjectImmediately(std::move(task), std::move(projectRoot));
  co_return admitted.has_value();
}

Async<std::expected<void, EngineCallError>> AppStore::admitProjectImmediately(TaskHandle task,
                                                                              std::string projectRoot) {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty()) co_return std::unexpected(admissionError("Project root is empty."));
  // Queued before the first attempt, so the root has been handed to the membership coordinator
  // even if each exact discovery below fails.
  ideMembershipCoordinator_.enqueueExplicitProjectRoot(key);
  // The new folder changed what is on disk: the next pass measures its size exactly.
  IDEPostCloneDiscoveryPolicy::markExactDiskUsageDue(ideDiskUsageRefreshSchedule_);
  if (exactIDEEntry(key)) co_return std::expected<void, EngineCallError>{};
  // These two values identify the context the admission began in. A change in either one ends it
  // as cancelled.
  const auto signature = ideDiscoverySignature_;
  const auto generation = ideMembershipGeneration_;
  const EngineCallError cancelled{CancellationError{}};
  std::weak_ptr<AppStore> weak = weak_from_this();
  // A few exact discoveries, a short pause between them, until the row is published.
  IDEPostCloneDiscoveryPolicy attempts(3);
  for (;;) {
    auto store = weak.lock();
    if (!store || task->isCancelled() || store->ideDiscoverySignature_ != signature ||
        store->ideMembershipGeneration_ != generation)
      co_return std::unexpected(cancelled);
    // Each round starts with this general error. It remains when the engine or the cache path is
    // missing or the scan fails, and gives way to a more exact one when a snapshot lacks the row.
    std::expected<void, EngineCallError> failed =
        std::unexpected(admissionError("Exact IDE discovery could not add the project."));
    const auto executable = EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
    const auto cachePath = store->ideDiscoveryCachePath();
    if (executable && cachePath) {
      // The closure holds its own copies of what it needs and no pointer to the store, because it
      // runs off the main actor.
      auto scanner = store->scanner_;
      OffMainAwaiter<EngineResult<IdeDiscoverySnapshot>> discover(
          task->actor(), task->stopToken(), [scanner, exe = *executable, path = *cachePath, key](std::stop_token stop) {
            return scanner->discoverExactIDEProject(exe, path, key, std::move(stop));
          });
      // The strong reference is given up before the wait, so a long engine run does not keep the
      // store alive.
      store.reset();
      auto snapshot = co_await discover;
      store = weak.lock();
      // The context may have changed during the wait, so it is checked again before anything is
      // published.
      if (!store || task->isCancelled() || store->ideDiscoverySignature_ != signature ||
          store->ideMembershipGeneration_ != generation)
        co_return std::unexpected(cancelled);
      if (snapshot) {
        for (const auto& entry : snapshot->entries) {
          // Both sides are compared in normalized form, so another spelling of the same path still
          // matches.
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
        failed = std::unexpected(admissionError("Exact IDE discovery did not publish the project row."));
      }
    }
    // A missing engine or cache path counts as a failed attempt too, just like a scan without the
    // row.
    attempts.record(IDEPostCloneDiscoveryPolicy::AttemptOutcome::failed);
    if (!attempts.shouldAttemptMembership()) co_return failed;
    store.reset();
    auto pause = sleepFor(task, std::chrono::milliseconds(250));
    // A pause that reports false ends the admission as cancelled, without another engine run.
    if (!co_await pause) co_return std::unexpected(cancelled);
  }
}

}  // namespace velmora::mac

namespace velmora::mac {

Async<std::expected<void, EngineCallError>> AppStore::refreshIDEDiscoveryAfterProjectCloneAttempt(
    TaskHandle task, std::optional<std::string> targetRoot, bool updatesStatusText, bool preferCachedDiskUsage,
    std::optional<std::string> expectedSignature, std::optional<std::uint64_t> expectedGeneration) {
  // Without expected values, the context at the time of the call is taken. A caller that has
  // waited beforehand can pass its earlier one and is then refused if it has changed.
  const auto generation = expectedGeneration.value_or(ideMembershipGeneration_);
  const auto signature = expectedSignature.value_or(ideDiscoverySignature_);
  const EngineCallError cancelled{CancellationError{}};
  std::weak_ptr<AppStore> weak = weak_from_this();
  const auto sameContext = [&](const AppStore& store) {
    return store.ideMembershipGeneration_ == generation && store.ideDiscoverySignature_ == signature;
  };
  // The pass waits for the cache hint bootstrap, looking again every 250 ms. It gives up if
  // monitoring stops or the context changes meanwhile.
  while (!ideMembershipCoordinator_.cacheHintBootstrapCompleted()) {
    if (task->isCancelled() || !monitoringDesiredActive_ || !isProcessMonitoringActive() || !sameContext(*this))
      co_return std::unexpected(cancelled);
    auto slept = sleepFor(task, std::chrono::milliseconds(250));
    (void)co_await slept;
    // The result of the pause is ignored because the loop checks cancellation itself. The store
    // must be checked here, since the next round reads its members.
    if (!weak.lock()) co_return std::unexpected(cancelled);
  }
  // The slot admits one scan at a time. A second request is refused at once instead of waiting.
  if (ideDiscoveryScannerID_) co_return std::unexpected(admissionError("IDE discovery is busy."));
  const std::string slot = makeUUID();
  ideDiscoveryScannerID_ = slot;
  isRefreshingIDEDiscovery.set(true);
  std::expected<void, EngineCallError> outcome;
  for (;;) {
    if (task->isCancelled() || !sameContext(*this)) {
      outcome = std::unexpected(cancelled);
      break;
    }
    // Taken before the engine runs. If it differs afterwards, the loop starts again and reads the
    // explicit roots anew.
    const auto revision = ideMembershipRevision_;
    auto explicitRoots = membershipExplicitProjectRoots(ideMembershipProjectRoot_, {});
    if (targetRoot) {
      explicitRoots.push_back(OverviewProcessGrouping::normalizedProjectPath(*targetRoot));
      // std::unique removes only neighbouring duplicates, so the sort must come first: "/b", "/a",
      // "/b" becomes "/a", "/b".
      std::ranges::sort(explicitRoots);
      explicitRoots.erase(std::unique(explicitRoots.begin(), explicitRoots.end()), explicitRoots.end());
    }
    auto discovered = co_await runOwnerCommitDiscovery(task, preferCachedDiskUsage, true, false, explicitRoots);
    // Held for the rest of the round so that the members used below stay valid. If the store is
    // gone, the coroutine leaves without touching them.
    auto store = weak.lock();
    if (!store) co_return std::unexpected(cancelled);
    if (task->isCancelled() || !sameContext(*this)) {
      outcome = std::unexpected(cancelled);
      break;
    }
    if (!discovered) {
      outcome = std::unexpected(admissionError(discovered.error()));
      break;
    }
    // The membership moved while the engine ran: this result is older than what is published.
    if (ideMembershipRevision_ != revision) continue;
    publishIDEMembershipPass(*discovered, explicitRoots, generation, signature, false, ideMembershipProjectRoot_,
                             ideMembershipApplicationName_, targetRoot);
    // The pass is already published at this point. A missing target row makes the outcome an error
    // but does not withdraw the other rows.
    if (targetRoot && !ideMembershipCoordinator_.acceptedRootKeys().contains(
                          OverviewProcessGrouping::normalizedProjectPath(*targetRoot))) {
      outcome = std::unexpected(admissionError("Fresh IDE discovery did not return the cloned project row."));
      break;
    }
    if (targetRoot) {
      if (processScanError()) processScanError.set(std::nullopt);
      if (updatesStatusText) statusText.set("IDE discovery refreshed");
    }
    break;
  }
  // Each break of the loop leads here, so the slot is released after success, error and
  // cancellation alike.
  releaseDiscoveryScannerSlot(slot);
  co_return outcome;
}

}  // namespace velmora::mac
