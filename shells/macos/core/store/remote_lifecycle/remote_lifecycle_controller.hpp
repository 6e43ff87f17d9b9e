#pragma once
// A remote Start, Stop or Restart, from another device or from a bound Telegram chat, as this Mac
// runs it: the one handler (admitted once through the durable progress record or the once-only
// journal, checked against what this Mac would publish now after a fresh process observation, run
// through the store's own server actions on its lane), and what follows its end: the post-terminal
// barrier that holds ordinary snapshot publications and Telegram syncs back, the reconciliation
// that delivers the terminal report only after every publication begun before it has ended and
// then publishes a fresh capture, and the retry of a capture the account service has not received.
// Main actor only; every task holds the store weakly and re-checks it after each suspension.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/account_auth_state.hpp"
#include "account/account_timestamps.hpp"
#include "account_devices/account_device.hpp"
#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scan_records.hpp"
#include "engine_client/process_snapshot_refresh.hpp"
#include "overview/overview_lifecycle_bookkeeping.hpp"
#include "overview/overview_process_grouping.hpp"
#include "overview/overview_server_controls.hpp"
#include "remote_control/post_terminal_snapshot_recovery.hpp"
#include "remote_control/remote_lifecycle_lanes.hpp"
#include "remote_control/remote_lifecycle_progress.hpp"
#include "remote_control/remote_lifecycle_progress_reporter.hpp"
#include "remote_control/telegram_binding_state.hpp"
#include "remote_control/telegram_remote_action_journal.hpp"
#include "remote_control/telegram_remote_control.hpp"
#include "store/discovery/discovery_controller.hpp"
#include "store/server_lifecycle/server_action_requests.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class RemoteLifecycleController final : public StoreController {
 public:
  // What a remote lifecycle action needs of the store's other concerns.
  class Neighbours {
   public:
    // ---- The account ----
    virtual const AccountAuthState& accountAuthState() const = 0;
    virtual bool isAccountDeviceSessionRecoveryDisabled() const = 0;
    virtual void startAccountSessionValidationRetry() = 0;
    // ---- The process picture ----
    virtual bool isMonitoringDesiredActive() const = 0;
    virtual bool isProcessMonitoringActive() const = 0;
    virtual bool isProcessTopologyAuthoritative() const = 0;
    virtual bool allowsLiveWorkspaceOperations() const = 0;
    virtual void startProcessPolling(const std::string& projectRoot, const std::string& applicationName) = 0;
    // One scan through discovery's refresh coordinator, and its publication.
    virtual Async<DiscoveryController::ProcessScanRefreshResult> fetchProcessSnapshot(TaskHandle task) = 0;
    virtual bool applySuccessfulProcessScan(const ProcessScanSnapshot& snapshot,
                                            const ProcessSnapshotRefreshCoordinator::Token& token) = 0;
    virtual bool applyFailedProcessScan(const std::string& message,
                                        const ProcessSnapshotRefreshCoordinator::Token& token) = 0;
    // ---- What this Mac publishes ----
    // The publishable entries, each under the Application it is published under.
    virtual std::vector<IdeDiscoveryEntry> accountDeviceProjectedIDEEntries() const = 0;
    // The request as this Mac would publish it now with this process view.
    virtual AccountDeviceSessionPublishRequest currentAccountDeviceSessionPublishRequest(
        const std::string& deviceID, AccountInstant capturedAt, const ProcessScanSnapshot& processSnapshot,
        bool processTopologyAuthoritative) const = 0;
    // ---- The server actions and the project's Builds ----
    virtual Async<OverviewServerActionDispatchResult> awaitOverviewServerActionTerminal(
        OverviewServerAction action, IdeDiscoveryEntry entry, OverviewServerActionRequest request) = 0;
    virtual RemoteAppOwnedBuildCancellationIntent remoteAppOwnedBuildCancellationIntent(
        const TelegramRemotePendingAction& action, const std::string& projectRoot,
        const std::string& applicationName) = 0;
    // A Build task or an app-owned Build lifecycle command of this owner is still recorded.
    virtual bool isAppOwnedBuildOwnerRetained(const std::string& ownerID) const = 0;
    // The once-only journal of actions without progress reporting.
    virtual std::shared_ptr<TelegramRemoteActionJournal> telegramRemoteActionJournal() const = 0;
    // ---- The device services ----
    virtual std::uint64_t accountDeviceServiceGeneration() const = 0;
    virtual bool isAccountDeviceSnapshotPublishInFlight() const = 0;
    // The scheduled publication goes out once the barrier closes instead.
    virtual void holdScheduledAccountDeviceSnapshotPublish() = 0;
    // What the barrier held back (a dirty projection or a publication due) goes out now.
    virtual void publishAccountDeviceSnapshotHeldByBarrier() = 0;
    virtual const std::optional<AccountInstant>& latestAccountDeviceSnapshotCapturedAt() const = 0;
    virtual void noteAccountDeviceSnapshotCapturedAt(AccountInstant capturedAt) = 0;
    virtual Async<AppOwnedBuildControlProjectionPublicationResult> publishPostTerminalAccountDeviceSnapshot(
        TaskHandle task, ProcessScanSnapshot processSnapshot, AccountInstant capturedAt,
        std::function<void()> authorizationRefused) = 0;
    // ---- Telegram ----
    virtual const TelegramNotificationBindingState& telegramBinding() const = 0;
    // The Telegram session document of an active, authoritative observation, at the next observed time.
    virtual TelegramRemoteControlSessionPayload postTerminalTelegramRemoteControlSessionPayload(
        const ProcessScanSnapshot& processSnapshot) = 0;
    virtual Async<AppOwnedBuildControlProjectionPublicationResult> publishPostTerminalTelegramSnapshot(
        TaskHandle task, std::string telegramServerURL, TelegramRemoteControlSessionPayload telegramPayload) = 0;
    virtual void scheduleTelegramRemoteControlSync(bool active) = 0;

   protected:
    ~Neighbours() = default;
  };

  struct ProcessObservation {
    ProcessScanSnapshot snapshot;
    bool isTopologyAuthoritative = false;
  };
  struct PostTerminalProjectionCapture {
    ProcessScanSnapshot processSnapshot;
    bool processTopologyAuthoritative = true;
    AccountInstant accountDeviceCapturedAt{};
    std::string telegramServerURL;
    // The Telegram session document composed from the same observation, with its own time.
    TelegramRemoteControlSessionPayload telegramPayload;
  };
  using ObservationResult = std::expected<ProcessObservation, std::string>;
  // Runs the server action in place of the store's lifecycle machinery (tests and previews).
  using ActionTerminalExecutor = std::function<Async<OverviewServerActionDispatchResult>(
      TaskHandle, OverviewServerAction, IdeDiscoveryEntry, std::string)>;
  using PostTerminalRecoveryToken = AccountDevicePostTerminalSnapshotRecoveryToken;

  RemoteLifecycleController(StoreContext& context, Neighbours& neighbours);

  // ---- The handler (remote_lifecycle_action.cpp) -------------------------------------------------
  // The one entry of a remote Start, Stop or Restart: admitted once (the durable progress record, or
  // the once-only journal without a reporter), checked against what this Mac publishes now, run
  // through the server actions, answered for the sender. Settles `pollAdmissionGate` once, as soon as
  // the admission is decided. Never fails.
  Async<TelegramRemoteActionCompletionPayload> handleRemoteLifecycleControlAction(
      TaskHandle task, TelegramRemotePendingAction pending, std::string expectedClientID, std::string configPath,
      std::optional<ProcessScanSnapshot> processSnapshotOverride, bool processTopologyAuthoritative,
      std::shared_ptr<RemoteLifecycleProgressReporter> progressReporter,
      std::shared_ptr<RemoteLifecyclePollAdmissionGate> pollAdmissionGate);
  ActionTerminalExecutor remoteLifecycleActionTerminalExecutor;
  const std::map<std::string, std::string>& remoteLifecycleBuildOwnerIDsByActionID() const {
    return remoteLifecycleBuildOwnerIDsByActionID_;
  }
  // The lane the device and Telegram polls hand each admitted action to.
  RemoteLifecycleExecutionLane& pollDispatchLane() { return *pollDispatchLane_; }

  // ---- The post-terminal barrier (remote_lifecycle_reconciliation.cpp) ---------------------------
  // While a barrier is open, ordinary snapshot publications and Telegram syncs only note they are due.
  const std::optional<std::string>& remoteLifecyclePostTerminalProjectionBarrierID() const {
    return remoteLifecyclePostTerminalProjectionBarrierID_;
  }
  bool isPostTerminalProjectionBarrierOpen() const {
    return remoteLifecyclePostTerminalProjectionBarrierID_.has_value();
  }
  std::string beginRemoteLifecyclePostTerminalProjectionBarrier();
  // Only the open barrier of exactly this id closes.
  void finishRemoteLifecyclePostTerminalProjectionBarrier(const std::string& barrierID);
  // The one Telegram sync held back while it may not start (only the latest `active` is kept; the
  // barrier's end publishes it too), and taking it.
  void holdTelegramRemoteControlSync(bool active) { pendingTelegramRemoteControlSyncActive_ = active; }
  std::optional<bool> takeHeldTelegramRemoteControlSync() {
    return std::exchange(pendingTelegramRemoteControlSyncActive_, std::nullopt);
  }

  // ---- The fresh observation and its publication (remote_lifecycle_observation.cpp) -------------
  // The caller's snapshot when monitoring runs and it is authoritative, else a fresh accepted scan.
  Async<ObservationResult> authoritativeRemoteLifecycleProcessObservation(
      TaskHandle task, std::optional<ProcessScanSnapshot> initialSnapshot, bool processTopologyAuthoritative,
      std::string projectRoot, std::string applicationName);
  // A scan the store accepts, within 7 s.
  Async<ObservationResult> refreshAuthoritativeRemoteLifecycleProcessObservation(TaskHandle task);
  Async<std::expected<PostTerminalProjectionCapture, std::string>>
  refreshAuthoritativeProcessObservationForRemoteTerminal(TaskHandle task);
  Async<std::expected<void, std::string>> publishPostTerminalProjectionAdapters(
      TaskHandle task, PostTerminalProjectionCapture capture,
      std::shared_ptr<RemoteLifecyclePostTerminalProjectionConfirmationState> confirmationState);
  Async<AppOwnedBuildControlProjectionPublicationResult> publishPostTerminalAccountDeviceSnapshot(
      TaskHandle task, PostTerminalProjectionCapture capture);

  // ---- The recovery of an undelivered capture (remote_lifecycle_recovery.cpp) --------------------
  // The post-terminal snapshot that still has to reach the account service, and its one retry task.
  const AccountDevicePostTerminalSnapshotRecoveryState& postTerminalAccountDeviceSnapshotRecoveryState() const {
    return postTerminalAccountDeviceSnapshotRecoveryState_;
  }
  bool hasPostTerminalAccountDeviceSnapshotRetryTask() const {
    return postTerminalAccountDeviceSnapshotRetryTask_ != nullptr;
  }
  // A recovery owed from now on; a newer one supersedes every earlier token.
  PostTerminalRecoveryToken requestPostTerminalAccountDeviceSnapshotRecovery() {
    return postTerminalAccountDeviceSnapshotRecoveryState_.requestRecovery();
  }
  // Only signed in, for the open barrier of `barrierID` and the current token: then starts the retry.
  void schedulePostTerminalAccountDeviceSnapshotRecovery(const PostTerminalRecoveryToken& token,
                                                         const std::string& barrierID);
  // The post-terminal publication of the current token went through: nothing more is owed.
  void completePostTerminalAccountDeviceSnapshotRecovery(const PostTerminalRecoveryToken& token);
  // Starts the retry task when a barrier is open, a token pending, the account signed in, process
  // monitoring on and no retry task running.
  void startPostTerminalAccountDeviceSnapshotRecoveryIfPossible();
  // The device services started or stopped: nothing of an earlier run is owed any more.
  void resetPostTerminalAccountDeviceSnapshotRecovery();

 private:
  // The terminal event the reconciliation delivers: recorded now, or as already stored.
  using TerminalProgressStep = std::function<std::expected<RemoteLifecycleProgressEvent, std::string>()>;
  // The rejection answer, recorded durably first.
  TelegramRemoteActionCompletionPayload rejectRemoteLifecycleAction(
      const TelegramRemotePendingAction& pending, const std::shared_ptr<RemoteLifecycleProgressReporter>& reporter,
      const std::string& reason);
  // The published IDE instance id of each group.
  static std::map<std::string, OverviewIDEGroup> remoteIDEGroupsByRedactedID(
      const std::vector<OverviewIDEGroup>& groups);
  // Hands the action's post-terminal reconciliation to its lane; with `waitsForCompletion` it
  // returns once that reconciliation (new or already queued) has ended.
  Async<void> submitRemoteLifecyclePostTerminalReconciliation(std::shared_ptr<RemoteLifecycleProgressReporter> reporter,
                                                              std::string actionID,
                                                              std::optional<std::string> expectedAppOwnedBuildOwnerID,
                                                              bool waitsForCompletion,
                                                              TerminalProgressStep recordTerminalProgress);
  static Async<void> reconcileRemoteLifecyclePostTerminalSnapshot(
      std::weak_ptr<RemoteLifecycleController> weak, TaskHandle task,
      std::shared_ptr<RemoteLifecycleProgressReporter> reporter, std::string actionID,
      std::optional<std::string> expectedAppOwnedBuildOwnerID, TerminalProgressStep recordTerminalProgress);
  static Async<std::expected<void, std::string>> awaitExactAppOwnedBuildOwnerRetirement(
      std::weak_ptr<RemoteLifecycleController> weak, TaskHandle task, std::string ownerID,
      std::chrono::nanoseconds timeout);
  static Async<void> postTerminalAccountDeviceSnapshotRetryBody(std::weak_ptr<RemoteLifecycleController> weak,
                                                                TaskHandle task, std::string taskID,
                                                                std::string barrierID, std::uint64_t generation);
  void cancelPostTerminalAccountDeviceSnapshotRetryTask();

  Neighbours& neighbours_;
  // Whose claims on the durable progress records are this run's own.
  std::string remoteLifecycleProgressOwnerSessionID_;
  std::unique_ptr<RemoteLifecycleExecutionLane> pollDispatchLane_;
  std::unique_ptr<RemoteLifecycleExecutionLane> executionLane_;
  std::unique_ptr<RemoteLifecyclePostTerminalReconciliationLane> postTerminalReconciliationLane_;
  std::map<std::string, std::string> remoteLifecycleBuildOwnerIDsByActionID_;
  std::optional<std::string> remoteLifecyclePostTerminalProjectionBarrierID_;
  std::optional<PostTerminalProjectionCapture> postTerminalProjectionCapture_;
  std::shared_ptr<RemoteLifecyclePostTerminalProjectionConfirmationState> postTerminalProjectionConfirmationState_;
  std::optional<bool> pendingTelegramRemoteControlSyncActive_;
  AccountDevicePostTerminalSnapshotRecoveryState postTerminalAccountDeviceSnapshotRecoveryState_;
  TaskHandle postTerminalAccountDeviceSnapshotRetryTask_;
  std::optional<std::string> postTerminalAccountDeviceSnapshotRetryTaskID_;
  // The account-device publication of the latest attempt was refused for its authorization.
  bool postTerminalPublicationAuthorizationFailed_ = false;
  // How often the retry of this token stopped on a refused session: a resumed retry waits as long
  // as after that many failures, so a session that keeps being refused is not asked every 250 ms.
  std::optional<std::pair<PostTerminalRecoveryToken, int>> postTerminalRecoveryAuthorizationStops_;
};

}  // namespace velmora::mac
