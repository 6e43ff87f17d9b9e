#pragma once
// Project delete from the app: after the user confirms, the engine deletes (or, for a dry run,
// plans deleting) a project's folder as one run under a private cancel marker while its progress
// lines reach the row. The controller checks the engine's result against the confirmation, then
// has the store forget the project everywhere or puts its row back as it was. Every late update is
// fenced by the key's operation identifier. While a delete runs, its row's snapshot and the list's
// order stay what the user saw.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "store/confirmations.hpp"
#include "store/store_context.hpp"
#include "workspace_client/workspace_records.hpp"

namespace velmora::mac {

class SpotlightIndexingController;

class ProjectDeleteController final : public StoreController {
 public:
  // What a delete needs of the store's other concerns.
  class Neighbours {
   public:
    // True after refusing the action while the project's database restore runs.
    virtual bool blockActiveDatabaseRestore(const std::string& projectRoot, const std::string& projectName,
                                            const std::string& action) = 0;
    // ---- What a delete must not overlap ----
    virtual bool isForegroundRunning() const = 0;
    virtual bool isServerSafetyCheckActive() const = 0;
    virtual bool isProjectWebResourcesActive(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isBuildAcceleratorUpdating(const IdeDiscoveryEntry& entry) const = 0;
    // ---- The confirmation's facts ----
    virtual std::string projectDeleteKey(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::string effectiveConfigPath(const std::string& configPath) const = 0;
    // ---- The run ----
    virtual void cancelGuidanceSync(const std::string& projectKey) = 0;
    virtual const std::string& ideDiscoverySignature() const = 0;
    virtual const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const = 0;
    virtual void setIdeDiscoveryEntries(std::vector<IdeDiscoveryEntry> entries) = 0;
    // The roots stay validated while the engine moves their folders away.
    virtual void keepProjectRootsValidated(const std::set<std::string>& rootKeys) = 0;
    // The Build Accelerator's preload follows the projects on the list.
    virtual void reconcileBuildAcceleratorPreload() = 0;
    // The app's one foreground command slot.
    virtual void setForegroundRunning(bool running) = 0;
    virtual void setForegroundTask(TaskHandle task) = 0;
    virtual std::weak_ptr<SpotlightIndexingController> spotlightHandler() const = 0;
    // ---- The outcomes ----
    // The project's folder is gone: the store forgets it everywhere it remembers it.
    virtual void forgetDeletedProject(const ProjectDeleteConfirmation& confirmation) = 0;
    // The row came back: the selections follow it.
    virtual void reconcileSelectionsAfterRestoredRow() = 0;
    virtual void requestDiscoveryAfterProjectDelete(const std::string& signature, bool includeDryRun,
                                                    bool wasDryRun) = 0;

   protected:
    ~Neighbours() = default;
  };

  ProjectDeleteController(StoreContext& context, Neighbours& neighbours, std::shared_ptr<ProcessScannerClient> scanner);

  // ---- Published state --------------------------------------------------------------------------
  Published<std::optional<ProjectDeleteConfirmation>> projectDeleteToConfirm{context_.changes(), std::nullopt};
  Published<std::map<std::string, ProjectDeleteProgressState>> projectDeleteProgressStates{context_.changes(), {}};

  // ---- Deletes ----------------------------------------------------------------------------------
  // A confirmation, then one engine run per project under a private marker.
  std::optional<ProjectDeleteProgressState> projectDeleteProgress(const IdeDiscoveryEntry& entry) const;
  void requestIDEProjectDelete(const IdeDiscoveryEntry& entry, const std::string& configPath, bool dryRun);
  void runConfirmedProjectDelete(const ProjectDeleteConfirmation& confirmation);
  // Asks a running delete to stop while the engine still allows it.
  void cancelProjectDelete(const std::string& deleteKey);
  std::string newProjectDeleteCancelFileURL() const;
  // Every rule that ties the engine's result to the confirmation; the inconsistency error otherwise.
  static EngineResult<void> validateProjectDeleteResult(const ProjectDeleteResult& result,
                                                        const ProjectDeleteConfirmation& confirmation);

  // ---- What the store's list and guards read ----------------------------------------------------
  // The delete that holds the foreground command ("Cancel Running Command" stops it first).
  const std::optional<std::string>& currentProjectDeleteKey() const { return currentProjectDeleteKey_; }
  bool isProjectDeletePending(const std::string& key) const { return projectDeleteOperationIDs_.contains(key); }
  bool isProjectDeleteActive(const std::string& key) const {
    return projectDeleteOperationIDs_.contains(key) || projectDeleteTasks_.contains(key);
  }
  // The normalized roots of the projects being deleted; they stay among the validated roots.
  std::set<std::string> activeProjectDeleteSnapshotRootKeys() const;
  // The rows of the projects being deleted as they were shown, keyed by delete key.
  std::vector<std::pair<std::string, IdeDiscoveryEntry>> activeProjectDeleteSnapshots() const;
  // The list's order when the current delete started, while it runs.
  const std::vector<std::string>* currentProjectDeletePresentationOrder() const;

  // ---- The store's release ----------------------------------------------------------------------
  void cancelForRelease();

 private:
  bool isCurrentProjectDeleteOperation(const std::string& key, const std::string& operationID) const;
  void setProjectDeleteProgress(ProjectDeleteProgressState state, const std::string& key,
                                const std::string& operationID);
  // True (after the Build Accelerator's waiting message, when it is the cause) while the store or the
  // project is busy with work a delete must not overlap.
  bool isProjectDeleteBlocked(const IdeDiscoveryEntry& entry, bool consultsServerActionSafety);
  static bool prepareProjectDeleteCancelDirectory(const std::string& marker);
  static Async<void> projectDeleteBody(std::weak_ptr<ProjectDeleteController> weak, TaskHandle task,
                                       ProjectDeleteConfirmation confirmation, std::string key, std::string operationID,
                                       std::string marker, std::string signature);
  static Async<void> restoreSpotlightStateAfterUnsuccessfulProjectDelete(
      std::weak_ptr<SpotlightIndexingController> handler, std::string projectRoot, bool wasOwned);
  void failProjectDelete(const EngineCallError& error, bool projectStillExists, const std::string& key,
                         const std::string& operationID, const std::string& signature);
  void finishProjectDelete(const ProjectDeleteResult& result, const ProjectDeleteConfirmation& confirmation,
                           const std::string& key, const std::string& operationID, const std::string& signature);
  void finishProjectDeleteOperation(const std::string& key, const std::string& operationID);
  void restoreProjectDeleteSnapshotIfNeeded(const std::string& key);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  std::map<std::string, IdeDiscoveryEntry> projectDeleteSnapshots_;
  std::map<std::string, std::string> projectDeleteOperationIDs_;
  std::optional<std::string> currentProjectDeleteKey_;
  std::map<std::string, std::vector<std::string>> projectDeletePresentationOrders_;
  std::map<std::string, TaskHandle> projectDeleteTasks_;
  std::map<std::string, std::string> projectDeleteCancelFiles_;
};

}  // namespace velmora::mac
