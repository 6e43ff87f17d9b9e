#include "remote_control/remote_lifecycle_lanes.hpp"

#include <utility>

#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

using LaneTasks = std::map<std::string, TaskHandle>;
using PublicationResult = AppOwnedBuildControlProjectionPublicationResult;
using FenceOutcome = RemoteLifecyclePostTerminalSnapshotFenceOutcome;

Async<void> runLaneOperation(TaskHandle task, RemoteLifecycleExecutionLane::Operation operation,
                             std::weak_ptr<LaneTasks> tasks, std::string key) {
  co_await operation(task);
  if (const auto live = tasks.lock()) live->erase(key);
}

Async<void> runPublication(TaskHandle task, RemoteLifecyclePostTerminalProjectionConfirmationState::Operation operation,
                           std::shared_ptr<std::optional<PublicationResult>> slot) {
  *slot = co_await operation(task);
}

}  // namespace

RemoteLifecycleExecutionLane::RemoteLifecycleExecutionLane(MainActor& actor)
    : actor_(actor), tasks_(std::make_shared<LaneTasks>()) {}

bool RemoteLifecycleExecutionLane::submit(const std::string& actionID, Operation operation) {
  if (actionID.empty() || tasks_->contains(actionID)) return false;
  std::weak_ptr<LaneTasks> tasks = tasks_;
  (*tasks_)[actionID] = startTask(actor_, [operation = std::move(operation), tasks, actionID](TaskHandle task) {
    return runLaneOperation(std::move(task), operation, tasks, actionID);
  });
  return true;
}

bool RemoteLifecycleExecutionLane::isActive(const std::string& actionID) const { return tasks_->contains(actionID); }

void RemoteLifecyclePollAdmissionGate::settle() {
  if (settled_) return;
  settled_ = true;
  for (auto& waiter : std::exchange(waiters_, {}))
    actor_.post([waiter] {
      if (*waiter.alive) waiter.handle.resume();
    });
}

// --- Reconciliation lane ---

namespace {

Async<void> runReconciliation(TaskHandle task, TaskHandle predecessor,
                              RemoteLifecyclePostTerminalReconciliationLane::Operation operation,
                              std::function<void()> finish) {
  if (predecessor) {
    TaskEndAwaiter ended(predecessor);
    co_await ended;
  }
  if (!task->isCancelled()) co_await operation(task);
  finish();
}

}  // namespace

RemoteLifecyclePostTerminalReconciliationLane::RemoteLifecyclePostTerminalReconciliationLane(MainActor& actor)
    : actor_(actor), tables_(std::make_shared<Tables>()) {}

RemoteLifecyclePostTerminalReconciliationLane::~RemoteLifecyclePostTerminalReconciliationLane() { cancelAll(); }

std::pair<TaskHandle, bool> RemoteLifecyclePostTerminalReconciliationLane::retain(const std::string& actionID,
                                                                                 Operation operation) {
  if (actionID.empty()) return {nullptr, false};
  if (const auto found = tables_->owners.find(actionID); found != tables_->owners.end())
    return {found->second.task, false};
  const std::string ownerID = makeUUID();
  TaskHandle predecessor = tables_->serialTail ? tables_->serialTail->task : nullptr;
  std::weak_ptr<Tables> tables = tables_;
  // Only the owner still retained under the id (and still the tail) is forgotten: one replaced or
  // cancelled meanwhile changes nothing.
  auto finish = [tables, actionID, ownerID] {
    const auto live = tables.lock();
    if (!live) return;
    const auto found = live->owners.find(actionID);
    if (found == live->owners.end() || found->second.id != ownerID) return;
    live->owners.erase(found);
    if (live->serialTail && live->serialTail->id == ownerID) live->serialTail.reset();
  };
  TaskHandle task = startTask(actor_, [predecessor, operation = std::move(operation), finish](TaskHandle self) {
    return runReconciliation(std::move(self), predecessor, operation, finish);
  });
  const Owner owner{ownerID, task};
  tables_->owners[actionID] = owner;
  tables_->serialTail = owner;
  return {task, true};
}

bool RemoteLifecyclePostTerminalReconciliationLane::submit(const std::string& actionID, Operation operation) {
  return retain(actionID, std::move(operation)).second;
}

Async<bool> RemoteLifecyclePostTerminalReconciliationLane::submitAndWait(const std::string& actionID,
                                                                         Operation operation) {
  const auto [task, isNew] = retain(actionID, std::move(operation));
  if (!task) co_return false;
  TaskEndAwaiter ended(task);
  co_await ended;
  co_return isNew;
}

bool RemoteLifecyclePostTerminalReconciliationLane::isActive(const std::string& actionID) const {
  return tables_->owners.contains(actionID);
}

void RemoteLifecyclePostTerminalReconciliationLane::cancelAll() {
  std::vector<TaskHandle> taken;
  for (auto& [id, owner] : tables_->owners) taken.push_back(owner.task);
  tables_->owners.clear();
  tables_->serialTail.reset();
  for (const auto& task : taken) task->cancel();
}

// --- Confirmation state ---

RemoteLifecyclePostTerminalProjectionConfirmationState::RemoteLifecyclePostTerminalProjectionConfirmationState(
    MainActor& actor)
    : actor_(actor), tables_(std::make_shared<Tables>()) {}

Async<PublicationResult> RemoteLifecyclePostTerminalProjectionConfirmationState::resolve(
    RemoteLifecyclePostTerminalProjectionAdapter adapter, Operation operation) {
  return resolveIn(actor_, tables_, adapter, std::move(operation));
}

Async<PublicationResult> RemoteLifecyclePostTerminalProjectionConfirmationState::resolveIn(
    MainActor& actor, std::shared_ptr<Tables> tables, RemoteLifecyclePostTerminalProjectionAdapter adapter,
    Operation operation) {
  if (const auto settled = tables->settled.find(adapter); settled != tables->settled.end()) co_return settled->second;
  InFlight resolution;
  if (const auto running = tables->inFlight.find(adapter); running != tables->inFlight.end()) {
    resolution = running->second;
  } else {
    resolution.id = makeUUID();
    resolution.result = std::make_shared<std::optional<PublicationResult>>();
    resolution.task = startTask(actor, [operation = std::move(operation), slot = resolution.result](TaskHandle task) {
      return runPublication(std::move(task), operation, slot);
    });
    tables->inFlight[adapter] = resolution;
  }
  TaskEndAwaiter ended(resolution.task);
  co_await ended;
  // A publication cancelled before it answered counts as not delivered.
  const PublicationResult result = resolution.result->value_or(PublicationResult::retryableFailure);
  if (const auto running = tables->inFlight.find(adapter);
      running != tables->inFlight.end() && running->second.id == resolution.id) {
    tables->inFlight.erase(running);
    if (result != PublicationResult::retryableFailure) tables->settled[adapter] = result;
  }
  if (const auto settled = tables->settled.find(adapter); settled != tables->settled.end()) co_return settled->second;
  co_return result;
}

void RemoteLifecyclePostTerminalProjectionConfirmationState::cancelInFlight() {
  std::vector<TaskHandle> taken;
  for (auto& [adapter, resolution] : tables_->inFlight) taken.push_back(resolution.task);
  tables_->inFlight.clear();
  for (const auto& task : taken) task->cancel();
}

PublicationResult RemoteLifecyclePostTerminalProjectionConfirmationState::combined(PublicationResult accountDevice,
                                                                                   PublicationResult telegram) {
  if (accountDevice == PublicationResult::retryableFailure || telegram == PublicationResult::retryableFailure)
    return PublicationResult::retryableFailure;
  if (accountDevice == PublicationResult::unavailable && telegram == PublicationResult::unavailable)
    return PublicationResult::unavailable;
  return PublicationResult::confirmed;
}

// --- Fence ---

Async<FenceOutcome> RemoteLifecyclePostTerminalSnapshotFence::reconcile(TaskHandle task, Steps steps) {
  const auto recorded = steps.recordTerminalProgress();
  if (!recorded) co_return FenceOutcome::terminalProgressRecordFailed;
  if (recorded->phase != RemoteLifecycleProgressPhase::terminal) co_return FenceOutcome::ignoredNonTerminalEvent;
  if (const auto settled = co_await steps.awaitPreTerminalSnapshotSettlement(task); !settled)
    co_return FenceOutcome::preTerminalSnapshotSettlementFailed;
  if (!co_await steps.confirmTerminalProgress(task)) co_return FenceOutcome::terminalProgressUnconfirmed;
  if (const auto refreshed = co_await steps.refreshAuthoritativeProcessObservation(task); !refreshed)
    co_return FenceOutcome::authoritativeProcessObservationFailed;
  if (const auto published = co_await steps.publishFreshSnapshot(task); !published)
    co_return FenceOutcome::snapshotPublicationFailed;
  co_return FenceOutcome::snapshotPublished;
}

}  // namespace velmora::mac
