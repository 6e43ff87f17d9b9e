#pragma once
// The command grid and the process rows' Terminate. A server template (Start, Stop, Force Stop,
// Restart) goes through the server lifecycle's one admission; any other template is a plain run in
// the app's one foreground command slot, or a server-starting maintenance run that first lets the
// project's background Build Accelerator work settle and, for PolicyCenter, applies the Minimal UI
// Theme before it takes the slot. A process row's Terminate closes the IDE, stops the server through
// the same admission, or has the engine end a helper process.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scan_records.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "overview/overview_server_controls.hpp"
#include "runner/command_catalog.hpp"
#include "store/build_accelerator/build_accelerator_foreground_steps.hpp"
#include "store/neighbour_services.hpp"
#include "store/server_lifecycle/server_action_requests.hpp"
#include "store/store_context.hpp"
#include "workspace_client/workspace_records.hpp"

namespace velmora::mac {

class CommandGridController final : public StoreController {
 public:
  // What the grid needs of the store's other concerns.
  class Neighbours {
   public:
    // True after refusing `action` on a project whose restore is being prepared or runs.
    virtual bool blockActiveDatabaseRestore(const std::string& projectRoot,
                                            const std::optional<std::string>& projectName,
                                            const std::string& action) = 0;
    // ---- The discovered rows and the user's choices ----
    // The one fresh, unambiguous discovery match of the root, if there is one.
    virtual std::optional<IdeDiscoveryEntry> exactIDEEntry(const std::string& projectRoot) const = 0;
    virtual const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const = 0;
    virtual std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const = 0;
    // The launch profile stored for each entry id.
    virtual std::map<std::string, std::string> overviewServerLaunchProfiles() const = 0;
    virtual bool automaticallyAppliesLightweightMode() const = 0;
    virtual bool forceCloseIDEOnTimeout() const = 0;
    virtual bool blockServerStartOnLowMemory() const = 0;
    // The configuration the engine reads: the given one, else the Telegram binding's when its
    // lifecycle channel is on.
    virtual std::string effectiveConfigPath(const std::string& configPath) const = 0;
    virtual bool isMonitoringDesiredActive() const = 0;
    // ---- The server lifecycle ----
    // The one admission of server actions.
    virtual void runOverviewServerAction(OverviewServerAction action, const IdeDiscoveryEntry& entry,
                                         OverviewServerActionRequest request) = 0;
    virtual std::optional<OverviewServerLifecycleControlsState> overviewServerLifecycleControlsState(
        const IdeDiscoveryEntry& entry) const = 0;
    // The server-action alert with the status line.
    virtual void blockOverviewServerAction(const std::string& title, const std::string& message) = 0;
    virtual void blockOverviewServerAction(ServerActionSafetyAlert alert) = 0;
    // The key a project Application's readiness work meets on.
    virtual std::string serverReadinessRefreshKey(const std::string& projectRoot,
                                                  const std::string& applicationName) const = 0;
    // ---- The IDE and the process picture ----
    virtual void closeIDE(const IdeDiscoveryEntry& entry, const std::string& configPath, bool dryRun) = 0;
    virtual void refreshProcessSnapshotAfterIDEStateChange() = 0;
    // ---- The Build Accelerator around a server-starting run ----
    virtual BuildAcceleratorForegroundSteps& buildAcceleratorForeground() = 0;
    // ---- The Minimal UI Theme a PolicyCenter start brings the project to first ----
    virtual bool requiresMinimalUIThemeStartPreflight(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isMinimalUIThemeEnabled(const IdeDiscoveryEntry& entry) const = 0;
    virtual Async<EngineResult<MinimalUIThemeReport>> reconcileMinimalUIThemeForLaunch(TaskHandle task,
                                                                                       std::string projectRoot,
                                                                                       bool enabled, bool dryRun) = 0;
    // ---- The app's one foreground command slot ----
    // False (and nothing started) while the slot is taken; the owner key is held for the run.
    virtual bool runForegroundArguments(std::vector<std::string> arguments, double timeoutSeconds,
                                        std::optional<std::string> startupReadinessOwnerKey,
                                        std::function<void(bool)> onCompletion) = 0;

   protected:
    ~Neighbours() = default;
  };

  CommandGridController(StoreContext& context, Neighbours& neighbours, std::shared_ptr<ProcessScannerClient> scanner);

  // ---- The grid ---------------------------------------------------------------------------------
  // Runs a confirmed template for the project and Application.
  void runConfirmed(const EngineCommandTemplate& commandTemplate, const std::string& projectRoot,
                    const std::string& applicationName, const std::string& configPath, bool dryRun);
  // What the grid's server templates may do for the project's exact row (none without one).
  std::optional<OverviewServerLifecycleControlsState> serverCommandGridLifecycleControlsState(
      const std::string& projectRoot, const std::string& applicationName) const;

  // ---- The process rows -------------------------------------------------------------------------
  void terminateProcess(const ProcessScanEntry& process, const IdeDiscoveryEntry& entry, const std::string& configPath,
                        bool dryRun);

 private:
  // A template that is not a server action.
  void runConfirmedGenericTemplate(const EngineCommandTemplate& commandTemplate, const std::string& projectRoot,
                                   const std::string& applicationName, const std::string& configPath, bool dryRun);
  static Async<void> runConfirmedServerStartingArguments(std::weak_ptr<CommandGridController> weak, TaskHandle task,
                                                         std::vector<std::string> arguments, double timeoutSeconds,
                                                         std::optional<std::string> startupReadinessOwnerKey,
                                                         IdeDiscoveryEntry ide,
                                                         std::shared_ptr<BuildAcceleratorForegroundOperation> operation,
                                                         bool dryRun, bool requiresMinimalUIThemePreflight);
  void releaseServerStartingForegroundOperation(const std::shared_ptr<BuildAcceleratorForegroundOperation>& operation,
                                                const IdeDiscoveryEntry& ide);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
};

}  // namespace velmora::mac
