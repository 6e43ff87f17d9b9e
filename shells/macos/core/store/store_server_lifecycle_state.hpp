#pragma once
// The server lifecycle actions' state: the caller's request and the template run it becomes, the
// phases per key, the queued and deferred requests, the start watches, the operation ownership,
// the owners of the generic engine runs and the foreground command.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scan_records.hpp"
#include "engine_client/server_action_safety.hpp"
#include "overview/overview_lifecycle_bookkeeping.hpp"
#include "overview/overview_server_controls.hpp"
#include "private_state/login_probe_credentials.hpp"
#include "remote_control/remote_lifecycle_progress.hpp"
#include "runner/command_catalog.hpp"
#include "server_ops/build_accelerator_foreground.hpp"
#include "server_ops/deferred_server_actions.hpp"
#include "server_ops/server_lifecycle_phases.hpp"
#include "server_settings/server_launch_profile.hpp"
#include "support/actor_task.hpp"

namespace velmora::mac {

class AppStoreServerLifecycleState {
 public:
  // The caller's choices for one Start, Stop, Force Stop or Restart; the defaults are a card's press.
  struct OverviewServerActionRequest {
    std::string configPath;
    bool dryRun = false;
    std::optional<ZedorizidLoginProbeCredentials> loginCredentialsOverride;
    std::optional<std::string> applicationNameOverride;
    bool authorizesNativeAppLifecycleNotifications = true;
    bool useLocalWorkspaceStartMemoryPreference = false;
    std::optional<RemoteAppOwnedBuildCancellationIntent> remoteAppOwnedBuildCancellationIntent;
    std::optional<ProcessScanSnapshot> processSnapshotOverride;
    std::optional<bool> processTopologyAuthoritativeOverride;
    // Called once, before the call returns, with the value it returns.
    std::function<void(const OverviewServerActionDispatchResult&)> finalAdmission;
    // Called later with the action's final result.
    OverviewServerActionCompletion executionCompletion;
    RemoteLifecycleProgressCallback lifecycleProgress;
  };
  struct OverviewServerActionTemplateRun {
    EngineCommandTemplate commandTemplate;
    std::string projectRoot;
    std::string applicationName;
    std::string configPath;  // already effective
    bool dryRun = false;
    OverviewServerAction action = OverviewServerAction::start;
    std::string lifecycleKey;
    std::optional<std::string> lifecyclePhaseID;
    std::optional<IdeDiscoveryEntry> ide;
    ServerLaunchProfile serverLaunchProfile = ServerLaunchProfile::Case::normal;
    ZedorizidLoginProbeCredentials loginCredentials;
    std::vector<std::string> lifecycleAuthorityArguments;
    bool useLocalWorkspaceStartMemoryPreference = false;
    std::optional<ServerActionSafetyTargetIdentity> expectedServerIdentity;
    OverviewServerActionCompletion executionCompletion;
    RemoteLifecycleProgressCallback lifecycleProgress;
    // Begun at dispatch for a Start or Restart with an exact selection.
    std::shared_ptr<BuildAcceleratorForegroundOperation> buildAcceleratorForegroundOperation;
  };

  const OverviewServerLifecyclePhases& overviewServerLifecyclePhases() const { return overviewServerLifecyclePhases_; }
  const std::map<std::string, PendingStartingServerAction>& pendingStartingServerActions() const {
    return pendingStartingServerActions_;
  }
  const DeferredServerActionQueue& deferredServerActions() const { return deferredServerActions_; }
  // Tests place a deferred request directly (promotion comes with the safety proofs).
  void setDeferredServerActionForTesting(const std::string& lifecycleKey, DeferredServerAction action) {
    deferredServerActions_.actionsByLifecycleKey.insert_or_assign(lifecycleKey, std::move(action));
  }
  const std::set<std::string>& nativeStartupReadinessOwnerKeys() const { return nativeStartupReadinessOwnerKeys_; }
  const OverviewServerLifecycleOperationOwnership& overviewServerLifecycleOperationOwnership() const {
    return overviewServerLifecycleOperationOwnership_;
  }
  // Tests mark a key's launch as past its Build directly (the Build's event handling marks it).
  void markPostBuildStopEligibleForTesting(const std::string& lifecycleKey, const std::string& phaseID,
                                           const std::string& ownerID) {
    overviewServerLifecyclePhases_.postBuildStopEligiblePhaseIDs.insert_or_assign(lifecycleKey, phaseID);
    overviewServerLifecyclePhases_.postBuildStopEligibleOwnerIDs.insert_or_assign(lifecycleKey, ownerID);
  }

 protected:
  OverviewServerLifecycleOperationOwnership overviewServerLifecycleOperationOwnership_;
  std::set<std::string> nativeStartupReadinessOwnerKeys_;
  DeferredServerActionQueue deferredServerActions_;
  std::map<std::string, PendingStartingServerAction> pendingStartingServerActions_;
  std::map<std::string, TaskHandle> overviewServerStartWatchTasks_;
  std::map<std::string, std::string> overviewServerStartWatchIDs_;
  std::map<std::string, IdeDiscoveryEntry> overviewServerLifecycleTargets_;
  // Phase ids, source identities, stop command keys and post-Build stop eligibility per key.
  OverviewServerLifecyclePhases overviewServerLifecyclePhases_;
  std::map<std::string, std::string> serverRuntimeInstallProgressOperationIDs_;
};

}  // namespace velmora::mac
