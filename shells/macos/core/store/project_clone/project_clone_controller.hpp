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
#include <vector>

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
    // Admits the new project root and publishes its row at once; false when it could not.
    virtual Async<bool> integrateProjectImmediately(TaskHandle task, std::string projectRoot) = 0;
    // ---- Handing the settings on to the new row ----
    virtual const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const = 0;
    // Each sets the row's choice; true when that changed it.
    virtual bool setPowerSaveModePreference(bool value, const IdeDiscoveryEntry& entry) = 0;
    virtual bool setDetailedMessagesPreference(bool value, const IdeDiscoveryEntry& entry) = 0;
    virtual bool setNotificationDeliveryPreference(bool value, const IdeDiscoveryEntry& entry) = 0;
    // Each saves the changed choices (and gives the monitoring those of `entries`).
    virtual void persistPowerSaveModes() = 0;
    virtual void persistDetailedMessages(const std::vector<IdeDiscoveryEntry>& entries) = 0;
    virtual void persistNotificationDelivery(const std::vector<IdeDiscoveryEntry>& entries) = 0;
    virtual std::set<std::string> apdAccessEnabledIDEIDs() const = 0;
    // Publishes and saves `enabled`, then refreshes the APD access of each newly enabled row.
    virtual void enableAPDAccess(std::set<std::string> enabled, const std::vector<IdeDiscoveryEntry>& newlyEnabled) = 0;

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

  // ---- The settings the new row inherits --------------------------------------------------------
  // Queued under the new root (each attached at once if its row exists already); each discovery
  // publication attaches them once the row exists.
  void queueInheritedSettings(const InheritedSettings& settings, const std::string& targetRoot);
  // The reconciled rows of a discovery publication: each queued setting goes to the first row of
  // its root (APD access only to a row with manual-key APD metadata).
  void applyPendingInheritedSettings(const std::vector<IdeDiscoveryEntry>& entries);
  // A deleted project's root keeps nothing queued.
  void forgetPendingInheritedSettings(const std::string& normalizedRoot);

 private:
  static Async<void> projectCloneBody(std::weak_ptr<ProjectCloneController> weak, TaskHandle task,
                                      std::string projectRoot, std::string cloneKey, bool dryRun,
                                      std::optional<std::string> cancelFile, InheritedSettings inherited);
  void finishProjectClone(const std::string& cloneKey);
  void applyPendingPowerSaveModes(const std::vector<IdeDiscoveryEntry>& entries);
  void applyPendingDetailedMessages(const std::vector<IdeDiscoveryEntry>& entries);
  void applyPendingNotificationDelivery(const std::vector<IdeDiscoveryEntry>& entries);
  void applyPendingAPDAccess(const std::vector<IdeDiscoveryEntry>& entries);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  std::map<std::string, TaskHandle> projectCloneTasks_;
  std::map<std::string, std::string> projectCloneCancelFiles_;
  // The inherited settings waiting for their rows, under the new project's normalized root.
  std::map<std::string, bool> pendingPowerSaveModes_;
  std::map<std::string, bool> pendingDetailedMessages_;
  std::map<std::string, bool> pendingNotificationDelivery_;
  std::set<std::string> pendingAPDAccessProjectKeys_;
};

}  // namespace velmora::mac
