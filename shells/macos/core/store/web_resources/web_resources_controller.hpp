#pragma once
// A project's Web Resources from the app: one engine run per project that rebuilds (or, for a dry
// run, plans) the project's front-end assets, stopped through the run's private marker and retired
// only once the engine has confirmed that every process it started is gone. A run whose processes
// may still be alive keeps its entry, stopping, so nothing else starts for the project.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "store/neighbour_services.hpp"
#include "store/store_context.hpp"
#include "support/cancel_markers.hpp"
#include "workspace_client/workspace_records.hpp"

namespace velmora::mac {

class WebResourcesController final : public StoreController {
 public:
  // What a Web Resources run needs of the store's other concerns.
  class Neighbours {
   public:
    virtual bool isIDEActionable(const IdeDiscoveryEntry& entry) const = 0;
    // Whether other work holds the entry's project (the foreground command, a Build, Clean or
    // maintenance run, a theme, accelerator, Lightweight IDE or Fast Server Mode change, a restore,
    // a clone, delete, Open or Close IDE, a pending settings save, a server action) or the app is
    // quitting: a run must not start then.
    virtual bool isProjectBusyForWebResources(const IdeDiscoveryEntry& entry) const = 0;
    // A private folder for one run's cancel marker; the marker path inside it (not created).
    virtual std::expected<std::string, std::string> newCancelFileURL() const = 0;

   protected:
    ~Neighbours() = default;
  };

  WebResourcesController(StoreContext& context, Neighbours& neighbours, std::shared_ptr<ProcessScannerClient> scanner);

  // ---- Published state --------------------------------------------------------------------------
  // Per normalized project root.
  Published<std::map<std::string, ProjectWebResourcesOperation>> projectWebResourcesOperations{context_.changes(), {}};

  // ---- Runs -------------------------------------------------------------------------------------
  // One engine build (or plan) per project at a time, stopped through its marker.
  bool isProjectWebResourcesActive(const IdeDiscoveryEntry& entry) const;
  ProjectWebResourcesButtonState projectWebResourcesState(const IdeDiscoveryEntry& entry) const;
  // Starts a run when the button is ready, or asks the running one to stop.
  void toggleProjectWebResources(const IdeDiscoveryEntry& entry, bool dryRun);
  // Removes the project's operation only when it is the one `ownerID` started.
  void finishProjectWebResourcesOperation(const std::string& projectRoot, const std::string& ownerID);
  void presentWebResourcesFailure(const EngineCallError& error);
  // Asks every run to stop; each run retires its own entry once its processes are gone.
  void cancelAllProjectWebResourcesOperations();

 private:
  static Async<void> projectWebResourcesBody(std::weak_ptr<WebResourcesController> weak, TaskHandle task,
                                             IdeDiscoveryEntry entry, bool dryRun,
                                             std::optional<std::string> cancelFile, std::string projectKey,
                                             std::string ownerID, CancelMarkerRoot markerRoot);
  // A run that ended without proof its processes are gone keeps its entry, stopping.
  void keepProjectWebResourcesOperationStopping(const std::string& projectKey, const std::string& ownerID);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
};

}  // namespace velmora::mac
