// APD access: the user's switch per entry and the engine's refresh of a project's cloud access
// token, at most one per project and Application at a time, only for APD projects open to
// automatic changes (and, where the access-key URL is a manual step, only with the switch on).

#include "ide_config/startup_presentation.hpp"
#include "runner/engine_binary_locator.hpp"
#include "runner/output_retention.hpp"
#include "server_ops/apd_access.hpp"
#include "store/app_store.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
// Runs the engine's syncAPD as a store task. Changing the switch requests a forced refresh, while
// scheduleAPDAccessRefreshes walks the overview entries without force; both go through
// scheduleAPDAccessRefresh, which makes the checks and registers the task in
// apdAccessRefreshTasks_. The task body lets go of the store during the engine call, then takes it
// back to report a failure and remove its own registration.
constexpr double kAPDRefreshTimeoutSeconds = 900;
}  // namespace

void AppStore::setAPDAccessEnabled(bool enabled, const IdeDiscoveryEntry& entry) {
  auto enabledIDs = apdAccessEnabledIDEIDs();
  if (enabled)
    enabledIDs.insert(entry.id());
  else
    enabledIDs.erase(entry.id());
  // Must be set before the refresh is scheduled, which reads it. Where the access-key URL is
  // manual, switching on lets the refresh through and switching off stops it; for other APD
  // projects either change requests a forced refresh.
  apdAccessEnabledIDEIDs.set(enabledIDs);
  APDAccessPreference::persistEnabledIDEIDs(enabledIDs, *userDefaults_);
  scheduleAPDAccessRefresh(entry, true);
}

void AppStore::scheduleAPDAccessRefresh(const IdeDiscoveryEntry& entry, bool force) {
  if (!monitoringDesiredActive_ || isPreparingForApplicationTermination_) return;
  const auto& root = entry.projectRoot();
  const auto key = OverviewProcessGrouping::normalizedProjectPath(root);
  if (!root.starts_with("/") || !IDEProjectPresentationPolicy::isVisibleProjectRoot(root) || key.empty()) return;
  // Checked here before a task is created and again in the body, as the exclusions may change
  // before the task runs.
  const auto& exclusions = automaticProjectMutationExclusions_;
  if (exclusions.blocksAllAutomaticMutations || exclusions.rootKeys.contains(key)) return;
  const auto& apd = entry.fields().apd;
  if (!apd || !apd->isAPD) return;
  if (apd->manualAccessKeyURLRequired && !apdAccessEnabledIDEIDs().contains(entry.id())) return;
  const std::string trimmedRoot(text::trim(root));
  const std::string application(text::trim(entry.preferredApplicationName(selectedApplicationOverride(entry))));
  if (trimmedRoot.empty() || application.empty()) return;
  // The key uses the normalized path, so two spellings of one project share a task, while the
  // engine receives the trimmed root.
  const auto taskKey = key + std::string(1, '\0') + application;
  // A request that meets a running refresh is dropped, not queued, even when it is forced.
  if (apdAccessRefreshTasks_.contains(taskKey)) return;
  std::weak_ptr<AppStore> weak = weak_from_this();
  apdAccessRefreshTasks_[taskKey] =
      storeTasks_->start([weak, trimmedRoot, application, apd = *apd, entry, force, taskKey](TaskHandle task) {
        return apdAccessRefreshBody(weak, task, trimmedRoot, application, apd, entry, force, taskKey);
      });
}

Async<void> AppStore::apdAccessRefreshBody(std::weak_ptr<AppStore> weak, TaskHandle task, std::string projectRoot,
                                           std::string applicationName, IdeDiscoveryAPDMetadata apd,
                                           IdeDiscoveryEntry entry, bool force, std::string key) {
  std::optional<EngineCallError> failure;
  {
    auto store = weak.lock();
    if (!store) co_return;
    if (!store->allowsAutomaticProjectMutation(projectRoot)) {
      // Recorded as a cancellation so that a blocked project ends without a status message.
      failure = EngineCallError(CancellationError{});
    } else if (auto executable =
                   EngineBinaryLocator::resolve(store->environment_, store->bundle_, store->currentDirectory_);
               !executable) {
      failure = EngineCallError(executable.error());
    } else {
      auto scanner = store->scanner_;
      // Released before the wait so that a long refresh does not keep the store alive. From here
      // on the run relies on the copied scanner and the task's own actor.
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
  // Only real failures reach the status text and output; cancellations stay silent.
  if (failure && !std::holds_alternative<CancellationError>(*failure)) {
    store->statusText.set("APD refresh skipped");
    store->output.set(
        CommandOutputRetention::bounded("APD access refresh could not be planned for " + entry.displayName() + "."));
  }
  // The entry is removed only if it still holds this very task, so a newer task under the same key
  // stays registered. Without this removal, later requests for the key would be dropped.
  if (const auto found = store->apdAccessRefreshTasks_.find(key);
      found != store->apdAccessRefreshTasks_.end() && found->second == task)
    store->apdAccessRefreshTasks_.erase(found);
}

void AppStore::scheduleAPDAccessRefreshes() {
  noteHook("scheduleAPDAccessRefreshes");
  if (!monitoringDesiredActive_) return;
  for (const auto& entry : ideMembershipCoordinator_.enrichmentEntries(overviewIDEs()))
    scheduleAPDAccessRefresh(entry, false);
}

}  // namespace velmora::mac
