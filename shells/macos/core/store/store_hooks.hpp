#pragma once
// The store's members that belong to later subsystems. Until those land, each answers as if its
// work never ran (predicates false, queries none or empty) and actions report their names to
// `hookObserver`, so the store's own flow calls them in their places. The tasks those subsystems
// will own are held here too, so the store's end can cancel them and wait for them.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scan_records.hpp"
#include "runner/sql_generation_bundles.hpp"
#include "server_ops/build_execution_coordinator.hpp"
#include "server_ops/database_restore.hpp"
#include "server_ops/runtime_install_progress.hpp"
#include "server_ops/sql_apply_status.hpp"
#include "store/confirmations.hpp"
#include "store/neighbour_services.hpp"
#include "support/actor_task.hpp"
#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac {

class AppStoreLaterSubsystemHooks {
 public:
  // Called with each hook's name when a member of a later subsystem runs (tests record the order).
  std::function<void(std::string_view)> hookObserver;

  // IDE sessions and settings.
  // The page's asynchronous operations; they answer the store's error until their subsystem lands.
  std::expected<void, std::string> inspectApplicationAgentsGuidance(const IdeDiscoveryEntry& entry);
  std::expected<void, std::string> setApplicationAgentsGuidance(const std::string& itemIdentifier, bool enabled,
                                                                const IdeDiscoveryEntry& entry, bool dryRun);

  // Notifications and Telegram.
  void connectTelegramNotifications();
  void openTelegramBindingDeepLink();
  void cancelTelegramBinding();
  void removeTelegramNotifications();
  void reconcileTelegramRemoteActionPolling();
  void refreshSystemNotificationAuthorization();
  void requestSystemNotificationAuthorization(bool opensSettingsWhenDenied, bool allowingInitialPrompt);
  void resumePendingTelegramBindingPollingIfNeeded();
  void scheduleTelegramRemoteControlSync(bool active);
  void setServerRelayLifecycleNotificationsEnabled(int channel, bool enabled, const std::string& displayName);
  void setSystemLifecycleNotificationsEnabled(bool enabled);
  void setTelegramServerLifecycleNotificationsEnabled(bool enabled);
  void startLifecycleNotificationOutboxDrainLoopIfNeeded();
  void startNativeMacOSLifecycleNotificationDrainLoopIfNeeded();

  // Account session and profile.
  void addPasskeyFromSettings(const std::string& currentPassword, const std::string& displayName,
                              bool dismissPromptOnCancel);
  void clearLocalAccountSession();
  void dismissPostRegistrationPasskeyPrompt();
  bool isAccountProfileOperationBusy() const;
  void loadAccountProfileDetails();
  void logoutAccount();
  bool resumeRegistrationContinuationIfNeeded();
  void startAccountSessionValidationRetry();
  void stopAccountSecurityNotificationPolling();
  void validateStoredAccountSession();

  // Devices and remote control.
  std::set<std::string> accountDeviceKnownProjectRootRecoveryEntryIDs() const;
  std::vector<IdeDiscoveryEntry> accountDevicePublishableIDEEntries() const;
  void applyCurrentAccountDeviceProjectionLocally();
  void ensureAccountDeviceSnapshotHeartbeat(std::uint64_t serviceGeneration);
  bool hasCompleteLocalMembershipAuthority() const;
  bool hasFreshServerCompatibleAccountDeviceMembershipAuthority() const;
  bool hasExclusiveLifecycleProjectionFence() const;
  void recordCompleteLocalMembershipAbsenceMarkers(std::optional<bool> hasCompleteLocalMembershipAuthority);
  void refreshAccountDevices();
  void requestAccountDeviceSnapshotRefresh(const AccountDevice& device);
  void unlinkAccountDevice(const AccountDevice& device);
  void renameAccountDevice(const AccountDevice& device, const std::string& name);
  void retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances();
  void scheduleAccountDeviceSnapshotPublish(std::uint64_t debounceNanoseconds, bool recordsProjectionMutation);
  void startPostTerminalAccountDeviceSnapshotRecoveryIfPossible();
  std::uint64_t accountDeviceServiceGeneration() const { return 0; }

  // Device-to-device project transfer.
  void requestAccountDeviceCloneToCurrentDevice(const AccountDevice& sourceDevice,
                                                const std::string& sourceIDEInstanceID, bool databaseTransferRequested);
  void acceptAccountDeviceCloneRequest(const AccountDeviceCloneRequest& request);
  void submitAccountDeviceCloneDecision(const AccountDeviceCloneRequest& request, const std::string& decision,
                                        const std::string& deviceID);
  void dismissAccountDeviceCloneRequest(const AccountDeviceCloneRequest& request);
  void prepareAccountDeviceCloneTransfer(const AccountDeviceCloneRequest& request);
  void downloadAccountDeviceCloneTransfer(const AccountDeviceCloneRequest& request,
                                          const std::optional<std::string>& databaseImportName, bool skipDatabase);
  void cancelAccountDeviceCloneOperation(const AccountDeviceCloneRequest& request);

  const std::optional<std::string>& currentProjectDeleteKey() const { return currentProjectDeleteKey_; }

 protected:
  void noteHook(std::string_view name) const {
    if (hookObserver) hookObserver(name);
  }

  // Work of later subsystems that the store cancels and waits for.
  std::map<std::string, TaskHandle> accountCloneIDEDiscoveryTasks_;
  std::set<std::string> accountCloneIDEDiscoveryTaskIDs_;
  TaskHandle projectDeleteIDEDiscoveryTask_;
  std::optional<std::string> projectDeleteIDEDiscoveryTaskID_;
  std::map<std::string, IdeDiscoveryEntry> projectDeleteSnapshots_;
  std::map<std::string, std::string> projectDeleteOperationIDs_;
  std::optional<std::string> currentProjectDeleteKey_;
  std::map<std::string, std::vector<std::string>> projectDeletePresentationOrders_;
  std::map<std::string, TaskHandle> ideMaintenanceTasks_;
  std::map<std::string, TaskHandle> apdAccessRefreshTasks_;
  TaskHandle projectImportTask_;
  std::optional<std::string> projectImportCancelFileURL_;
  std::map<std::string, TaskHandle> projectDeleteTasks_;
  std::optional<std::vector<IdeDiscoveryEntry>> accountDeviceRetainedInactiveIDEEntries_;
  std::map<std::string, TaskHandle> accountDeviceCloneSubmitTasks_;
  std::map<std::string, std::string> accountDeviceCloneCancelFiles_;
  std::map<std::string, std::function<void()>> accountDeviceCloneNetworkCancellations_;
  std::vector<TaskHandle> accountTasks_;
  std::vector<TaskHandle> notificationTasks_;
};

}  // namespace velmora::mac
