// The enrichment loop (exact disk usage and database capabilities of the accepted projects, every
// 5 s when due, and at once for a newly committed membership).

#include <chrono>
#include <cmath>

#include "store/app_store.hpp"
#include "support/file_io.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

using std::chrono::milliseconds;

namespace {
// Entries without a usable path are left out, and entries sharing a path collapse into one key.
// Keys are normalized like the requested roots, so the two can be compared.
std::set<std::string> rootKeysOf(const std::vector<IdeDiscoveryEntry>& entries) {
  std::set<std::string> keys;
  for (const auto& entry : entries)
    if (auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()); !key.empty())
      keys.insert(std::move(key));
  return keys;
}

// An empty list gives false, so no entries count as nothing left to measure.
bool anyWithoutDiskUsage(const std::vector<IdeDiscoveryEntry>& entries) {
  for (const auto& entry : entries)
    if (!entry.fields().diskUsage) return true;
  return false;
}
}  // namespace

// Does nothing if a loop exists, monitoring is off or the signature is no longer current, so
// callers may repeat the call freely.
void AppStore::startIDEEnrichmentLoopIfNeeded(const std::string& signature) {
  if (ideEnrichmentTask_ || !isProcessMonitoringActive() || signature != ideDiscoverySignature_) return;
  std::weak_ptr<AppStore> weak = weak_from_this();
  ideEnrichmentTask_ =
      storeTasks_->start([weak, signature](TaskHandle task) { return enrichmentLoop(weak, task, signature); });
}

Async<void> AppStore::enrichmentLoop(std::weak_ptr<AppStore> weak, TaskHandle task, std::string signature) {
  // The committed membership (generation, revision) the last pass was offered. A pass every 5 s,
  // and one at the next short tick once a membership is committed that no pass was offered yet and
  // that is not enriched: the first membership of a launch is shown enriched at once instead of
  // after the 5 s pause that follows the pass that found nothing committed yet.
  using Membership = std::pair<std::uint64_t, std::uint64_t>;
  // Gives no membership while the current generation is still uncommitted, even if an earlier
  // generation was committed.
  const auto committed = [](const AppStore& store) -> std::optional<Membership> {
    if (!store.lastCommittedIDEMembershipGeneration_ ||
        *store.lastCommittedIDEMembershipGeneration_ != store.ideMembershipGeneration_)
      return std::nullopt;
    return Membership{store.ideMembershipGeneration_, store.ideMembershipRevision_};
  };
  // With (4, 6) offered, (4, 7) committed and 6 last enriched, this is true. A run in progress
  // makes it false, since a new pass would only return busy.
  const auto awaitsItsFirstPass = [&](const AppStore& store, const std::optional<Membership>& offered) {
    const auto current = committed(store);
    return current && current != offered && store.lastEnrichedIDEMembershipRevision_ != current->second &&
           !store.ideEnrichmentScannerID_;
  };
  constexpr auto kTick = milliseconds(100);
  constexpr auto kInterval = std::chrono::seconds(5);
  std::optional<Membership> offered;
  while (!task->isCancelled()) {
    if (auto store = weak.lock()) {
      // Read before the pass, so a membership committed while the pass runs differs from it and
      // cuts the next pause short.
      offered = committed(*store);
      (void)co_await store->refreshIDEEnrichmentIfDue(task, signature, false);
      // A theme change or guidance sync the last pass found its project too busy for runs once the
      // project is quiet.
      if (!task->isCancelled()) store->minimalUITheme_->retryHeldBackMinimalUIThemeReconciliations();
      if (!task->isCancelled()) store->agentGuidance_->retryHeldBackApplicationAgentsGuidanceSyncs();
    }
    // Waits in up to 50 ticks of 100 ms, so cancellation or a new membership is noticed between
    // ticks. The pause follows the pass, so passes start more than 5 s apart unless it is cut
    // short.
    for (auto waited = milliseconds(0); waited < kInterval && !task->isCancelled(); waited += kTick) {
      auto pause = sleepFor(task, kTick);
      co_await pause;
      if (auto store = weak.lock(); store && awaitsItsFirstPass(*store, offered)) break;
    }
  }
}

// Decides what is due, runs the engine once for those roots and merges the answer. Skipped means
// that nothing was due or the membership changed, and busy that another run holds the slot.
// Completed also covers an engine failure, which is reported through processScanError.
Async<ScannerRefreshResult> AppStore::refreshIDEEnrichmentIfDue(TaskHandle task, std::string signature, bool force) {
  // Admission.
  if (!isProcessMonitoringActive() || signature != ideDiscoverySignature_ || !lastCommittedIDEMembershipGeneration_ ||
      *lastCommittedIDEMembershipGeneration_ != ideMembershipGeneration_)
    co_return ScannerRefreshResult::skipped;
  // Remembered for the checks after the await, during which the membership can move on.
  const auto revision = ideMembershipRevision_;
  const auto accepted = ideMembershipCoordinator_.enrichmentEntries(ideDiscoveryEntries());
  std::vector<std::string> enrichmentRoots;
  for (const auto& entry : accepted)
    if (auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()); !key.empty())
      enrichmentRoots.push_back(std::move(key));
  const double started = now();
  // With no projects there is nothing to ask the engine, so the revision counts as enriched at
  // once.
  if (enrichmentRoots.empty()) {
    lastEnrichedIDEMembershipRevision_ = revision;
    ideDiskUsageRefreshSchedule_.recordSuccessfulExactRefresh(started);
    ideDatabaseCapabilityRefreshSchedule_.reset();
    co_return ScannerRefreshResult::completed;
  }

  // What is due.
  const auto capabilityRoots = h2CleanupCapabilityRefreshProjectRoots(accepted);
  const auto dueCapabilityRoots = ideDatabaseCapabilityRefreshSchedule_.dueProjectRoots(capabilityRoots, started);
  const auto& schedule = ideDiskUsageRefreshSchedule_;
  // Recent means an age from 0 up to, but not including, the interval. With an interval of 60 and
  // a success at 100, a start at 159 is recent, while 160 is not, nor is 99, where the clock has
  // gone back.
  const bool recent = schedule.lastSuccessfulExactRefreshAt && std::isfinite(schedule.exactRefreshInterval) &&
                      schedule.exactRefreshInterval > 0 && started - *schedule.lastSuccessfulExactRefreshAt >= 0 &&
                      started - *schedule.lastSuccessfulExactRefreshAt < schedule.exactRefreshInterval;
  // Backoff holds only for a recorded failure with a finite, positive retry interval that has not
  // yet passed; a clock that went back ends it.
  const bool clearOfBackoff =
      !schedule.lastFailedExactRefreshAt || !std::isfinite(schedule.failedExactRefreshRetryInterval) ||
      schedule.failedExactRefreshRetryInterval <= 0 || started - *schedule.lastFailedExactRefreshAt < 0 ||
      started - *schedule.lastFailedExactRefreshAt >= schedule.failedExactRefreshRetryInterval;
  // A new revision needs a pass even when the disk usage figures are still recent.
  const bool pending = force || !lastEnrichedIDEMembershipRevision_ || *lastEnrichedIDEMembershipRevision_ != revision;
  std::vector<std::string> roots;
  bool measuresExactly = false;
  if (recent && pending) {
    // Covers all projects without measuring exactly, because the last exact figures are still
    // recent.
    roots = enrichmentRoots;
  } else if (!recent && (clearOfBackoff || pending)) {
    roots = enrichmentRoots;
    // During backoff a pending revision still gets its pass, but without the exact measurement
    // that failed.
    measuresExactly = clearOfBackoff;
  } else {
    if (dueCapabilityRoots.empty()) co_return ScannerRefreshResult::skipped;
    // Neither disk usage nor the revision calls for a run, so only the projects with a due
    // capability check are asked about.
    roots = dueCapabilityRoots;
  }
  // Also true when the due capability roots happen to be the same list in the same order.
  const bool requestsAllRoots = roots == enrichmentRoots;
  // There is no suspension between this check and taking the slot, so another coroutine on the
  // same actor cannot slip in between. From then on every return must release the slot.
  if (ideEnrichmentScannerID_) co_return ScannerRefreshResult::busy;

  // Engine run.
  const std::string slot = makeUUID();
  ideEnrichmentScannerID_ = slot;
  isRefreshingIDEDiscovery.set(true);
  auto enrichment = co_await runOwnerCommitDiscovery(task, !measuresExactly, false, false, roots);
  const double finished = now();
  if (!enrichment) {
    // A failure for an outdated membership is neither shown nor recorded, so it causes no backoff
    // for the current one.
    if (task->isCancelled() || ideMembershipRevision_ != revision || signature != ideDiscoverySignature_) {
      releaseEnrichmentScannerSlot(slot);
      co_return ScannerRefreshResult::skipped;
    }
    if (measuresExactly) ideDiskUsageRefreshSchedule_.recordFailedExactRefresh(finished);
    // Only the roots that were due are marked as failed, even if the run covered more.
    if (!dueCapabilityRoots.empty())
      ideDatabaseCapabilityRefreshSchedule_.recordFailedRefresh(dueCapabilityRoots, finished);
    processScanError.set(enrichment.error());
    releaseEnrichmentScannerSlot(slot);
    co_return ScannerRefreshResult::completed;
  }
  // Repeats the admission checks and adds the revision, since all of these can change during the
  // run.
  if (task->isCancelled() || !isProcessMonitoringActive() || !lastCommittedIDEMembershipGeneration_ ||
      *lastCommittedIDEMembershipGeneration_ != ideMembershipGeneration_ || ideMembershipRevision_ != revision ||
      signature != ideDiscoverySignature_) {
    releaseEnrichmentScannerSlot(slot);
    co_return ScannerRefreshResult::skipped;
  }

  // Applying it.
  const auto& snapshot = enrichment->payload.snapshot;
  // Merges into the entries as they are now, after the await, not into the list the run began
  // with.
  const auto enriched = IDEMembershipReconciler::applyingEnrichment(ideDiscoveryEntries(), snapshot.entries);
  const std::set<std::string> capabilitySet(capabilityRoots.begin(), capabilityRoots.end());
  const auto returnedRoots = rootKeysOf(snapshot.entries);
  const auto stillPending = h2CleanupCapabilityRefreshProjectRoots(snapshot.entries);
  std::vector<std::string> attempted;
  std::set<std::string> unavailable(stillPending.begin(), stillPending.end());
  for (const auto& root : roots)
    if (capabilitySet.contains(root)) {
      attempted.push_back(root);
      // A requested project that did not come back counts as unavailable. If A and B were asked
      // for and only A returned, settled, then both were attempted and B is unavailable.
      if (!returnedRoots.contains(root)) unavailable.insert(root);
    }
  attempted.insert(attempted.end(), stillPending.begin(), stillPending.end());
  ideDatabaseCapabilityRefreshSchedule_.recordRefresh(attempted, unavailable, finished);
  handOffReconciledEntries(enriched);
  // The reconcilers and schedulers below run only on a visible change, so a pass that finds
  // nothing new does not set them off.
  if (!ideEntriesHaveSameVisibleState(ideDiscoveryEntries(), enriched)) {
    setIdeDiscoveryEntries(enriched);
    idePreferences_->reconcileIDEApplicationSelections();
    idePreferences_->reconcileIDEEnvironmentSelections();
    reconcileOverviewServerLifecycleState(false);
    reconcileIdeaBuildMonitors();
    sql_->scheduleFullSQLApplyStatusRefresh();
    notificationHooks_->scheduleTelegramRemoteControlSync(isProcessMonitoringActive());
    apdAccess_->scheduleAPDAccessRefreshes();
    deviceHooks_->scheduleAccountDeviceSnapshotPublish(350'000'000, false);
  }
  fastServerMode_->scheduleAutomaticFastServerModeApplications(enriched, true);
  minimalUITheme_->reconcileMinimalUIThemesFromFreshDiscovery(enriched, true);
  // Read again because the entries may just have been replaced; the disk usage checks below must
  // see the new figures.
  const auto members = ideMembershipCoordinator_.enrichmentEntries(ideDiscoveryEntries());
  // Only a complete answer for exactly the current members may reach the cache and mark the
  // revision enriched. Otherwise the revision stays pending for a later pass.
  if (snapshot.coverage == IdeDiscoveryCoverage::complete &&
      IDEMembershipReconciler::hasSameMembership(members, snapshot.entries)) {
    // A failed write leaves the replacement flag as it was, yet the revision still counts as
    // enriched.
    if (commitIDEDiscoveryCachePayload(enrichment->payload.cachePayload, enrichment->cachePath))
      ideMembershipCacheReplacementRequired_ = false;
    lastEnrichedIDEMembershipRevision_ = revision;
    if (measuresExactly) {
      if (anyWithoutDiskUsage(members)) {
        // One member without a figure makes the whole exact measurement count as failed, so the
        // retry interval applies.
        ideDiskUsageRefreshSchedule_.recordFailedExactRefresh(finished);
      } else {
        ideDiskUsageRefreshSchedule_.recordSuccessfulExactRefresh(finished);
      }
    } else if (requestsAllRoots && anyWithoutDiskUsage(members)) {
      // A pass that did not measure exactly has left gaps, so the earlier exact success no longer
      // stands for all members.
      ideDiskUsageRefreshSchedule_.invalidateSuccessfulExactRefresh();
    }
  } else if (measuresExactly) {
    // An exact run whose answer was partial or had other members counts as failed. A run for only
    // some roots without measuring falls through and leaves the disk usage schedule alone.
    ideDiskUsageRefreshSchedule_.recordFailedExactRefresh(finished);
  } else if (requestsAllRoots) {
    ideDiskUsageRefreshSchedule_.invalidateSuccessfulExactRefresh();
  }
  for (const auto& entry : ideMembershipCoordinator_.enrichmentEntries(overviewIDEs()))
    agentGuidance_->scheduleApplicationAgentsGuidanceSync(entry);
  // Reached only by a pass whose result was applied, so a skipped pass leaves an earlier error on
  // display.
  if (processScanError()) processScanError.set(std::nullopt);
  releaseEnrichmentScannerSlot(slot);
  co_return ScannerRefreshResult::completed;
}

}  // namespace velmora::mac
