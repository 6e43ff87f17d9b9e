// The discovery controller (discovery_controller.hpp): its construction and the toolchain
// inventory (the engine's cached inventory once, then a real discovery at once and every 30 s).

#include <chrono>

#include "store/discovery/discovery_controller.hpp"
#include "support/file_io.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

using std::chrono::milliseconds;

namespace {
constexpr std::int64_t kMaximumToolchainResults = 128;
}  // namespace

DiscoveryController::DiscoveryController(StoreContext& context, Neighbours& neighbours, Published published,
                                         std::shared_ptr<ProcessScannerClient> scanner,
                                         CacheDirectories cacheDirectories)
    : StoreController(context),
      neighbours_(neighbours),
      published_(published),
      scanner_(std::move(scanner)),
      cacheDirectories_(std::move(cacheDirectories)),
      toolchainDiscoveryCacheTaskID_(makeUUID()) {}

std::expected<std::string, std::string> DiscoveryController::engineExecutable() const {
  auto executable = context_.locateEngine();
  if (!executable) return std::unexpected(describe(EngineCallError(executable.error())));
  return *executable;
}

std::expected<std::string, std::string> DiscoveryController::toolchainDiscoveryCachePath() const {
  const auto& directory = cacheDirectories_.toolchains;
  if (auto created = createDirectories(directory); !created) return std::unexpected(created.error());
  return directory + "/toolchain-discovery-cache.json";
}

void DiscoveryController::startToolchainScheduleIfNeeded() {
  if (toolchainDiscoveryTask_) return;
  loadCachedToolchainDiscovery();
  const auto weak = weakSelf(this);
  toolchainDiscoveryTask_ = tasks_.start([weak](TaskHandle task) { return toolchainSchedule(weak, task); });
}

void DiscoveryController::loadCachedToolchainDiscovery() {
  if (toolchainDiscoveryCacheTask_) toolchainDiscoveryCacheTask_->cancel();
  const std::string taskID = makeUUID();
  toolchainDiscoveryCacheTaskID_ = taskID;
  const auto weak = weakSelf(this);
  toolchainDiscoveryCacheTask_ =
      tasks_.start([weak, taskID](TaskHandle task) { return toolchainCacheLoadBody(weak, task, taskID); });
}

Async<void> DiscoveryController::toolchainCacheLoadBody(std::weak_ptr<DiscoveryController> weak, TaskHandle task,
                                                        std::string taskID) {
  if (auto self = weak.lock()) co_await self->loadCachedToolchainDiscoveryNow(task);
  if (auto self = weak.lock(); self && self->toolchainDiscoveryCacheTaskID_ == taskID)
    self->toolchainDiscoveryCacheTask_.reset();
}

Async<void> DiscoveryController::loadCachedToolchainDiscoveryNow(TaskHandle task) {
  if (!neighbours_.monitoringDesiredActive() || task->isCancelled() || isToolchainDiscoveryScannerBusy_) co_return;
  isToolchainDiscoveryScannerBusy_ = true;
  const auto executable = engineExecutable();
  const auto path = executable ? toolchainDiscoveryCachePath() : std::expected<std::string, std::string>();
  if (!executable || !neighbours_.monitoringDesiredActive() || task->isCancelled() || !path) {
    isToolchainDiscoveryScannerBusy_ = false;
    co_return;
  }
  auto scanner = scanner_;
  OffMainAwaiter<EngineResult<ToolchainDiscoverySnapshot>> load(
      context_.actor(), task->stopToken(), [scanner, exe = *executable, cache = *path](std::stop_token stop) {
        return scanner->discoverToolchains(exe, cache, kMaximumToolchainResults, true, false, stop);
      });
  auto loaded = co_await load;
  if (loaded && neighbours_.monitoringDesiredActive() && !toolchainDiscoverySnapshot_)
    toolchainDiscoverySnapshot_ = std::move(*loaded);
  isToolchainDiscoveryScannerBusy_ = false;
}

Async<ScannerRefreshResult> DiscoveryController::refreshToolchainDiscoveryNow(TaskHandle task) {
  if (!published_.isProcessMonitoringActive()) co_return ScannerRefreshResult::skipped;
  if (isToolchainDiscoveryScannerBusy_) co_return ScannerRefreshResult::busy;
  isToolchainDiscoveryScannerBusy_ = true;
  isRefreshingToolchains_ = true;
  auto finish = [this](ScannerRefreshResult result) {
    isToolchainDiscoveryScannerBusy_ = false;
    isRefreshingToolchains_ = false;
    return result;
  };
  const auto executable = engineExecutable();
  const auto path = executable ? toolchainDiscoveryCachePath() : std::expected<std::string, std::string>();
  if (!executable || !path) co_return finish(ScannerRefreshResult::completed);
  auto scanner = scanner_;
  OffMainAwaiter<EngineResult<ToolchainDiscoverySnapshot>> refresh(
      context_.actor(), task->stopToken(), [scanner, exe = *executable, cache = *path](std::stop_token stop) {
        return scanner->discoverToolchains(exe, cache, kMaximumToolchainResults, false, true, stop);
      });
  auto refreshed = co_await refresh;
  if (!refreshed) co_return finish(ScannerRefreshResult::completed);
  if (!published_.isProcessMonitoringActive()) co_return finish(ScannerRefreshResult::skipped);
  toolchainDiscoverySnapshot_ = std::move(*refreshed);
  co_return finish(ScannerRefreshResult::completed);
}

Async<void> DiscoveryController::refreshToolchainDiscoveryBeforeCadence(TaskHandle task) {
  for (;;) {
    if (task->isCancelled()) co_return;
    const auto result = co_await refreshToolchainDiscoveryNow(task);
    if (result != ScannerRefreshResult::busy) co_return;
    auto pause = sleepFor(task, milliseconds(250));
    co_await pause;
  }
}

Async<void> DiscoveryController::toolchainSchedule(std::weak_ptr<DiscoveryController> weak, TaskHandle task) {
  if (auto self = weak.lock()) co_await self->refreshToolchainDiscoveryBeforeCadence(task);
  while (!task->isCancelled()) {
    auto pause = sleepFor(task, std::chrono::seconds(30));
    co_await pause;
    if (auto self = weak.lock()) (void)co_await self->refreshToolchainDiscoveryNow(task);
  }
}

// ---- The store's cross-concern events ---------------------------------------------------------------

void DiscoveryController::cancelToolchainsForMonitoringStop() {
  for (const auto* task : {&toolchainDiscoveryTask_, &toolchainDiscoveryCacheTask_})
    if (*task) (*task)->cancel();
  toolchainDiscoveryCacheTaskID_ = makeUUID();
  toolchainDiscoveryTask_.reset();
  toolchainDiscoveryCacheTask_.reset();
  isRefreshingToolchains_ = false;
}

}  // namespace velmora::mac
