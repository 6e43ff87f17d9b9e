// Admission (discovery_controller.hpp): a new project root (a clone's or an import's target)
// admitted and published at once through exact discovery, the membership discovery after a clone
// attempt, the publication of one exactly rediscovered row, and after a project delete its root's
// removal from the membership and a best-effort discovery that brings the list back in line with
// the disk.

#include <algorithm>
#include <chrono>

#include "overview/overview_process_grouping.hpp"
#include "store/discovery/discovery_controller.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

EngineCallError admissionError(const std::string& message) {
  return EngineCallError(ProcessScannerClientInputError{message});
}

const std::string kDiscoveryRemainedBusy = "IDE discovery remained busy after the project deletion attempt.";
constexpr auto kDiscoveryBusyWait = std::chrono::seconds(30);
constexpr auto kDiscoveryBusyPoll = std::chrono::milliseconds(250);

}  // namespace

// ---- Admitting a new project ---------------------------------------------------------------------------

Async<bool> DiscoveryController::integrateProjectImmediately(TaskHandle task, std::string projectRoot) {
  auto admitted = co_await admitProjectImmediately(std::move(task), std::move(projectRoot));
  co_return admitted.has_value();
}

Async<std::expected<void, EngineCallError>> DiscoveryController::admitProjectImmediately(TaskHandle task,
                                                                                         std::string projectRoot) {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty()) co_return std::unexpected(admissionError("Project root is empty."));
  ideMembershipCoordinator_.enqueueExplicitProjectRoot(key);
  // The new folder changed what is on disk: the next pass measures its size exactly.
  IDEPostCloneDiscoveryPolicy::markExactDiskUsageDue(ideDiskUsageRefreshSchedule_);
  if (exactIDEEntry(key)) co_return std::expected<void, EngineCallError>{};
  const auto signature = ideDiscoverySignature_;
  const auto generation = ideMembershipGeneration_;
  const EngineCallError cancelled{CancellationError{}};
  const auto weak = weakSelf(this);
  // A few exact discoveries, a short pause between them, until the row is published.
  IDEPostCloneDiscoveryPolicy attempts(3);
  for (;;) {
    auto self = weak.lock();
    if (!self || task->isCancelled() || self->ideDiscoverySignature_ != signature ||
        self->ideMembershipGeneration_ != generation)
      co_return std::unexpected(cancelled);
    std::expected<void, EngineCallError> failed =
        std::unexpected(admissionError("Exact IDE discovery could not add the project."));
    const auto executable = self->context_.locateEngine();
    const auto cachePath = self->ideDiscoveryCachePath();
    if (executable && cachePath) {
      auto scanner = self->scanner_;
      OffMainAwaiter<EngineResult<IdeDiscoverySnapshot>> discover(
          task->actor(), task->stopToken(), [scanner, exe = *executable, path = *cachePath, key](std::stop_token stop) {
            return scanner->discoverExactIDEProject(exe, path, key, std::move(stop));
          });
      self.reset();
      auto snapshot = co_await discover;
      self = weak.lock();
      if (!self || task->isCancelled() || self->ideDiscoverySignature_ != signature ||
          self->ideMembershipGeneration_ != generation)
        co_return std::unexpected(cancelled);
      if (snapshot) {
        for (const auto& entry : snapshot->entries) {
          if (OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()) != key) continue;
          self->publishExactIDEEntry(entry, std::nullopt);
          attempts.record(IDEPostCloneDiscoveryPolicy::AttemptOutcome::succeeded);
          // A device snapshot must not lack the new project: without a complete membership a
          // complete pass runs first and publishes it.
          switch (IDEPostCloneDeviceReconciliationPolicy::decision(
              self->completedFreshIDEDiscoverySignatures_.contains(signature))) {
            case IDEPostCloneDeviceReconciliationDecision::publishImmediately:
              self->neighbours_.scheduleDeviceSnapshotPublish(0);
              break;
            case IDEPostCloneDeviceReconciliationDecision::refreshCompleteMembership:
              self->requestImmediateCompleteIDEMembershipRefresh(signature, generation);
              break;
          }
          co_return std::expected<void, EngineCallError>{};
        }
        failed = std::unexpected(admissionError("Exact IDE discovery did not publish the project row."));
      }
    }
    attempts.record(IDEPostCloneDiscoveryPolicy::AttemptOutcome::failed);
    if (!attempts.shouldAttemptMembership()) co_return failed;
    self.reset();
    auto pause = sleepFor(task, std::chrono::milliseconds(250));
    if (!co_await pause) co_return std::unexpected(cancelled);
  }
}

Async<std::expected<void, EngineCallError>> DiscoveryController::refreshIDEDiscoveryAfterProjectCloneAttempt(
    TaskHandle task, std::optional<std::string> targetRoot, bool updatesStatusText, bool preferCachedDiskUsage,
    std::optional<std::string> expectedSignature, std::optional<std::uint64_t> expectedGeneration) {
  const auto generation = expectedGeneration.value_or(ideMembershipGeneration_);
  const auto signature = expectedSignature.value_or(ideDiscoverySignature_);
  const EngineCallError cancelled{CancellationError{}};
  const auto weak = weakSelf(this);
  const auto sameContext = [&](const DiscoveryController& self) {
    return self.ideMembershipGeneration_ == generation && self.ideDiscoverySignature_ == signature;
  };
  while (!ideMembershipCoordinator_.cacheHintBootstrapCompleted()) {
    if (task->isCancelled() || !neighbours_.monitoringDesiredActive() || !published_.isProcessMonitoringActive() ||
        !sameContext(*this))
      co_return std::unexpected(cancelled);
    auto slept = sleepFor(task, std::chrono::milliseconds(250));
    (void)co_await slept;
    if (!weak.lock()) co_return std::unexpected(cancelled);
  }
  if (ideDiscoveryScannerID_) co_return std::unexpected(admissionError("IDE discovery is busy."));
  const std::string slot = makeUUID();
  ideDiscoveryScannerID_ = slot;
  published_.isRefreshingIDEDiscovery.set(true);
  std::expected<void, EngineCallError> outcome;
  for (;;) {
    if (task->isCancelled() || !sameContext(*this)) {
      outcome = std::unexpected(cancelled);
      break;
    }
    const auto revision = ideMembershipRevision_;
    auto explicitRoots = membershipExplicitProjectRoots(ideMembershipProjectRoot_, {});
    if (targetRoot) {
      explicitRoots.push_back(OverviewProcessGrouping::normalizedProjectPath(*targetRoot));
      std::ranges::sort(explicitRoots);
      explicitRoots.erase(std::unique(explicitRoots.begin(), explicitRoots.end()), explicitRoots.end());
    }
    auto discovered = co_await runOwnerCommitDiscovery(task, preferCachedDiskUsage, true, false, explicitRoots);
    auto self = weak.lock();
    if (!self) co_return std::unexpected(cancelled);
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
    if (targetRoot && !ideMembershipCoordinator_.acceptedRootKeys().contains(
                          OverviewProcessGrouping::normalizedProjectPath(*targetRoot))) {
      outcome = std::unexpected(admissionError("Fresh IDE discovery did not return the cloned project row."));
      break;
    }
    if (targetRoot) {
      if (published_.processScanError()) published_.processScanError.set(std::nullopt);
      if (updatesStatusText) context_.statusText.set("IDE discovery refreshed");
    }
    break;
  }
  releaseDiscoveryScannerSlot(slot);
  co_return outcome;
}

void DiscoveryController::publishExactIDEEntry(const IdeDiscoveryEntry& entry,
                                               const std::optional<std::string>& readinessApplication) {
  (void)ideMembershipCoordinator_.acceptExactPresentEntries({entry}, {entry.projectRoot()});
  auto entries = IDEMembershipReconciler::upsertingExactEntry(neighbours_.ideDiscoveryEntries(), entry);
  neighbours_.handOffReconciledEntries(entries);
  neighbours_.publishChangedIDEDiscoveryEntries(std::move(entries), std::nullopt);
  addValidatedProjectRoots({entry});
  ideMembershipCacheReplacementRequired_ = true;
  if (readinessApplication) neighbours_.cancelServerReadinessRefresh(entry.projectRoot(), *readinessApplication);
  neighbours_.restartProcessPresentation();
  neighbours_.scheduleDeviceSnapshotPublish(350'000'000);
}

// ---- After a project delete -------------------------------------------------------------------------

void DiscoveryController::removeDeletedProjectFromMembership(const std::string& projectRoot) {
  ++ideMembershipGeneration_;
  ++ideMembershipRevision_;
  completeLocalMembershipAuthorityGeneration_.reset();
  lastEnrichedIDEMembershipRevision_.reset();
  ideMembershipCoordinator_.removeProjectRoot(projectRoot);
  serverLifecycleMembershipContinuity_.retire({projectRoot});
  ideMembershipCacheReplacementRequired_ = true;
  removeValidatedProjectRoot(projectRoot);
}

bool DiscoveryController::isProjectDeleteDiscoveryContextCurrent(const std::string& signature) const {
  return neighbours_.monitoringDesiredActive() && published_.isProcessMonitoringActive() && !signature.empty() &&
         signature == ideDiscoverySignature_;
}

void DiscoveryController::requestDiscoveryAfterProjectDelete(const std::string& signature, bool includeDryRun,
                                                             bool wasDryRun) {
  if (!includeDryRun && wasDryRun) return;
  if (!isProjectDeleteDiscoveryContextCurrent(signature)) return;
  startBestEffortIDEDiscoveryAfterProjectDelete(signature);
}

void DiscoveryController::startBestEffortIDEDiscoveryAfterProjectDelete(const std::string& signature) {
  context_.noteHook("startBestEffortIDEDiscoveryAfterProjectDelete");
  if (projectDeleteIDEDiscoveryTask_) projectDeleteIDEDiscoveryTask_->cancel();
  const auto taskID = makeUUID();
  projectDeleteIDEDiscoveryTaskID_ = taskID;
  const auto weak = weakSelf(this);
  projectDeleteIDEDiscoveryTask_ = tasks_.start(
      [weak, signature, taskID](TaskHandle task) { return projectDeleteDiscoveryBody(weak, task, signature, taskID); });
}

Async<void> DiscoveryController::projectDeleteDiscoveryBody(std::weak_ptr<DiscoveryController> weak, TaskHandle task,
                                                            std::string signature, std::string taskID) {
  const auto clear = [&weak, &taskID] {
    auto self = weak.lock();
    if (!self || self->projectDeleteIDEDiscoveryTaskID_ != taskID) return;
    self->projectDeleteIDEDiscoveryTask_.reset();
    self->projectDeleteIDEDiscoveryTaskID_.reset();
  };
  std::optional<std::string> failure;
  {
    auto self = weak.lock();
    if (!self) co_return;
    if (!self->isProjectDeleteDiscoveryContextCurrent(signature)) {
      self.reset();
      clear();
      co_return;
    }
    // The actor's clock, so a wait follows the same time as every other timer of the self.
    const auto deadline = self->context_.actor().uptime() + kDiscoveryBusyWait;
    bool proceed = true;
    while (proceed) {
      if (task->isCancelled() || !self->isProjectDeleteDiscoveryContextCurrent(signature)) {
        proceed = false;
        break;
      }
      if (!self->ideDiscoveryScannerID_) break;
      const auto now = self->context_.actor().uptime();
      if (now >= deadline) {
        failure = kDiscoveryRemainedBusy;
        proceed = false;
        break;
      }
      self.reset();
      auto slept = sleepFor(task, std::min<std::chrono::nanoseconds>(kDiscoveryBusyPoll, deadline - now));
      co_await slept;
      self = weak.lock();
      if (!self) co_return;
    }
    if (proceed) {
      auto refreshed = co_await self->refreshIDEDiscoveryAfterProjectCloneAttempt(task, std::nullopt, false, false,
                                                                                  std::nullopt, std::nullopt);
      self = weak.lock();
      if (!self) co_return;
      if (!refreshed && !std::holds_alternative<CancellationError>(refreshed.error()) && !task->isCancelled())
        failure = describe(refreshed.error());
    }
    if (failure) self->published_.processScanError.set(*failure);
  }
  clear();
}

}  // namespace velmora::mac
