// The process scan's polling (discovery_controller.hpp): the repeating scan of the polled context
// and its cadence, one scan through the refresh coordinator, and the gate that decides whether a
// scan's result or failure is published.

#include <chrono>

#include "store/discovery/discovery_controller.hpp"

namespace velmora::mac {

using std::chrono::nanoseconds;

namespace {
constexpr std::uint64_t kScanResultLimit = 512;
}  // namespace

void DiscoveryController::startProcessPollingLoopIfNeeded(const PollingContext& polled) {
  if (processPollingTask_) return;
  const auto weak = weakSelf(this);
  processPollingTask_ = tasks_.start([weak, polled](TaskHandle task) {
    return processPollingLoop(weak, task, polled.projectRoot, polled.applicationName, polled.signature);
  });
}

Async<void> DiscoveryController::processPollingLoop(std::weak_ptr<DiscoveryController> weak, TaskHandle task,
                                                    std::string projectRoot, std::string applicationName,
                                                    std::string signature) {
  while (!task->isCancelled()) {
    std::uint64_t interval = ProcessPollingCadencePolicy::backgroundIdleIntervalNanoseconds;
    if (auto self = weak.lock()) {
      co_await self->refreshProcessesNow(task, projectRoot, applicationName, signature);
      interval = self->processPollingIntervalNanoseconds();
    }
    auto pause = sleepFor(task, nanoseconds(interval));
    co_await pause;
  }
}

std::uint64_t DiscoveryController::processPollingIntervalNanoseconds() const {
  const auto demand = neighbours_.processPollingDemand();
  return ProcessPollingCadencePolicy::intervalNanoseconds(demand.applicationActive, demand.immediate, demand.deferred);
}

void DiscoveryController::restartProcessPollingLoopForCadenceChange() {
  if (!neighbours_.monitoringDesiredActive() || !published_.isProcessMonitoringActive() ||
      processPollingSignature_.empty())
    return;
  if (processPollingTask_) processPollingTask_->cancel();
  processPollingTask_.reset();
  startProcessPollingLoopIfNeeded({ideMembershipProjectRoot_, ideMembershipApplicationName_, processPollingSignature_});
}

// The context is three strings rather than one struct: a braced temporary passed by value into a
// coroutine is destroyed twice by the compiler the app is built with.
Async<void> DiscoveryController::refreshProcessesNow(TaskHandle task, std::string projectRoot,
                                                     std::string applicationName, std::string signature) {
  if (signature != processPollingSignature_ || !published_.isProcessMonitoringActive()) co_return;
  const auto result = co_await fetchProcessSnapshot(task);
  if (signature != processPollingSignature_) co_return;
  const bool hasLoop = processPollingTask_ != nullptr;
  auto& active = published_.isProcessMonitoringActive;
  switch (result.kind) {
    case ProcessScanRefreshResult::Kind::success:
      if (applySuccessfulProcessScan(*result.snapshot, result.token)) {
        neighbours_.scheduleServerReadinessRefreshes(*result.snapshot, {projectRoot, applicationName, signature});
        if (active() != hasLoop) active.set(hasLoop);
        neighbours_.scheduleTelegramRemoteControlSync(active());
      }
      break;
    case ProcessScanRefreshResult::Kind::failure:
      if (applyFailedProcessScan(result.message, result.token) && active() != hasLoop) active.set(hasLoop);
      break;
    case ProcessScanRefreshResult::Kind::busy:
    case ProcessScanRefreshResult::Kind::superseded:
      break;
  }
}

Async<DiscoveryController::ProcessScanRefreshResult> DiscoveryController::fetchProcessSnapshot(TaskHandle task) {
  using Kind = ProcessScanRefreshResult::Kind;
  const auto token = processSnapshotRefreshCoordinator_.begin();
  if (!token) co_return ProcessScanRefreshResult{Kind::busy, std::nullopt, {}, {}};
  const auto executable = engineExecutable();
  if (!executable) {
    if (!processSnapshotRefreshCoordinator_.finish(*token))
      co_return ProcessScanRefreshResult{Kind::superseded, std::nullopt, {}, {}};
    co_return ProcessScanRefreshResult{Kind::failure, std::nullopt, executable.error(), *token};
  }
  // A scan runs to its end: a loop restarted for a new cadence finds it busy and skips that pass.
  (void)task;
  auto scanner = scanner_;
  const std::string path = *executable;
  OffMainAwaiter<EngineResult<ProcessScanSnapshot>> scan(
      context_.actor(), std::stop_token(), [scanner, path](std::stop_token stop) {
        return scanner->fetch(path, "", "", static_cast<std::int64_t>(kScanResultLimit), stop);
      });
  auto scanned = co_await scan;
  if (!processSnapshotRefreshCoordinator_.finish(*token))
    co_return ProcessScanRefreshResult{Kind::superseded, std::nullopt, {}, {}};
  if (!scanned) co_return ProcessScanRefreshResult{Kind::failure, std::nullopt, describe(scanned.error()), *token};
  co_return ProcessScanRefreshResult{Kind::success, std::move(*scanned), {}, *token};
}

bool DiscoveryController::applySuccessfulProcessScan(const ProcessScanSnapshot& snapshot,
                                                     const ProcessSnapshotRefreshCoordinator::Token& token) {
  if (!processSnapshotRefreshCoordinator_.claimPublication(token) || !neighbours_.monitoringDesiredActive() ||
      !published_.isProcessMonitoringActive())
    return false;
  const auto previous = neighbours_.presentedProcessSnapshot();
  if (previous && snapshot.observedAtUnixMs < previous->observedAtUnixMs) return false;
  const auto failuresBefore = processMonitorFailureGate_.consecutiveFailureCount();
  processMonitorFailureGate_.reset();
  if (published_.processMonitorError()) published_.processMonitorError.set(std::nullopt);
  if (published_.processScanError()) published_.processScanError.set(std::nullopt);
  neighbours_.publishProcessScan(snapshot, previous, failuresBefore > 0);
  return true;
}

bool DiscoveryController::applyFailedProcessScan(const std::string& message,
                                                 const ProcessSnapshotRefreshCoordinator::Token& token) {
  if (!processSnapshotRefreshCoordinator_.claimPublication(token)) return false;
  const auto visible = processMonitorFailureGate_.recordFailure(message);
  if (published_.processMonitorError() != visible) published_.processMonitorError.set(visible);
  if (published_.processScanError() != message) published_.processScanError.set(message);
  if (processMonitorFailureGate_.requiresActionFailClosed()) neighbours_.failClosedAfterProcessScanFailures();
  return true;
}

void DiscoveryController::refreshProcessSnapshotAfterIDEStateChange() {
  const auto weak = weakSelf(this);
  tasks_.start([weak](TaskHandle task) { return refreshAfterIDEStateChange(weak, task); });
}

Async<void> DiscoveryController::refreshAfterIDEStateChange(std::weak_ptr<DiscoveryController> weak, TaskHandle task) {
  auto self = weak.lock();
  if (!self) co_return;
  const auto result = co_await self->fetchProcessSnapshot(task);
  if (result.kind == ProcessScanRefreshResult::Kind::success)
    self->applySuccessfulProcessScan(*result.snapshot, result.token);
  else if (result.kind == ProcessScanRefreshResult::Kind::failure)
    self->applyFailedProcessScan(result.message, result.token);
}

}  // namespace velmora::mac
