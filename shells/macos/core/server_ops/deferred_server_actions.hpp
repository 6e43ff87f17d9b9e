#pragma once
// The two per-server queues of Stop and Restart requests that cannot run yet (behind a starting
// server, or bound to one exact server process), and the rule whether a queued request still
// belongs to its server's current lifecycle phase. Values of the main actor, keyed by lifecycle key.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "overview/overview_lifecycle_bookkeeping.hpp"
#include "overview/overview_server_controls.hpp"
#include "private_state/login_probe_credentials.hpp"
#include "remote_control/remote_lifecycle_progress.hpp"
#include "server_ops/server_identity_fence.hpp"

namespace velmora::mac {

// Which server process a queued request waits for.
class PendingServerActionProcessBinding {
 public:
  // A process of the same server other than `identity`, the one being replaced.
  static PendingServerActionProcessBinding replacement(ServerActionSafetyTargetIdentity identity) {
    return PendingServerActionProcessBinding(std::move(identity));
  }
  // The first process of the server that has an exact identity.
  static PendingServerActionProcessBinding firstExactProcess() { return PendingServerActionProcessBinding(); }
  // The replaced process, or none for `firstExactProcess`.
  const std::optional<ServerActionSafetyTargetIdentity>& replacedIdentity() const { return replaced_; }
  bool operator==(const PendingServerActionProcessBinding&) const = default;

 private:
  PendingServerActionProcessBinding() = default;
  explicit PendingServerActionProcessBinding(ServerActionSafetyTargetIdentity identity)
      : replaced_(std::move(identity)) {}
  std::optional<ServerActionSafetyTargetIdentity> replaced_;
};

using OverviewServerActionCompletion = std::function<void(const OverviewServerActionDispatchResult&)>;

// One queued request with everything needed to submit it again through admission. The credentials
// stay in memory only.
struct PendingStartingServerAction {
  PendingStartingServerAction(OverviewServerAction action, IdeDiscoveryEntry ide)
      : action(action), ide(std::move(ide)) {}

  OverviewServerAction action;
  IdeDiscoveryEntry ide;
  std::string applicationName;
  std::string configPath;
  bool dryRun = false;
  bool authorizesNativeAppLifecycleNotifications = false;
  bool useLocalWorkspaceStartMemoryPreference = false;
  std::optional<RemoteAppOwnedBuildCancellationIntent> remoteAppOwnedBuildCancellationIntent;
  ZedorizidLoginProbeCredentials loginCredentials;
  OverviewServerActionCompletion executionCompletion;
  RemoteLifecycleProgressCallback lifecycleProgress;
  PendingServerActionProcessBinding processBinding = PendingServerActionProcessBinding::firstExactProcess();
  std::optional<std::string> sourceLifecyclePhaseID;
  bool ownsRestartingPresentationMarker = false;
};

enum class DeferredServerActionWaitReason { safetyVerification, velmoraOperation };

// A request that may run only against one exact server process.
struct DeferredServerAction {
  PendingStartingServerAction request;
  ServerActionSafetyTargetIdentity expectedIdentity;
  DeferredServerActionWaitReason waitReason = DeferredServerActionWaitReason::safetyVerification;
};

struct DeferredServerActionQueue {
  std::map<std::string, DeferredServerAction> actionsByLifecycleKey;

  std::vector<std::string> keys() const;
  // The key's action, removed, only when it expects exactly `allowedIdentity`; otherwise nothing,
  // and the queue is left as it was. A pid alone never matches.
  std::optional<DeferredServerAction> consume(const std::string& lifecycleKey,
                                              const ServerActionSafetyTargetIdentity& allowedIdentity);
};

namespace PendingServerActionLifecyclePhasePolicy {
// A request belongs to the current phase unless both ids are known and differ.
bool accepts(const std::optional<std::string>& sourceLifecyclePhaseID,
             const std::optional<std::string>& currentLifecyclePhaseID);
}  // namespace PendingServerActionLifecyclePhasePolicy

}  // namespace velmora::mac
