// IDE discovery: the discovery cache (its path, the remembered entries at start-up, the cache-hint
// bootstrap and the commit of the engine's payload), the discovery task of the polled context and
// the membership pass that applies one owner-commit discovery.

#include <chrono>

#include "ide_config/startup_presentation.hpp"
#include "store/app_store.hpp"
#include "support/file_io.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

using std::chrono::milliseconds;

namespace {
// Finds the projects on this Mac by running the engine off the main actor and applying its answer
// to the store in one uninterrupted step. A context first settles the cache-hint bootstrap, then
// checks its explicit roots, then repeats complete passes; a separate task can ask for a complete
// pass at once. The runs share one scanner slot, so a second one is told to wait. Since the store
// can change while the engine works, a pass notes the generation and revision beforehand and drops
// its result if either moved. A complete pass after the bootstrap gives the list its authority and
// may rewrite the cache file.
constexpr std::uint64_t kMaximumCacheBytes = 8'388'608;
constexpr std::int64_t kMaximumDiscoveryEntries = 256;
constexpr std::chrono::seconds kCompletePassInterval{30};
}  // namespace

// Creates the directory as a side effect, so a returned path can be written to directly. The
// override names the whole directory; no Velmora folder is added below it.
std::expected<std::string, std::string> AppStore::ideDiscoveryCachePath() const {
  const auto directory =
      runtimeCacheDirectoryOverride_ ? *runtimeCacheDirectoryOverride_ : applicationSupportDirectory() + "/Velmora";
  if (auto created = createDirectories(directory); !created) return std::unexpected(created.error());
  return directory + "/ide-discovery-cache.json";
}

// Failure is silent: with no path or no readable file within the size limit, the remembered
// entries stay as they were and start-up goes on without the cache.
void AppStore::restoreRememberedIDEDiscoveryEntriesFromDisk() {
  const auto path = ideDiscoveryCachePath();
  if (!path) return;
  const auto bytes = readBoundedRegularFile(*path, kMaximumCacheBytes);
  if (!bytes) return;
  rememberedIDEDiscoveryEntries.set(IDEStartupPresentation::rememberedEntries(
      *bytes, static_cast<std::int64_t>(kMaximumCacheBytes), kMaximumDiscoveryEntries, std::nullopt));
}

std::expected<void, std::string> AppStore::commitIDEDiscoveryCachePayload(const std::string& payload,
                                                                          const std::string& cachePath) {
  // The limit is the one used for reading at start-up, so a file written here is not too large to
  // be restored. Exactly 8'388'608 bytes pass, one more is refused, and the existing file is left
  // alone.
  if (payload.empty() || payload.size() > kMaximumCacheBytes)
    return std::unexpected(std::string("Engine returned an invalid IDE discovery cache payload."));
  return writeFileAtomically(cachePath, payload);
}

void AppStore::commitIDEMembershipCacheIfNeeded(const IDEDiscoveryOwnerCommitPayload& payload,
                                                const std::string& cachePath, bool membershipChanged) {
  // The flag is a debt that outlasts the pass. It stays set through passes that may not write and
  // is cleared by a successful write.
  if (membershipChanged || payload.snapshot.cacheRecoveryRequired) ideMembershipCacheReplacementRequired_ = true;
  // Until the bootstrap is settled the file still holds the hints to be read, so it is not
  // overwritten; the replacement is owed instead.
  if (!ideMembershipCoordinator_.cacheHintBootstrapCompleted()) {
    ideMembershipCacheReplacementRequired_ = true;
    return;
  }
  // A partial pass does not speak for all projects, so its payload must not replace the file. A
  // debt noted above waits for the next complete pass.
  if (payload.snapshot.coverage != IdeDiscoveryCoverage::complete) return;
  // With no recovery asked for and no debt, an existing file is kept. A missing file is written
  // even if nothing changed.
  if (!payload.snapshot.cacheRecoveryRequired && !ideMembershipCacheReplacementRequired_ && fileExists(cachePath))
    return;
  // A failed write leaves the flag true, so the next complete pass tries again.
  ideMembershipCacheReplacementRequired_ = !commitIDEDiscoveryCachePayload(payload.cachePayload, cachePath).has_value();
}

// The slot is cleared only by the pass whose id it holds, so a late release cannot free a
// successor's slot. The refreshing flag stays on while an enrichment scan holds the other slot.
void AppStore::releaseDiscoveryScannerSlot(const std::string& passID) {
  if (ideDiscoveryScannerID_ == passID) ideDiscoveryScannerID_.reset();
  isRefreshingIDEDiscovery.set(ideEnrichmentScannerID_.has_value());
}

// Mirror of the discovery release: the flag stays on while a discovery scan is running.
void AppStore::releaseEnrichmentScannerSlot(const std::string& passID) {
  if (ideEnrichmentScannerID_ == passID) ideEnrichmentScannerID_.reset();
  isRefreshingIDEDiscovery.set(ideDiscoveryScannerID_.has_value());
}

// Returns true when the bootstrap is settled, which includes settling it without hints after an
// error. False means that nothing was settled and the caller should try again or stop.
Async<bool> AppStore::loadCachedIDEDiscoveryNow(TaskHandle task, std::string signature) {
  if (!monitoringDesiredActive_ || task->isCancelled() || ideDiscoveryScannerID_) co_return false;
  const std::string slot = makeUUID();
  // Claimed before the first suspension, so a pass arriving while the engine reads the cache finds
  // the slot taken.
  ideDiscoveryScannerID_ = slot;
  const auto generation = ideMembershipGeneration_;
  auto release = [this, slot] {
    if (ideDiscoveryScannerID_ == slot) ideDiscoveryScannerID_.reset();
  };
  std::string failure;
  std::optional<IdeDiscoverySnapshot> snapshot;
  if (auto executable = engineExecutable(); !executable) {
    failure = executable.error();
  } else if (!monitoringDesiredActive_ || task->isCancelled()) {
    release();
    co_return false;
  } else if (auto path = ideDiscoveryCachePath(); !path) {
    failure = path.error();
  } else {
    // The scanner, executable and path are captured by value, so the work off the main actor does
    // not reach into the store.
    auto scanner = scanner_;
    OffMainAwaiter<EngineResult<IdeDiscoverySnapshot>> discovery(
        actor_, task->stopToken(), [scanner, exe = *executable, cache = *path](std::stop_token stop) {
          return scanner->discoverIDEs(exe, cache, kMaximumDiscoveryEntries, true, false, false, {}, stop);
        });
    auto discovered = co_await discovery;
    if (discovered) {
      snapshot = std::move(*discovered);
    } else {
      failure = describe(discovered.error());
    }
  }
  // Two signatures are accepted, that of the discovery and that of the polling; a match with
  // either keeps the result.
  const bool signatureMatches = signature == ideDiscoverySignature_ || signature == processPollingSignature_;
  if (snapshot) {
    // Checked before any state is touched: a cache read that began under an older generation or
    // another context leaves no trace but the freed slot.
    if (!monitoringDesiredActive_ || task->isCancelled() || generation != ideMembershipGeneration_ ||
        !signatureMatches) {
      release();
      co_return false;
    }
    ideDiskUsageRefreshSchedule_.restoreSuccessfulExactRefresh(
        IDEStartupPresentation::exactDiskUsageRefreshDate(*snapshot, std::nullopt));
    // The hint roots are worked out before the merge below, while the remembered entries are still
    // those from start-up.
    const auto roots =
        IDEStartupPresentation::cacheHintBootstrapProjectRoots(rememberedIDEDiscoveryEntries(), snapshot->entries);
    rememberedIDEDiscoveryEntries.set(
        IDEStartupPresentation::mergedEntries(rememberedIDEDiscoveryEntries(), snapshot->entries, false));
    const bool wasFresh = completedFreshIDEDiscoverySignatures_.contains(signature);
    ideMembershipCoordinator_.completeCacheHintBootstrap(roots);
    // The slot is freed before a complete pass is requested, since a pass that finds it taken is
    // turned away as busy.
    release();
    // A signature already marked fresh earned that before these hints were settled. The mark and
    // the authority are withdrawn, and a new complete pass has to earn them again.
    if (wasFresh) {
      completedFreshIDEDiscoverySignatures_.erase(signature);
      completeLocalMembershipAuthorityGeneration_.reset();
      ideMembershipCacheReplacementRequired_ = true;
      requestImmediateCompleteIDEMembershipRefresh(signature, generation);
    }
    co_return true;
  }
  release();
  // Cancellation or a changed context is not an answer about the cache, so the bootstrap stays
  // open.
  if (task->isCancelled() || generation != ideMembershipGeneration_ || !signatureMatches) co_return false;
  // A real failure settles the bootstrap with no roots. Leaving it open would hold up discovery,
  // because passes report busy until it is completed. The error is shown and the cache file is
  // marked for replacement.
  ideMembershipCoordinator_.completeCacheHintBootstrap({});
  ideMembershipCacheReplacementRequired_ = true;
  ideDiskUsageRefreshSchedule_.reset();
  processScanError.set(failure);
  co_return true;
}

// Works from a weak pointer and locks the store for one step at a time. The strong reference is
// dropped before each pause, so a sleeping task does not keep the store alive.
Async<void> AppStore::ideDiscoveryTaskBody(std::weak_ptr<AppStore> weak, TaskHandle task, std::string signature,
                                           std::string projectRoot, std::string applicationName) {
  MainActor& actor = task->actor();
  // Bootstrap from the cache until it is settled.
  for (;;) {
    if (task->isCancelled()) co_return;
    auto store = weak.lock();
    if (!store) co_return;
    const bool settled = co_await store->loadCachedIDEDiscoveryNow(task, signature);
    store.reset();
    if (settled) break;
    auto pause = sleepFor(task, milliseconds(250));
    co_await pause;
  }
  // The explicit pass.
  if (task->isCancelled()) co_return;
  // Explicit roots are checked ahead of the first complete pass, so a named project need not wait
  // for the full search. With no such roots the step is skipped.
  if (auto store = weak.lock(); store && !store->membershipExplicitProjectRoots(projectRoot, {}).empty()) {
    store.reset();
    for (;;) {
      if (task->isCancelled()) co_return;
      auto current = weak.lock();
      if (!current) break;
      const auto result =
          co_await current->refreshIDEDiscoveryNow(task, projectRoot, applicationName, signature, true, true);
      current.reset();
      if (result == IDEMembershipRefreshResult::busy) {
        auto pause = sleepFor(task, milliseconds(100));
        co_await pause;
        continue;
      }
      // The answer was dropped just because the membership moved meanwhile, so the pass is
      // repeated at once, without the pause used for a busy slot. A completed or superseded pass
      // ends the step.
      if (result == IDEMembershipRefreshResult::revisionChanged) continue;
      break;
    }
  }
  // Complete passes on a 30-second grid; missed slots are skipped.
  auto deadline = actor.uptime();
  while (!task->isCancelled()) {
    const auto now = actor.uptime();
    if (deadline > now) {
      auto pause = sleepFor(task, deadline - now);
      co_await pause;
    }
    if (task->isCancelled()) co_return;
    // Allows one extra pass per slot.
    bool scheduled = true;
    for (;;) {
      auto store = weak.lock();
      if (!store) break;
      const auto result =
          co_await store->refreshIDEDiscoveryNow(task, projectRoot, applicationName, signature, true, false);
      if (result == IDEMembershipRefreshResult::busy) {
        store.reset();
        auto pause = sleepFor(task, milliseconds(250));
        co_await pause;
        if (task->isCancelled()) co_return;
        continue;
      }
      if (result == IDEMembershipRefreshResult::revisionChanged) continue;
      // A completed pass may leave explicit roots queued, and a second pass takes them up at once.
      // The flag then stops further repeats, so roots that are queued again each time wait for the
      // next slot instead of looping here.
      if (result == IDEMembershipRefreshResult::completed && scheduled &&
          !store->ideMembershipCoordinator_.pendingExplicitRootsInOrder().empty()) {
        scheduled = false;
        continue;
      }
      break;
    }
    // Counted from a deadline of 0 s, a pass ending at 65 s moves it through 30 and 60 to 90 s.
    // One ending exactly at 60 s also gets 90, because the comparison includes equality.
    const auto after = actor.uptime();
    while (deadline <= after) deadline += kCompletePassInterval;
  }
}

// Runs one pass from admission to publication. Busy asks the caller to wait, revisionChanged to
// repeat, and superseded says that this context no longer applies; completed also covers an engine
// failure.
Async<IDEMembershipRefreshResult> AppStore::refreshIDEDiscoveryNow(TaskHandle task, std::string projectRoot,
                                                                   std::string applicationName, std::string signature,
                                                                   bool preferCachedDiskUsage, bool explicitRootsOnly) {
  // Admission.
  if (signature != ideDiscoverySignature_ || !isProcessMonitoringActive())
    co_return IDEMembershipRefreshResult::superseded;
  if (!ideMembershipCoordinator_.cacheHintBootstrapCompleted() || ideDiscoveryScannerID_)
    co_return IDEMembershipRefreshResult::busy;
  const std::string slot = makeUUID();
  ideDiscoveryScannerID_ = slot;
  isRefreshingIDEDiscovery.set(true);
  // Both counters are read before the engine starts and compared afterwards. The generation tells
  // whether the context still holds, the revision whether the member list changed in the meantime.
  const auto generation = ideMembershipGeneration_;
  const auto revision = ideMembershipRevision_;

  // Engine run.
  const auto explicitRoots = membershipExplicitProjectRoots(projectRoot, {});
  auto discovered =
      co_await runOwnerCommitDiscovery(task, preferCachedDiskUsage, true, explicitRootsOnly, explicitRoots);

  // Staleness.
  if (task->isCancelled() || !isProcessMonitoringActive() || ideMembershipGeneration_ != generation ||
      signature != ideDiscoverySignature_) {
    // Every exit from here on has to release the slot, or later passes would stay busy.
    releaseDiscoveryScannerSlot(slot);
    co_return IDEMembershipRefreshResult::superseded;
  }
  if (ideMembershipRevision_ != revision) {
    releaseDiscoveryScannerSlot(slot);
    co_return IDEMembershipRefreshResult::revisionChanged;
  }
  if (!discovered) {
    // The failure is shown as the scan error and the present entries are kept. It is not reported
    // as busy, so callers do not enter their waiting retry.
    processScanError.set(discovered.error());
    releaseDiscoveryScannerSlot(slot);
    co_return IDEMembershipRefreshResult::completed;
  }

  // Applying the result, with no suspension until the end.
  publishIDEMembershipPass(*discovered, explicitRoots, generation, signature, explicitRootsOnly, projectRoot,
                           applicationName, std::nullopt);
  // Cleared only when set, so a clean pass does not publish an unchanged value.
  if (processScanError()) processScanError.set(std::nullopt);
  releaseDiscoveryScannerSlot(slot);
  co_return IDEMembershipRefreshResult::completed;
}

// Applies one discovery in a fixed order: membership, authority, hand-off to the controllers,
// visible list, device projection, cache. It does not suspend, so no other main-actor work sees a
// half-applied pass.
void AppStore::publishIDEMembershipPass(const OwnerCommitDiscovery& discovered,
                                        const std::vector<std::string>& explicitRoots, std::uint64_t generation,
                                        const std::string& signature, bool explicitRootsOnly,
                                        const std::string& projectRoot, const std::string& applicationName,
                                        const std::optional<std::string>& targetRoot) {
  const auto& payload = discovered.payload;
  const auto& cachePath = discovered.cachePath;
  const auto& snapshot = payload.snapshot;
  lastCommittedIDEMembershipGeneration_ = generation;
  const auto entries = explicitRootsOnly ? IDEStartupPresentation::applyingRememberedEnrichment(
                                               rememberedIDEDiscoveryEntries(), snapshot.entries)
                                         : snapshot.entries;
  // Taken before accept changes the coordinator. The same list is filtered again further down,
  // which then drops the members this pass has removed.
  const auto previousMembers = ideMembershipCoordinator_.publishableEntries(ideDiscoveryEntries());
  const auto update = ideMembershipCoordinator_.accept(entries, snapshot.coverage, explicitRoots,
                                                       snapshot.confirmedAbsentExplicitProjectRoots);
  const auto toRetire = update.presentationRootKeysToRetire();
  // Roots due to be retired are split by evidence. Those with a recorded absence lose their
  // presentation hints now; the others go back into the explicit queue, so a later pass looks at
  // them again instead of their being dropped on a guess.
  const auto absence = recordExactRootAccountDeviceAbsenceMarkers(toRetire);
  retireRemovedIDEMembershipPresentationHints(absence.rootKeysWithEvidence);
  std::vector<std::string> requeued;
  for (const auto& key : toRetire)  // ascending
    if (!absence.rootKeysWithEvidence.contains(key)) requeued.push_back(key);
  ideMembershipCoordinator_.enqueueExplicitProjectRoots(requeued);

  bool establishedAuthority = false;
  bool newlyFresh = false;
  if (snapshot.coverage == IdeDiscoveryCoverage::complete) {
    // Complete coverage alone gives no authority; the bootstrap must be settled too. The pass is
    // counted in either case.
    if (ideMembershipCoordinator_.cacheHintBootstrapCompleted()) {
      completeLocalMembershipAuthorityGeneration_ = generation;
      establishedAuthority = true;
    }
    ++completedCompleteIDEMembershipPassSerial_;
    newlyFresh = recordFreshIDEDiscoveryAuthority();
  }
  const auto current = ideMembershipCoordinator_.publishableEntries(previousMembers);
  const auto found = ideMembershipCoordinator_.publishableEntries(entries);
  const auto reconciled = IDEMembershipReconciler::reconcile(current, found, snapshot.coverage);
  // Compared here because the visible list is replaced further down; after that the old membership
  // could no longer be seen.
  const bool sameMembership = IDEMembershipReconciler::hasSameMembership(ideDiscoveryEntries(), reconciled);
  if (update.membershipChanged) {
    // The new revision makes a pass that is still waiting for the engine discard its result as
    // revisionChanged.
    ++ideMembershipRevision_;
    lastEnrichedIDEMembershipRevision_.reset();
    for (const auto& entry : reconciled)
      if (!entry.fields().diskUsage) ideDiskUsageRefreshSchedule_.invalidateSuccessfulExactRefresh();
  }
  // Runs on every pass, even one that changes nothing visible, so settings waiting for a project
  // are tried each time.
  handOffReconciledEntries(reconciled);
  const bool visibleChanged = !ideEntriesHaveSameVisibleState(ideDiscoveryEntries(), reconciled);
  if (visibleChanged) {
    // The list is set first because the reconcilers that follow are not given the entries as
    // arguments.
    setIdeDiscoveryEntries(reconciled);
    idePreferences_->reconcileIDEApplicationSelections();
    idePreferences_->reconcileIDEEnvironmentSelections();
    reconcileOverviewServerLifecycleState(false);
    if (const auto& presented = processPresentation().snapshot)
      serverLifecycle_->scheduleServerReadinessRefreshes(*presented, projectRoot, applicationName, signature);
    projectBuilds_->reconcileIdeaBuildMonitors();
    sql_->scheduleFullSQLApplyStatusRefresh();
    notificationHooks_->scheduleTelegramRemoteControlSync(isProcessMonitoringActive());
    apdAccess_->scheduleAPDAccessRefreshes();
  }
  // Inspections wait for a complete pass with authority; a pass over explicit roots does not start
  // them.
  if (!explicitRootsOnly && establishedAuthority) {
    lightweightIDE_->scheduleLightweightIDEInspections(reconciled, generation, ideMembershipRevision_, signature,
                                                       completedCompleteIDEMembershipPassSerial_);
    buildAccelerator_->scheduleBuildAcceleratorInspections(reconciled);
  }
  reconcileValidatedProjectRoots(reconciled, snapshot.coverage);
  // Remembered entries stand in until discovery can speak for itself. Once authority is
  // established they are emptied, and the test avoids publishing an empty list again.
  if (establishedAuthority && !rememberedIDEDiscoveryEntries().empty()) rememberedIDEDiscoveryEntries.set({});

  bool handedOff = false;
  if (newlyFresh || update.membershipChanged || !sameMembership || establishedAuthority || absence.added ||
      visibleChanged) {
    handedOff = true;
    // Markers of projects that are present are retired before new absences are recorded, and both
    // precede the projection, which would otherwise be applied with the old markers.
    deviceHooks_->retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances();
    deviceHooks_->recordCompleteLocalMembershipAbsenceMarkers(establishedAuthority);
    deviceHooks_->applyCurrentAccountDeviceProjectionLocally();
    if (targetRoot) {
      // A clone's pass: publish at once when this context is freshly discovered or absences were
      // recorded; a target also asks for a complete pass right away.
      if (completedFreshIDEDiscoverySignatures_.contains(signature) || absence.added) {
        deviceHooks_->ensureAccountDeviceSnapshotHeartbeat(deviceHooks_->accountDeviceServiceGeneration());
        deviceHooks_->scheduleAccountDeviceSnapshotPublish(0, false);
      }
      requestImmediateCompleteIDEMembershipRefresh(signature, generation);
    } else {
      // While a clone's discovery or an immediate refresh is in flight, authority alone does not
      // publish at once; it takes an absence or a fresh signature.
      const bool refreshInFlight = !accountCloneIDEDiscoveryTasks_.empty() || immediateIDEMembershipRefreshTask_;
      const bool publishNow = refreshInFlight
                                  ? (absence.added || completedFreshIDEDiscoverySignatures_.contains(signature))
                                  : (absence.added || establishedAuthority);
      if (publishNow) {
        deviceHooks_->ensureAccountDeviceSnapshotHeartbeat(deviceHooks_->accountDeviceServiceGeneration());
        deviceHooks_->scheduleAccountDeviceSnapshotPublish(0, false);
      } else if (!refreshInFlight) {
        // A lesser change is published after a delay. If a refresh is in flight, nothing is
        // scheduled here, and that refresh is left to publish.
        deviceHooks_->scheduleAccountDeviceSnapshotPublish(350'000'000, false);
      }
    }
  }
  commitIDEMembershipCacheIfNeeded(payload, cachePath, handedOff && (update.membershipChanged || !sameMembership));
  ++completedIDEMembershipPassSerial_;
  // The evidence keeps the entries as the engine reported them, without the remembered enrichment
  // applied above.
  latestIDEMembershipPassEvidence_ =
      IDEMembershipPassEvidence(explicitRoots, snapshot.entries, snapshot.confirmedAbsentExplicitProjectRoots);
  for (const auto& entry : ideMembershipCoordinator_.enrichmentEntries(overviewIDEs()))
    agentGuidance_->scheduleApplicationAgentsGuidanceSync(entry);
  // Repeated outside the visible-change branch, so the Build monitors are reconciled even when the
  // list looks the same.
  projectBuilds_->reconcileIdeaBuildMonitors();
}

// Runs the engine and turns each kind of failure into text for the caller. It changes no
// membership state itself; that is left to the publishing step.
Async<std::expected<AppStore::OwnerCommitDiscovery, std::string>> AppStore::runOwnerCommitDiscovery(
    TaskHandle task, bool preferCachedDiskUsage, bool membershipOnly, bool explicitRootsOnly,
    std::vector<std::string> explicitRoots) {
  const auto executable = engineExecutable();
  if (!executable) co_return std::unexpected(executable.error());
  const auto path = ideDiscoveryCachePath();
  if (!path) co_return std::unexpected(path.error());
  auto scanner = scanner_;
  OffMainAwaiter<EngineResult<IDEDiscoveryOwnerCommitPayload>> discovery(
      actor_, task->stopToken(),
      [scanner, exe = *executable, cache = *path, preferCachedDiskUsage, membershipOnly, explicitRootsOnly,
       explicitRoots](std::stop_token stop) {
        return scanner->discoverIDEsForOwnerCommit(exe, cache, kMaximumDiscoveryEntries, preferCachedDiskUsage,
                                                   membershipOnly, explicitRootsOnly, explicitRoots, stop);
      });
  auto discovered = co_await discovery;
  if (!discovered) co_return std::unexpected(describe(discovered.error()));
  // The path travels with the payload, so the commit writes the same file the engine was given.
  co_return OwnerCommitDiscovery{std::move(*discovered), *path};
}

// The order matters for new projects: known ids are recorded after the automatic and the queued
// clone settings, so those steps run before this pass has marked its entries as known.
void AppStore::handOffReconciledEntries(const std::vector<IdeDiscoveryEntry>& entries) {
  fastServerMode_->reconcileFastServerModePendingValues(entries);
  fastServerMode_->reconcileFastServerModeApplicationPropertiesPendingValues(entries);
  idePreferences_->applyAutomaticPowerSaveModeForNewIDEs(entries);
  idePreferences_->applyAutomaticNotificationDeliveryForNewIDEs(entries);
  idePreferences_->applyAutomaticDetailedMessagesForNewIDEs(entries);
  applyPendingClonedProjectPowerSaveModes(entries);
  applyPendingClonedProjectDetailedMessages(entries);
  applyPendingClonedProjectNotificationDelivery(entries);
  applyPendingClonedProjectAPDAccess(entries);
  lightweightIDE_->scheduleLightweightIDEReconciliation(entries);
  buildAccelerator_->scheduleBuildAcceleratorReconciliation(entries);
  rememberKnownIDEs(entries);
  idePreferences_->syncMonitoringCompanyOverrides(entries);
}

void AppStore::requestImmediateCompleteIDEMembershipRefresh(const std::string& signature, std::uint64_t generation) {
  if (!monitoringDesiredActive_ || !isProcessMonitoringActive() || signature.empty() ||
      signature != ideDiscoverySignature_ || generation != ideMembershipGeneration_)
    return;
  // The request is counted even if a task is already running. That task compares the count after
  // its pass and goes round again, so requests share one task without being lost.
  ++immediateIDEMembershipRefreshRequestSerial_;
  if (immediateIDEMembershipRefreshTask_) return;
  const std::string taskID = makeUUID();
  immediateIDEMembershipRefreshTaskID_ = taskID;
  std::weak_ptr<AppStore> weak = weak_from_this();
  immediateIDEMembershipRefreshTask_ = storeTasks_->start([weak, signature, generation, taskID](TaskHandle task) {
    return immediateMembershipRefreshBody(weak, task, signature, generation, taskID);
  });
}

Async<void> AppStore::immediateMembershipRefreshBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                                     std::string signature, std::uint64_t generation,
                                                     std::string taskID) {
  if (auto store = weak.lock()) co_await store->runImmediateCompleteIDEMembershipRefresh(task, signature, generation);
  // The handle is cleared only if it still belongs to this task; a newer task's handle must stay.
  if (auto store = weak.lock(); store && store->immediateIDEMembershipRefreshTaskID_ == taskID) {
    store->immediateIDEMembershipRefreshTask_.reset();
    store->immediateIDEMembershipRefreshTaskID_.reset();
  }
}

Async<void> AppStore::runImmediateCompleteIDEMembershipRefresh(TaskHandle task, std::string signature,
                                                               std::uint64_t generation) {
  // Asked again after each suspension, since monitoring, signature or generation may have changed
  // in the meantime.
  auto current = [&] {
    return monitoringDesiredActive_ && isProcessMonitoringActive() && !signature.empty() &&
           signature == ideDiscoverySignature_ && generation == ideMembershipGeneration_;
  };
  for (;;) {
    if (task->isCancelled() || !current()) co_return;
    // Another pass may have made the signature fresh already; then publishing is all that remains.
    if (completedFreshIDEDiscoverySignatures_.contains(signature)) {
      deviceHooks_->scheduleAccountDeviceSnapshotPublish(0, false);
      co_return;
    }
    // Read before the pass so that later requests show. With 3 before and 4 after, a pass that did
    // not become fresh is repeated; with 3 both times the run ends, which keeps a failing engine
    // from being called in a loop.
    const auto serial = immediateIDEMembershipRefreshRequestSerial_;
    const auto result = co_await refreshIDEDiscoveryNow(task, ideMembershipProjectRoot_, ideMembershipApplicationName_,
                                                        signature, true, false);
    if (!current()) co_return;
    switch (result) {
      case IDEMembershipRefreshResult::busy: {
        auto pause = sleepFor(task, milliseconds(250));
        if (!co_await pause) co_return;
        continue;
      }
      case IDEMembershipRefreshResult::revisionChanged:
        continue;
      case IDEMembershipRefreshResult::superseded:
        co_return;
      case IDEMembershipRefreshResult::completed:
        if (completedFreshIDEDiscoverySignatures_.contains(signature)) {
          deviceHooks_->scheduleAccountDeviceSnapshotPublish(0, false);
          co_return;
        }
        if (serial == immediateIDEMembershipRefreshRequestSerial_) co_return;
        continue;
    }
  }
}

}  // namespace velmora::mac
