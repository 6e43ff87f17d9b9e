#pragma once
// A project's Studio from the app's side: Open IDE (admission, the wait for a Build, the Build
// Accelerator's pre-open steps, one engine run, the runtime-install progress), the window watch
// that keeps the row opening until the same Studio pid shows twice, Close IDE through the
// catalog's "stop-ide", and the questions that decide whether an open may start now. An open and
// a close of one row meet on the row's IDE key; a close starts only after the row's open ended.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "ide_config/ide_window_matching.hpp"
#include "server_ops/build_launch_gate.hpp"
#include "server_ops/open_ide_executor.hpp"
#include "server_ops/runtime_install_progress.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

// The Build an Open IDE waits for before it opens: the project it holds and the gate that opens
// once the Build reaches its terminal state.
struct IDEOpenBuildPrerequisite {
  std::string projectKey;
  std::shared_ptr<AppOwnedBuildExecutionLaunchGate> buildTerminalGate;
};

class IDESessionsController final : public StoreController {
 public:
  // What the sessions need of the store's other concerns.
  class Neighbours {
   public:
    // The key the row's work meets on (its project key, else its id).
    virtual std::string ideKey(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::string effectiveConfigPath(const std::string& configPath) const = 0;
    virtual bool isIDEActionable(const IdeDiscoveryEntry& entry) const = 0;
    virtual const std::vector<IdeDiscoveryEntry>& rememberedIDEDiscoveryEntries() const = 0;
    virtual const std::optional<ProcessScanSnapshot>& processSnapshot() const = 0;
    virtual bool allowsAutomaticProjectMutation(const std::string& projectRoot) const = 0;
    // One unguarded scan after an IDE state change.
    virtual void refreshProcessSnapshotAfterIDEStateChange() = 0;
    // The rows opening changed: the lifecycle's presentation follows.
    virtual void openingIDEKeysChanged() = 0;
    virtual bool isForegroundRunning() const = 0;
    // True after refusing the action while the project's database restore runs.
    virtual bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) = 0;
    // ---- What an open launches with ----
    virtual bool isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool openIDEPowerSaveMode(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isLightweightIDEDesiredEnabled(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isBuildAcceleratorDesiredEnabled(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool forceCloseIDEOnTimeout() const = 0;
    virtual bool blockServerStartOnLowMemory() const = 0;
    // ---- The project's other work ----
    // Every busy state of the row but its open's and its close's.
    virtual IDEOpenOperationAvailability otherProjectWork(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::optional<IDEOpenBuildPrerequisite> ideOpenBuildPrerequisite(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool hasRetainedAppOwnedBuildLease(const IdeDiscoveryEntry& entry) const = 0;
    // True after refusing an open while the project's Lightweight IDE or Build Accelerator update runs.
    virtual bool blockPendingLightweightIDEUpdateBeforeOpen(const IdeDiscoveryEntry& entry,
                                                            const std::string& action) = 0;
    virtual bool blockPendingBuildAcceleratorUpdateBeforeOpen(const IdeDiscoveryEntry& entry,
                                                              const std::string& action) = 0;
    // The server start's runtime-install progress of the row's projected lifecycle key.
    virtual std::optional<PortableRuntimeInstallProgress> serverRuntimeInstallProgress(
        const IdeDiscoveryEntry& entry) const = 0;
    // ---- The Build Accelerator and Lightweight IDE around a launch ----
    // The tasks an open waits for before it launches (none when there is nothing to wait for).
    virtual TaskHandle cancelAutomaticBuildAcceleratorProfileUpdateBeforeIDEOpen(const IdeDiscoveryEntry& entry) = 0;
    virtual TaskHandle beginBuildAcceleratorPreloadReleaseBeforeIDEOpen(const IdeDiscoveryEntry& entry) = 0;
    virtual void recordLightweightIDELaunchFailure(const EngineCallError& error, const std::string& projectKey,
                                                   bool enabled) = 0;
    virtual void recordBuildAcceleratorLaunchFailure(const std::string& projectKey, const EngineCallError& error,
                                                     bool enabled) = 0;
    virtual void recordLightweightIDELaunchResult(const EngineCommandResult& result, const std::string& projectRoot,
                                                  const std::string& projectKey, bool enabled, bool dryRun) = 0;
    virtual void recordBuildAcceleratorLaunchResult(const EngineCommandResult& result, const std::string& projectRoot,
                                                    const std::string& projectKey, bool enabled, bool dryRun) = 0;

   protected:
    ~Neighbours() = default;
  };

  IDESessionsController(StoreContext& context, Neighbours& neighbours, std::shared_ptr<ProcessScannerClient> scanner,
                        std::shared_ptr<OpenIDEExecuting> openIDEExecutor);

  // ---- Published state --------------------------------------------------------------------------
  const std::set<std::string>& openingIDEKeys() const { return openingIDEKeys_(); }
  Published<std::set<std::string>> closingIDEKeys{context_.changes(), {}};
  // Per lifecycle key.
  Published<std::map<std::string, PortableRuntimeInstallProgress>> openIDERuntimeInstallProgress{context_.changes(),
                                                                                                 {}};

  // ---- Open IDE ---------------------------------------------------------------------------------
  // The key open and close of one row meet on.
  std::string openingIDEKey(const IdeDiscoveryEntry& entry) const { return neighbours_.ideKey(entry); }
  std::string closingIDEKey(const IdeDiscoveryEntry& entry) const { return neighbours_.ideKey(entry); }
  // Admits and starts one Open IDE of the row (refusals say why on the status line or an alert).
  void openIDE(const IdeDiscoveryEntry& entry, bool dryRun);
  void setOpeningIDE(bool opening, const std::string& key);
  // Ends the open's bookkeeping (not the opening state) while the operation is current; true then.
  bool finishOpenIDETask(const std::string& key, const std::string& operationID);
  static ServerActionSafetyAlert openIDEFailureAlert(const EngineCallError& error);
  // The row's runtime-install progress: its open's, else its server start's.
  std::optional<PortableRuntimeInstallProgress> runtimeInstallProgress(const IdeDiscoveryEntry& entry) const;
  void cancelOpenIDE(const std::string& key);
  // An open of the key is admitted and has not ended.
  bool hasOpenIDETask(const std::string& key) const { return openIDETasks_.contains(key); }

  // ---- The window watch -------------------------------------------------------------------------
  // Keeps the row opening until a scan shows the same Studio pid twice (or 120 s pass).
  void startIDEWindowWatch(const std::string& key, const std::string& projectRoot, const std::string& applicationName,
                           const std::optional<std::string>& ideAppPath);
  bool isCurrentIDEWindowWatch(const std::string& key, const std::string& watchID) const;
  void completeIDEWindowWatch(const std::string& key, const std::string& watchID);
  // Without a watch id the stop always applies.
  void stopIDEWindowWatch(const std::string& key, const std::optional<std::string>& watchID);
  // A Studio of the row's project and IDE app is in the last published scan.
  bool isIDEOpen(const IdeDiscoveryEntry& entry) const;

  // ---- Close IDE --------------------------------------------------------------------------------
  // Runs the catalog's "stop-ide" for the row's Studio, after cancelling the row's open.
  void closeIDE(const IdeDiscoveryEntry& entry, const std::string& configPath, bool dryRun);
  bool hasCloseIDETask(const std::string& key) const { return closeIDETasks_.contains(key); }

  // ---- Whether an open may start ----------------------------------------------------------------
  bool isIDEOpenOperationActive(const IdeDiscoveryEntry& entry) const;
  IDEOpenOperationAvailability ideOpenOperationAvailability(const IdeDiscoveryEntry& entry) const;
  // True when an open must not start now, after saying why.
  bool blockIDEOpenOperation(const IdeDiscoveryEntry& entry);
  bool canOpenIDEFromOverview(const IdeDiscoveryEntry& entry) const;
  void openIDEFromOverview(const IdeDiscoveryEntry& entry, bool dryRun);

  // ---- The store's cross-concern events ---------------------------------------------------------
  // Monitoring stops: the opens and the window watches are cancelled, then forgotten with the
  // opening rows and their progress.
  void cancelForMonitoringStop();
  void forgetAfterMonitoringStop();
  // The app quits: the opens, the window watches and the closes, which the quit cancels and waits for.
  std::vector<TaskHandle> tasksForTermination() const;
  // The store goes: every open, window watch and close is cancelled.
  void cancelForRelease();

 private:
  struct OpenIDERequest;
  void setOpeningIDEKeys(std::set<std::string> keys);
  void dropOpenIDERuntimeInstallProgress(const std::string& key);
  static Async<void> openIDETaskBody(std::weak_ptr<IDESessionsController> weak, TaskHandle task,
                                     std::shared_ptr<OpenIDERequest> request);
  // The failure's presentation, when the open is still current; `fullRun` adds the launch records.
  void failOpenIDE(const OpenIDERequest& request, const EngineCallError& error, bool fullRun);
  static Async<void> ideWindowWatchBody(std::weak_ptr<IDESessionsController> weak, TaskHandle task, std::string key,
                                        std::string watchID, std::string projectRoot, std::string applicationName,
                                        std::optional<std::string> ideAppPath);
  Async<std::optional<std::uint32_t>> runningStudioProcessPID(TaskHandle task, std::string projectRoot,
                                                              std::string applicationName,
                                                              std::optional<std::string> ideAppPath);
  Async<void> prepareIDEMonitoringAfterExplicitOpen(TaskHandle task, std::string projectRoot,
                                                    std::optional<std::string> ideAppPath);
  static Async<void> closeIDETaskBody(std::weak_ptr<IDESessionsController> weak, TaskHandle task, TaskHandle openTask,
                                      std::vector<std::string> arguments, double timeoutSeconds, std::string key);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  std::shared_ptr<OpenIDEExecuting> openIDEExecutor_;
  Published<std::set<std::string>> openingIDEKeys_{context_.changes(), {}};
  std::map<std::string, TaskHandle> openIDETasks_;
  std::map<std::string, std::string> openIDETaskIDs_;
  // Opening key to the lifecycle key its runtime-install progress is published under.
  std::map<std::string, std::string> openIDERuntimeInstallProgressKeys_;
  std::map<std::string, TaskHandle> openingIDEWindowWatchTasks_;
  std::map<std::string, std::string> openingIDEWindowWatchIDs_;
  std::map<std::string, TaskHandle> closeIDETasks_;
};

}  // namespace velmora::mac
