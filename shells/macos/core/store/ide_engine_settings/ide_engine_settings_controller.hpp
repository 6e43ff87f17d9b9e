#pragma once
// The Application settings that live in the run configuration and the IDE rather than in the app:
// the Application port, the VM arguments with the server heap limit, and the IDE plug-ins. The
// engine does the work; the controller resolves the target, refuses while other work touches the
// entry, gates the saves per scope and has what depends on the run configuration refreshed
// afterwards. A port change is accepted only while no server of the entry runs, and confirmed by an
// exact rediscovery of the one project before the rediscovered entry is published. It keeps no
// plug-in state: results and errors go to the caller unchanged.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_client/application_vm_arguments_client.hpp"
#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/ide_plugin_client.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "ide_config/save_coordinators.hpp"
#include "server_settings/memory_limit_edit.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class IDEEngineSettingsController final : public StoreController {
 public:
  // What the settings need of the store's other concerns.
  class Neighbours {
   public:
    virtual std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::string effectiveConfigPath(const std::string& configPath) const = 0;
    // Another change of the entry's Application configuration runs (environment, port, Fast Server
    // Mode, Minimal UI Theme, database restore).
    virtual bool isOtherApplicationConfigurationChangeActive(const IdeDiscoveryEntry& entry) const = 0;
    // A Start, Stop or Restart of the lifecycle key is under way.
    virtual bool isServerTransitionActive(const std::string& lifecycleKey) const = 0;
    virtual void invalidateDatabaseAccess(const IdeDiscoveryEntry& entry) = 0;
    // The saves in flight changed: the lifecycle's presentation follows.
    virtual void vmArgumentsSavesChanged() = 0;
    // After a save: the server's login proofs and readiness, the process picture and the device
    // snapshot start again from the new run configuration.
    virtual void refreshAfterVMArgumentsSave(const std::string& projectRoot, const std::string& applicationName) = 0;
    // One membership pass of discovery, preferring cached disk usage, when monitoring runs.
    virtual Async<void> refreshDiscoveryAfterSave(TaskHandle task) = 0;
    // ---- The port ----
    virtual bool isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const = 0;
    // True after refusing the action while the project's database restore runs.
    virtual bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) = 0;
    virtual const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const = 0;
    virtual bool isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isFastServerModeUpdating(const IdeDiscoveryEntry& entry) const = 0;
    // The last published scan shows a server of the entry.
    virtual bool isServerOfEntryRunning(const IdeDiscoveryEntry& entry) const = 0;
    virtual void invalidateAuthenticatedServerBrowser(const std::string& projectRoot,
                                                      const std::string& applicationName) = 0;
    virtual std::expected<std::string, std::string> ideDiscoveryCachePath() const = 0;
    // The publication of one exactly rediscovered row, as every exact discovery publishes it.
    virtual void publishExactIDEEntry(const IdeDiscoveryEntry& entry, const std::string& readinessApplication) = 0;
    // The port saves in flight changed: the lifecycle's presentation follows.
    virtual void portSavesChanged() = 0;

   protected:
    ~Neighbours() = default;
  };

  using VMArgumentsResult = IDEApplicationVMArgumentsResult<IDEApplicationVMArgumentsSnapshot>;

  IDEEngineSettingsController(StoreContext& context, Neighbours& neighbours,
                              std::shared_ptr<IDEApplicationVMArgumentsClient> vmArgumentsClient,
                              std::shared_ptr<IDEPluginClient> pluginClient,
                              std::shared_ptr<ProcessScannerClient> scanner);

  // ---- The Application port ---------------------------------------------------------------------
  const IDEApplicationPortSaveCoordinator& applicationPortSaveCoordinator() const {
    return applicationPortSaveCoordinator_();
  }
  void setApplicationPortSaveCoordinator(IDEApplicationPortSaveCoordinator coordinator);
  bool isApplicationPortSavePending(const IdeDiscoveryEntry& entry) const;
  void setApplicationPort(std::uint16_t port, const IdeDiscoveryEntry& entry, const std::string& configPath);
  // True after refusing a server action or SQL run while a port save of the entry runs.
  bool blockPendingApplicationPortSave(const IdeDiscoveryEntry& entry);

  // ---- VM arguments and the heap limit ----------------------------------------------------------
  const IDEApplicationVMArgumentsSaveCoordinator& applicationVMArgumentsSaveCoordinator() const {
    return applicationVMArgumentsSaveCoordinator_();
  }
  void setApplicationVMArgumentsSaveCoordinator(IDEApplicationVMArgumentsSaveCoordinator coordinator);
  bool isApplicationVMArgumentsSavePending(const IdeDiscoveryEntry& entry) const;
  // The trimmed project root and preferred Application; a message when either is missing.
  std::expected<std::pair<std::string, std::string>, std::string> applicationVMArgumentsTarget(
      const IdeDiscoveryEntry& entry) const;
  Async<VMArgumentsResult> inspectApplicationVMArguments(TaskHandle task, IdeDiscoveryEntry entry,
                                                         std::string configPath);
  // One save per scope at a time; after it the server picture and discovery are refreshed. Both
  // run on the controller itself: the caller keeps the store alive while it awaits them.
  Async<VMArgumentsResult> saveApplicationVMArguments(TaskHandle task, std::string vmArguments,
                                                      std::string expectedRevision,
                                                      std::optional<IDEApplicationMemoryLimitEdit> memoryLimitEdit,
                                                      IdeDiscoveryEntry entry, std::string configPath);
  // True after refusing a server Start or Restart while a VM arguments save of the entry runs.
  bool blockPendingApplicationVMArgumentsSave(const IdeDiscoveryEntry& entry);

  // ---- Plug-ins ---------------------------------------------------------------------------------
  // The plug-in catalog of the entry's IDE profile, and a change of it.
  Async<EngineResult<IDEPluginSnapshot>> inspectIDEPlugins(TaskHandle task, IdeDiscoveryEntry entry);
  // `ideAppPath` is the one the loaded catalog reported.
  Async<EngineResult<IDEPluginApplyReport>> applyIDEPluginChanges(TaskHandle task, IDEPluginChangeRequest request,
                                                                  std::string ideAppPath, IdeDiscoveryEntry entry);

 private:
  bool finishApplicationVMArgumentsSave(const std::string& key, const std::string& token);
  static Async<void> writeApplicationPort(std::weak_ptr<IDEEngineSettingsController> weak, TaskHandle task,
                                          std::vector<std::string> arguments, std::string projectRoot,
                                          std::string applicationName, std::uint16_t port, std::string key,
                                          std::string operationID);
  // The project's entry from an exact discovery that reports the written port (three attempts).
  Async<std::expected<IdeDiscoveryEntry, EngineCallError>> discoverApplicationPortAfterWrite(
      TaskHandle task, std::string executable, std::string projectRoot, std::string applicationName,
      std::uint16_t port);
  bool finishApplicationPortSave(const std::string& key, const std::string& token);

  Neighbours& neighbours_;
  std::shared_ptr<IDEApplicationVMArgumentsClient> applicationVMArgumentsClient_;
  std::shared_ptr<IDEPluginClient> idePluginClient_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  Published<IDEApplicationPortSaveCoordinator> applicationPortSaveCoordinator_{context_.changes(), {}};
  Published<IDEApplicationVMArgumentsSaveCoordinator> applicationVMArgumentsSaveCoordinator_{context_.changes(), {}};
};

}  // namespace velmora::mac
