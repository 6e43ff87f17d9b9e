/*
 * Declares five abstract classes whose methods, apart from the destructors, are pure virtual, so
 * an implementation must cover a whole interface before it can be created. Most calls are void
 * actions that give the caller no outcome, while the account and device interfaces also have const
 * queries that answer directly. One final class implements the guidance and transfer interfaces
 * and reports through a callback that it refers to but does not own.
 */
#pragma once
// The interfaces of the store's later subsystems: the agent-guidance page's operations, the
// notifications and Telegram, the account session and profile, the devices and remote control, and
// the device-to-device transfer. The store's own flow calls them in their places; each subsystem's
// controller implements its interface when it lands (the notifications, account and devices
// controllers do). Until then `PendingLaterSubsystems` answers for the rest as if their work never
// ran (predicates false, queries none or empty) and reports each action's name to the store's hook
// observer (tests record the order).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/lifecycle_events.hpp"
#include "store/neighbour_services.hpp"

namespace velmora::mac {

// The AI guidance page's asynchronous operations (IDE sessions and settings).
class AgentGuidancePageHooks {
 public:
  // Virtual, so that deleting an implementation through this interface runs the derived
  // destructor; the other interfaces do the same.
  virtual ~AgentGuidancePageHooks() = default;
  // The page's asynchronous operations; they answer the store's error until their subsystem lands.
  virtual std::expected<void, std::string> inspectApplicationAgentsGuidance(const IdeDiscoveryEntry& entry) = 0;
  // The two bools are passed by position on either side of the entry, so a swapped pair still
  // compiles.
  virtual std::expected<void, std::string> setApplicationAgentsGuidance(const std::string& itemIdentifier, bool enabled,
                                                                        const IdeDiscoveryEntry& entry,
                                                                        bool dryRun) = 0;
};

// Puts system notifications, Telegram binding and Telegram remote control behind one interface.
// Each action returns void, so a caller cannot learn from the call whether it worked.
class NotificationHooks {
 public:
  virtual ~NotificationHooks() = default;
  // The events come as a batch by reference, so an implementation that works on them after
  // returning needs its own copy.
  virtual void acceptSystemLifecycleEvents(const std::vector<VelmoraLifecycleEvent>& events) = 0;
  virtual void connectTelegramNotifications() = 0;
  virtual void openTelegramBindingDeepLink() = 0;
  virtual void cancelTelegramBinding() = 0;
  virtual void removeTelegramNotifications() = 0;
  virtual void reconcileTelegramRemoteActionPolling() = 0;
  virtual void refreshSystemNotificationAuthorization() = 0;
  virtual void requestSystemNotificationAuthorization(bool opensSettingsWhenDenied, bool allowingInitialPrompt) = 0;
  // The condition is left to the implementation, and nothing comes back to say whether polling
  // resumed.
  virtual void resumePendingTelegramBindingPollingIfNeeded() = 0;
  // The store passes whether process monitoring is active at the moment of the call. The value is
  // a snapshot, so a later change of monitoring needs another call.
  virtual void scheduleTelegramRemoteControlSync(bool active) = 0;
  // Unlike the two setters that follow, this one applies to a single channel, picked by number.
  virtual void setServerRelayLifecycleNotificationsEnabled(int channel, bool enabled,
                                                           const std::string& displayName) = 0;
  virtual void setSystemLifecycleNotificationsEnabled(bool enabled) = 0;
  virtual void setTelegramServerLifecycleNotificationsEnabled(bool enabled) = 0;
  virtual void startLifecycleNotificationOutboxDrainLoopIfNeeded() = 0;
  virtual void startNativeMacOSLifecycleNotificationDrainLoopIfNeeded() = 0;
};

// Only the busy check is a const query. resumeRegistrationContinuationIfNeeded also returns a
// bool, but it is not const and may change state.
class AccountHooks {
 public:
  virtual ~AccountHooks() = default;
  virtual void addPasskeyFromSettings(const std::string& currentPassword, const std::string& displayName,
                                      bool dismissPromptOnCancel) = 0;
  virtual void clearLocalAccountSession() = 0;
  virtual void dismissPostRegistrationPasskeyPrompt() = 0;
  virtual bool isAccountProfileOperationBusy() const = 0;
  virtual void loadAccountProfileDetails() = 0;
  virtual void logoutAccount() = 0;
  // The returned bool is the only direct feedback among the account actions; the others return
  // void.
  virtual bool resumeRegistrationContinuationIfNeeded() = 0;
  virtual void startAccountSessionValidationRetry() = 0;
  virtual void stopAccountSecurityNotificationPolling() = 0;
  virtual void validateStoredAccountSession() = 0;
};

// The account's devices and remote control.
class DeviceHooks {
 public:
  virtual ~DeviceHooks() = default;
  // Returned by value, so the caller's set does not follow later changes.
  virtual std::set<std::string> accountDeviceKnownProjectRootRecoveryEntryIDs() const = 0;
  virtual std::vector<IdeDiscoveryEntry> accountDevicePublishableIDEEntries() const = 0;
  virtual void applyCurrentAccountDeviceProjectionLocally() = 0;
  virtual void ensureAccountDeviceSnapshotHeartbeat(std::uint64_t serviceGeneration) = 0;
  virtual bool hasCompleteLocalMembershipAuthority() const = 0;
  virtual bool hasFreshServerCompatibleAccountDeviceMembershipAuthority() const = 0;
  virtual bool hasExclusiveLifecycleProjectionFence() const = 0;
  // The optional has three states: nullopt keeps "the caller did not say" apart from a definite
  // false.
  virtual void recordCompleteLocalMembershipAbsenceMarkers(std::optional<bool> hasCompleteLocalMembershipAuthority) = 0;
  virtual void refreshAccountDevices() = 0;
  virtual void requestAccountDeviceSnapshotRefresh(const AccountDevice& device) = 0;
  virtual void unlinkAccountDevice(const AccountDevice& device) = 0;
  virtual void renameAccountDevice(const AccountDevice& device, const std::string& name) = 0;
  virtual void retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances() = 0;
  // The delay is in nanoseconds: the store passes 350'000'000, which is 0.35 seconds, with the
  // second argument false, both after publishing an exact entry and after saving VM arguments.
  virtual void scheduleAccountDeviceSnapshotPublish(std::uint64_t debounceNanoseconds,
                                                    bool recordsProjectionMutation) = 0;
  virtual void startPostTerminalAccountDeviceSnapshotRecoveryIfPossible() = 0;
  virtual std::uint64_t accountDeviceServiceGeneration() const = 0;
};

// The first action names a source device and an IDE instance; the other six work on an existing
// clone request.
class DeviceTransferHooks {
 public:
  virtual ~DeviceTransferHooks() = default;
  virtual void requestAccountDeviceCloneToCurrentDevice(const AccountDevice& sourceDevice,
                                                        const std::string& sourceIDEInstanceID,
                                                        bool databaseTransferRequested) = 0;
  virtual void acceptAccountDeviceCloneRequest(const AccountDeviceCloneRequest& request) = 0;
  // The decision and the device id are both strings, decision first, so a swapped pair still
  // compiles.
  virtual void submitAccountDeviceCloneDecision(const AccountDeviceCloneRequest& request, const std::string& decision,
                                                const std::string& deviceID) = 0;
  virtual void dismissAccountDeviceCloneRequest(const AccountDeviceCloneRequest& request) = 0;
  virtual void prepareAccountDeviceCloneTransfer(const AccountDeviceCloneRequest& request) = 0;
  // The import name and the skip are separate inputs: nullopt only says that no name was given,
  // while skipDatabase is passed on its own.
  virtual void downloadAccountDeviceCloneTransfer(const AccountDeviceCloneRequest& request,
                                                  const std::optional<std::string>& databaseImportName,
                                                  bool skipDatabase) = 0;
  virtual void cancelAccountDeviceCloneOperation(const AccountDeviceCloneRequest& request) = 0;
};

// The reference member rules out assignment. A copy can still be constructed, and it reports to
// the same observer as its source.
class PendingLaterSubsystems final : public AgentGuidancePageHooks, public DeviceTransferHooks {
 public:
  // `observer` is the store's: it hears each action's name.
  explicit PendingLaterSubsystems(const std::function<void(std::string_view)>& observer) : observer_(observer) {}

  // The page's asynchronous operations; they answer the store's error until their subsystem lands.
  std::expected<void, std::string> inspectApplicationAgentsGuidance(const IdeDiscoveryEntry& entry) override;
  std::expected<void, std::string> setApplicationAgentsGuidance(const std::string& itemIdentifier, bool enabled,
                                                                const IdeDiscoveryEntry& entry, bool dryRun) override;
  void requestAccountDeviceCloneToCurrentDevice(const AccountDevice& sourceDevice,
                                                const std::string& sourceIDEInstanceID,
                                                bool databaseTransferRequested) override;
  void acceptAccountDeviceCloneRequest(const AccountDeviceCloneRequest& request) override;
  void submitAccountDeviceCloneDecision(const AccountDeviceCloneRequest& request, const std::string& decision,
                                        const std::string& deviceID) override;
  void dismissAccountDeviceCloneRequest(const AccountDeviceCloneRequest& request) override;
  void prepareAccountDeviceCloneTransfer(const AccountDeviceCloneRequest& request) override;
  void downloadAccountDeviceCloneTransfer(const AccountDeviceCloneRequest& request,
                                          const std::optional<std::string>& databaseImportName,
                                          bool skipDatabase) override;
  void cancelAccountDeviceCloneOperation(const AccountDeviceCloneRequest& request) override;

 private:
  // The check is made on each call, because calling an empty std::function throws
  // std::bad_function_call. With no observer set, the name is dropped.
  void noteHook(std::string_view name) const {
    if (observer_) observer_(name);
  }
  // A reference, not a copy, so an observer assigned to the same function object after
  // construction is heard from the next call on. That object must outlive this one; a bare lambda
  // given to the constructor would become a temporary and leave the reference dangling.
  const std::function<void(std::string_view)>& observer_;
};

}  // namespace velmora::mac
