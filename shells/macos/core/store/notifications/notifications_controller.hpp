#pragma once
// The desktop notifications and the engine's notification outbox as the store runs them: the two
// alert switches and the published notification permission, the native drain that lists the
// engine's desktop records, posts each (three attempts) and acknowledges it delivered or
// suppressed, with its retry schedule and the identifiers acknowledged in this run, and the outbox
// drain that has the engine deliver the Telegram, Webex and Teams records. Both drains run every
// 30 s and at once when an engine run printed lifecycle event lines; each is strictly sequential
// (an in-progress flag, and a requested flag that collapses requests into one more pass).

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_client/lifecycle_events.hpp"
#include "engine_client/lifecycle_notification_drain.hpp"
#include "engine_client/native_notification_batches.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "notifications/system_notification_delivery.hpp"
#include "remote_control/remote_lifecycle_lanes.hpp"
#include "remote_control/remote_lifecycle_progress_reporter.hpp"
#include "remote_control/telegram_binding_store.hpp"
#include "remote_control/telegram_relay_requests.hpp"
#include "remote_control/telegram_remote_control.hpp"
#include "store/account/account_controller.hpp"
#include "store/store_context.hpp"
#include "store/store_hooks.hpp"

namespace velmora::mac {

enum class LocalSystemNotificationChannel { lifecycle, security };
enum class NativeMacOSLifecycleNotificationDrainOutcome { drained, deferred, retryLater };
enum class SystemLifecycleNotificationDeliveryOutcome { delivered, notDelivered };

// Whether an event is posted now, acknowledged as suppressed, or waits for the permission.
struct NativeMacOSLifecycleNotificationDisposition {
  enum class Kind { suppress, deliver, postpone };
  Kind kind = Kind::postpone;
  NativeMacOSLifecycleNotificationSuppressionReason reason =
      NativeMacOSLifecycleNotificationSuppressionReason::preferenceDisabled;
  bool operator==(const NativeMacOSLifecycleNotificationDisposition&) const = default;
};

class NotificationsController final : public StoreController, public NotificationHooks {
 public:
  // What the notifications need of the store's other concerns.
  class Neighbours {
   public:
    virtual void stopAccountSecurityNotificationPolling() = 0;
    // Starts the account's security alerts when an account is signed in with a profile.
    virtual void startAccountSecurityNotificationPollingIfSignedIn() = 0;
    // The security alerts' next start takes a fresh baseline.
    virtual void resetAccountSecurityNotificationBaseline() = 0;
    virtual std::optional<std::string> currentAccountDeviceID() const = 0;
    virtual bool isTelegramBindingBusy() const = 0;
    virtual void setTelegramBindingBusy(bool busy) = 0;
    // The binding as stored, with the failure's message.
    virtual void publishTelegramBindingFailure(const std::string& message) = 0;
    virtual void publishTelegramBinding(TelegramNotificationBindingState state) = 0;
    // Ends the Telegram binding in the binding store (the relay is not asked); the new state or
    // the failure's text.
    virtual std::expected<TelegramNotificationBindingState, std::string> unbindTelegramBinding() = 0;
    virtual const TelegramNotificationBindingState& telegramBinding() const = 0;
    virtual std::string accountServerURL() const = 0;
    // The account server's state of the channel; none while no account profile is loaded.
    virtual std::optional<AccountSecurityRelayChannelStatus> relayChannelStatus(
        ServerLifecycleNotificationChannel channel) const = 0;
    virtual TelegramNotificationBindingStore& telegramBindingStore() = 0;
    // The relay's origin for a new binding: the resolved one, or the loopback development relay
    // in the local development mode when it answers its health check.
    virtual Async<std::expected<std::string, TelegramRelayError>> resolveTelegramRelayServerURL(TaskHandle task) = 0;
    // The account client and the saved session with at least a minute of access left; the
    // failure's text.
    virtual Async<std::expected<AccountSignedInClientAndSession, std::string>> accountDeviceClientAndSession(
        TaskHandle task) = 0;
    // A client for `serverURL` whose requests carry this Mac's device proof.
    virtual std::expected<std::shared_ptr<AccountClient>, std::string> accountDeviceProofClient(
        const std::string& serverURL) = 0;
    // Asks the desktop to open the link; false when it refuses.
    virtual bool openURL(const Url& url) = 0;
    // This computer's name as the user sees it; "" when the system names none.
    virtual std::string computerName() const = 0;
    virtual bool isProcessMonitoringActive() const = 0;
    // The company, detailed-message and delivery overrides of the discovered IDEs, pushed into the
    // generated configuration.
    virtual void syncMonitoringCompanyOverrides() = 0;
    virtual void reconcileIdeaBuildMonitors() = 0;

    // ---- What the Telegram remote control needs ---------------------------------------------------
    // An app-owned Build's control projection is pending, or a post-terminal barrier is open.
    virtual bool hasExclusiveLifecycleProjectionFence() const = 0;
    virtual bool isPostTerminalProjectionBarrierOpen() const = 0;
    // The one publication held back while it may not start (only the latest `active` is kept; the
    // barrier's end publishes it too), and taking it.
    virtual void holdTelegramRemoteControlSync(bool active) = 0;
    virtual std::optional<bool> takeHeldTelegramRemoteControlSync() = 0;
    // The published process snapshot and whether its topology is authoritative.
    virtual const std::optional<ProcessScanSnapshot>& processSnapshot() const = 0;
    virtual bool isProcessTopologyAuthoritative() const = 0;
    // The document as this Mac's device snapshot would show it with this process view: the
    // snapshot counts only while `active`, its topology only when `processTopologyAuthoritative`.
    virtual TelegramRemoteControlSessionPayload telegramRemoteControlSessionPayload(
        const std::string& clientID, bool active, const std::optional<ProcessScanSnapshot>& processSnapshot,
        bool processTopologyAuthoritative, std::int64_t observedAtUnixMs) const = 0;
    virtual RemoteLifecycleExecutionLane& remoteLifecyclePollDispatchLane() = 0;
    virtual std::shared_ptr<const TelegramRemoteActionJournal> telegramRemoteActionJournal() const = 0;
    // The one handler of every remote lifecycle action.
    virtual Async<TelegramRemoteActionCompletionPayload> handleRemoteLifecycleControlAction(
        TaskHandle task, TelegramRemotePendingAction pending, std::string expectedClientID, std::string configPath,
        std::optional<ProcessScanSnapshot> processSnapshotOverride, bool processTopologyAuthoritative,
        std::shared_ptr<RemoteLifecycleProgressReporter> reporter,
        std::shared_ptr<RemoteLifecyclePollAdmissionGate> pollAdmissionGate) = 0;

   protected:
    ~Neighbours() = default;
  };

  using ListedEvents = std::expected<std::vector<VelmoraLifecycleEvent>, std::string>;
  using ListProvider = std::function<Async<ListedEvents>(TaskHandle)>;
  using AcknowledgementHandler = std::function<Async<std::expected<void, std::string>>(
      TaskHandle, std::string, NativeMacOSLifecycleNotificationAcknowledgement)>;

  static constexpr auto drainLoopPeriod = std::chrono::seconds(30);
  static constexpr double nativeEngineTimeoutSeconds = 15;
  static constexpr double outboxEngineTimeoutSeconds = 45;
  static constexpr std::size_t fullBatch = 64;
  static constexpr int listCallsPerDrain = 8;
  static constexpr std::size_t rememberedEventIDs = 512;
  static constexpr int postingAttempts = 3;

  // Without a list provider or acknowledgement handler, listing and acknowledging run the engine.
  NotificationsController(StoreContext& context, Neighbours& neighbours,
                          std::shared_ptr<SystemNotificationDelivering> delivery,
                          std::shared_ptr<ProcessScannerClient> scanner, ListProvider listProvider = {},
                          AcknowledgementHandler acknowledgementHandler = {});

  // ---- Published state --------------------------------------------------------------------------
  Published<bool> systemNotificationsEnabled{context_.changes(), false};
  Published<SystemNotificationAuthorizationStatus> systemNotificationAuthorizationStatus{
      context_.changes(), SystemNotificationAuthorizationStatus::unknown};
  Published<bool> isSystemNotificationAuthorizationBusy{context_.changes(), false};
  Published<bool> systemLifecycleNotificationsEnabled{context_.changes(), false};
  Published<bool> systemSecurityNotificationsEnabled{context_.changes(), true};

  // Loads both switches from the user defaults; true when a stored switch is on (the store then
  // reads the permission at once).
  bool loadStoredSwitches();
  SystemNotificationDelivering& delivery() const { return *delivery_; }

  // ---- Permission and switches ------------------------------------------------------------------
  void refreshSystemNotificationAuthorization() override;
  void requestSystemNotificationAuthorization(bool opensSettingsWhenDenied, bool allowingInitialPrompt) override;
  void setSystemLifecycleNotificationsEnabled(bool enabled) override;
  void setSystemSecurityNotificationsEnabled(bool enabled);

  // ---- The native drain -------------------------------------------------------------------------
  void startNativeMacOSLifecycleNotificationDrainLoopIfNeeded() override;
  void requestNativeMacOSLifecycleNotificationDrain();
  NativeMacOSLifecycleNotificationDisposition nativeMacOSLifecycleNotificationDisposition() const;
  // None unless the event's identifier is canonical.
  static std::optional<SystemNotificationMessage> systemLifecycleNotificationMessage(
      const VelmoraLifecycleEvent& event);
  // An engine run decoded lifecycle event lines: both drains run now (the events themselves are
  // not used; the engine's outbox is the only source).
  void acceptSystemLifecycleEvents(const std::vector<VelmoraLifecycleEvent>& events) override;
  bool isNativeMacOSLifecycleNotificationDrainInProgress() const { return nativeDrainInProgress_; }
  bool hasNativeMacOSLifecycleNotificationRetryTask() const { return retryTask_ != nullptr; }
  int nativeMacOSLifecycleNotificationRetryAttempt() const { return retryAttempt_; }
  const std::set<std::string>& completedSystemLifecycleNotificationEventIDs() const { return completedIDs_; }

  // ---- The outbox drain -------------------------------------------------------------------------
  void startLifecycleNotificationOutboxDrainLoopIfNeeded() override;
  void requestLifecycleNotificationOutboxDrain();
  static void recordLifecycleNotificationOutboxDrain(const LifecycleNotificationDrainReport& report);
  bool isLifecycleNotificationOutboxDrainInProgress() const { return outboxDrainInProgress_; }

  // ---- Telegram, Webex and Teams ----------------------------------------------------------------
  void connectTelegramNotifications() override;
  void openTelegramBindingDeepLink() override;
  void cancelTelegramBinding() override;
  void removeTelegramNotifications() override;
  // Cancel's and Remove's common steps, with their texts.
  void endTelegramBinding(const std::string& succeeded, const std::string& detail, const std::string& failed);
  void reconcileTelegramRemoteActionPolling() override;
  void resumePendingTelegramBindingPollingIfNeeded() override;
  void scheduleTelegramRemoteControlSync(bool active) override;
  void setServerRelayLifecycleNotificationsEnabled(int channel, bool enabled, const std::string& displayName) override;
  void setTelegramServerLifecycleNotificationsEnabled(bool enabled) override;
  // The configuration the engine reads: the given one, else the binding's generated one while its
  // lifecycle channel is on (else empty).
  std::string effectiveConfigPath(const std::string& configPath) const;
  // Replaces any running poll of the binding; the first request after 2 s unless `delayInitialPoll` is off.
  void startTelegramBindingPolling(const std::string& serverURL, const std::string& bindingID,
                                   const std::string& clientID, const std::string& authToken, bool delayInitialPoll);
  void finishTelegramBindingPolling(const std::string& operationID);
  bool hasTelegramBindingPollTask() const { return pollTask_ != nullptr; }
  // The relay access token a relay call of the connected binding presents: the stored one when
  // `clientID` is this Mac's device id and recovery is not forced, else one the relay reissues for
  // the account (adopted into the binding store first). The failure's text.
  Async<std::expected<std::string, std::string>> telegramRelayAccessTokenForSync(TaskHandle task, std::string serverURL,
                                                                                  std::string clientID,
                                                                                  bool forceRecovery);
  // Ends the running poll of the binding (the account's clearing does this before it publishes).
  void cancelTelegramBindingPolling();

  // ---- The Telegram remote-control session ------------------------------------------------------
  using ProjectionResult = AppOwnedBuildControlProjectionPublicationResult;
  struct TelegramRemoteControlProcessObservation {
    std::optional<ProcessScanSnapshot> snapshot;
    bool isTopologyAuthoritative = false;
  };
  static constexpr auto sessionBusyWaitStep = std::chrono::milliseconds(10);
  // The published snapshot whatever `active` is; authoritative only while active with a snapshot.
  TelegramRemoteControlProcessObservation telegramRemoteControlProcessObservation(bool active) const;
  // Composed from the store's state with only `processSnapshotOverride` as process state; a fresh
  // observation time unless one is given.
  TelegramRemoteControlSessionPayload makeTelegramRemoteControlSessionPayload(
      bool active, const std::optional<ProcessScanSnapshot>& processSnapshotOverride,
      bool processTopologyAuthoritative, std::optional<std::int64_t> observedAtUnixMs = std::nullopt);
  // Strictly later than every earlier one, whatever the clock does.
  std::int64_t nextTelegramRemoteControlObservedAtUnixMs();
  const TelegramRemoteControlObservationState& telegramRemoteControlObservationState() const {
    return observationState_;
  }
  bool isTelegramRemoteControlBusy() const { return sessionBusy_; }
  // Shows the Telegram chat that IDE with Stop as its only action, to cancel the Build about to launch.
  Async<ProjectionResult> publishExactTelegramBuildStopProjectionBeforeLaunch(TaskHandle task, std::string projectRoot,
                                                                              std::string applicationName);
  // Publishes exactly a view captured after a remote action ended, for the binding it was captured for.
  Async<ProjectionResult> publishPostTerminalTelegramSnapshot(TaskHandle task, std::string telegramServerURL,
                                                              TelegramRemoteControlSessionPayload telegramPayload);

  // ---- Telegram remote actions ------------------------------------------------------------------
  bool hasTelegramRemoteActionPollTask() const { return actionPollTask_ != nullptr; }
  const std::string& telegramRemoteActionPollGeneration() const { return actionPollGeneration_; }
  // One poll of generation `generation`: the delay before the next.
  static Async<std::chrono::nanoseconds> pollAndHandleNextTelegramRemoteAction(
      std::weak_ptr<NotificationsController> weak, TaskHandle task, std::string generation);

  // ---- The store's cross-concern events ---------------------------------------------------------
  void cancelForRelease();

 private:
  void finishSystemNotificationAuthorization(SystemNotificationAuthorizationStatus status);
  void applySystemNotificationAuthorizationStatus(SystemNotificationAuthorizationStatus status);
  void reconcileTransientSystemLifecycleNotificationAuthorizationIfNeeded();
  void startAuthorizationTask(bool request, bool allowingInitialPrompt);
  void persistLifecycleSwitch(bool enabled);
  void persistSecuritySwitch(bool enabled);
  void scheduleNativeMacOSLifecycleNotificationRetry();
  void rememberCompletedEventID(const std::string& eventID);

  static Async<void> authorizationBody(std::weak_ptr<NotificationsController> weak, TaskHandle task,
                                       std::string operationID, bool request, bool allowingInitialPrompt);
  static Async<void> nativeDrainLoopBody(std::weak_ptr<NotificationsController> weak, TaskHandle task);
  static Async<void> drainNativeMacOSLifecycleNotificationsIfNeeded(std::weak_ptr<NotificationsController> weak,
                                                                    TaskHandle task);
  static Async<NativeMacOSLifecycleNotificationDrainOutcome> drainNativeMacOSLifecycleNotificationBatches(
      std::weak_ptr<NotificationsController> weak, TaskHandle task);
  static Async<SystemLifecycleNotificationDeliveryOutcome> deliverSystemLifecycleNotificationWithRetry(
      std::weak_ptr<NotificationsController> weak, TaskHandle task, VelmoraLifecycleEvent event);
  static Async<ListedEvents> listNativeEvents(std::weak_ptr<NotificationsController> weak, TaskHandle task);
  static Async<std::expected<void, std::string>> acknowledgeNativeEvent(
      std::weak_ptr<NotificationsController> weak, TaskHandle task, std::string eventID,
      NativeMacOSLifecycleNotificationAcknowledgement acknowledgement);
  static Async<void> retryBody(std::weak_ptr<NotificationsController> weak, TaskHandle task,
                               std::chrono::nanoseconds delay);
  static Async<void> outboxDrainLoopBody(std::weak_ptr<NotificationsController> weak, TaskHandle task);
  static Async<void> drainLifecycleNotificationOutboxIfNeeded(std::weak_ptr<NotificationsController> weak,
                                                              TaskHandle task);
  static Async<void> telegramConnectBody(std::weak_ptr<NotificationsController> weak, TaskHandle task);
  static Async<void> telegramPollBody(std::weak_ptr<NotificationsController> weak, TaskHandle task,
                                      std::string operationID, std::string serverURL, std::string bindingID,
                                      std::string clientID, std::string authToken, bool delayInitialPoll);
  void failTelegramConnect(const std::string& message);

  // Publishing the session: one at a time, the held request after each.
  static Async<void> syncTelegramRemoteControl(std::weak_ptr<NotificationsController> weak, TaskHandle task,
                                               bool active);
  void endTelegramRemoteControlPublication();
  static Async<std::expected<void, TelegramRelayError>> sendTelegramRemoteControlSession(
      TaskHandle task, std::shared_ptr<AccountClient> client, std::string serverURL,
      TelegramRemoteControlSessionPayload payload, std::string token);
  void scheduleTelegramRemoteControlSyncNow(bool active);
  enum class IdleWait { idle, cancelled, bindingEnded };
  // Until no publication holds the session (with `untilBindingEnds`, or the binding stops being
  // connected and enabled).
  static Async<IdleWait> awaitIdleTelegramRemoteControlSession(std::weak_ptr<NotificationsController> weak,
                                                               TaskHandle task, bool untilBindingEnds);
  void reconcileTelegramRemoteActionPollingNow();
  static Async<void> telegramRemoteActionPollLoop(std::weak_ptr<NotificationsController> weak, TaskHandle task,
                                                  std::string generation);
  static Async<void> runTelegramRemoteAction(std::weak_ptr<NotificationsController> weak, TaskHandle task,
                                             TelegramRemotePendingAction pending, std::string serverURL,
                                             std::optional<ProcessScanSnapshot> snapshot, bool authoritative,
                                             std::string token, std::shared_ptr<AccountClient> client,
                                             std::shared_ptr<RemoteLifecyclePollAdmissionGate> gate);
  static Async<TelegramRemoteActionCompletionPayload> handleTelegramRemoteControlAction(
      std::weak_ptr<NotificationsController> weak, TaskHandle task, TelegramRemotePendingAction pending,
      std::string serverURL, std::optional<ProcessScanSnapshot> snapshot, bool authoritative,
      std::shared_ptr<RemoteLifecyclePollAdmissionGate> gate);
  static Async<std::expected<void, TelegramRelayError>> postTelegramRemoteActionProgressRecoveringAuthorization(
      std::weak_ptr<NotificationsController> weak, TaskHandle task, std::string serverURL, std::string actionID,
      std::string clientID, RemoteLifecycleProgressEvent event);

  Neighbours& neighbours_;
  std::shared_ptr<SystemNotificationDelivering> delivery_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  ListProvider listProvider_;
  AcknowledgementHandler acknowledgementHandler_;

  TaskHandle authorizationTask_;
  std::string authorizationOperationID_;
  std::set<LocalSystemNotificationChannel> pendingChannelEnablements_;
  bool opensSettingsWhenDenied_ = false;

  TaskHandle nativeDrainLoopTask_;
  bool nativeDrainInProgress_ = false;
  bool nativeDrainRequested_ = false;
  TaskHandle retryTask_;
  int retryAttempt_ = 0;
  std::set<std::string> completedIDs_;
  std::deque<std::string> completedOrder_;

  TaskHandle pollTask_;
  std::optional<std::string> pollOperationID_;

  bool sessionBusy_ = false;
  TelegramRemoteControlObservationState observationState_;
  TaskHandle actionPollTask_;
  std::string actionPollGeneration_;
  bool actionPollBusy_ = false;

  TaskHandle outboxDrainLoopTask_;
  bool outboxDrainInProgress_ = false;
  bool outboxDrainRequested_ = false;
};

}  // namespace velmora::mac
