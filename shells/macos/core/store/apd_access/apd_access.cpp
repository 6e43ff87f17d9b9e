// The APD access controller (apd_access_controller.hpp).

#include "server_ops/apd_access.hpp"
#include "ide_config/startup_presentation.hpp"
#include "overview/overview_process_grouping.hpp"
#include "runner/output_retention.hpp"
#include "store/apd_access/apd_access_controller.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
constexpr double kAPDRefreshTimeoutSeconds = 900;
}  // namespace

APDAccessController::APDAccessController(StoreContext& context, Neighbours& neighbours,
                                         std::shared_ptr<ProcessScannerClient> scanner)
    : StoreController(context), neighbours_(neighbours), scanner_(std::move(scanner)) {}

void APDAccessController::loadPreferences() {
  apdAccessEnabledIDEIDs.set(APDAccessPreference::loadEnabledIDEIDs(context_.userDefaults()));
}

void APDAccessController::setAPDAccessEnabled(bool enabled, const IdeDiscoveryEntry& entry) {
  auto enabledIDs = apdAccessEnabledIDEIDs();
  if (enabled)
    enabledIDs.insert(entry.id());
  else
    enabledIDs.erase(entry.id());
  apdAccessEnabledIDEIDs.set(enabledIDs);
  APDAccessPreference::persistEnabledIDEIDs(enabledIDs, context_.userDefaults());
  scheduleAPDAccessRefresh(entry, true);
}

void APDAccessController::scheduleAPDAccessRefresh(const IdeDiscoveryEntry& entry, bool force) {
  if (!neighbours_.monitoringDesiredActive() || neighbours_.isPreparingForApplicationTermination()) return;
  const auto& root = entry.projectRoot();
  const auto key = OverviewProcessGrouping::normalizedProjectPath(root);
  if (!root.starts_with("/") || !IDEProjectPresentationPolicy::isVisibleProjectRoot(root) || key.empty()) return;
  const auto& exclusions = neighbours_.automaticProjectMutationExclusions();
  if (exclusions.blocksAllAutomaticMutations || exclusions.rootKeys.contains(key)) return;
  const auto& apd = entry.fields().apd;
  if (!apd || !apd->isAPD) return;
  if (apd->manualAccessKeyURLRequired && !apdAccessEnabledIDEIDs().contains(entry.id())) return;
  const std::string trimmedRoot(text::trim(root));
  const std::string application(
      text::trim(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry))));
  if (trimmedRoot.empty() || application.empty()) return;
  const auto taskKey = key + std::string(1, '\0') + application;
  if (apdAccessRefreshTasks_.contains(taskKey)) return;
  const auto weak = weakSelf(this);
  apdAccessRefreshTasks_[taskKey] =
      tasks_.start([weak, trimmedRoot, application, apd = *apd, entry, force, taskKey](TaskHandle task) {
        return apdAccessRefreshBody(weak, task, trimmedRoot, application, apd, entry, force, taskKey);
      });
}

Async<void> APDAccessController::apdAccessRefreshBody(std::weak_ptr<APDAccessController> weak, TaskHandle task,
                                                      std::string projectRoot, std::string applicationName,
                                                      IdeDiscoveryAPDMetadata apd, IdeDiscoveryEntry entry, bool force,
                                                      std::string key) {
  std::optional<EngineCallError> failure;
  {
    auto store = weak.lock();
    if (!store) co_return;
    if (!store->neighbours_.allowsAutomaticProjectMutation(projectRoot)) {
      failure = EngineCallError(CancellationError{});
    } else if (auto executable = store->context_.locateEngine(); !executable) {
      failure = EngineCallError(executable.error());
    } else {
      auto scanner = store->scanner_;
      store.reset();
      OffMainAwaiter<EngineResult<EngineCommandResult>> run(
          task->actor(), task->stopToken(),
          [scanner, path = *executable, projectRoot, applicationName, apd, force](std::stop_token stop) {
            return scanner->syncAPD(path, projectRoot, applicationName, apd.manualAccessKeyURLRequired, force,
                                    kAPDRefreshTimeoutSeconds, std::move(stop));
          });
      auto result = co_await run;
      if (!result) failure = result.error();
    }
  }
  auto store = weak.lock();
  if (!store) co_return;
  if (failure && !std::holds_alternative<CancellationError>(*failure)) {
    store->context_.statusText.set("APD refresh skipped");
    store->context_.output.set(
        CommandOutputRetention::bounded("APD access refresh could not be planned for " + entry.displayName() + "."));
  }
  if (const auto found = store->apdAccessRefreshTasks_.find(key);
      found != store->apdAccessRefreshTasks_.end() && found->second == task)
    store->apdAccessRefreshTasks_.erase(found);
}

void APDAccessController::scheduleAPDAccessRefreshes() {
  context_.noteHook("scheduleAPDAccessRefreshes");
  if (!neighbours_.monitoringDesiredActive()) return;
  for (const auto& entry : neighbours_.enrichmentEntries()) scheduleAPDAccessRefresh(entry, false);
}

void APDAccessController::cancelForMonitoringStop() {
  for (const auto& [key, task] : apdAccessRefreshTasks_) task->cancel();
  apdAccessRefreshTasks_.clear();
}

std::vector<TaskHandle> APDAccessController::tasksForTermination() const {
  std::vector<TaskHandle> tasks;
  for (const auto& [key, task] : apdAccessRefreshTasks_)
    if (task) tasks.push_back(task);
  return tasks;
}

}  // namespace velmora::mac
