#pragma once
// The discovered projects from the app's side. So far the toolchain inventory: the engine's cached
// inventory once, then a real discovery at once and every 30 s while monitoring runs.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine_client/process_scanner_client.hpp"
#include "engine_client/toolchain_discovery.hpp"
#include "store/refresh_results.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class DiscoveryController final : public StoreController {
 public:
  // What discovery needs of the store's other concerns.
  class Neighbours {
   public:
    virtual bool monitoringDesiredActive() const = 0;
    virtual bool isProcessMonitoringActive() const = 0;

   protected:
    ~Neighbours() = default;
  };

  // Where the caches are written: the discovery cache's folder and the toolchain cache's.
  struct CacheDirectories {
    std::string discovery;
    std::string toolchains;
  };

  DiscoveryController(StoreContext& context, Neighbours& neighbours, std::shared_ptr<ProcessScannerClient> scanner,
                      CacheDirectories cacheDirectories);
  // Both caches in one folder (a store built with a runtime cache folder of its own).
  void setCacheDirectories(CacheDirectories directories) { cacheDirectories_ = std::move(directories); }

  // ---- Toolchains -------------------------------------------------------------------------------
  // The cache file path (the directory created); an error text when it cannot be made.
  std::expected<std::string, std::string> toolchainDiscoveryCachePath() const;
  const std::optional<ToolchainDiscoverySnapshot>& toolchainDiscoverySnapshot() const {
    return toolchainDiscoverySnapshot_;
  }
  bool isToolchainDiscoveryScannerBusy() const { return isToolchainDiscoveryScannerBusy_; }
  bool isRefreshingToolchains() const { return isRefreshingToolchains_; }
  bool hasToolchainDiscoveryTask() const { return toolchainDiscoveryTask_ != nullptr; }
  // Monitoring starts: the engine's cached inventory once, then a real discovery at once and every
  // 30 s (nothing when the schedule already runs).
  void startToolchainScheduleIfNeeded();

  // ---- The store's cross-concern events ---------------------------------------------------------
  // Monitoring stops: the toolchain schedule and the cache load are cancelled and forgotten.
  void cancelForMonitoringStop();
  // The store goes: every task is cancelled.
  void cancelForRelease();

 private:
  // The engine executable as the locator finds it now; the failure's description otherwise.
  std::expected<std::string, std::string> engineExecutable() const;
  void loadCachedToolchainDiscovery();
  static Async<void> toolchainCacheLoadBody(std::weak_ptr<DiscoveryController> weak, TaskHandle task,
                                            std::string taskID);
  Async<void> loadCachedToolchainDiscoveryNow(TaskHandle task);
  Async<ScannerRefreshResult> refreshToolchainDiscoveryNow(TaskHandle task);
  Async<void> refreshToolchainDiscoveryBeforeCadence(TaskHandle task);
  static Async<void> toolchainSchedule(std::weak_ptr<DiscoveryController> weak, TaskHandle task);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  CacheDirectories cacheDirectories_;
  TaskHandle toolchainDiscoveryTask_;
  TaskHandle toolchainDiscoveryCacheTask_;
  std::string toolchainDiscoveryCacheTaskID_;
  std::optional<ToolchainDiscoverySnapshot> toolchainDiscoverySnapshot_;
  bool isToolchainDiscoveryScannerBusy_ = false;
  bool isRefreshingToolchains_ = false;
};

}  // namespace velmora::mac
