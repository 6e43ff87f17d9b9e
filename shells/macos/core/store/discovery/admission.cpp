// Admission (discovery_controller.hpp): a new project root (a clone's or an import's target)
// admitted and published at once through exact discovery, the background discovery of a received
// clone that could not be admitted, the membership discovery after a clone attempt, the publication
// of one exactly rediscovered row, and after a project delete its root's removal from the
// membership and a best-effort discovery that brings the list back in line with the disk.

#include <algorithm>
#include <chrono>

#include "overview/overview_process_grouping.hpp"
#include "store/discovery/discovery_controller.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

// Brings the published project list in line with the disk after one project appears or goes.
// Admission queues the new root, asks the engine about exactly that project and merges the single
// row; a received clone's background run and the run after a delete share one membership pass that
// holds the discovery scanner slot. A suspended coroutine can wake up to a released controller or
// another context, so the code locks a weak reference again and compares the captured signature or
// generation before it publishes. A CancellationError stands for such a change and is kept out of
// the workspace's error line.
EngineCallError admissionError(const std::string& message) {
  return EngineCallError(ProcessScannerClientInputError{message});
}

const std::string kDiscoveryRemainedBusy = "IDE discovery remained busy after the project deletion attempt.";
// The wait after a delete looks at the scanner slot every 250 ms for up to 30 s, so about 120
// looks before it gives up.
constexpr auto kDiscoveryBusyWait = std::chrono::seconds(30);
constexpr auto kDiscoveryBusyPoll = std::chrono::milliseconds(250);

}  // namespace

// ---- Admitting a new project ---------------------------------------------------------------------------

bool DiscoveryController::projectIsPublished(const std::string& projectRoot) const {
  // Both sides are compared in normalized form, so two spellings that normalize alike count as one
  // project. A root that normalizes to nothing is not published.
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty() || !ideMembershipCoordinator_.acceptedRootKeys().contains(key)) return false;
  return std::ranges::any_of(neighbours_.ideDiscoveryEntries(), [&](const IdeDiscoveryEntry& entry) {
    return OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()) == key;
  });
}

// The empty signature is refused on its own because clearSignatures leaves the member empty too,
// and two empty strings would otherwise compare equal.
bool DiscoveryController::postCloneIDEDiscoveryIsCurrent(const std::string& expectedSignature,
                                                         std::uint64_t expectedMembershipGeneration) const {
  return neighbours_.monitoringDesiredActive() && published_.isProcessMonitoringActive() &&
         !expectedSignature.empty() && ideDiscoverySignature_ == expectedSignature &&
         ideMembershipGeneration_ == expectedMembershipGeneration;
}

Async<bool> DiscoveryController::integrateProjectImmediately(TaskHandle task, std::string projectRoot) {
  // Taken before the suspension: the controller may be released during the admission, and the
  // error line can then no longer be written.
  const auto weak = weakSelf(this);
  auto admitted = co_await admitProjectImmediately(std::move(task), std::move(projectRoot));
  if (admitted) co_return true;
  // Failed attempts have already written their text inside the admission; an early failure such as
  // an empty root reaches the error line only here.
  if (!std::holds_alternative<CancellationError>(admitted.error()))
    if (auto self = weak.lock()) self->published_.processScanError.set(describe(admitted.error()));
  co_return false;
}

Async<std::expected<void, EngineCallError>> DiscoveryController::admitProjectImmediately(TaskHandle task,
                                                                                         std::string projectRoot) {
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty()) co_return std::unexpected(admissionError("Project root is empty."));
  // Queued before the first engine run, so that membership passes can send the root as an explicit
  // one as well. Nothing in this method takes it out again when the attempts fail.
  ideMembershipCoordinator_.enqueueExplicitProjectRoot(key);
  // The new folder changed what is on disk: the next pass measures its size exactly.
  IDEPostCloneDiscoveryPolicy::markExactDiskUsageDue(ideDiskUsageRefreshSchedule_);
  // Read once for all attempts. A delete that raises the generation from 7 to 8 during a pause
  // therefore ends this admission as cancelled instead of letting it continue in the changed
  // membership.
  const auto signature = ideDiscoverySignature_;
  const auto generation = ideMembershipGeneration_;
  const EngineCallError cancelled{CancellationError{}};
  const auto weak = weakSelf(this);
  // A few exact discoveries, a short pause between them, until the row is published.
  for (int attempt = 0;; ++attempt) {
    auto self = weak.lock();
    if (!self || task->isCancelled() || !self->postCloneIDEDiscoveryIsCurrent(signature, generation))
      co_return std::unexpected(cancelled);
    // Another pass may have published the row before the first attempt or during a pause; the
    // engine run is then spared.
    if (self->projectIsPublished(key)) co_return std::expected<void, EngineCallError>{};
    // The strong reference is dropped before suspending, so that this waiting coroutine does not
    // keep the controller alive.
    self.reset();
    auto refreshed = co_await refreshExactIDEDiscoveryAfterProjectAdmission(task, key, signature, generation);
    self = weak.lock();
    if (!self) co_return std::unexpected(cancelled);
    if (refreshed && self->projectIsPublished(key)) co_return std::expected<void, EngineCallError>{};
    const EngineCallError failure =
        refreshed ? admissionError("Exact IDE discovery did not publish the project row.") : refreshed.error();
    // A stale context wins over the engine's own failure: the caller gets a cancellation, and no
    // error text from the old context is shown.
    if (std::holds_alternative<CancellationError>(failure) || task->isCancelled() ||
        !self->postCloneIDEDiscoveryIsCurrent(signature, generation))
      co_return std::unexpected(cancelled);
    self->published_.processScanError.set(describe(failure));
    // Attempts count from 0, so the third failure (attempt 2) returns the error after two pauses
    // of 250 ms. Its text has been set just before.
    if (attempt >= 2) co_return std::unexpected(failure);
    self.reset();
    auto pause = sleepFor(task, std::chrono::milliseconds(250));
    if (!co_await pause) co_return std::unexpected(cancelled);
  }
}

Async<std::expected<void, EngineCallError>> DiscoveryController::refreshExactIDEDiscoveryAfterProjectAdmission(
    TaskHandle task, std::string projectRoot, std::string signature, std::uint64_t generation) {
  const EngineCallError cancelled{CancellationError{}};
  // Checked before the engine is located, so a context that has already changed costs no run.
  if (!postCloneIDEDiscoveryIsCurrent(signature, generation)) co_return std::unexpected(cancelled);
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty()) co_return std::unexpected(admissionError("Project root is empty."));
  const auto executable = context_.locateEngine();
  if (!executable) co_return std::unexpected(EngineCallError(executable.error()));
  const auto cachePath = ideDiscoveryCachePath();
  if (!cachePath) co_return std::unexpected(admissionError(cachePath.error()));
  const auto weak = weakSelf(this);
  // The closure owns copies of the paths and a share of the scanner, so the engine run does not
  // depend on the controller's lifetime. The task's stop token is passed along to end the run with
  // the task.
  OffMainAwaiter<EngineResult<IdeDiscoverySnapshot>> discover(
      task->actor(), task->stopToken(),
      [scanner = scanner_, exe = *executable, path = *cachePath, projectRoot](std::stop_token stop) {
        return scanner->discoverExactIDEProject(exe, path, projectRoot, std::move(stop));
      });
  auto snapshot = co_await discover;
  auto self = weak.lock();
  // The state may have moved during the engine run. From here to the end nothing suspends, so on
  // the main actor this one check covers the whole publication below.
  if (!self || task->isCancelled() || !self->postCloneIDEDiscoveryIsCurrent(signature, generation))
    co_return std::unexpected(cancelled);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  // Incomplete coverage is refused before the rows are looked at, even when the wanted row is
  // among them.
  if (snapshot->coverage != IdeDiscoveryCoverage::complete)
    co_return std::unexpected(admissionError("Exact IDE discovery could not prove complete coverage for the project."));
  // Only a snapshot of exactly this project may stand for it.
  const auto matching = std::ranges::count_if(snapshot->entries, [&](const IdeDiscoveryEntry& entry) {
    return OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()) == key;
  });
  // Both conditions are needed: a snapshot with the wanted row and a second, foreign one has one
  // match but two entries and is refused, as is a single row of another project.
  if (matching != 1 || snapshot->entries.size() != 1)
    co_return std::unexpected(admissionError("Exact IDE discovery did not return one authoritative project row."));
  const auto& entry = snapshot->entries.front();
  // Membership and rows are read before the publication, which accepts the root and replaces the
  // list; read afterwards, a new project would look like an old member. The rows are copied, not
  // referenced, for the same reason.
  const bool wasMember = ideMembershipCoordinator_.acceptedRootKeys().contains(key);
  const auto previous = neighbours_.ideDiscoveryEntries();
  publishExactIDEEntry(entry, std::nullopt);
  // A new member is a new membership: the enrichment of the list runs for it again.
  if (!wasMember || !IDEMembershipReconciler::hasSameMembership(previous, neighbours_.ideDiscoveryEntries())) {
    ++ideMembershipRevision_;
    lastEnrichedIDEMembershipRevision_.reset();
  }
  // A device snapshot must not lack the new project: without a complete membership a complete pass
  // runs first and publishes it.
  switch (IDEPostCloneDeviceReconciliationPolicy::decision(completedFreshIDEDiscoverySignatures_.contains(signature))) {
    case IDEPostCloneDeviceReconciliationDecision::publishImmediately:
      neighbours_.scheduleDeviceSnapshotPublish(0);
      break;
    case IDEPostCloneDeviceReconciliationDecision::refreshCompleteMembership:
      requestImmediateCompleteIDEMembershipRefresh(signature, generation);
      break;
  }
  for (const auto& enriched : ideMembershipCoordinator_.enrichmentEntries(overviewIDEs()))
    neighbours_.scheduleApplicationAgentsGuidanceSync(enriched, true);
  // Clears the text an earlier failed attempt of the same admission may have left.
  published_.processScanError.set(std::nullopt);
  // Success is read back from the membership and the published rows, not assumed from the calls
  // above. A failure here makes the admission loop try again.
  if (!projectIsPublished(key))
    co_return std::unexpected(admissionError("The project row was not committed to the shared workspace."));
  co_return std::expected<void, EngineCallError>{};
}

// ---- The background discovery after a received clone that could not be admitted ------------------------

void DiscoveryController::startBestEffortAccountCloneIDEDiscovery(const std::string& requestID,
                                                                  const std::optional<std::string>& targetProjectRoot) {
  // Without a usable target there is nothing to look for, and a run already under way for the
  // request is left alone.
  if (!targetProjectRoot || OverviewProcessGrouping::normalizedProjectPath(*targetProjectRoot).empty()) return;
  ideMembershipCoordinator_.enqueueExplicitProjectRoot(OverviewProcessGrouping::normalizedProjectPath(*targetProjectRoot));
  // Only the run of the same request is cancelled; other requests keep theirs. The cancelled run
  // may still have to unwind, which is why each run carries an id of its own.
  if (const auto running = accountCloneIDEDiscoveryTasks_.find(requestID);
      running != accountCloneIDEDiscoveryTasks_.end() && running->second)
    running->second->cancel();
  const std::string runID = makeUUID();
  const auto signature = ideDiscoverySignature_;
  const auto generation = ideMembershipGeneration_;
  // Stored before the start because the body may end inside the start call and must find its own
  // id in order to remove it.
  accountCloneIDEDiscoveryTaskIDs_.insert_or_assign(requestID, runID);
  const auto weak = weakSelf(this);
  auto started =
      tasks_.start([weak, requestID, runID, root = *targetProjectRoot, signature, generation](TaskHandle task) {
        return accountCloneIDEDiscoveryBody(weak, std::move(task), requestID, runID, root, signature, generation);
      });
  // A run that ended before its first pause has already removed its id.
  const auto current = accountCloneIDEDiscoveryTaskIDs_.find(requestID);
  // The handle is kept only while this run's id is still registered. With no id left, the run is
  // over and a replaced run's old handle is erased; with a different id, a newer run owns the
  // entries and nothing is touched.
  if (current != accountCloneIDEDiscoveryTaskIDs_.end() && current->second == runID)
    accountCloneIDEDiscoveryTasks_.insert_or_assign(requestID, std::move(started));
  else if (current == accountCloneIDEDiscoveryTaskIDs_.end())
    accountCloneIDEDiscoveryTasks_.erase(requestID);
}

Async<void> DiscoveryController::accountCloneIDEDiscoveryBody(std::weak_ptr<DiscoveryController> weak, TaskHandle task,
                                                              std::string requestID, std::string runID,
                                                              std::string projectRoot, std::string signature,
                                                              std::uint64_t generation) {
  if (!weak.lock()) co_return;
  co_await refreshPostCloneIDEMembership(weak, task, projectRoot, signature, generation);
  auto self = weak.lock();
  if (!self) co_return;
  // A newer run for the same request keeps its entries.
  const auto current = self->accountCloneIDEDiscoveryTaskIDs_.find(requestID);
  // A replaced run wakes up, finds another id and leaves, so it cannot erase the handle of its
  // successor.
  if (current == self->accountCloneIDEDiscoveryTaskIDs_.end() || current->second != runID) co_return;
  self->accountCloneIDEDiscoveryTaskIDs_.erase(current);
  self->accountCloneIDEDiscoveryTasks_.erase(requestID);
}

// Waits while another pass holds the scanner and otherwise runs the shared membership pass itself.
// Waiting does not count as a failure; only refreshes that return an error do, and the third of
// those ends the loop.
Async<void> DiscoveryController::refreshPostCloneIDEMembership(std::weak_ptr<DiscoveryController> weak,
                                                               TaskHandle task, std::string projectRoot,
                                                               std::string signature, std::uint64_t generation) {
  if (OverviewProcessGrouping::normalizedProjectPath(projectRoot).empty()) co_return;
  int failures = 0;
  for (;;) {
    auto self = weak.lock();
    if (!self || task->isCancelled() || !self->postCloneIDEDiscoveryIsCurrent(signature, generation)) co_return;
    // Both are required: a published row alone may come from an exact discovery, without a fresh
    // complete pass for this signature behind it.
    if (self->completedFreshIDEDiscoverySignatures_.contains(signature) && self->projectIsPublished(projectRoot)) {
      self->neighbours_.scheduleDeviceSnapshotPublish(0);
      co_return;
    }
    if (self->ideDiscoveryScannerID_) {
      // A pass is running: it may bring the project in; look again shortly instead of starting another.
      self.reset();
      auto slept = sleepFor(task, std::chrono::milliseconds(250));
      if (!co_await slept) co_return;
      continue;
    }
    auto refreshed =
        co_await self->refreshIDEDiscoveryAfterProjectCloneAttempt(task, projectRoot, false, true, signature, generation);
    // With a target root, the refresh succeeds only if the root was accepted, so no further check
    // is needed here.
    if (refreshed) co_return;
    self = weak.lock();
    if (!self || std::holds_alternative<CancellationError>(refreshed.error()) || task->isCancelled() ||
        !self->postCloneIDEDiscoveryIsCurrent(signature, generation))
      co_return;
    self->published_.processScanError.set(describe(refreshed.error()));
    // The counter is tested before it is raised: failures at 0 and 1 lead to another try, the one
    // at 2 ends the run with its text already set.
    if (failures >= 2) co_return;
    ++failures;
    self.reset();
    auto slept = sleepFor(task, std::chrono::milliseconds(250));
    if (!co_await slept) co_return;
  }
}

Async<std::expected<void, EngineCallError>> DiscoveryController::refreshIDEDiscoveryAfterProjectCloneAttempt(
    TaskHandle task, std::optional<std::string> targetRoot, bool updatesStatusText, bool preferCachedDiskUsage,
    std::optional<std::string> expectedSignature, std::optional<std::uint64_t> expectedGeneration) {
  // The clone's run passes the values it captured at its start and is cancelled when they are
  // outdated. The run after a delete passes none and so works under the generation current at this
  // call.
  const auto generation = expectedGeneration.value_or(ideMembershipGeneration_);
  const auto signature = expectedSignature.value_or(ideDiscoverySignature_);
  const EngineCallError cancelled{CancellationError{}};
  const auto weak = weakSelf(this);
  const auto sameContext = [&](const DiscoveryController& self) {
    return self.ideMembershipGeneration_ == generation && self.ideDiscoverySignature_ == signature;
  };
  // No pass starts until the cache-hint bootstrap is done. This wait has no time limit of its own;
  // it ends early on cancellation, a monitoring stop or a changed context.
  while (!ideMembershipCoordinator_.cacheHintBootstrapCompleted()) {
    if (task->isCancelled() || !neighbours_.monitoringDesiredActive() || !published_.isProcessMonitoringActive() ||
        !sameContext(*this))
      co_return std::unexpected(cancelled);
    auto slept = sleepFor(task, std::chrono::milliseconds(250));
    (void)co_await slept;
    // Must come before the loop condition, which reads members of this object. A cancelled sleep
    // needs no handling here, since the loop's first check sees the cancelled task.
    if (!weak.lock()) co_return std::unexpected(cancelled);
  }
  // Nothing suspends between this test and the assignment of the slot, so two passes cannot both
  // find it free.
  if (ideDiscoveryScannerID_) co_return std::unexpected(admissionError("IDE discovery is busy."));
  const std::string slot = makeUUID();
  ideDiscoveryScannerID_ = slot;
  published_.isRefreshingIDEDiscovery.set(true);
  // A default-constructed outcome means success; the failing paths overwrite it and break, so that
  // they all reach the release of the slot below.
  std::expected<void, EngineCallError> outcome;
  for (;;) {
    if (task->isCancelled() || !sameContext(*this)) {
      outcome = std::unexpected(cancelled);
      break;
    }
    // Remembered to detect a publication during the engine run. If it reads 12 here and an
    // admission raises it to 13 meanwhile, the result is dropped and the loop asks again with
    // freshly collected roots.
    const auto revision = ideMembershipRevision_;
    auto explicitRoots = membershipExplicitProjectRoots(ideMembershipProjectRoot_, {});
    if (targetRoot) {
      explicitRoots.push_back(OverviewProcessGrouping::normalizedProjectPath(*targetRoot));
      // std::unique removes only neighbouring duplicates, hence the sort: b, a, b becomes a, b, b
      // and then a, b.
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
    // The pass has been published by now, so the other projects' rows stay current even when the
    // target is missing and the caller gets an error.
    if (targetRoot && !ideMembershipCoordinator_.acceptedRootKeys().contains(
                          OverviewProcessGrouping::normalizedProjectPath(*targetRoot))) {
      outcome = std::unexpected(admissionError("Fresh IDE discovery did not return the cloned project row."));
      break;
    }
    // Without a target, as after a delete, an existing error text and the status text are left as
    // they are.
    if (targetRoot) {
      if (published_.processScanError()) published_.processScanError.set(std::nullopt);
      if (updatesStatusText) context_.statusText.set("IDE discovery refreshed");
    }
    break;
  }
  // Frees the slot under the id it was taken with. The return for a released controller skips
  // this, as the slot is gone with it.
  releaseDiscoveryScannerSlot(slot);
  co_return outcome;
}

void DiscoveryController::publishExactIDEEntry(const IdeDiscoveryEntry& entry,
                                               const std::optional<std::string>& readinessApplication) {
  (void)ideMembershipCoordinator_.acceptExactPresentEntries({entry}, {entry.projectRoot()});
  auto entries = IDEMembershipReconciler::upsertingExactEntry(neighbours_.ideDiscoveryEntries(), entry);
  // Has to precede the publication, which moves the entries away.
  neighbours_.handOffReconciledEntries(entries);
  neighbours_.publishChangedIDEDiscoveryEntries(std::move(entries), std::nullopt);
  addValidatedProjectRoots({entry});
  ideMembershipCacheReplacementRequired_ = true;
  if (readinessApplication) neighbours_.cancelServerReadinessRefresh(entry.projectRoot(), *readinessApplication);
  neighbours_.restartProcessPresentation();
  // The delay is in nanoseconds: 350'000'000 is 0.35 s. An admission schedules again without delay
  // when the complete membership is already known.
  neighbours_.scheduleDeviceSnapshotPublish(350'000'000);
}

// ---- After a project delete -------------------------------------------------------------------------

void DiscoveryController::removeDeletedProjectFromMembership(const std::string& projectRoot) {
  // The new generation makes work that captured the old one stale, so a pass or an admission begun
  // before the delete cannot publish the removed project again.
  ++ideMembershipGeneration_;
  ++ideMembershipRevision_;
  completeLocalMembershipAuthorityGeneration_.reset();
  lastEnrichedIDEMembershipRevision_.reset();
  ideMembershipCoordinator_.removeProjectRoot(projectRoot);
  serverLifecycleMembershipContinuity_.retire({projectRoot});
  ideMembershipCacheReplacementRequired_ = true;
  removeValidatedProjectRoot(projectRoot);
}

// Compares the signature only. The delete itself raises the generation, so a generation check
// would not tell a changed context from the delete's own effect.
bool DiscoveryController::isProjectDeleteDiscoveryContextCurrent(const std::string& signature) const {
  return neighbours_.monitoringDesiredActive() && published_.isProcessMonitoringActive() && !signature.empty() &&
         signature == ideDiscoverySignature_;
}

void DiscoveryController::requestDiscoveryAfterProjectDelete(const std::string& signature, bool includeDryRun,
                                                             bool wasDryRun) {
  // A dry run starts a discovery only when the caller includes dry runs; a real delete passes this
  // test either way.
  if (!includeDryRun && wasDryRun) return;
  if (!isProjectDeleteDiscoveryContextCurrent(signature)) return;
  startBestEffortIDEDiscoveryAfterProjectDelete(signature);
}

void DiscoveryController::startBestEffortIDEDiscoveryAfterProjectDelete(const std::string& signature) {
  context_.noteHook("startBestEffortIDEDiscoveryAfterProjectDelete");
  if (projectDeleteIDEDiscoveryTask_) projectDeleteIDEDiscoveryTask_->cancel();
  const auto taskID = makeUUID();
  // Replaced before the new task starts, so the cancelled run no longer recognises itself as
  // current and leaves the new handle alone.
  projectDeleteIDEDiscoveryTaskID_ = taskID;
  const auto weak = weakSelf(this);
  projectDeleteIDEDiscoveryTask_ = tasks_.start(
      [weak, signature, taskID](TaskHandle task) { return projectDeleteDiscoveryBody(weak, task, signature, taskID); });
}

Async<void> DiscoveryController::projectDeleteDiscoveryBody(std::weak_ptr<DiscoveryController> weak, TaskHandle task,
                                                            std::string signature, std::string taskID) {
  // Forgets the handle and id only if they still belong to this run. It locks the weak reference
  // itself, so it also works after the local strong one was dropped.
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
      // A free slot ends the wait with proceed still true, which leads straight to the refresh.
      if (!self->ideDiscoveryScannerID_) break;
      const auto now = self->context_.actor().uptime();
      if (now >= deadline) {
        failure = kDiscoveryRemainedBusy;
        proceed = false;
        break;
      }
      self.reset();
      // The last wait is cut to the time left: with 100 ms to the deadline it sleeps 100 ms, not
      // 250. A cancelled sleep is noticed at the top of the loop.
      auto slept = sleepFor(task, std::min<std::chrono::nanoseconds>(kDiscoveryBusyPoll, deadline - now));
      co_await slept;
      self = weak.lock();
      if (!self) co_return;
    }
    if (proceed) {
      // No target, so no particular row is demanded, and cached disk usage is not preferred.
      // Signature and generation are those current now, after the wait.
      auto refreshed = co_await self->refreshIDEDiscoveryAfterProjectCloneAttempt(task, std::nullopt, false, false,
                                                                                  std::nullopt, std::nullopt);
      self = weak.lock();
      if (!self) co_return;
      if (!refreshed && !std::holds_alternative<CancellationError>(refreshed.error()) && !task->isCancelled())
        failure = describe(refreshed.error());
    }
    // Reached with a text after the busy timeout or a failed refresh; cancellations leave the
    // error line untouched.
    if (failure) self->published_.processScanError.set(*failure);
  }
  clear();
}

}  // namespace velmora::mac
