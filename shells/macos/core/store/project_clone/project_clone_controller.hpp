#pragma once
// Project clone from the app: the engine copies a row's project into a sibling folder; the
// controller asks first when the volume would be left nearly full, follows the engine's progress
// lines, lets the user cancel through a private marker, has the new folder admitted at once and
// hands four of the source row's settings on to the new row. One clone a row at a time.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "store/confirmations.hpp"
#include "store/store_context.hpp"
#include "workspace_client/workspace_records.hpp"

namespace velmora::mac {

class ProjectCloneController final : public StoreController {
 public:
  // The source row's settings a clone's new row inherits.
  struct InheritedSettings {
    bool powerSaveMode = false;
    bool detailedMessages = false;
    bool notificationDelivery = true;
    bool apdAccess = false;
  };

  // What a clone needs of the store's other concerns.
  class Neighbours {
   public:
    // True after refusing the action while the project's database restore runs.
    virtual bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) = 0;
    virtual bool isForegroundRunning() const = 0;
    virtual bool isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const = 0;
    // The key a row's clone is filed under.
    virtual std::string projectCloneKey(const IdeDiscoveryEntry& entry) const = 0;
    virtual InheritedSettings inheritedSettings(const IdeDiscoveryEntry& source) const = 0;
    // Queues the settings for the new root; each discovery publication attaches them once its row
    // exists.
    virtual void queueInheritedSettings(const InheritedSettings& settings, const std::string& targetRoot) = 0;
    // Admits the new project root and publishes its row at once; false when it could not.
    virtual Async<bool> integrateProjectImmediately(TaskHandle task, std::string projectRoot) = 0;

   protected:
    ~Neighbours() = default;
  };

  ProjectCloneController(StoreContext& context, Neighbours& neighbours, std::shared_ptr<ProcessScannerClient> scanner);

  // ---- Published state (per clone key) ----------------------------------------------------------
  Published<std::set<std::string>> cloningProjectKeys{context_.changes(), {}};
  Published<std::map<std::string, ProjectCloneProgressState>> projectCloneProgress{context_.changes(), {}};
  // The clone waiting for the user's confirmation of a nearly full volume.
  Published<std::optional<ProjectCloneConfirmation>> projectCloneToConfirm{context_.changes(), std::nullopt};

  // ---- Clones -----------------------------------------------------------------------------------
  // One engine run per row with a private cancel marker and progress lines.
  void cloneProject(const IdeDiscoveryEntry& entry, bool dryRun);
  void runProjectClone(const std::string& projectRoot, const std::string& cloneKey, const IdeDiscoveryEntry& sourceIDE,
                       bool dryRun);
  void cancelProjectClone(const IdeDiscoveryEntry& entry);
  std::optional<ProjectCloneProgressState> cloneProgress(const IdeDiscoveryEntry& entry) const;
  void setProjectCloneProgress(ProjectCloneProgressState state, const std::string& cloneKey);
  void clearProjectCloneProgress(const std::string& cloneKey);
  std::string newProjectCloneCancelFileURL() const;
  void cleanupProjectCloneCancelFile(const std::string& cloneKey);
  // The engine's diagnostics without progress lines, then its report.
  static std::string projectCloneOutput(const EngineCommandResult& result);
  bool isCloningProject(const IdeDiscoveryEntry& entry) const {
    return projectCloneTasks_.contains(neighbours_.projectCloneKey(entry));
  }

 private:
  static Async<void> projectCloneBody(std::weak_ptr<ProjectCloneController> weak, TaskHandle task,
                                      std::string projectRoot, std::string cloneKey, bool dryRun,
                                      std::optional<std::string> cancelFile, InheritedSettings inherited);
  void finishProjectClone(const std::string& cloneKey);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  std::map<std::string, TaskHandle> projectCloneTasks_;
  std::map<std::string, std::string> projectCloneCancelFiles_;
};

}  // namespace velmora::mac
