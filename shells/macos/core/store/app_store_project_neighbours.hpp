/*
 * Hands store state and store actions to the controllers for project import, clone and delete.
 * Each adapter derives from the Neighbours interface nested in its controller, so the controller
 * calls the interface and the override answers from the store. Const overrides answer questions;
 * the others may change state or start work. The adapters keep nothing of their own except a
 * reference to the store.
 */
#pragma once
// The store's side of the neighbours of project import, clone and delete. Only the store's own
// sources include this.

#include "store/app_store.hpp"

namespace velmora::mac {

// As a class nested in AppStore it may use the store's private members. C++ accepts this
// definition outside AppStore's body only because AppStore already declares the name, so a rename
// has to be made in both places.
class AppStore::ProjectImportNeighbours final : public ProjectImportController::Neighbours {
 public:
  explicit ProjectImportNeighbours(AppStore& store) : store_(store) {}
  // Task and path are taken by value so that the asynchronous work can own them after the caller's
  // variables are gone. Success carries no value; a failure carries the EngineCallError.
  Async<std::expected<void, EngineCallError>> admitProjectImmediately(TaskHandle task,
                                                                      std::string projectRoot) override;

 private:
  // The reference does not own the store, so the store must outlive the adapter.
  AppStore& store_;
};

class AppStore::ProjectCloneNeighbours final : public ProjectCloneController::Neighbours {
 public:
  explicit ProjectCloneNeighbours(AppStore& store) : store_(store) {}
  // Not const, unlike the queries below, so do not treat it as a check without side effects.
  bool blockActiveDatabaseRestore(const IdeDiscoveryEntry& entry, const std::string& action) override;
  bool isForegroundRunning() const override;
  bool isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const override;
  std::string projectCloneKey(const IdeDiscoveryEntry& entry) const override;
  ProjectCloneController::InheritedSettings inheritedSettings(const IdeDiscoveryEntry& source) const override;
  Async<bool> integrateProjectImmediately(TaskHandle task, std::string projectRoot) override;
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;
  // Setting and persisting are separate calls: a setter takes one row, while the persist methods
  // take a list of rows or nothing.
  bool setPowerSaveModePreference(bool value, const IdeDiscoveryEntry& entry) override;
  bool setDetailedMessagesPreference(bool value, const IdeDiscoveryEntry& entry) override;
  bool setNotificationDeliveryPreference(bool value, const IdeDiscoveryEntry& entry) override;
  void persistPowerSaveModes() override;
  void persistDetailedMessages(const std::vector<IdeDiscoveryEntry>& entries) override;
  void persistNotificationDelivery(const std::vector<IdeDiscoveryEntry>& entries) override;
  // The set is a copy, so changing it does not change the store; a changed set has to go back
  // through enableAPDAccess.
  std::set<std::string> apdAccessEnabledIDEIDs() const override;
  void enableAPDAccess(std::set<std::string> enabled, const std::vector<IdeDiscoveryEntry>& newlyEnabled) override;

 private:
  AppStore& store_;
};

class AppStore::ProjectDeleteNeighbours final : public ProjectDeleteController::Neighbours {
 public:
  explicit ProjectDeleteNeighbours(AppStore& store) : store_(store) {}
  bool blockActiveDatabaseRestore(const std::string& projectRoot, const std::string& projectName,
                                  const std::string& action) override;
  bool isForegroundRunning() const override;
  bool isServerSafetyCheckActive() const override;
  bool isProjectWebResourcesActive(const IdeDiscoveryEntry& entry) const override;
  bool isMinimalUIThemeUpdating(const IdeDiscoveryEntry& entry) const override;
  bool isBuildAcceleratorUpdating(const IdeDiscoveryEntry& entry) const override;
  std::string projectDeleteKey(const IdeDiscoveryEntry& entry) const override;
  std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const override;
  std::string effectiveConfigPath(const std::string& configPath) const override;
  void cancelGuidanceSync(const std::string& projectKey) override;
  const std::string& ideDiscoverySignature() const override;
  const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const override;
  // Takes a whole list, not a single change. A reference obtained earlier from
  // ideDiscoveryEntries() should not be used across this call.
  void setIdeDiscoveryEntries(std::vector<IdeDiscoveryEntry> entries) override;
  void keepProjectRootsValidated(const std::set<std::string>& rootKeys) override;
  void reconcileBuildAcceleratorPreload() override;
  void setForegroundRunning(bool running) override;
  void setForegroundTask(TaskHandle task) override;
  // The caller must lock the weak pointer and handle a null result, because the controller may
  // already be gone.
  std::weak_ptr<SpotlightIndexingController> spotlightHandler() const override;
  void forgetDeletedProject(const ProjectDeleteConfirmation& confirmation) override;
  void reconcileSelectionsAfterRestoredRow() override;
  void requestDiscoveryAfterProjectDelete(const std::string& signature, bool includeDryRun, bool wasDryRun) override;

 private:
  AppStore& store_;
};

}  // namespace velmora::mac
