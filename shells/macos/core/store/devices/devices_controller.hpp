#pragma once
// The account's devices as the store runs them while an account is signed in: starting and
// stopping the device services (each start or stop replaces the service generation, so late
// results of an earlier run change nothing), registering this Mac with its checked public
// identity, the device list fetched one refresh at a time and merged without losing newer
// metadata or sessions, renaming and unlinking devices (unlinking this Mac signs it out), and the
// markers of this Mac's instances confirmed gone before the service's list says so.
// Main actor only; every service call runs in a task of its own that re-checks its generation and
// operation id after each suspension. Failures become the published device messages, never
// errors thrown at the screens; an authorization failure asks the account to revalidate instead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/account_auth_state.hpp"
#include "account_client/account_client.hpp"
#include "account_devices/account_device.hpp"
#include "account_devices/device_identity.hpp"
#include "account_session/account_auth_error.hpp"
#include "remote_control/device_actions.hpp"
#include "remote_control/post_terminal_snapshot_recovery.hpp"
#include "remote_control/device_session_wire.hpp"
#include "remote_control/remote_lifecycle_lanes.hpp"
#include "remote_control/remote_lifecycle_progress_reporter.hpp"
#include "remote_control/device_snapshot_builder.hpp"
#include "remote_control/device_snapshot_schedule.hpp"
#include "store/account/account_controller.hpp"
#include "store/neighbour_services.hpp"
#include "store/store_context.hpp"
#include "store/store_hooks.hpp"
#include "runner/engine_command_runner.hpp"
#include "server_ops/build_control_projection.hpp"

namespace velmora::mac {

// This Mac's public transfer identity as the engine reports it ("transfer init-device").
struct AccountCloneTransferIdentity {
  std::string deviceID;
  std::string encryptionPublicKey;
  std::string signingPublicKeyHex;
  std::string requestSigningPublicKeyHex;
  std::string encryptionFingerprint;
  std::string signingFingerprint;
  std::string pairingCode;
  bool operator==(const AccountCloneTransferIdentity&) const = default;
  // The engine's "key=value" lines; none when a key is missing.
  static std::optional<AccountCloneTransferIdentity> parse(std::string_view lines);
  // The identity those lines describe, checked whole (a UUID device id, the request-signing key's
  // form, fingerprints of their keys, the pairing code of that id and identity) and normalised (the
  // id lower-cased, the code regrouped); else "Transfer identity is unavailable.".
  static std::expected<AccountCloneTransferIdentity, std::string> validated(std::string_view lines);
  inline static const std::string unavailableMessage = "Transfer identity is unavailable.";
};

// What the store knows of its project list when the snapshot decides what it may drop.
struct AccountDeviceMembershipFacts {
  bool monitoringDesiredActive = false;
  // Entries were kept for the snapshot when polling stopped.
  bool hasRetainedInactiveIDEEntries = false;
  bool hasCompleteLocalMembershipAuthority = false;
  // Monitoring runs, its cache hints are in and the last membership pass is committed.
  bool hasFreshLocalMembershipPass = false;
  std::set<std::string> freshLocalCandidateIDs;
  std::vector<IdeDiscoveryEntry> publishableEntries;
  std::map<std::string, std::string> applicationNamesByIDEID;
};

// A publication the service confirmed, and the wire mode it went out in.
struct AccountDeviceSnapshotPublicationConfirmation {
  AccountDeviceResponseEnvelope response;
  AccountDeviceSessionWireMode publishedWireMode;
};

struct DevicesControllerDependencies {
  std::shared_ptr<AccountDeviceIdentityStore> identityStore;
  // The engine's device state directory.
  std::string stateDirectory;
  // Signs this Mac's device requests (the engine's request-signing key).
  std::shared_ptr<AccountDeviceRequestProofProviding> proofProvider;
  // The engine's rotation of that key.
  std::shared_ptr<AccountDeviceRequestKeyRotationProviding> rotationProvider;
  // The host's name, for this Mac's display name.
  std::function<std::string()> hostName;
  // This Mac's signed automatic sign-in request (none without a device identity); blocking.
  std::function<AccountAuthResult<std::optional<AccountAuthDeviceSessionRequest>>(std::stop_token)>
      deviceSessionRequestProvider;
};

// The engine's signed automatic sign-in request for this Mac ("transfer sign-account-device-session"), or
// none when the device state directory does not exist (no identity to sign with). Blocking: run it
// off the main actor. The request's device id becomes the stored device id.
AccountAuthResult<std::optional<AccountAuthDeviceSessionRequest>> signedAccountDeviceSessionRequest(
    const std::string& stateDirectory, const std::string& executable, EngineCommandRunner& runner,
    const AccountDeviceIdentityStore& identityStore, std::stop_token stop);

class DevicesController final : public StoreController, public DeviceHooks {
 public:
  class Neighbours {
   public:
    virtual const AccountAuthState& accountAuthState() const = 0;
    virtual Async<AccountAuthResult<AccountSignedInClientAndSession>> signedInClientAndSession(
        TaskHandle task, double minimumAccessValidity, std::optional<std::string> rejectedAccessToken) = 0;
    virtual void startAccountSessionValidationRetry() = 0;
    virtual bool isAccountDeviceSessionRecoveryDisabled() const = 0;
    virtual std::optional<std::string> currentAppVersion() const = 0;
    // Clears the local account authority and shows the signed-out state with `message`.
    virtual void invalidateAccountDeviceAuthorizationState(const std::string& message) = 0;
    virtual std::shared_ptr<AccountSessionStore> accountSessionStore() const = 0;
    virtual void applyAccountAuthState(AccountAuthState state, std::optional<std::string> serverURL,
                                       bool shouldAutomaticallyRetry) = 0;
    // ---- What the snapshot says of this Mac's projects ----
    virtual AccountDeviceSessionPublishRequest currentAccountDeviceSessionPublishRequest(const std::string& deviceID,
                                                                                         AccountInstant capturedAt) const = 0;
    // The same for a frozen, authoritative process observation in place of the current one.
    virtual AccountDeviceSessionPublishRequest capturedAccountDeviceSessionPublishRequest(
        const std::string& deviceID, AccountInstant capturedAt, const ProcessScanSnapshot& processSnapshot) const = 0;
    virtual AccountDeviceMembershipFacts accountDeviceMembershipFacts() const = 0;
    virtual std::vector<IdeDiscoveryEntry> accountDevicePublishableIDEEntries() const = 0;
    virtual std::set<std::string> accountDeviceKnownProjectRootRecoveryEntryIDs() const = 0;
    virtual bool hasPendingAppOwnedBuildControlProjectionFence() const = 0;
    virtual std::uint64_t lifecycleActionProjectionRevision() const = 0;
    // Telegram connected and on, or the Webex or Teams relay on: someone can press a remote Stop.
    virtual bool hasEnabledServerLifecycleChannel() const = 0;
    // The Telegram chat's view with that Build's Stop as its only action, published and confirmed.
    virtual Async<AppOwnedBuildControlProjectionPublicationResult> publishExactTelegramBuildStopProjectionBeforeLaunch(
        TaskHandle task, std::string projectRoot, std::string applicationName) = 0;
    virtual bool isProcessMonitoringActive() const = 0;
    virtual void scheduleTelegramRemoteControlSync(bool active) = 0;
    // ---- What vouches for a retired root's absence ----
    virtual const std::vector<IdeDiscoveryEntry>& rememberedIDEDiscoveryEntries() const = 0;
    virtual const std::vector<IdeDiscoveryEntry>& ideDiscoveryEntries() const = 0;
    virtual const std::map<std::string, std::string>& selectedIDEApplications() const = 0;
    // ---- Actions other devices send this Mac ----
    virtual bool isAccountAuthBusy() const = 0;
    // While a finished remote action settles, ordinary publications only note they are due.
    virtual bool isPostTerminalProjectionBarrierOpen() const = 0;
    virtual RemoteLifecycleExecutionLane& remoteLifecyclePollDispatchLane() = 0;
    virtual std::shared_ptr<const TelegramRemoteActionJournal> telegramRemoteActionJournal() const = 0;
    // The remote lifecycle handler, with this Mac's configuration and current process view.
    virtual Async<TelegramRemoteActionCompletionPayload> handleRemoteLifecycleControlAction(
        TaskHandle task, TelegramRemotePendingAction pending, std::string expectedClientID,
        std::shared_ptr<RemoteLifecycleProgressReporter> reporter,
        std::shared_ptr<RemoteLifecyclePollAdmissionGate> gate) = 0;
    // A fresh project membership pass for a snapshot another device asked for, within 30 s.
    virtual Async<std::expected<void, std::string>> refreshIDEMembershipForDeviceSnapshotAction(TaskHandle task) = 0;
    // ---- The post-terminal snapshot the service still has to receive ----
    virtual void startPostTerminalAccountDeviceSnapshotRecoveryIfPossible() = 0;
    virtual void resetPostTerminalAccountDeviceSnapshotRecovery() = 0;

   protected:
    ~Neighbours() = default;
  };

  inline static const std::string invalidNameMessage = "Device name must contain 1\u2013160 visible characters.";
  inline static const std::string invalidRenameMessage = "Server returned an invalid renamed device.";
  inline static const std::string unlinkedMessage = "This Mac was unlinked from the account. Sign in again to reconnect it.";
  inline static const std::string identityMismatchMessage =
      "Server returned a device identity that does not match this Mac.";
  inline static const std::string transferIdentityUnavailableMessage = "Transfer identity is unavailable.";
  inline static const std::string localIdentityInvalidMessage = "Local device identity is invalid.";
  inline static const std::string reconnectMessage = "Sign in again to securely reconnect this Mac to your account.";

  DevicesController(StoreContext& context, Neighbours& neighbours, DevicesControllerDependencies dependencies);

  // ---- Published state --------------------------------------------------------------------------
  Published<std::vector<AccountDevice>> accountDevices{context_.changes(), {}};
  Published<AccountDeviceConnectionState> accountDeviceConnectionState{context_.changes(),
                                                                        AccountDeviceConnectionState::inactive};
  Published<bool> isAccountDevicesBusy{context_.changes(), false};
  Published<std::optional<std::string>> accountDevicesServiceError{context_.changes(), std::nullopt};
  Published<std::optional<std::string>> accountDevicesActionError{context_.changes(), std::nullopt};
  Published<std::optional<std::string>> currentAccountDeviceID{context_.changes(), std::nullopt};
  Published<std::set<std::string>> accountDeviceRenameTargetIDs{context_.changes(), {}};
  Published<std::set<std::string>> accountDeviceUnlinkTargetIDs{context_.changes(), {}};
  // Devices asked for a fresh snapshot, and the last message shown for each.
  Published<std::set<std::string>> accountDeviceActionTargetIDs{context_.changes(), {}};
  Published<std::map<std::string, std::string>> accountDeviceActionMessages{context_.changes(), {}};
  Published<std::optional<AccountDeviceLocalPublicIdentity>> currentAccountDevicePublicIdentity{context_.changes(),
                                                                                                std::nullopt};

  // ---- Lifecycle --------------------------------------------------------------------------------
  void startAccountDeviceServicesIfNeeded(const AccountProfile& profile);
  // Keeping the publication epoch continues the snapshot series of the same account.
  void stopAccountDeviceServices(bool clearDevices, bool preserveSnapshotPublicationEpoch = false);
  std::uint64_t accountDeviceServiceGeneration() const override { return generation_; }
  const AccountDeviceSessionWireState& wireState() const { return wireState_; }

  // ---- Helpers of registration ------------------------------------------------------------------
  // The host's name trimmed, or "This Mac".
  std::string localDeviceDisplayName() const;
  AccountDeviceRegisterRequest currentDeviceRegistrationRequest(const AccountDeviceLocalPublicIdentity& identity,
                                                                const std::optional<std::string>& enrollmentGrant) const;
  static AccountDeviceRegisterRequest registrationRequest(const AccountDeviceLocalPublicIdentity& identity,
                                                          const std::optional<std::string>& enrollmentGrant,
                                                          const std::string& displayName,
                                                          const std::optional<std::string>& appVersion);
  // Trimmed; none when empty, over 160 scalars or holding a control or format character.
  static std::optional<std::string> normalizedAccountDeviceDisplayName(std::string_view name);
  // The public identity in the engine's "transfer init-device" report; none when it is not one.
  static std::optional<AccountDeviceLocalPublicIdentity> localPublicIdentity(std::string_view engineReport);

  // ---- The request-signing key after a password sign-in -----------------------------------------
  inline static const std::string identityMismatchWithThisMacMessage =
      "Local account device identity does not match this Mac.";
  inline static const std::string identityInvalidMessage = "Local account device identity is invalid.";
  inline static const std::string rotationStateInvalidMessage = "Local account device key rotation state is invalid.";
  inline static const std::string requestKeyUpgradeFailedMessage =
      "This Mac's device security upgrade could not be completed. Sign in with your password again.";
  // The upgrade with what it needs of this Mac taken now. The upgrade itself: when the engine holds a new request-signing key the service does not know yet,
  // this Mac registers with it, or, when the service refuses that as unauthorized, rotates to it
  // with the password; only then does the engine make the new key this Mac's.
  AccountDeviceRequestKeyUpgrade accountDeviceRequestKeyUpgrade() const;

  // ---- The list ---------------------------------------------------------------------------------
  void refreshAccountDevices() override;
  bool mergeAccountDeviceList(const std::vector<AccountDevice>& devices, std::uint64_t generation);
  void mergeAccountDevice(const AccountDevice& device, std::uint64_t generation);
  bool isCurrentAccountDevice(const AccountDevice& device) const;
  bool hasAccountDeviceListRefreshPending() const { return refreshPending_; }

  // ---- Rename and unlink ------------------------------------------------------------------------
  void renameAccountDevice(const AccountDevice& device, const std::string& name) override;
  void unlinkAccountDevice(const AccountDevice& device) override;

  // ---- The snapshot ------------------------------------------------------------------------------
  inline static const std::string publishWaitTimedOutMessage =
      "Timed out waiting for the current account device snapshot publication.";
  inline static const std::string publishResponseUnavailableMessage = "Account device snapshot response was unavailable.";
  inline static const std::string publishNotConfirmedMessage =
      "Account device snapshot response did not confirm a new server receipt.";
  void scheduleAccountDeviceSnapshotPublish(std::uint64_t debounceNanoseconds, bool recordsProjectionMutation) override;
  void ensureAccountDeviceSnapshotHeartbeat(std::uint64_t generation) override;
  void startAccountDeviceSnapshotHeartbeat(std::uint64_t generation);
  // A local lifecycle change the next publication must carry, even while it cannot be scheduled.
  void recordAccountDeviceSnapshotProjectionMutation() { eventState_.recordProjectionMutation(); }
  // The request the publication sends: the store's, or while the local list may be incomplete the
  // service's instances kept as stopped (none: nothing is published).
  std::optional<AccountDeviceSessionPublishRequest> accountDeviceSessionPublicationRequest(
      const std::string& deviceID, AccountInstant capturedAt,
      const std::optional<ProcessScanSnapshot>& processSnapshotOverride = std::nullopt) const;
  // The capture time of the latest snapshot; every later capture is stamped after it.
  const std::optional<AccountInstant>& latestAccountDeviceSnapshotCapturedAt() const { return latestCapturedAt_; }
  void noteAccountDeviceSnapshotCapturedAt(AccountInstant capturedAt) { latestCapturedAt_ = capturedAt; }
  std::optional<AccountInstant> latestKnownAccountDeviceServerReceipt(const std::string& deviceID) const;
  const AccountDeviceSnapshotPublishSchedule& snapshotPublishSchedule() const { return publishSchedule_; }
  const AccountDeviceSnapshotEventPublicationState& snapshotEventPublicationState() const { return eventState_; }
  bool isAccountDeviceSnapshotPublishInFlight() const { return publishInFlight_; }
  bool hasAccountDeviceSnapshotHeartbeat() const { return heartbeatTask_ != nullptr; }

  // ---- Membership and absence markers -----------------------------------------------------------
  // This Mac's instances known to be gone before the service's list says so; kept in user defaults.
  const std::set<std::string>& locallyConfirmedAbsentAccountDeviceIDEInstanceIDs() const {
    return locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_;
  }
  struct AbsenceMarkerResult {
    std::set<std::string> rootKeysWithEvidence;
    bool added = false;
  };
  // Without a device record: evidence for each key that a remembered or current entry has; no marker.
  AbsenceMarkerResult recordExactRootAccountDeviceAbsenceMarkers(const std::set<std::string>& rootKeys);
  // The redacted ids of a project about to be deleted, one for each of its Application names.
  static std::set<std::string> accountDeviceIDEInstanceIDs(const ProjectDeleteConfirmation& confirmation);
  // The deleted project's instances stay hidden in the device list even before a new snapshot says so.
  void recordDeletedProjectAccountDeviceAbsence(const ProjectDeleteConfirmation& confirmation);
  std::set<std::string> accountDeviceKnownProjectRootRecoveryEntryIDs() const override {
    return neighbours_.accountDeviceKnownProjectRootRecoveryEntryIDs();
  }
  std::vector<IdeDiscoveryEntry> accountDevicePublishableIDEEntries() const override {
    return neighbours_.accountDevicePublishableIDEEntries();
  }
  bool hasCompleteLocalMembershipAuthority() const override {
    return neighbours_.accountDeviceMembershipFacts().hasCompleteLocalMembershipAuthority;
  }
  bool hasFreshServerCompatibleAccountDeviceMembershipAuthority() const override;
  bool hasExclusiveLifecycleProjectionFence() const override {
    return neighbours_.hasPendingAppOwnedBuildControlProjectionFence();
  }
  const std::optional<std::set<std::string>>& observedCurrentAccountDeviceServerIDEInstanceIDs() const {
    return observedServerIDs_;
  }
  void observeCurrentAccountDeviceServerMembershipFromList(const std::vector<AccountDevice>& devices,
                                                           std::uint64_t generation);
  void recordCompleteLocalMembershipAbsenceMarkers(std::optional<bool> hasCompleteLocalMembershipAuthority) override {
    context_.noteHook("recordCompleteLocalMembershipAbsenceMarkers");
    recordCompleteLocalMembershipAbsenceMarkers(std::nullopt, hasCompleteLocalMembershipAuthority);
  }
  void recordCompleteLocalMembershipAbsenceMarkers(const std::optional<std::vector<AccountDevice>>& devices,
                                                   std::optional<bool> hasCompleteLocalMembershipAuthority);
  void retireConfirmedAbsenceMarkersForLocallyPresentIDEInstances() override;
  // Ids a change of a project's Application left behind on the service (by default this Mac's
  // instances as the service lists them).
  std::set<std::string> supersededAccountDeviceApplicationAliasIDs(
      const std::optional<std::vector<AccountDeviceIDEInstance>>& retainedServerIDEInstances = std::nullopt) const;
  void applyCurrentAccountDeviceProjectionLocally() override;

  // Whether the snapshot can be answered with confirmed project membership.
  bool holdsAccountDeviceMembershipCondition() const;
  inline static const std::string membershipUnavailableMessage = "Fresh project membership is unavailable.";
  inline static const std::string membershipUnconfirmedMessage = "Fresh project membership could not be confirmed.";

  // ---- Asking another Mac for a fresh snapshot ---------------------------------------------------
  inline static const std::string snapshotRefreshRequestingMessage = "Requesting snapshot refresh...";
  inline static const std::string snapshotRefreshQueuedMessage = "Snapshot refresh queued.";
  // Only signed in, for another Mac whose session allows the refresh now; a newer request for the
  // same device replaces the running one.
  void requestAccountDeviceSnapshotRefresh(const AccountDevice& device) override;
  void startPostTerminalAccountDeviceSnapshotRecoveryIfPossible() override {
    context_.noteHook("startPostTerminalAccountDeviceSnapshotRecoveryIfPossible");
    neighbours_.startPostTerminalAccountDeviceSnapshotRecoveryIfPossible();
  }

  // ---- Actions other devices send this Mac ------------------------------------------------------
  // One polling task per service run for this Mac's id: the next action after 0.25 s when one was
  // handled, 0.75 s when none was queued, longer after failures.
  void startAccountDeviceActionPolling(const std::string& deviceID, std::uint64_t generation);
  bool hasAccountDeviceActionPolling() const { return actionPollTask_ != nullptr; }
  // One poll and what it handled; the wait before the next.
  static Async<std::chrono::nanoseconds> pollAndHandleNextAccountDeviceAction(std::weak_ptr<DevicesController> weak,
                                                                              TaskHandle task, std::string deviceID,
                                                                              std::uint64_t generation);
  inline static const std::string postTerminalSnapshotUnavailableMessage =
      "A fresh account device snapshot is unavailable.";
  // The post-terminal publication of this Mac's snapshot as `processSnapshot` (captured at
  // `capturedAt`) shows it: forced, stamped after every earlier capture, and again while the
  // service's answer widens the wire mode it went out in. `authorizationRefused` hears a refused
  // session, which no retry can mend.
  Async<AppOwnedBuildControlProjectionPublicationResult> publishPostTerminalSnapshot(
      TaskHandle task, ProcessScanSnapshot processSnapshot, AccountInstant capturedAt,
      std::function<void()> authorizationRefused = {});
  bool hasAccountDeviceSnapshotPublishDueAfterBarrier() const { return publishDueAfterBarrier_; }
  // A post-terminal barrier opened: the scheduled publication goes out once it closes instead.
  void holdScheduledAccountDeviceSnapshotPublish();

  // ---- A Build's Stop shown before the Build launches ---------------------------------------------
  using BuildStopConfirmationState = AppOwnedBuildControlProjectionConfirmationState;
  // Holds the launch `gate` of an app-owned Build until both remote surfaces show its Stop (or
  // cannot), at most 13 s; a cancelled task closes the gate. `settle` then marks the launcher's fence
  // settled, and what the fence held back is republished. The task is the fence's.
  TaskHandle startAppOwnedBuildControlProjectionFence(std::shared_ptr<AppOwnedBuildExecutionLaunchGate> gate,
                                                      std::string projectRoot, std::string applicationName,
                                                      std::function<void()> settle);
  // Both surfaces at once, each through `confirmationState` (at most one publication per surface).
  // Either asking again wins; then either confirmed; else unavailable.
  Async<AppOwnedBuildControlProjectionPublicationResult> publishExactBuildStopProjectionBeforeLaunch(
      TaskHandle task, std::string projectRoot, std::string applicationName, std::uint64_t requiredRevision,
      std::shared_ptr<BuildStopConfirmationState> confirmationState);
  // This Mac's snapshot, published forced and judged by the service's answer: confirmed only when
  // it holds the revision `requiredRevision` and offers exactly that Build's Stop.
  Async<AppOwnedBuildControlProjectionPublicationResult> publishExactAccountDeviceBuildStopProjectionBeforeLaunch(
      TaskHandle task, std::string projectRoot, std::string applicationName, std::uint64_t requiredRevision);

  void cancelForRelease();

 private:
  struct DeviceCall {
    std::shared_ptr<AccountClient> client;
    std::string accessToken;
    std::optional<std::string> enrollmentGrant;
    StoredAccountSession session;
  };
  // The signed-in session with a client that signs this Mac's device requests.
  static Async<AccountAuthResult<DeviceCall>> deviceCall(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                                          std::optional<std::string> rejectedAccessToken = std::nullopt);
  static Async<void> actionPollBody(std::weak_ptr<DevicesController> weak, TaskHandle task, std::string deviceID,
                                    std::uint64_t generation);
  // The wait after a failed poll; publishes the error where the user should see it.
  std::chrono::nanoseconds classifyActionPollFailure(const AccountAuthError& error, const std::string& deviceID,
                                                     std::uint64_t generation, bool cancelled);
  static Async<void> handleAccountDeviceAction(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                               AccountDeviceAction action, DeviceCall call, std::string deviceID,
                                               std::uint64_t generation,
                                               std::shared_ptr<RemoteLifecyclePollAdmissionGate> gate);
  static Async<AccountDeviceActionExecutionResult> handleAccountDeviceLifecycleAction(
      std::weak_ptr<DevicesController> weak, TaskHandle task, AccountDeviceAction action, std::string deviceID,
      std::shared_ptr<RemoteLifecyclePollAdmissionGate> gate);
  static Async<bool> updateAccountDeviceLifecycleProgressRecoveringAuthorization(
      std::weak_ptr<DevicesController> weak, TaskHandle task, std::string actionID, std::string deviceID,
      RemoteLifecycleProgressEvent event);
  bool isCurrentActionPoll(const std::string& deviceID, std::uint64_t generation) const;
  static Async<void> registrationBody(std::weak_ptr<DevicesController> weak, TaskHandle task, std::uint64_t generation);
  // The session an automatic device sign-in gives in place of `replacing`, checked to be this
  // account's; none when the sign-in ended signed out (that state already applied).
  static Async<AccountAuthResult<std::optional<StoredAccountSession>>> recoverCurrentAccountDeviceSession(
      std::weak_ptr<DevicesController> weak, TaskHandle task, std::shared_ptr<AccountClient> client,
      StoredAccountSession replacing, std::string expectedDeviceID, std::uint64_t generation);
  static Async<void> registrationRetryBody(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                           std::uint64_t generation, std::uint64_t delay);
  static Async<void> refreshBody(std::weak_ptr<DevicesController> weak, TaskHandle task, std::uint64_t generation,
                                 std::uint64_t mutationGeneration, std::string operationID);
  static Async<void> renameBody(std::weak_ptr<DevicesController> weak, TaskHandle task, std::string deviceID,
                                std::string name, std::uint64_t generation, std::string operationID);
  static Async<void> snapshotRefreshBody(std::weak_ptr<DevicesController> weak, TaskHandle task, std::string deviceID,
                                         std::uint64_t generation, std::string operationID);
  // Another Mac of the list that may be asked for a refresh now.
  bool acceptsSnapshotRefresh(const std::string& deviceID) const;
  void setAccountDeviceActionMessage(const std::string& deviceID, std::optional<std::string> message);
  static Async<void> unlinkBody(std::weak_ptr<DevicesController> weak, TaskHandle task, std::string deviceID,
                                bool unlinkingCurrentDevice, std::uint64_t generation, std::string operationID);

  bool isAuthenticated() const;
  void finishAccountDeviceListRefresh(const std::string& operationID, std::uint64_t generation);
  // The device error rule: revalidation on an authorization failure, else the friendly or safe
  // message in `target` while the generation is current.
  void applyDeviceError(const AccountAuthError& error, std::uint64_t generation, bool cancelled,
                        Published<std::optional<std::string>>& target);
  void scheduleRegistrationRetry(const AccountAuthError& error, std::uint64_t generation);
  void failRegistration(const AccountAuthError& error, std::uint64_t generation);
  AccountDevice markingCurrent(const AccountDevice& device) const;
  void finishOperation(std::map<std::string, std::string>& operations, std::map<std::string, TaskHandle>& tasks,
                       Published<std::set<std::string>>& targets, const std::string& deviceID,
                       const std::string& operationID);
  void mergeRenamedAccountDevice(const AccountDevice& device, std::uint64_t generation);
  void replaceOrInsert(AccountDevice device);
  // After a merge: what the service lists for this Mac, and what it lists that is gone here.
  void afterAccountDeviceMerge(const std::optional<std::vector<AccountDevice>>& devices, std::uint64_t generation);
  const AccountDevice* currentAccountDeviceRecord() const;
  AccountInstant wallNow() const;
  std::string trimmedCurrentDeviceID() const;
  void saveLocallyConfirmedAbsentAccountDeviceIDEInstanceIDs(std::set<std::string> ids);

  using PublishResult = AccountAuthResult<std::optional<AccountDeviceSnapshotPublicationConfirmation>>;
  // One publication: wire fallbacks, the server's confirmation and its bookkeeping.
  static Async<PublishResult> publishSnapshot(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                              std::shared_ptr<AccountClient> client, std::string accessToken,
                                              std::string deviceID, bool force,
                                              AccountDeviceSnapshotPublicationFreshness freshness,
                                              std::uint64_t generation,
                                              std::optional<AccountDeviceSessionPublishRequest> capturedRequest = {});
  static Async<PublishResult> sendAndConfirm(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                             std::shared_ptr<AccountClient> client, std::string accessToken,
                                             AccountDeviceSessionPublishRequest wireRequest,
                                             AccountDeviceSnapshotPublicationAttempt attempt,
                                             AccountDeviceSnapshotPublicationFreshness freshness,
                                             std::uint64_t generation);
  // The heartbeat's and the scheduler's publication: errors become the device message and a retry.
  static Async<void> publishForGeneration(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                          std::uint64_t generation);
  static Async<void> publishTaskBody(std::weak_ptr<DevicesController> weak, TaskHandle task, std::uint64_t deadline,
                                     std::uint64_t generation);
  static Async<void> heartbeatBody(std::weak_ptr<DevicesController> weak, TaskHandle task, std::uint64_t generation);
  void applyPublishError(const AccountAuthError& error, std::uint64_t generation, bool cancelled);
  static Async<void> buildStopProjectionFenceBody(std::weak_ptr<DevicesController> weak, TaskHandle task,
                                                  std::shared_ptr<AppOwnedBuildExecutionLaunchGate> gate,
                                                  std::string projectRoot, std::string applicationName,
                                                  std::uint64_t requiredRevision,
                                                  std::uint64_t projectionRevisionAtLaunch,
                                                  std::function<void()> settle);

  Neighbours& neighbours_;
  DevicesControllerDependencies dependencies_;
  std::uint64_t generation_ = 1;
  std::uint64_t listMutationGeneration_ = 1;
  std::optional<AccountProfile> servicesProfile_;
  AccountDeviceSessionWireState wireState_;
  TaskHandle registrationTask_;
  TaskHandle registrationRetryTask_;
  int registrationRetryAttempt_ = 0;
  TaskHandle refreshTask_;
  std::optional<std::string> refreshOperationID_;
  bool refreshPending_ = false;
  std::map<std::string, TaskHandle> renameTasks_;
  std::map<std::string, std::string> renameOperationIDs_;
  std::map<std::string, TaskHandle> unlinkTasks_;
  std::map<std::string, TaskHandle> actionSubmitTasks_;
  std::map<std::string, std::string> actionSubmitOperationIDs_;
  std::map<std::string, std::string> unlinkOperationIDs_;
  // The snapshot's publication.
  AccountDeviceSnapshotEventPublicationState eventState_ = AccountDeviceSnapshotEventPublicationState::make();
  AccountDeviceSnapshotPublishSchedule publishSchedule_;
  AccountDeviceSnapshotPublishQueue publishQueue_;
  AccountDevicePendingPublishSchedule pendingPublish_;
  bool publishInFlight_ = false;
  std::optional<AccountInstant> latestCapturedAt_;
  TaskHandle publishTask_;
  TaskHandle heartbeatTask_;
  std::optional<std::set<std::string>> observedServerIDs_;
  std::set<std::string> locallyConfirmedAbsentAccountDeviceIDEInstanceIDs_;
  bool publishDueAfterBarrier_ = false;
  TaskHandle actionPollTask_;
  std::optional<std::string> actionPollDeviceID_;
};

}  // namespace velmora::mac
