// Discovery passes (discovery_controller.hpp): the discovery cache (its path, the remembered entries
// at start-up, the cache-hint bootstrap and the commit of the engine's payload), the polled
// context's discovery task, its start and its end, and the membership pass that applies one
// owner-commit discovery.

#include <chrono>

#include "ide_config/startup_presentation.hpp"
#include "store/discovery/discovery_controller.hpp"
#include "support/file_io.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

using std::chrono::milliseconds;

namespace {
// The limit is 8 × 1024 × 1024 bytes, and it covers both the start-up read and the commit, so a
// committed payload is never larger than what the next start-up is willing to read.
constexpr std::uint64_t kMaximumCacheBytes = 8'388'608;
constexpr std::int64_t kMaximumDiscoveryEntries = 256;
constexpr std::chrono::seconds kCompletePassInterval{30};
}  // namespace

// Creates the discovery directory on every call, so a caller that gets a path can write to it
// straight away. A directory that cannot be created comes back as the error text.
std::expected<std::string, std::string> DiscoveryController::ideDiscoveryCachePath() const {
  const auto directory = cacheDirectories_.discovery;
  if (auto created = createDirectories(directory); !created) return std::unexpected(created.error());
  return directory + "/ide-discovery-cache.json";
}

// Best effort: without a cache path or readable bytes within the limit, the remembered entries
// stay as they are and no error is published.
void DiscoveryController::restoreRememberedIDEDiscoveryEntriesFromDisk() {
  const auto path = ideDiscoveryCachePath();
  if (!path) return;
  const auto bytes = readBoundedRegularFile(*path, kMaximumCacheBytes);
  if (!bytes) return;
  published_.rememberedIDEDiscoveryEntries.set(IDEStartupPresentation::rememberedEntries(
      *bytes, static_cast<std::int64_t>(kMaximumCacheBytes), kMaximumDiscoveryEntries, std::nullopt));
}

std::expected<void, std::string> DiscoveryController::commitIDEDiscoveryCachePayload(const std::string& payload,
                                                                                     const std::string& cachePath) {
  // Checked before the write, so an empty or oversized payload leaves the existing cache file
  // untouched. A payload of exactly the maximum size is accepted.
  if (payload.empty() || payload.size() > kMaximumCacheBytes)
    return std::unexpected(std::string("Engine returned an invalid IDE discovery cache payload."));
  return writeFileAtomically(cachePath, payload);
}

// Decides whether a pass writes the cache. ideMembershipCacheReplacementRequired_ carries an owed
// write from pass to pass: a change seen by a partial pass sets it, and the next complete pass
// pays it off.
void DiscoveryController::commitIDEMembershipCacheIfNeeded(const IDEDiscoveryOwnerCommitPayload& payload,
                                                           const std::string& cachePath, bool membershipChanged) {
  if (membershipChanged || payload.snapshot.cacheRecoveryRequired) ideMembershipCacheReplacementRequired_ = true;
  // Nothing is written before the bootstrap has settled. The flag makes the first complete pass
  // afterwards write even if a cache file already exists.
  if (!ideMembershipCoordinator_.cacheHintBootstrapCompleted()) {
    ideMembershipCacheReplacementRequired_ = true;
    return;
  }
  if (payload.snapshot.coverage != IdeDiscoveryCoverage::complete) return;
  // With nothing owed and no recovery asked for, an existing file is left alone. A missing file is
  // still written, even when membership did not change.
  if (!payload.snapshot.cacheRecoveryRequired && !ideMembershipCacheReplacementRequired_ && fileExists(cachePath))
    return;
  // The flag clears only when the write succeeds, so a failed write is tried again by the next
  // complete pass.
  ideMembershipCacheReplacementRequired_ = !commitIDEDiscoveryCachePayload(payload.cachePayload, cachePath).has_value();
}

// Compares the id before clearing, because cancelContextWork empties the slot without waiting for
// the pass that held it. A late pass must not free a slot that a newer one has taken. The
// refreshing flag then depends on whether an enrichment scan still runs.
void DiscoveryController::releaseDiscoveryScannerSlot(const std::string& passID) {
  if (ideDiscoveryScannerID_ == passID) ideDiscoveryScannerID_.reset();
  published_.isRefreshingIDEDiscovery.set(ideEnrichmentScannerID_.has_value());
}

void DiscoveryController::releaseEnrichmentScannerSlot(const std::string& passID) {
  if (ideEnrichmentScannerID_ == passID) ideEnrichmentScannerID_.reset();
  published_.isRefreshingIDEDiscovery.set(ideDiscoveryScannerID_.has_value());
}

// Runs the cache-hint bootstrap and returns whether it is settled. False means the attempt was not
// admitted or its result went stale, and ideDiscoveryTaskBody tries again. True covers success as
// well as an engine or path failure, which is published as processScanError.
Async<bool> DiscoveryController::loadCachedIDEDiscoveryNow(TaskHandle task, std::string signature) {
  if (!neighbours_.monitoringDesiredActive() || task->isCancelled() || ideDiscoveryScannerID_) co_return false;
  const std::string slot = makeUUID();
  // Takes the same slot as the discovery passes, so refreshIDEDiscoveryNow answers busy while the
  // cache is being read.
  ideDiscoveryScannerID_ = slot;
  // Read before the suspension below. beginOwnerRefresh and a monitoring stop both advance the
  // generation, so a different value afterwards shows that the result belongs to an earlier owner.
  const auto generation = ideMembershipGeneration_;
  auto release = [this, slot] {
    if (ideDiscoveryScannerID_ == slot) ideDiscoveryScannerID_.reset();
  };
  std::string failure;
  std::optional<IdeDiscoverySnapshot> snapshot;
  if (auto executable = engineExecutable(); !executable) {
    failure = executable.error();
  } else if (!neighbours_.monitoringDesiredActive() || task->isCancelled()) {
    release();
    co_return false;
  } else if (auto path = ideDiscoveryCachePath(); !path) {
    failure = path.error();
  } else {
    auto scanner = scanner_;
    // The scan runs off the main actor and works on captured copies of the scanner, executable and
    // path instead of reading the controller's fields from there.
    OffMainAwaiter<EngineResult<IdeDiscoverySnapshot>> discovery(
        context_.actor(), task->stopToken(), [scanner, exe = *executable, cache = *path](std::stop_token stop) {
          return scanner->discoverIDEs(exe, cache, kMaximumDiscoveryEntries, true, false, false, {}, stop);
        });
    auto discovered = co_await discovery;
    if (discovered) {
      snapshot = std::move(*discovered);
    } else {
      failure = describe(discovered.error());
    }
  }
  const bool signatureMatches = signature == ideDiscoverySignature_ || signature == processPollingSignature_;
  if (snapshot) {
    if (!neighbours_.monitoringDesiredActive() || task->isCancelled() || generation != ideMembershipGeneration_ ||
        !signatureMatches) {
      release();
      co_return false;
    }
    ideDiskUsageRefreshSchedule_.restoreSuccessfulExactRefresh(
        IDEStartupPresentation::exactDiskUsageRefreshDate(*snapshot, std::nullopt));
    // Must be computed before the merge below, since it compares the snapshot with the remembered
    // entries as they were before the cached ones were added.
    const auto roots = IDEStartupPresentation::cacheHintBootstrapProjectRoots(
        published_.rememberedIDEDiscoveryEntries(), snapshot->entries);
    published_.rememberedIDEDiscoveryEntries.set(
        IDEStartupPresentation::mergedEntries(published_.rememberedIDEDiscoveryEntries(), snapshot->entries, false));
    // Notes whether a fresh discovery for this signature was recorded before the cached roots
    // reached the coordinator. If so, that result did not take them into account and is withdrawn
    // below.
    const bool wasFresh = completedFreshIDEDiscoverySignatures_.contains(signature);
    ideMembershipCoordinator_.completeCacheHintBootstrap(roots);
    release();
    if (wasFresh) {
      // The erase has to precede the request: runImmediateCompleteIDEMembershipRefresh stops
      // without scanning while the signature still counts as fresh.
      completedFreshIDEDiscoverySignatures_.erase(signature);
      completeLocalMembershipAuthorityGeneration_.reset();
      ideMembershipCacheReplacementRequired_ = true;
      requestImmediateCompleteIDEMembershipRefresh(signature, generation);
    }
    co_return true;
  }
  release();
  if (task->isCancelled() || generation != ideMembershipGeneration_ || !signatureMatches) co_return false;
  // A failed bootstrap is completed with no roots, because refreshIDEDiscoveryNow answers busy
  // until it is completed and discovery would otherwise never start. The cache is marked for
  // replacement by the next complete pass.
  ideMembershipCoordinator_.completeCacheHintBootstrap({});
  ideMembershipCacheReplacementRequired_ = true;
  ideDiskUsageRefreshSchedule_.reset();
  published_.processScanError.set(failure);
  co_return true;
}

// Life of the polled context's discovery task: settle the bootstrap, look at the explicit roots,
// then run complete passes until cancelled. It holds only a weak pointer and locks it for each
// step, so a sleeping task does not keep the controller alive.
Async<void> DiscoveryController::ideDiscoveryTaskBody(std::weak_ptr<DiscoveryController> weak, TaskHandle task,
                                                      std::string signature, std::string projectRoot,
                                                      std::string applicationName) {
  MainActor& actor = task->actor();
  // Bootstrap from the cache until it is settled.
  for (;;) {
    if (task->isCancelled()) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    const bool settled = co_await self->loadCachedIDEDiscoveryNow(task, signature);
    // Dropped before the pause; otherwise the task would own the controller for the whole sleep.
    self.reset();
    if (settled) break;
    auto pause = sleepFor(task, milliseconds(250));
    co_await pause;
  }
  // The explicit pass.
  if (task->isCancelled()) co_return;
  // Skipped when there are no explicit roots. Otherwise this narrower pass runs ahead of the first
  // complete one, so roots that are already known do not wait for a full scan.
  if (auto self = weak.lock(); self && !self->membershipExplicitProjectRoots(projectRoot, {}).empty()) {
    self.reset();
    for (;;) {
      if (task->isCancelled()) co_return;
      auto current = weak.lock();
      if (!current) break;
      const auto result =
          co_await current->refreshIDEDiscoveryNow(task, projectRoot, applicationName, signature, true, true);
      current.reset();
      // Busy means another scan holds the slot, so the loop waits 100 ms. A changed revision only
      // means that this result was dropped, so the pass is repeated at once. Any other result ends
      // the explicit phase.
      if (result == IDEMembershipRefreshResult::busy) {
        auto pause = sleepFor(task, milliseconds(100));
        co_await pause;
        continue;
      }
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
    // Allows one extra pass per slot when explicit roots are still pending after a completed one.
    // If roots remain after that second pass, they wait for the next slot, which keeps a root that
    // never resolves from causing an endless loop.
    bool scheduled = true;
    for (;;) {
      auto self = weak.lock();
      if (!self) break;
      const auto result =
          co_await self->refreshIDEDiscoveryNow(task, projectRoot, applicationName, signature, true, false);
      if (result == IDEMembershipRefreshResult::busy) {
        // As in the bootstrap loop, the strong reference goes before the sleep.
        self.reset();
        auto pause = sleepFor(task, milliseconds(250));
        co_await pause;
        if (task->isCancelled()) co_return;
        continue;
      }
      if (result == IDEMembershipRefreshResult::revisionChanged) continue;
      if (result == IDEMembershipRefreshResult::completed && scheduled &&
          !self->ideMembershipCoordinator_.pendingExplicitRootsInOrder().empty()) {
        scheduled = false;
        continue;
      }
      break;
    }
    // Measured after the pass, so a slow one skips slots instead of queueing them. With a deadline
    // of 0 s and a pass ending at 70 s, the deadline moves through 30 and 60 to 90 s. Ending
    // exactly on 30 s gives 60 s.
    const auto after = actor.uptime();
    while (deadline <= after) deadline += kCompletePassInterval;
  }
}

// Runs one pass for the given signature. Superseded means the context is no longer current and the
// caller should stop; busy means no scan was started; revisionChanged means the result was dropped
// but may be retried. Completed covers an applied result and also an engine failure.
Async<IDEMembershipRefreshResult> DiscoveryController::refreshIDEDiscoveryNow(TaskHandle task, std::string projectRoot,
                                                                              std::string applicationName,
                                                                              std::string signature,
                                                                              bool preferCachedDiskUsage,
                                                                              bool explicitRootsOnly) {
  // Admission.
  if (signature != ideDiscoverySignature_ || !published_.isProcessMonitoringActive())
    co_return IDEMembershipRefreshResult::superseded;
  // The bootstrap must come first so that its root hints are in the coordinator before a result is
  // accepted. An occupied slot keeps discovery scans from overlapping.
  if (!ideMembershipCoordinator_.cacheHintBootstrapCompleted() || ideDiscoveryScannerID_)
    co_return IDEMembershipRefreshResult::busy;
  const std::string slot = makeUUID();
  ideDiscoveryScannerID_ = slot;
  published_.isRefreshingIDEDiscovery.set(true);
  // Generation and revision are both read before the engine runs. The first identifies the owner,
  // the second the membership state on which the request was based.
  const auto generation = ideMembershipGeneration_;
  const auto revision = ideMembershipRevision_;

  // Engine run.
  const auto explicitRoots = membershipExplicitProjectRoots(projectRoot, {});
  auto discovered =
      co_await runOwnerCommitDiscovery(task, preferCachedDiskUsage, true, explicitRootsOnly, explicitRoots);

  // Staleness.
  if (task->isCancelled() || !published_.isProcessMonitoringActive() || ideMembershipGeneration_ != generation ||
      signature != ideDiscoverySignature_) {
    // Checked ahead of the revision because beginOwnerRefresh advances both counters. In the other
    // order, a pass of an old owner would be reported as retryable.
    releaseDiscoveryScannerSlot(slot);
    co_return IDEMembershipRefreshResult::superseded;
  }
  // Another pass changed the membership while the engine ran, so applying this older result could
  // undo it. The caller repeats the pass against the new state.
  if (ideMembershipRevision_ != revision) {
    releaseDiscoveryScannerSlot(slot);
    co_return IDEMembershipRefreshResult::revisionChanged;
  }
  if (!discovered) {
    // A failure is reported as completed so that callers do not retry in a tight loop. The error
    // stays published until a later pass is applied.
    published_.processScanError.set(discovered.error());
    releaseDiscoveryScannerSlot(slot);
    co_return IDEMembershipRefreshResult::completed;
  }

  // Applying the result, with no suspension until the end.
  publishIDEMembershipPass(*discovered, explicitRoots, generation, signature, explicitRootsOnly, projectRoot,
                           applicationName, std::nullopt);
  if (published_.processScanError()) published_.processScanError.set(std::nullopt);
  releaseDiscoveryScannerSlot(slot);
  co_return IDEMembershipRefreshResult::completed;
}

// Applies one result to the coordinator, the published state and the cache. It never suspends, so
// the caller's staleness checks still hold throughout. A target root marks a clone's pass; the
// polled context passes none.
void DiscoveryController::publishIDEMembershipPass(const OwnerCommitDiscovery& discovered,
                                                   const std::vector<std::string>& explicitRoots,
                                                   std::uint64_t generation, const std::string& signature,
                                                   bool explicitRootsOnly, const std::string& projectRoot,
                                                   const std::string& applicationName,
                                                   const std::optional<std::string>& targetRoot) {
  const auto& payload = discovered.payload;
  const auto& cachePath = discovered.cachePath;
  const auto& snapshot = payload.snapshot;
  lastCommittedIDEMembershipGeneration_ = generation;
  // An explicit-roots pass takes enrichment from the remembered entries, while other passes use
  // the engine's entries unchanged.
  const auto entries = explicitRootsOnly ? IDEStartupPresentation::applyingRememberedEnrichment(
                                               published_.rememberedIDEDiscoveryEntries(), snapshot.entries)
                                         : snapshot.entries;
  // Has to be read before accept, which updates the coordinator. The same list is filtered again
  // further down, so members that accept has dropped fall out there.
  const auto previousMembers = ideMembershipCoordinator_.publishableEntries(neighbours_.ideDiscoveryEntries());
  const auto update = ideMembershipCoordinator_.accept(entries, snapshot.coverage, explicitRoots,
                                                       snapshot.confirmedAbsentExplicitProjectRoots);
  // Each root to retire goes one of two ways. With recorded evidence of absence its presentation
  // hints are removed; without it the root is queued as an explicit root, so that a later pass
  // looks for it again.
  const auto toRetire = update.presentationRootKeysToRetire();
  const auto absence = neighbours_.recordExactRootAccountDeviceAbsenceMarkers(toRetire);
  retireRemovedIDEMembershipPresentationHints(absence.rootKeysWithEvidence);
  std::vector<std::string> requeued;
  for (const auto& key : toRetire)  // ascending
    if (!absence.rootKeysWithEvidence.contains(key)) requeued.push_back(key);
  ideMembershipCoordinator_.enqueueExplicitProjectRoots(requeued);

  bool establishedAuthority = false;
  bool newlyFresh = false;
  // Only complete coverage can establish authority or freshness, because a partial result cannot
  // show that an unlisted entry is gone.
  if (snapshot.coverage == IdeDiscoveryCoverage::complete) {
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
  // Compared with the neighbours' entries before the hand-off and publication below, so it
  // describes the difference from the state before this pass.
  const bool sameMembership = IDEMembershipReconciler::hasSameMembership(neighbours_.ideDiscoveryEntries(), reconciled);
  if (update.membershipChanged) {
    // Advancing the revision makes other passes already in flight return revisionChanged. This
    // pass passed its own check earlier, so it does not reject itself. Clearing the enriched
    // revision means the new membership no longer counts as enriched.
    ++ideMembershipRevision_;
    lastEnrichedIDEMembershipRevision_.reset();
    for (const auto& entry : reconciled)
      if (!entry.fields().diskUsage) ideDiskUsageRefreshSchedule_.invalidateSuccessfulExactRefresh();
  }
  neighbours_.handOffReconciledEntries(reconciled);
  const bool visibleChanged = !ideEntriesHaveSameVisibleState(neighbours_.ideDiscoveryEntries(), reconciled);
  if (visibleChanged)
    neighbours_.publishChangedIDEDiscoveryEntries(reconciled, PollingContext{projectRoot, applicationName, signature});
  // Placed after the revision update so that inspections carry the new value. Explicit-roots
  // passes do not schedule them, whatever their coverage.
  if (!explicitRootsOnly && establishedAuthority)
    neighbours_.scheduleProjectInspections(reconciled, generation, ideMembershipRevision_, signature,
                                           completedCompleteIDEMembershipPassSerial_);
  reconcileValidatedProjectRoots(reconciled, snapshot.coverage);
  // Remembered entries stand in until an authoritative result exists, and are dropped once it
  // does. The enrichment taken from them has already been applied above.
  if (establishedAuthority && !published_.rememberedIDEDiscoveryEntries().empty())
    published_.rememberedIDEDiscoveryEntries.set({});

  bool handedOff = false;
  if (newlyFresh || update.membershipChanged || !sameMembership || establishedAuthority || absence.added ||
      visibleChanged) {
    handedOff = true;
    neighbours_.handOffMembershipToDeviceSnapshot(establishedAuthority);
    if (targetRoot) {
      // A clone's pass: publish at once when this context is freshly discovered or absences were
      // recorded; a target also asks for a complete pass right away.
      if (completedFreshIDEDiscoverySignatures_.contains(signature) || absence.added)
        neighbours_.publishDeviceSnapshotNow();
      requestImmediateCompleteIDEMembershipRefresh(signature, generation);
    } else {
      // With a clone discovery or an immediate refresh under way, new authority alone does not
      // publish, since another result is expected; only a new absence or an already fresh
      // signature does. If neither applies, nothing is scheduled here and the immediate refresh
      // publishes once it reaches freshness.
      const bool refreshInFlight = hasAccountCloneDiscoveryInFlight() || immediateIDEMembershipRefreshTask_;
      const bool publishNow = refreshInFlight
                                  ? (absence.added || completedFreshIDEDiscoverySignatures_.contains(signature))
                                  : (absence.added || establishedAuthority);
      if (publishNow) {
        neighbours_.publishDeviceSnapshotNow();
      } else if (!refreshInFlight) {
        neighbours_.scheduleDeviceSnapshotPublish(350'000'000);
      }
    }
  }
  // A replacement is owed if the coordinator reported a change or if the reconciled list differs
  // from what was held before, so a difference found by only one of the two checks still counts.
  commitIDEMembershipCacheIfNeeded(payload, cachePath, handedOff && (update.membershipChanged || !sameMembership));
  ++completedIDEMembershipPassSerial_;
  // The evidence keeps the engine's own entries, without the remembered enrichment that an
  // explicit-roots pass adds for publishing.
  latestIDEMembershipPassEvidence_ =
      IDEMembershipPassEvidence(explicitRoots, snapshot.entries, snapshot.confirmedAbsentExplicitProjectRoots);
  for (const auto& entry : ideMembershipCoordinator_.enrichmentEntries(overviewIDEs()))
    neighbours_.scheduleApplicationAgentsGuidanceSync(entry, false);
  neighbours_.reconcileIdeaBuildMonitors();
}

// Runs the owner-commit scan off the main actor and turns each kind of failure into text.
// Staleness is left to the caller, which must check it after the await before using the payload.
Async<std::expected<DiscoveryController::OwnerCommitDiscovery, std::string>>
DiscoveryController::runOwnerCommitDiscovery(TaskHandle task, bool preferCachedDiskUsage, bool membershipOnly,
                                             bool explicitRootsOnly, std::vector<std::string> explicitRoots) {
  const auto executable = engineExecutable();
  if (!executable) co_return std::unexpected(executable.error());
  const auto path = ideDiscoveryCachePath();
  if (!path) co_return std::unexpected(path.error());
  auto scanner = scanner_;
  OffMainAwaiter<EngineResult<IDEDiscoveryOwnerCommitPayload>> discovery(
      context_.actor(), task->stopToken(),
      [scanner, exe = *executable, cache = *path, preferCachedDiskUsage, membershipOnly, explicitRootsOnly,
       explicitRoots](std::stop_token stop) {
        return scanner->discoverIDEsForOwnerCommit(exe, cache, kMaximumDiscoveryEntries, preferCachedDiskUsage,
                                                   membershipOnly, explicitRootsOnly, explicitRoots, stop);
      });
  auto discovered = co_await discovery;
  if (!discovered) co_return std::unexpected(describe(discovered.error()));
  // The path travels with the payload so that the commit goes to the same file the engine was
  // given.
  co_return OwnerCommitDiscovery{std::move(*discovered), *path};
}

// Asks for a complete pass outside the 30-second grid. Requests are coalesced into a single
// running task, and those made for an outdated signature or generation are ignored.
void DiscoveryController::requestImmediateCompleteIDEMembershipRefresh(const std::string& signature,
                                                                       std::uint64_t generation) {
  if (!neighbours_.monitoringDesiredActive() || !published_.isProcessMonitoringActive() || signature.empty() ||
      signature != ideDiscoverySignature_ || generation != ideMembershipGeneration_)
    return;
  // Raised before the check for a running task. That is how a running refresh learns that another
  // request arrived while it was scanning.
  ++immediateIDEMembershipRefreshRequestSerial_;
  if (immediateIDEMembershipRefreshTask_) return;
  const std::string taskID = makeUUID();
  immediateIDEMembershipRefreshTaskID_ = taskID;
  const auto weak = weakSelf(this);
  immediateIDEMembershipRefreshTask_ = tasks_.start([weak, signature, generation, taskID](TaskHandle task) {
    return immediateMembershipRefreshBody(weak, task, signature, generation, taskID);
  });
}

Async<void> DiscoveryController::immediateMembershipRefreshBody(std::weak_ptr<DiscoveryController> weak,
                                                                TaskHandle task, std::string signature,
                                                                std::uint64_t generation, std::string taskID) {
  if (auto self = weak.lock()) co_await self->runImmediateCompleteIDEMembershipRefresh(task, signature, generation);
  // Locked again because the controller may be gone after the run. The id check keeps a finished
  // task from clearing the handle of a newer one started after a context change.
  if (auto self = weak.lock(); self && self->immediateIDEMembershipRefreshTaskID_ == taskID) {
    self->immediateIDEMembershipRefreshTask_.reset();
    self->immediateIDEMembershipRefreshTaskID_.reset();
  }
}

// Repeats complete passes until the signature is fresh, the context changes, or a pass completes
// with no further request made in the meantime.
Async<void> DiscoveryController::runImmediateCompleteIDEMembershipRefresh(TaskHandle task, std::string signature,
                                                                          std::uint64_t generation) {
  // Evaluated again after each pass, since signature, generation and monitoring state can all
  // change while the pass is suspended.
  auto current = [&] {
    return neighbours_.monitoringDesiredActive() && published_.isProcessMonitoringActive() && !signature.empty() &&
           signature == ideDiscoverySignature_ && generation == ideMembershipGeneration_;
  };
  for (;;) {
    if (task->isCancelled() || !current()) co_return;
    if (completedFreshIDEDiscoverySignatures_.contains(signature)) {
      neighbours_.scheduleDeviceSnapshotPublish(0);
      co_return;
    }
    // Read before the pass so that later requests show up. If it is 4 here and a request raises it
    // to 5 during the scan, a completed pass that is not yet fresh is followed by another; if it
    // is still 4, the loop ends.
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
          neighbours_.scheduleDeviceSnapshotPublish(0);
          co_return;
        }
        if (serial == immediateIDEMembershipRefreshRequestSerial_) co_return;
        continue;
    }
  }
}

// ---- The polled context ---------------------------------------------------------------------------

void DiscoveryController::activateContext(const std::string& projectRoot, const std::string& applicationName) {
  processSnapshotRefreshCoordinator_.activate();
  // Kept for the immediate refresh, which is requested with only a signature and a generation and
  // reads the project root and application name from here.
  ideMembershipProjectRoot_ = projectRoot;
  ideMembershipApplicationName_ = applicationName;
}

// Opens a new owner generation and returns the explicit roots to carry over. They must be read
// before beginContext, which replaces the coordinator that holds them. Advancing the generation
// makes passes in flight end as superseded.
std::vector<std::string> DiscoveryController::beginOwnerRefresh() {
  processMonitorFailureGate_.reset();
  published_.processMonitorError.set(std::nullopt);
  serverLifecycleMembershipContinuity_.beginOwnerRefresh(
      ideMembershipCoordinator_.publishableEntries(neighbours_.ideDiscoveryEntries()));
  auto explicitRoots = ideMembershipCoordinator_.explicitProjectRootsForNextOwner();
  ++ideMembershipGeneration_;
  ++ideMembershipRevision_;
  completeLocalMembershipAuthorityGeneration_.reset();
  lastCommittedIDEMembershipGeneration_.reset();
  latestIDEMembershipPassEvidence_.reset();
  return explicitRoots;
}

// Resets the discovery state for a new signature. Tasks of the previous context have to be
// cancelled beforehand, because cancelContextWork reaches them through the handles that are
// dropped here.
void DiscoveryController::beginContext(const std::string& signature, const std::vector<std::string>& explicitRoots,
                                       const std::vector<std::string>& recoveryRoots) {
  processPollingTask_.reset();
  processPollingSignature_ = signature;
  projectDeleteIDEDiscoveryTask_.reset();
  projectDeleteIDEDiscoveryTaskID_.reset();
  accountCloneIDEDiscoveryTasks_.clear();
  accountCloneIDEDiscoveryTaskIDs_.clear();
  ideDiscoveryTask_.reset();
  immediateIDEMembershipRefreshTask_.reset();
  immediateIDEMembershipRefreshTaskID_.reset();
  ideEnrichmentTask_.reset();
  ++immediateIDEMembershipRefreshRequestSerial_;
  ideDiscoverySignature_ = signature;
  completedFreshIDEDiscoverySignatures_.clear();
  // A new coordinator discards the previous context's members together with its queue, so the
  // roots to keep are queued again right after.
  ideMembershipCoordinator_ = IDEMembershipCoordinator();
  ideMembershipCoordinator_.enqueueExplicitProjectRoots(explicitRoots);
  // The recovery of known roots comes with the device service; it has no ids to recover yet.
  ideMembershipCoordinator_.enqueueExplicitProjectRoots(recoveryRoots);
  // Only the last failure is forgotten, so a failure in the old context does not hold back the new
  // one while the rest of the schedule stays.
  ideDiskUsageRefreshSchedule_.lastFailedExactRefreshAt.reset();
  ideDatabaseCapabilityRefreshSchedule_.reset();
  lastEnrichedIDEMembershipRevision_.reset();
  // The current entries are merged into the remembered ones before they are cleared; in the
  // reverse order there would be nothing left to remember.
  if (!neighbours_.ideDiscoveryEntries().empty()) {
    published_.rememberedIDEDiscoveryEntries.set(IDEStartupPresentation::mergedEntries(
        published_.rememberedIDEDiscoveryEntries(), neighbours_.ideDiscoveryEntries(), false));
    neighbours_.setIdeDiscoveryEntries({});
  }
}

// Can be called repeatedly: an existing handle means the task was already started. beginContext
// and forgetAfterMonitoringStop drop the handle, after which the next call starts a new one.
void DiscoveryController::startDiscoveryIfNeeded(const PollingContext& polled) {
  if (!ideDiscoveryTask_) {
    const auto weak = weakSelf(this);
    ideDiscoveryTask_ = tasks_.start([weak, polled](TaskHandle task) {
      return ideDiscoveryTaskBody(weak, task, polled.signature, polled.projectRoot, polled.applicationName);
    });
  }
  startIDEEnrichmentLoopIfNeeded(polled.signature);
}

// Cancelling only signals the tasks, which may still be inside a scan. The slots are emptied at
// once so that the next context need not wait for them; late passes release by id and leave a new
// holder alone.
void DiscoveryController::cancelContextWork() {
  for (const auto* task : {&processPollingTask_, &ideDiscoveryTask_, &immediateIDEMembershipRefreshTask_,
                           &ideEnrichmentTask_, &projectDeleteIDEDiscoveryTask_})
    if (*task) (*task)->cancel();
  for (const auto& [requestID, task] : accountCloneIDEDiscoveryTasks_)
    if (task) task->cancel();
  ideDiscoveryScannerID_.reset();
  ideEnrichmentScannerID_.reset();
}

// Ends the owner generation but keeps the explicit roots, moving them into a new coordinator for
// the next start. They are read first because the assignment below discards the old queue.
void DiscoveryController::handOverMembershipForMonitoringStop() {
  const auto explicitRoots = ideMembershipCoordinator_.explicitProjectRootsForNextOwner();
  serverLifecycleMembershipContinuity_.clear();
  ++ideMembershipGeneration_;
  ++ideMembershipRevision_;
  completeLocalMembershipAuthorityGeneration_.reset();
  ideMembershipCoordinator_ = IDEMembershipCoordinator();
  ideMembershipCoordinator_.enqueueExplicitProjectRoots(explicitRoots);
  lastCommittedIDEMembershipGeneration_.reset();
  latestIDEMembershipPassEvidence_.reset();
}

void DiscoveryController::deactivateProcessScans() {
  processSnapshotRefreshCoordinator_.deactivate();
  processMonitorFailureGate_.reset();
  published_.processMonitorError.set(std::nullopt);
}

// Drops handles and context values, so cancelContextWork has to run first. With the signature
// empty, remaining passes that carry the old one are superseded and immediate requests are
// refused.
void DiscoveryController::forgetAfterMonitoringStop() {
  processPollingTask_.reset();
  processPollingSignature_.clear();
  ideDiscoveryTask_.reset();
  immediateIDEMembershipRefreshTask_.reset();
  immediateIDEMembershipRefreshTaskID_.reset();
  ++immediateIDEMembershipRefreshRequestSerial_;
  ideEnrichmentTask_.reset();
  projectDeleteIDEDiscoveryTask_.reset();
  projectDeleteIDEDiscoveryTaskID_.reset();
  accountCloneIDEDiscoveryTasks_.clear();
  accountCloneIDEDiscoveryTaskIDs_.clear();
  ideDiscoverySignature_.clear();
  completedFreshIDEDiscoverySignatures_.clear();
  ideDiskUsageRefreshSchedule_.lastFailedExactRefreshAt.reset();
  ideDatabaseCapabilityRefreshSchedule_.reset();
  lastEnrichedIDEMembershipRevision_.reset();
  ideMembershipProjectRoot_.clear();
  ideMembershipApplicationName_.clear();
}

// Unlike cancelContextWork, this also cancels the toolchain tasks, which do not belong to a polled
// context, and it leaves the scanner slots as they are.
void DiscoveryController::cancelForRelease() {
  for (const auto* task :
       {&processPollingTask_, &ideDiscoveryTask_, &immediateIDEMembershipRefreshTask_, &ideEnrichmentTask_,
        &toolchainDiscoveryTask_, &toolchainDiscoveryCacheTask_, &projectDeleteIDEDiscoveryTask_})
    if (*task) (*task)->cancel();
  for (const auto& [requestID, task] : accountCloneIDEDiscoveryTasks_)
    if (task) task->cancel();
}

}  // namespace velmora::mac
