// The server memory controller: the inspections, the monitors' hand-over and the adaptive memory
// reset (server_memory_controller.hpp).

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "runner/engine_binary_locator.hpp"
#include "store/failure_alerts.hpp"
#include "store/server_memory/server_memory_controller.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace std::chrono_literals;

constexpr auto kRefreshInterval = 30s;

ServerMemoryInspectionState unavailable(std::string message) {
  return ServerMemoryInspectionState{ServerMemoryInspectionState::Unavailable{std::move(message)}};
}

ServerMemoryInspectionState loading() { return ServerMemoryInspectionState{ServerMemoryInspectionState::Loading{}}; }

bool isSelectable(const IdeDiscoveryEntry& entry, const std::string& application) {
  const auto& selectable = entry.selectableApplications();
  return !application.empty() && std::find(selectable.begin(), selectable.end(), application) != selectable.end();
}

// The client's own refusals carry no text to show; the alert names what went wrong.
EngineCallError engineCallError(const ServerMemoryInspectionError& error) {
  if (const auto* call = std::get_if<EngineCallError>(&error)) return *call;
  const auto& client = std::get<ServerMemoryInspectionClientError>(error);
  if (client.kind == ServerMemoryInspectionClientError::Kind::emptyResponse)
    return ProcessScannerClientInputError{"The engine returned no memory state."};
  return ProcessScannerClientInputError{"The engine returned an unreadable memory state: " + client.message};
}

}  // namespace

ServerMemoryController::ServerMemoryController(StoreContext& context, Neighbours& neighbours,
                                               std::shared_ptr<ServerMemoryInspectionClient> inspectionClient,
                                               std::shared_ptr<ServerMemoryMonitorCoordinator> monitorCoordinator)
    : StoreController(context),
      neighbours_(neighbours),
      serverMemoryMonitorCoordinator_(std::move(monitorCoordinator)),
      serverMemoryInspectionClient_(std::move(inspectionClient)) {}

// ---- Targets and the state a view shows -----------------------------------------------------------

std::optional<ServerMemoryInspectionTarget> ServerMemoryController::serverMemoryInspectionTarget(
    const IdeDiscoveryEntry& entry) const {
  const std::string root(text::trim(entry.projectRoot()));
  const auto preferred = entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry));
  const std::string application(text::trim(preferred));
  const std::string environment(text::trim(
      entry.confirmedEnvironmentName(neighbours_.selectedEnvironmentOverride(entry), preferred).value_or("")));
  if (root.empty() || !isSelectable(entry, application) || environment.empty()) return std::nullopt;
  return ServerMemoryInspectionTarget{root, application, environment};
}

std::vector<ServerMemoryInspectionTarget> ServerMemoryController::currentServerMemoryInspectionTargets() const {
  std::map<std::string, ServerMemoryInspectionTarget> byID;
  for (const auto& entry : neighbours_.overviewIDEs()) {
    if (auto target = serverMemoryInspectionTarget(entry)) {
      auto id = target->id();
      byID.insert_or_assign(std::move(id), std::move(*target));
    }
  }
  std::vector<ServerMemoryInspectionTarget> targets;
  targets.reserve(byID.size());
  for (auto& [id, target] : byID) targets.push_back(std::move(target));
  return targets;
}

std::optional<ServerMemoryInspectionState> ServerMemoryController::serverMemoryInspection(
    const IdeDiscoveryEntry& entry) const {
  if (text::trim(entry.projectRoot()).empty()) return unavailable("Project unavailable");
  const std::string application(
      text::trim(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry))));
  if (!isSelectable(entry, application)) return unavailable("Select an Application");
  const auto target = serverMemoryInspectionTarget(entry);
  if (!target) return unavailable("Select an environment");
  const auto& states = serverMemoryInspectionStates();
  if (const auto found = states.find(target->id()); found != states.end()) return found->second;
  return loading();
}

// ---- Inspection refreshes ---------------------------------------------------------------------------

bool ServerMemoryController::isServerMemoryInspectionCurrent(std::uint64_t generation,
                                                             const std::string& signature) const {
  return neighbours_.isMonitoringActive() && generation == serverMemoryInspectionRefreshGeneration_ &&
         signature == serverMemoryInspectionTargetSignature_;
}

void ServerMemoryController::scheduleServerMemoryInspectionRefreshIfNeeded(bool force) {
  if (!neighbours_.isMonitoringActive()) return;
  const auto targets = currentServerMemoryInspectionTargets();
  if (targets.empty()) {
    stopServerMemoryInspectionRefresh(true);
    return;
  }
  std::string signature;
  for (const auto& target : targets) {
    if (!signature.empty()) signature += '\x01';
    signature += target.id();
  }
  const bool changed = signature != serverMemoryInspectionTargetSignature_;
  const auto now = context_.actor().uptime();
  if (lastServerMemoryInspectionRefreshAt_ && !force && !changed &&
      now - *lastServerMemoryInspectionRefreshAt_ < kRefreshInterval)
    return;
  if (serverMemoryInspectionRefreshTask_) {
    // A refresh of the same targets is left to finish.
    if (!force && !changed) return;
    serverMemoryInspectionRefreshTask_->cancel();
  }
  const auto generation = ++serverMemoryInspectionRefreshGeneration_;
  serverMemoryInspectionTargetSignature_ = signature;
  lastServerMemoryInspectionRefreshAt_ = now;

  // Stale while loading: a target keeps its state until its new report arrives.
  std::set<std::string> currentIDs;
  for (const auto& target : targets) currentIDs.insert(target.id());
  auto states = serverMemoryInspectionStates();
  std::erase_if(states, [&](const auto& item) { return !currentIDs.contains(item.first); });
  for (const auto& id : currentIDs) {
    if (serverMemoryResetOperationIDs_.contains(id))
      states.insert_or_assign(id, loading());
    else
      states.try_emplace(id, loading());
  }
  if (states != serverMemoryInspectionStates()) serverMemoryInspectionStates.set(std::move(states));

  std::set<std::string> resetting;
  for (const auto& [id, operation] : serverMemoryResetOperationIDs_) resetting.insert(id);
  const auto weak = weakSelf(this);
  auto client = serverMemoryInspectionClient_;
  serverMemoryInspectionRefreshTask_ =
      tasks_.start([weak, generation, signature, targets, resetting, client](TaskHandle task) {
        return serverMemoryInspectionRefreshBody(weak, task, generation, signature, targets, resetting, client);
      });
}

Async<void> ServerMemoryController::serverMemoryInspectionRefreshBody(
    std::weak_ptr<ServerMemoryController> weak, TaskHandle task, std::uint64_t generation, std::string signature,
    std::vector<ServerMemoryInspectionTarget> targets, std::set<std::string> resettingTargetIDs,
    std::shared_ptr<ServerMemoryInspectionClient> client) {
  std::string executable;
  {
    auto self = weak.lock();
    if (!self) co_return;
    auto located = self->context_.locateEngine();
    if (!located) {
      if (self->isServerMemoryInspectionCurrent(generation, signature)) {
        auto states = self->serverMemoryInspectionStates();
        for (const auto& target : targets) {
          const auto id = target.id();
          if (!self->serverMemoryResetOperationIDs_.contains(id))
            states.insert_or_assign(id, unavailable("Memory inspector unavailable"));
        }
        if (states != self->serverMemoryInspectionStates()) self->serverMemoryInspectionStates.set(std::move(states));
        self->serverMemoryInspectionRefreshTask_.reset();
      }
      co_return;
    }
    executable = std::move(*located);
  }
  std::erase_if(targets, [&](const auto& target) { return resettingTargetIDs.contains(target.id()); });
  std::vector<std::vector<ServerMemoryInspectionTarget>> chunks;
  for (std::size_t start = 0; start < targets.size(); start += ServerMemoryInspectionClient::maximumBatchTargets) {
    const auto end = std::min(targets.size(), start + ServerMemoryInspectionClient::maximumBatchTargets);
    chunks.emplace_back(targets.begin() + static_cast<std::ptrdiff_t>(start),
                        targets.begin() + static_cast<std::ptrdiff_t>(end));
  }
  if (!chunks.empty()) {
    MainActor* actor = &task->actor();
    // Each answer moves to the actor as soon as the engine printed it; the chunks' runs go on
    // together, one engine process each, and all of them have posted their answers before the
    // task resumes.
    const ServerMemoryInspectionResultHandler onResult =
        [actor, weak, task, generation, signature](const ServerMemoryInspectionTarget& target,
                                                   const std::optional<ServerMemoryTargetInspection>& report) {
          actor->post([weak, task, generation, signature, target, report] {
            if (task->isCancelled()) return;
            if (auto self = weak.lock()) self->publishServerMemoryInspection(target, report, generation, signature);
          });
        };
    OffMainAwaiter<bool> runs(task->actor(), task->stopToken(),
                              [client, executable, chunks, onResult](std::stop_token stop) {
                                std::vector<std::jthread> workers;
                                workers.reserve(chunks.size());
                                for (const auto& chunk : chunks)
                                  workers.emplace_back([&client, &executable, &chunk, &onResult, stop] {
                                    client->inspectBatch(executable, chunk, onResult, stop);
                                  });
                                workers.clear();  // joins every run
                                return true;
                              });
    co_await runs;
  }
  auto self = weak.lock();
  if (!self) co_return;
  if (self->isServerMemoryInspectionCurrent(generation, signature) && !task->isCancelled())
    self->serverMemoryInspectionRefreshTask_.reset();
}

void ServerMemoryController::publishServerMemoryInspection(const ServerMemoryInspectionTarget& target,
                                                           const std::optional<ServerMemoryTargetInspection>& report,
                                                           std::uint64_t generation, const std::string& signature) {
  if (!isServerMemoryInspectionCurrent(generation, signature)) return;
  const auto id = target.id();
  // A reset in flight owns the target's state until it finishes.
  if (serverMemoryResetOperationIDs_.contains(id)) return;
  const auto state = report ? ServerMemoryInspectionState{ServerMemoryInspectionState::Available{*report}}
                            : unavailable("Exact profile could not be resolved");
  const auto& states = serverMemoryInspectionStates();
  if (const auto found = states.find(id); found != states.end() && found->second == state) return;
  auto updated = states;
  updated.insert_or_assign(id, state);
  serverMemoryInspectionStates.set(std::move(updated));
}

void ServerMemoryController::stopServerMemoryInspectionRefresh(bool clearStates) {
  ++serverMemoryInspectionRefreshGeneration_;
  if (auto task = std::exchange(serverMemoryInspectionRefreshTask_, nullptr)) task->cancel();
  serverMemoryInspectionTargetSignature_.clear();
  lastServerMemoryInspectionRefreshAt_.reset();
  if (clearStates && !serverMemoryInspectionStates().empty()) serverMemoryInspectionStates.set({});
}

void ServerMemoryController::invalidateServerMemoryInspectionsForScanFailure() {
  ++serverMemoryInspectionRefreshGeneration_;
  if (auto task = std::exchange(serverMemoryInspectionRefreshTask_, nullptr)) task->cancel();
  // The signature stays; with no time of the last refresh, the next accepted scan refreshes.
  lastServerMemoryInspectionRefreshAt_.reset();
  std::map<std::string, ServerMemoryInspectionState> states;
  for (const auto& target : currentServerMemoryInspectionTargets()) {
    const auto id = target.id();
    states.insert_or_assign(
        id, serverMemoryResetOperationIDs_.contains(id) ? loading() : unavailable("Process scan unavailable"));
  }
  if (states != serverMemoryInspectionStates()) serverMemoryInspectionStates.set(std::move(states));
}

// ---- Monitor hand-over --------------------------------------------------------------------------------

void ServerMemoryController::reconcileServerMemoryMonitors(const std::optional<ProcessScanSnapshot>& snapshot) {
  if (serverMemoryMonitorReconciliationTask_) serverMemoryMonitorReconciliationTask_->cancel();
  const auto generation = ++serverMemoryMonitorReconciliationGeneration_;
  const auto parent = static_cast<std::int32_t>(::getpid());
  std::optional<ProcessScanSnapshot> kept;
  if (neighbours_.isMonitoringActive()) kept = snapshot;
  auto coordinator = serverMemoryMonitorCoordinator_;
  serverMemoryMonitorReconciliationTask_ = tasks_.start(
      [coordinator, kept = std::move(kept), generation, parent, location = context_.engineLocation()](TaskHandle task) {
        return serverMemoryMonitorReconciliationBody(task, coordinator, kept, generation, parent, location);
      });
}

Async<void> ServerMemoryController::serverMemoryMonitorReconciliationBody(
    TaskHandle task, std::shared_ptr<ServerMemoryMonitorCoordinator> coordinator,
    std::optional<ProcessScanSnapshot> snapshot, std::uint64_t generation, std::int32_t parentProcessID,
    StoreEngineLocation location) {
  // The coordinator orders overlapping hand-overs by generation, so a cancelled older one that
  // already got here cannot undo a newer one.
  if (!snapshot) {
    coordinator->cancelAll(generation);
    co_return;
  }
  const auto executable =
      EngineBinaryLocator::resolve(location.environment, location.bundle, location.currentDirectory);
  if (task->isCancelled()) co_return;
  if (!executable) {
    coordinator->cancelAll(generation);
    co_return;
  }
  coordinator->reconcile(*snapshot, *executable, parentProcessID, generation);
}

// ---- Adaptive memory reset ------------------------------------------------------------------------------

void ServerMemoryController::scheduleAdaptiveMemoryReset(const ServerMemoryInspectionTarget& target) {
  const auto id = target.id();
  if (serverMemoryResetTasks_.contains(id)) return;
  const auto operationID = makeUUID();
  serverMemoryResetOperationIDs_.insert_or_assign(id, operationID);
  auto states = serverMemoryInspectionStates();
  states.insert_or_assign(id, loading());
  serverMemoryInspectionStates.set(std::move(states));
  const auto weak = weakSelf(this);
  auto coordinator = serverMemoryMonitorCoordinator_;
  auto client = serverMemoryInspectionClient_;
  serverMemoryResetTasks_.insert_or_assign(
      id, tasks_.start([weak, coordinator, client, target, operationID](TaskHandle task) {
        return adaptiveMemoryResetBody(weak, task, coordinator, client, target, operationID);
      }));
}

Async<void> ServerMemoryController::adaptiveMemoryResetBody(std::weak_ptr<ServerMemoryController> weak, TaskHandle task,
                                                            std::shared_ptr<ServerMemoryMonitorCoordinator> coordinator,
                                                            std::shared_ptr<ServerMemoryInspectionClient> client,
                                                            ServerMemoryInspectionTarget target,
                                                            std::string operationID) {
  const auto targetID = target.id();
  StoreEngineLocation location;
  {
    auto self = weak.lock();
    if (!self) co_return;
    location = self->context_.engineLocation();
  }
  // No sample may be written while the engine forgets the profile: the target's monitors end first.
  OffMainAwaiter<bool> paused(task->actor(), std::stop_token(), [coordinator, targetID](std::stop_token) {
    coordinator->pauseProfileForReset(targetID);
    return true;
  });
  co_await paused;
  AdaptiveMemoryResetResult outcome = std::unexpected(EngineCallError(CancellationError{}));
  if (!task->isCancelled()) {
    const auto executable =
        EngineBinaryLocator::resolve(location.environment, location.bundle, location.currentDirectory);
    if (!executable) {
      outcome = std::unexpected(EngineCallError(executable.error()));
    } else {
      OffMainAwaiter<AdaptiveMemoryResetResult> run(
          task->actor(), task->stopToken(),
          [client, target, targetID, path = *executable](std::stop_token stop) -> AdaptiveMemoryResetResult {
            if (const auto reset = client->reset(path, target, stop); !reset)
              return std::unexpected(engineCallError(reset.error()));
            if (stop.stop_requested()) return std::unexpected(EngineCallError(CancellationError{}));
            auto state = client->inspect(path, target, stop);
            if (!state) return std::unexpected(engineCallError(state.error()));
            if (state->target().id() != targetID)
              return std::unexpected(EngineCallError(
                  ProcessScannerClientInputError{"Engine returned adaptive-memory state for a different target."}));
            return std::move(*state);
          });
      outcome = co_await run;
    }
  }
  coordinator->resumeProfileAfterReset(targetID);
  if (auto self = weak.lock()) self->finishAdaptiveMemoryReset(targetID, operationID, outcome);
}

void ServerMemoryController::finishAdaptiveMemoryReset(const std::string& targetID, const std::string& operationID,
                                                       const AdaptiveMemoryResetResult& result) {
  const auto operation = serverMemoryResetOperationIDs_.find(targetID);
  if (operation == serverMemoryResetOperationIDs_.end() || operation->second != operationID) return;
  serverMemoryResetOperationIDs_.erase(operation);
  serverMemoryResetTasks_.erase(targetID);
  lastServerMemoryInspectionRefreshAt_.reset();
  const auto targets = currentServerMemoryInspectionTargets();
  const bool current =
      std::any_of(targets.begin(), targets.end(), [&](const auto& target) { return target.id() == targetID; });
  const bool cancelled = !result && std::holds_alternative<CancellationError>(result.error());
  auto states = serverMemoryInspectionStates();
  if (!current)
    states.erase(targetID);
  else if (result)
    states.insert_or_assign(targetID, ServerMemoryInspectionState{ServerMemoryInspectionState::Available{*result}});
  else if (cancelled)
    states.insert_or_assign(targetID, loading());
  else
    states.insert_or_assign(targetID, unavailable("Adaptive memory reset failed"));
  if (states != serverMemoryInspectionStates()) serverMemoryInspectionStates.set(std::move(states));
  if (result) {
    context_.statusText.set("Adaptive memory reset");
  } else if (!cancelled) {
    auto alert = commandExecutionFailureAlert(result.error(), "Adaptive memory reset failed", "reset-server-memory");
    context_.statusText.set(alert.title);
    context_.serverActionSafetyAlert.set(std::move(alert));
  }
  scheduleServerMemoryInspectionRefreshIfNeeded(true);
}

void ServerMemoryController::cancelForRelease() {
  for (const auto* task : {&serverMemoryInspectionRefreshTask_, &serverMemoryMonitorReconciliationTask_})
    if (*task) (*task)->cancel();
  for (const auto& [id, task] : serverMemoryResetTasks_) task->cancel();
  serverMemoryMonitorCoordinator_->cancelAll();
}

}  // namespace velmora::mac
