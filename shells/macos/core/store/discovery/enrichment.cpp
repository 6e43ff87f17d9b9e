// Enrichment (discovery_controller.hpp): the loop (exact disk usage and database capabilities of
// the accepted projects, every 5 s when due, and at once for a newly committed membership) and one
// pass with its publication.

#include <chrono>
#include <cmath>

#include "overview/overview_process_grouping.hpp"
#include "store/discovery/discovery_controller.hpp"
#include "support/file_io.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

using std::chrono::milliseconds;

namespace {
// Entries whose root normalises to an empty path are left out, and rows sharing a root collapse
// into one key. The enrichment pass uses the result to tell which of the roots it asked for
// actually came back.
std::set<std::string> rootKeysOf(const std::vector<IdeDiscoveryEntry>& entries) {
  std::set<std::string> keys;
  for (const auto& entry : entries)
    if (auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()); !key.empty())
      keys.insert(std::move(key));
  return keys;
}

// An empty list yields false, so a pass that ends with no members counts as fully measured.
bool anyWithoutDiskUsage(const std::vector<IdeDiscoveryEntry>& entries) {
  for (const auto& entry : entries)
    if (!entry.fields().diskUsage) return true;
  return false;
}
// The roots of H2 file databases that can be restored but whose cleanup SQL support is not known yet.
std::vector<std::string> h2CleanupCapabilityRefreshProjectRoots(const std::vector<IdeDiscoveryEntry>& entries) {
  std::vector<std::string> roots;
  // The set removes duplicates while the vector keeps the order of the entries. One qualifying
  // environment is enough to put a project in the list.
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    bool qualifies = false;
    for (const auto& [environment, capability] : entry.fields().databaseCapabilities)
      if (capability.backend == IdeDiscoveryDatabaseBackend::h2File && capability.restoreSupported &&
          !capability.cleanupSQLSupported)
        qualifies = true;
    if (!qualifies) continue;
    auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot());
    if (!key.empty() && seen.insert(key).second) roots.push_back(std::move(key));
  }
  return roots;
}
}  // namespace

// Starts at most one loop, because a task handle that is already set blocks a second start. The
// loop receives a weak pointer and its own copy of the signature, so a pass started under an older
// signature is refused at admission.
void DiscoveryController::startIDEEnrichmentLoopIfNeeded(const std::string& signature) {
  if (ideEnrichmentTask_ || !published_.isProcessMonitoringActive() || signature != ideDiscoverySignature_) return;
  const auto weak = weakSelf(this);
  ideEnrichmentTask_ =
      tasks_.start([weak, signature](TaskHandle task) { return enrichmentLoop(weak, task, signature); });
}

Async<void> DiscoveryController::enrichmentLoop(std::weak_ptr<DiscoveryController> weak, TaskHandle task,
                                                std::string signature) {
  // The committed membership (generation, revision) the last pass was offered. A pass every 5 s,
  // and one at the next short tick once a membership is committed that no pass was offered yet and
  // that is not enriched: the first membership of a launch is shown enriched at once instead of
  // after the 5 s pause that follows the pass that found nothing committed yet.
  using Membership = std::pair<std::uint64_t, std::uint64_t>;
  // Empty unless the last committed generation is the current one, so a membership still being
  // rebuilt is never taken for a committed one.
  const auto committed = [](const DiscoveryController& self) -> std::optional<Membership> {
    if (!self.lastCommittedIDEMembershipGeneration_ ||
        *self.lastCommittedIDEMembershipGeneration_ != self.ideMembershipGeneration_)
      return std::nullopt;
    return Membership{self.ideMembershipGeneration_, self.ideMembershipRevision_};
  };
  // True only for a membership that was not offered, is not enriched and has no pass running.
  // Example: offered is (3, 7) and a commit makes it (3, 8); the wait ends at the next tick. If
  // the pass for (3, 8) then fails, offered equals the current value and the retry waits the full
  // interval.
  const auto awaitsItsFirstPass = [&](const DiscoveryController& self, const std::optional<Membership>& offered) {
    const auto current = committed(self);
    return current && current != offered && self.lastEnrichedIDEMembershipRevision_ != current->second &&
           !self.ideEnrichmentScannerID_;
  };
  constexpr auto kTick = milliseconds(100);
  constexpr auto kInterval = std::chrono::seconds(5);
  std::optional<Membership> offered;
  while (!task->isCancelled()) {
    // The strong reference lives for this block only, so the loop does not keep the controller
    // alive during the pause below.
    if (auto self = weak.lock()) {
      // Taken before the pass, which suspends: a membership committed while the pass runs must
      // still compare as not offered.
      offered = committed(*self);
      (void)co_await self->refreshIDEEnrichmentIfDue(task, signature, false);
      // A theme change or guidance sync the last pass found its project too busy for runs once the
      // project is quiet.
      if (!task->isCancelled()) self->neighbours_.retryHeldBackMinimalUIThemeReconciliations();
      if (!task->isCancelled()) self->neighbours_.retryHeldBackApplicationAgentsGuidanceSyncs();
    }
    // Up to 50 ticks of 100 ms. The short ticks let cancellation and a new membership end the wait
    // early; time spent in the pass itself is not counted.
    for (auto waited = milliseconds(0); waited < kInterval && !task->isCancelled(); waited += kTick) {
      auto pause = sleepFor(task, kTick);
      co_await pause;
      if (auto self = weak.lock(); self && awaitsItsFirstPass(*self, offered)) break;
    }
  }
}

// Decides what is due, runs the engine once and applies the result. A failed run also returns
// completed: its error is published and the revision stays unenriched.
Async<ScannerRefreshResult> DiscoveryController::refreshIDEEnrichmentIfDue(TaskHandle task, std::string signature,
                                                                           bool force) {
  // Admission.
  if (!published_.isProcessMonitoringActive() || signature != ideDiscoverySignature_ ||
      !lastCommittedIDEMembershipGeneration_ || *lastCommittedIDEMembershipGeneration_ != ideMembershipGeneration_)
    co_return ScannerRefreshResult::skipped;
  // Captured before the engine run so that the result can be matched with the membership it was
  // requested for.
  const auto revision = ideMembershipRevision_;
  const auto accepted = ideMembershipCoordinator_.enrichmentEntries(neighbours_.ideDiscoveryEntries());
  std::vector<std::string> enrichmentRoots;
  for (const auto& entry : accepted)
    if (auto key = OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()); !key.empty())
      enrichmentRoots.push_back(std::move(key));
  const double started = context_.now();
  // With no roots there is nothing to measure, so the revision is marked enriched and the disk
  // usage schedule records a success without an engine run.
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
  // A clock that was set back gives a negative age, which is not recent. Example with an interval
  // of 60 and a success at 100: 150 is recent, 160 and 90 are not.
  const bool recent = schedule.lastSuccessfulExactRefreshAt && std::isfinite(schedule.exactRefreshInterval) &&
                      schedule.exactRefreshInterval > 0 && started - *schedule.lastSuccessfulExactRefreshAt >= 0 &&
                      started - *schedule.lastSuccessfulExactRefreshAt < schedule.exactRefreshInterval;
  // Doubtful values resolve the other way here: no failure, an unusable interval or a negative age
  // all permit an exact run.
  const bool clearOfBackoff =
      !schedule.lastFailedExactRefreshAt || !std::isfinite(schedule.failedExactRefreshRetryInterval) ||
      schedule.failedExactRefreshRetryInterval <= 0 || started - *schedule.lastFailedExactRefreshAt < 0 ||
      started - *schedule.lastFailedExactRefreshAt >= schedule.failedExactRefreshRetryInterval;
  const bool pending = force || !lastEnrichedIDEMembershipRevision_ || *lastEnrichedIDEMembershipRevision_ != revision;
  std::vector<std::string> roots;
  bool measuresExactly = false;
  // A recent exact measurement with a new revision needs all roots but no new measurement. Without
  // a recent one all roots are run, and measured exactly only outside the backoff; a pending
  // revision inside the backoff gets the inexact run. Otherwise only the due capability roots
  // remain.
  if (recent && pending) {
    roots = enrichmentRoots;
  } else if (!recent && (clearOfBackoff || pending)) {
    roots = enrichmentRoots;
    measuresExactly = clearOfBackoff;
  } else {
    if (dueCapabilityRoots.empty()) co_return ScannerRefreshResult::skipped;
    roots = dueCapabilityRoots;
  }
  const bool requestsAllRoots = roots == enrichmentRoots;
  // Nothing suspends between this check and the claim of the slot below. From the claim on, every
  // return has to release the slot.
  if (ideEnrichmentScannerID_) co_return ScannerRefreshResult::busy;

  // Engine run.
  const std::string slot = makeUUID();
  ideEnrichmentScannerID_ = slot;
  published_.isRefreshingIDEDiscovery.set(true);
  auto enrichment = co_await runOwnerCommitDiscovery(task, !measuresExactly, false, false, roots);
  const double finished = context_.now();
  if (!enrichment) {
    // A failure that belongs to a cancelled task or a replaced membership is dropped: it starts no
    // backoff and shows no error.
    if (task->isCancelled() || ideMembershipRevision_ != revision || signature != ideDiscoverySignature_) {
      releaseEnrichmentScannerSlot(slot);
      co_return ScannerRefreshResult::skipped;
    }
    if (measuresExactly) ideDiskUsageRefreshSchedule_.recordFailedExactRefresh(finished);
    if (!dueCapabilityRoots.empty())
      ideDatabaseCapabilityRefreshSchedule_.recordFailedRefresh(dueCapabilityRoots, finished);
    published_.processScanError.set(enrichment.error());
    releaseEnrichmentScannerSlot(slot);
    co_return ScannerRefreshResult::completed;
  }
  // The admission conditions are checked again because the run suspended. Nothing of the result
  // has been applied at this point, so an outdated one leaves no trace.
  if (task->isCancelled() || !published_.isProcessMonitoringActive() || !lastCommittedIDEMembershipGeneration_ ||
      *lastCommittedIDEMembershipGeneration_ != ideMembershipGeneration_ || ideMembershipRevision_ != revision ||
      signature != ideDiscoverySignature_) {
    releaseEnrichmentScannerSlot(slot);
    co_return ScannerRefreshResult::skipped;
  }

  // Applying it.
  const auto& snapshot = enrichment->payload.snapshot;
  const auto enriched =
      IDEMembershipReconciler::applyingEnrichment(neighbours_.ideDiscoveryEntries(), snapshot.entries);
  const std::set<std::string> capabilitySet(capabilityRoots.begin(), capabilityRoots.end());
  const auto returnedRoots = rootKeysOf(snapshot.entries);
  const auto stillPending = h2CleanupCapabilityRefreshProjectRoots(snapshot.entries);
  // Attempted are the requested roots that lacked the capability, plus those the snapshot still
  // reports as lacking it. Unavailable are the latter and the requested ones that did not come
  // back. Example: A and B are requested and only A returns, now supported; attempted is A, B and
  // unavailable is B.
  std::vector<std::string> attempted;
  std::set<std::string> unavailable(stillPending.begin(), stillPending.end());
  for (const auto& root : roots)
    if (capabilitySet.contains(root)) {
      attempted.push_back(root);
      if (!returnedRoots.contains(root)) unavailable.insert(root);
    }
  attempted.insert(attempted.end(), stillPending.begin(), stillPending.end());
  ideDatabaseCapabilityRefreshSchedule_.recordRefresh(attempted, unavailable, finished);
  neighbours_.handOffReconciledEntries(enriched);
  if (!ideEntriesHaveSameVisibleState(neighbours_.ideDiscoveryEntries(), enriched)) {
    neighbours_.publishChangedIDEDiscoveryEntries(enriched, std::nullopt);
    neighbours_.scheduleDeviceSnapshotPublish(350'000'000);
  }
  neighbours_.applyFreshlyEnrichedEntries(enriched);
  // Read again after publishing, so the checks below judge the rows as they now stand and not the
  // list from before the run.
  const auto members = ideMembershipCoordinator_.enrichmentEntries(neighbours_.ideDiscoveryEntries());
  // Only a complete snapshot with the same members may replace the cache and mark the revision
  // enriched. Otherwise the revision stays pending and a later pass requests all roots again.
  if (snapshot.coverage == IdeDiscoveryCoverage::complete &&
      IDEMembershipReconciler::hasSameMembership(members, snapshot.entries)) {
    if (commitIDEDiscoveryCachePayload(enrichment->payload.cachePayload, enrichment->cachePath))
      ideMembershipCacheReplacementRequired_ = false;
    lastEnrichedIDEMembershipRevision_ = revision;
    if (measuresExactly) {
      // One member without disk usage makes the exact run a failure, which starts the retry
      // backoff.
      if (anyWithoutDiskUsage(members)) {
        ideDiskUsageRefreshSchedule_.recordFailedExactRefresh(finished);
      } else {
        ideDiskUsageRefreshSchedule_.recordSuccessfulExactRefresh(finished);
      }
    } else if (requestsAllRoots && anyWithoutDiskUsage(members)) {
      // An inexact run over all roots left a gap, so the earlier success must not go on holding
      // back an exact measurement.
      ideDiskUsageRefreshSchedule_.invalidateSuccessfulExactRefresh();
    }
  } else if (measuresExactly) {
    ideDiskUsageRefreshSchedule_.recordFailedExactRefresh(finished);
  } else if (requestsAllRoots) {
    ideDiskUsageRefreshSchedule_.invalidateSuccessfulExactRefresh();
  }
  for (const auto& entry : ideMembershipCoordinator_.enrichmentEntries(overviewIDEs()))
    neighbours_.scheduleApplicationAgentsGuidanceSync(entry, false);
  // Set only when an error is present, which avoids publishing an unchanged value.
  if (published_.processScanError()) published_.processScanError.set(std::nullopt);
  releaseEnrichmentScannerSlot(slot);
  co_return ScannerRefreshResult::completed;
}

}  // namespace velmora::mac
