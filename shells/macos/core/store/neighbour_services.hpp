#pragma once
// What the store holds of the app's later subsystems before they exist: their records, reduced to
// what the store and its pages name so far, and interim forms of their services that answer as if
// their work never ran (a disconnected Telegram binding, an account client factory that builds
// none, engine clients that only hold their runner), each until the work that owns it replaces it.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/account_origin_policy.hpp"
#include "account/legal_records.hpp"
#include "account/passkey_records.hpp"
#include "account_client/account_client.hpp"
#include "account_devices/account_clone_request.hpp"
#include "account_devices/device_identity.hpp"
#include "account_devices/device_transfer_identity.hpp"
#include "private_state/account_session_store.hpp"
#include "remote_control/device_session_wire.hpp"
#include "private_state/login_probe_credential_store.hpp"
#include "private_state/registration_continuation_store.hpp"
#include "remote_control/telegram_binding_store.hpp"
#include "remote_control/app_owned_build_remote_intent.hpp"
#include "remote_control/remote_lifecycle_lanes.hpp"
#include "remote_control/telegram_remote_action_journal.hpp"
#include "remote_control/telegram_relay_requests.hpp"
#include "engine_client/application_vm_arguments_client.hpp"
#include "engine_client/ide_plugin_client.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "ide_config/database_access.hpp"
#include "notifications/system_notification_delivery.hpp"
#include "overview/overview_lifecycle_bookkeeping.hpp"
#include "platform/user_defaults.hpp"
#include "runner/engine_command_runner.hpp"
#include "server_memory/server_memory_inspection.hpp"
#include "server_memory/server_memory_monitor.hpp"
#include "server_ops/build_accelerator_foreground.hpp"
#include "server_ops/build_accelerator_preload.hpp"
#include "server_ops/build_control_projection.hpp"
#include "server_ops/build_execution_coordinator.hpp"
#include "server_ops/deferred_server_actions.hpp"
#include "server_ops/server_lifecycle_phases.hpp"
#include "support/actor_task.hpp"
#include "workspace_client/workspace_records.hpp"

namespace velmora::mac {

// Builds and the Build Accelerator preload.
// One running Build, Clean or Full clean of a project, under its task key.
struct IDEProjectBuildCommand {
  std::string ownerID;
  std::string projectKey;
  std::string applicationName;
  TaskHandle task;
  // Opened at the Build's first terminal phase, or when the record is finished.
  std::shared_ptr<AppOwnedBuildExecutionLaunchGate> buildTerminalGate;
  // A real Build only.
  std::optional<std::string> cancelFileURL;
  std::optional<AppOwnedBuildControlProjectionFenceHandle> controlProjectionFence;
  bool wasCancelledBeforeLaunch = false;
  bool hasObservedStarted = false;
  std::optional<AppOwnedBuildExecutionPhase> observedTerminalPhase;
  std::vector<std::function<void(const OverviewServerActionDispatchResult&)>> cancellationSettlementCompletions;
};
struct AppOwnedBuildLifecycleCommand {
  AppOwnedBuildExecutionOwner owner;
  // The Start's or Restart's phase that launched the command.
  std::optional<std::string> lifecyclePhaseID;
  TaskHandle task;
  // Opened at the Build's first terminal phase, or when the record is finished.
  std::shared_ptr<AppOwnedBuildExecutionLaunchGate> buildTerminalGate;
  std::optional<std::string> cancelFileURL;
  std::optional<AppOwnedBuildControlProjectionFenceHandle> controlProjectionFence;
  bool isCancellationRequested = false;
  bool isPostBuildServerStopRequested = false;
  bool isPostBuildServerStopCancellationMarkerConfirmed = false;
  bool wasCancelledBeforeLaunch = false;
  // The first terminal phase the engine reported for this owner's Build; never changed once set.
  std::optional<AppOwnedBuildExecutionPhase> observedTerminalPhase;
  // Callers of a Stop waiting for the Build's outcome; each is answered exactly once.
  std::vector<std::function<void(const OverviewServerActionDispatchResult&)>> cancellationSettlementCompletions;
};

// What a Stop that waited for an app-owned Build gets, from the Build's outcome.
OverviewServerActionDispatchResult appOwnedBuildCancellationSettlement(
    const std::optional<AppOwnedBuildExecutionPhase>& terminalPhase, bool wasCancelledBeforeLaunch,
    const std::string& unconfirmedMessage);

// A foreground operation's hold on its project's Build Accelerator: the lease, and the background
// tasks it cancelled and waits for.
struct BuildAcceleratorForegroundOperation {
  BuildAcceleratorForegroundOperationLease lease;
  TaskHandle inspectionTask;
  TaskHandle profileTask;
  TaskHandle preloadTask;
  // Set once the lease release was handed to the task that waits for the background work.
  bool defersLeaseReleaseUntilPrerequisitesSettle = false;
  std::vector<TaskHandle> backgroundTasks() const {
    std::vector<TaskHandle> tasks;
    for (const auto& task : {inspectionTask, profileTask, preloadTask})
      if (task) tasks.push_back(task);
    return tasks;
  }
};

// Per-project operations in flight.
// A maintenance Clean or Full clean of a project's IDE build output, and its step progress.
enum class IDEProjectMaintenanceAction { clean, fullClean };
struct IDEMaintenanceProgressState {
  IDEProjectMaintenanceAction action = IDEProjectMaintenanceAction::clean;
  std::string message;
  int stepIndex = 0;
  int stepCount = 1;
  bool operator==(const IDEMaintenanceProgressState&) const = default;
};
// One Web Resources run of a project; only the run holding `id` may retire it.
struct ProjectWebResourcesOperation {
  std::string id;
  TaskHandle task;
  std::optional<std::string> cancelFileURL;  // none for a dry run
  // A stop was asked for, or the run ended without proof that its processes are gone.
  bool isStopping = false;
};

// The account's records shown by the account screens.
enum class AccountPasswordRecoveryOperationState { idle, requesting, emailSent };

enum class AccountDeviceConnectionState { inactive, securing, ready, retryableFailure };

// Where the store gets its account clients from; the interim factory builds none, so every caller
// takes its own path without a client.
struct AccountClientUnavailable {
  std::string description = "The account service is not available in this build.";
};
using AccountClientFactory = std::function<std::expected<std::shared_ptr<AccountClient>, AccountClientUnavailable>(
    const std::string& serverURL)>;
AccountClientFactory unavailableAccountClientFactory();


// Interim: typed clients that keep the runner they are given.
struct EngineRunnerHolder {
  explicit EngineRunnerHolder(std::shared_ptr<EngineCommandRunner> runner) : runner(std::move(runner)) {}
  std::shared_ptr<EngineCommandRunner> runner;
};

}  // namespace velmora::mac
