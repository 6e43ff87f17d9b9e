// The maintenance Clean and Full clean of a project's IDE build output: the same engine
// subcommand as the project tasks, run as a plain store command with step progress (no Build
// Accelerator, no cancel marker, no notification identity, no event stream) and a longer time-out.

#include <chrono>
#include <cstdio>

#include "engine_client/project_build_task_command.hpp"
#include "runner/engine_binary_locator.hpp"
#include "runner/output_retention.hpp"
#include "store/app_store.hpp"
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

void AppStore::runIDEMaintenanceAction(IDEProjectMaintenanceAction action, const IdeDiscoveryEntry& entry,
                                       bool dryRun) {
  const auto actionTitle = title(action);
  // 1 to 6.
  if (database_->blockActiveDatabaseRestore(entry.projectRoot(), entry.displayName(), actionTitle) ||
      foreground_->isRunning())
    return;
  if (minimalUITheme_->minimalUIThemeUpdatingProjectKeys().contains(
          OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot())))
    return;
  if (velmora::text::trim(entry.projectRoot()).empty()) {
    statusText.set("Project is missing");
    serverActionSafetyAlert.set(ServerActionSafetyAlert{
        makeUUID(), "Project is missing", "This IDE row does not have a project folder.", std::nullopt, false});
    return;
  }
  const auto key = ideKey(entry);
  if (openingIDEKeys().contains(key) || closingIDEKeys().contains(key) || openIDETasks_.contains(key)) return;
  if (!key.empty() && ideMaintenanceTasks_.contains(key)) return;
  // 7 to 11.
  const auto application = entry.openIDEApplicationName(
      velmora::text::trim(entry.preferredApplicationName(selectedApplicationOverride(entry))));
  output.set("");
  foreground_->setIsRunning(true);
  auto progress = ideMaintenanceProgress();
  progress.insert_or_assign(key, IDEMaintenanceProgressState{action, "Starting", 0, 1});
  ideMaintenanceProgress.set(std::move(progress));
  statusText.set(dryRun ? "Planning " + actionTitle : actionTitle);
  std::weak_ptr<AppStore> weak = weak_from_this();
  auto task = storeTasks_->start([weak, action, entry, dryRun, application](TaskHandle t) {
    return ideMaintenanceActionBody(weak, t, action, entry, dryRun, application);
  });
  ideMaintenanceTasks_.insert_or_assign(key, task);
  foreground_->setCurrentTask(task);
}

Async<void> AppStore::ideMaintenanceActionBody(std::weak_ptr<AppStore> weak, TaskHandle task,
                                               IDEProjectMaintenanceAction action, IdeDiscoveryEntry entry, bool dryRun,
                                               std::string applicationName) {
  const auto started = std::chrono::steady_clock::now();
  const auto actionTitle = title(action);
  const auto key = ideKey(entry);
  const auto taskKey = ideProjectBuildTaskKey(entry, taskOf(action));
  auto store = weak.lock();
  if (!store) co_return;
  // 2.
  const auto executable = EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
  if (!executable) {
    store->blockOverviewServerAction(ideMaintenanceFailureAlert(action, EngineCallError(executable.error())));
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
  store->statusText.set(actionTitle + ": " + step);
  store->setIDEProjectBuildTask(true, taskKey, taskOf(action));
  // 5.
  ProjectBuildTaskCommand command;
  command.projectRoot = std::string(velmora::text::trim(entry.projectRoot()));
  command.applicationName = applicationName;
  command.task = taskOf(action);
  command.dryRun = dryRun;
  MainActor& actor = task->actor();
  auto streamOutput = [&actor, weak](std::string_view text) {
    actor.post([weak, text = std::string(text)] {
      if (auto s = weak.lock()) s->context_->appendOutput(text);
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
    store->statusText.set(actionTitle + " completed in " + duration);
    if (velmora::text::trim(store->output()).empty()) {
      const auto combined = result->combinedOutput();
      store->output.set(CommandOutputRetention::bounded(combined.empty() ? "Completed." : combined));
    }
    store->finishIDEMaintenanceAction(key);
    store->refreshProcessSnapshotAfterIDEStateChange();
    store->setIDEProjectBuildTask(false, taskKey, taskOf(action));
    co_return;
  }
  store->setIDEProjectBuildTask(false, taskKey, taskOf(action));
  if (std::holds_alternative<CancellationError>(result.error()))
    store->statusText.set(actionTitle + " cancelled");
  else
    store->blockOverviewServerAction(ideMaintenanceFailureAlert(action, result.error()));
  store->finishIDEMaintenanceAction(key);
}

void AppStore::finishIDEMaintenanceAction(const std::string& maintenanceKey) {
  ideMaintenanceTasks_.erase(maintenanceKey);
  if (ideMaintenanceProgress().contains(maintenanceKey)) {
    auto progress = ideMaintenanceProgress();
    progress.erase(maintenanceKey);
    ideMaintenanceProgress.set(std::move(progress));
  }
  foreground_->setIsRunning(false);
  foreground_->setCurrentTask(nullptr);
}

ServerActionSafetyAlert AppStore::ideMaintenanceFailureAlert(IDEProjectMaintenanceAction action,
                                                             const EngineCallError& error) {
  return commandExecutionFailureAlert(error, title(action) + " failed", "maintenance command");
}

std::optional<IDEMaintenanceProgressState> AppStore::maintenanceProgress(const IdeDiscoveryEntry& entry) const {
  const auto found = ideMaintenanceProgress().find(ideKey(entry));
  if (found == ideMaintenanceProgress().end()) return std::nullopt;
  return found->second;
}

}  // namespace velmora::mac
