// The IDE maintenance controller (ide_maintenance_controller.hpp).

#include <chrono>
#include <cstdio>

#include "engine_client/project_build_task_command.hpp"
#include "runner/output_retention.hpp"
#include "store/failure_alerts.hpp"
#include "store/ide_maintenance/ide_maintenance_controller.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

constexpr double kMaintenanceTimeoutSeconds = 7200;
constexpr double kCooperativeSettlementDelaySeconds = 30;

std::string title(IDEProjectMaintenanceAction action) {
  return action == IDEProjectMaintenanceAction::clean ? "Clean" : "Full Clean";
}
IDEProjectBuildTask taskOf(IDEProjectMaintenanceAction action) {
  return action == IDEProjectMaintenanceAction::clean ? IDEProjectBuildTask::clean : IDEProjectBuildTask::fullClean;
}

}  // namespace

IDEMaintenanceController::IDEMaintenanceController(StoreContext& context, Neighbours& neighbours,
                                                   std::shared_ptr<ProcessScannerClient> scanner)
    : StoreController(context), neighbours_(neighbours), scanner_(std::move(scanner)) {}

void IDEMaintenanceController::runIDEMaintenanceAction(IDEProjectMaintenanceAction action,
                                                       const IdeDiscoveryEntry& entry, bool dryRun) {
  const auto actionTitle = title(action);
  // 1 to 6.
  if (neighbours_.blockActiveDatabaseRestore(entry, actionTitle) || neighbours_.isForegroundRunning()) return;
  if (neighbours_.isMinimalUIThemeUpdating(entry)) return;
  if (velmora::text::trim(entry.projectRoot()).empty()) {
    context_.statusText.set("Project is missing");
    context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{
        makeUUID(), "Project is missing", "This IDE row does not have a project folder.", std::nullopt, false});
    return;
  }
  const auto key = neighbours_.ideKey(entry);
  if (neighbours_.isIDEOpenOrCloseActive(key)) return;
  if (!key.empty() && ideMaintenanceTasks_.contains(key)) return;
  // 7 to 11.
  const auto application = entry.openIDEApplicationName(
      velmora::text::trim(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry))));
  context_.output.set("");
  neighbours_.setForegroundRunning(true);
  auto progress = ideMaintenanceProgress();
  progress.insert_or_assign(key, IDEMaintenanceProgressState{action, "Starting", 0, 1});
  ideMaintenanceProgress.set(std::move(progress));
  context_.statusText.set(dryRun ? "Planning " + actionTitle : actionTitle);
  const auto weak = weakSelf(this);
  auto task = tasks_.start([weak, action, entry, dryRun, application](TaskHandle t) {
    return ideMaintenanceActionBody(weak, t, action, entry, dryRun, application);
  });
  ideMaintenanceTasks_.insert_or_assign(key, task);
  neighbours_.setForegroundTask(task);
}

Async<void> IDEMaintenanceController::ideMaintenanceActionBody(std::weak_ptr<IDEMaintenanceController> weak,
                                                               TaskHandle task, IDEProjectMaintenanceAction action,
                                                               IdeDiscoveryEntry entry, bool dryRun,
                                                               std::string applicationName) {
  const auto started = std::chrono::steady_clock::now();
  const auto actionTitle = title(action);
  auto store = weak.lock();
  if (!store) co_return;
  const auto key = store->neighbours_.ideKey(entry);
  // 2.
  const auto executable = store->context_.locateEngine();
  if (!executable) {
    const auto alert = ideMaintenanceFailureAlert(action, EngineCallError(executable.error()));
    store->context_.presentFailure(alert, alert.title);
    store->finishIDEMaintenanceAction(key);
    co_return;
  }
  // 3, 4.
  const std::string step = action == IDEProjectMaintenanceAction::clean ? "Cleaning project" : "Full cleaning project";
  IDEMaintenanceProgressState running{action, step, 1, 1};
  if (store->ideMaintenanceProgress().find(key) == store->ideMaintenanceProgress().end() ||
      !(store->ideMaintenanceProgress().at(key) == running)) {
    auto progress = store->ideMaintenanceProgress();
    progress.insert_or_assign(key, running);
    store->ideMaintenanceProgress.set(std::move(progress));
  }
  store->context_.statusText.set(actionTitle + ": " + step);
  store->neighbours_.setProjectBuildTaskActive(entry, taskOf(action), true);
  // 5.
  ProjectBuildTaskCommand command;
  command.projectRoot = std::string(velmora::text::trim(entry.projectRoot()));
  command.applicationName = applicationName;
  command.task = taskOf(action);
  command.dryRun = dryRun;
  MainActor& actor = task->actor();
  auto streamOutput = [&actor, weak](std::string_view text) {
    actor.post([weak, text = std::string(text)] {
      if (auto s = weak.lock()) s->context_.appendOutput(text);
    });
  };
  auto scanner = store->scanner_;
  OffMainAwaiter<EngineResult<EngineCommandResult>> engine(
      actor, task->stopToken(), [scanner, executable = *executable, command, streamOutput](std::stop_token stop) {
        return scanner->runProjectBuildTask(executable, command, kMaintenanceTimeoutSeconds, streamOutput, {},
                                            kCooperativeSettlementDelaySeconds, {}, std::move(stop));
      });
  auto result = co_await engine;
  // 6, 7 (the store was held since the start).
  if (result) {
    char duration[48];
    std::snprintf(duration, sizeof duration, "%.1fs",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    store->context_.statusText.set(actionTitle + " completed in " + duration);
    if (velmora::text::trim(store->context_.output()).empty()) {
      const auto combined = result->combinedOutput();
      store->context_.output.set(CommandOutputRetention::bounded(combined.empty() ? "Completed." : combined));
    }
    store->finishIDEMaintenanceAction(key);
    store->neighbours_.refreshProcessSnapshotAfterIDEStateChange();
    store->neighbours_.setProjectBuildTaskActive(entry, taskOf(action), false);
    co_return;
  }
  store->neighbours_.setProjectBuildTaskActive(entry, taskOf(action), false);
  if (std::holds_alternative<CancellationError>(result.error()))
    store->context_.statusText.set(actionTitle + " cancelled");
  else {
    const auto alert = ideMaintenanceFailureAlert(action, result.error());
    store->context_.presentFailure(alert, alert.title);
  }
  store->finishIDEMaintenanceAction(key);
}

void IDEMaintenanceController::finishIDEMaintenanceAction(const std::string& maintenanceKey) {
  ideMaintenanceTasks_.erase(maintenanceKey);
  if (ideMaintenanceProgress().contains(maintenanceKey)) {
    auto progress = ideMaintenanceProgress();
    progress.erase(maintenanceKey);
    ideMaintenanceProgress.set(std::move(progress));
  }
  neighbours_.setForegroundRunning(false);
  neighbours_.setForegroundTask(nullptr);
}

ServerActionSafetyAlert IDEMaintenanceController::ideMaintenanceFailureAlert(IDEProjectMaintenanceAction action,
                                                                             const EngineCallError& error) {
  return commandExecutionFailureAlert(error, title(action) + " failed", "maintenance command");
}

std::optional<IDEMaintenanceProgressState> IDEMaintenanceController::maintenanceProgress(
    const IdeDiscoveryEntry& entry) const {
  const auto found = ideMaintenanceProgress().find(neighbours_.ideKey(entry));
  if (found == ideMaintenanceProgress().end()) return std::nullopt;
  return found->second;
}

void IDEMaintenanceController::cancelForMonitoringStop() {
  for (const auto& [key, task] : ideMaintenanceTasks_) task->cancel();
}

void IDEMaintenanceController::forgetAfterMonitoringStop() {
  ideMaintenanceTasks_.clear();
  ideMaintenanceProgress.set({});
}

}  // namespace velmora::mac
