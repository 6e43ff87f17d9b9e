#pragma once
// What a server lifecycle action is asked with: the caller's request, and the template run admission
// makes of it for the engine.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scan_records.hpp"
#include "engine_client/server_action_safety.hpp"
#include "overview/overview_server_controls.hpp"
#include "private_state/login_probe_credentials.hpp"
#include "remote_control/remote_lifecycle_progress.hpp"
#include "runner/command_catalog.hpp"
#include "server_ops/build_accelerator_foreground.hpp"
#include "server_ops/deferred_server_actions.hpp"
#include "server_settings/server_launch_profile.hpp"
#include "store/neighbour_services.hpp"

namespace velmora::mac {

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

}  // namespace velmora::mac
