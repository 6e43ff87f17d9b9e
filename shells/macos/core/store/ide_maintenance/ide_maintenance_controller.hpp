#pragma once
// The maintenance Clean and Full clean of a project's IDE build output: the same engine
// subcommand as the project tasks, run as the app's foreground command with step progress (no
// Build Accelerator, no cancel marker, no notification identity, no event stream) and a longer
// time-out.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "engine_client/project_build_tasks.hpp"
#include "store/neighbour_services.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class IDEMaintenanceController final : public StoreController {
 public:
  // What a maintenance run needs of the store's other concerns.
  class Neighbours {
   public:
    // True after refusing the action while the project's database restore runs.
    virtual bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) = 0;
    virtual bool isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const = 0;
    // The key an entry's Open IDE and Close IDE are filed under.
    virtual std::string ideKey(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isIDEOpenOrCloseActive(const std::string& ideKey) const = 0;
    // The app's one foreground command slot.
    virtual bool isForegroundRunning() const = 0;
    virtual void setForegroundRunning(bool running) = 0;
    virtual void setForegroundTask(TaskHandle task) = 0;
    // The run shows as the project's build task of that kind while it runs.
    virtual void setProjectBuildTaskActive(const IdeDiscoveryEntry& entry, IDEProjectBuildTask task, bool active) = 0;
    // One unguarded scan after the project's state changed.
    virtual void refreshProcessSnapshotAfterIDEStateChange() = 0;

   protected:
    ~Neighbours() = default;
  };

  IDEMaintenanceController(StoreContext& context, Neighbours& neighbours,
                           std::shared_ptr<ProcessScannerClient> scanner);

  // ---- Published state (per IDE key) ------------------------------------------------------------
  Published<std::map<std::string, IDEMaintenanceProgressState>> ideMaintenanceProgress{context_.changes(), {}};

  // ---- Runs -------------------------------------------------------------------------------------
  void runIDEMaintenanceAction(IDEProjectMaintenanceAction action, const IdeDiscoveryEntry& entry, bool dryRun);
  static ServerActionSafetyAlert ideMaintenanceFailureAlert(IDEProjectMaintenanceAction action,
                                                            const EngineCallError& error);
  std::optional<IDEMaintenanceProgressState> maintenanceProgress(const IdeDiscoveryEntry& entry) const;
  // A run of the IDE key is under way or shows its progress.
  bool isRunningMaintenance(const std::string& ideKey) const {
    return ideMaintenanceProgress().contains(ideKey) || ideMaintenanceTasks_.contains(ideKey);
  }
  bool hasMaintenanceTask(const std::string& ideKey) const { return ideMaintenanceTasks_.contains(ideKey); }

  // ---- The store's cross-concern events ---------------------------------------------------------
  // Monitoring stops: every run is cancelled, and later in the same stop forgotten.
  void cancelForMonitoringStop();
  void forgetAfterMonitoringStop();

 private:
  static Async<void> ideMaintenanceActionBody(std::weak_ptr<IDEMaintenanceController> weak, TaskHandle task,
                                              IDEProjectMaintenanceAction action, IdeDiscoveryEntry entry, bool dryRun,
                                              std::string applicationName);
  void finishIDEMaintenanceAction(const std::string& maintenanceKey);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  std::map<std::string, TaskHandle> ideMaintenanceTasks_;
};

}  // namespace velmora::mac
