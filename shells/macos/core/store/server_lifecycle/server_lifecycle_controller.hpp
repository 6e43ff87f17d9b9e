#pragma once
// A running server's lifecycle from the app's side, as far as it is proven: which exact process of
// each running server Stop and Restart may act on (the identity each scan shows, its proof from the
// scan or the engine's safety check, the availability the controls and admission read, failing
// closed when monitoring can no longer be trusted); the engine's readiness refreshes of a server that is up but not yet
// login-ready, the login proven once in the hidden browser for a ready one (each credential post backed by a fresh
// scan), forgetting the readiness a changed login made stale, and what the cards show of a running server (its runtime
// status and the exact signed-in page the in-app browser may open).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scan_records.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "engine_client/server_action_safety.hpp"
#include "overview/overview_process_grouping.hpp"
#include "overview/project_runtime_status.hpp"
#include "private_state/login_probe_credentials.hpp"
#include "server_ops/authenticated_server_browser_registry.hpp"
#include "server_ops/authenticated_server_target.hpp"
#include "server_ops/deferred_server_actions.hpp"
#include "server_ops/server_identity_fence.hpp"
#include "store/store_context.hpp"
#include "support/url.hpp"

namespace velmora::mac {

class ServerLifecycleController final : public StoreController {
 public:
  // What the server lifecycle needs of the store's other concerns.
  class Neighbours {
   public:
    // ---- The row's choices and login ----
    virtual std::optional<std::string> selectedApplicationOverride(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::optional<std::string> selectedEnvironmentOverride(const IdeDiscoveryEntry& entry) const = 0;
    // The row's title as notifications and devices name it.
    virtual std::string instanceTitle(const IdeDiscoveryEntry& entry) const = 0;
    // The key a row's settings are kept under.
    virtual std::string configurationScopeKey(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::string loginUsername(const IdeDiscoveryEntry& entry) const = 0;
    virtual std::optional<std::string> loginPassword(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isEnvironmentSavePending(const IdeDiscoveryEntry& entry) const = 0;
    // ---- The process picture ----
    virtual std::vector<IdeDiscoveryEntry> overviewIDEs() const = 0;
    // Monitoring runs and still polls under the signature.
    virtual bool isProcessPollingCurrent(const std::string& signature) const = 0;
    virtual Async<void> refreshProcessesNow(TaskHandle task, std::string projectRoot, std::string applicationName,
                                            std::string signature) = 0;
    // A scan in flight was taken under the old login: the picture is dropped and may not publish.
    virtual void discardProcessPictureAfterLoginChange() = 0;
    // ---- The server actions ----
    // A server action in flight owns the key's readiness (it proves it itself).
    virtual bool holdsStartupReadiness(const std::string& readinessKey) const = 0;
    // The row's projected lifecycle key.
    virtual std::string lifecycleKey(const IdeDiscoveryEntry& entry) const = 0;
    // A Start or Restart runs for the key (a restart shows as starting).
    virtual bool isServerStarting(const std::string& lifecycleKey) const = 0;
    virtual bool isServerStopping(const std::string& lifecycleKey) const = 0;
    virtual bool isServerFailed(const std::string& lifecycleKey) const = 0;
    // The discovered entries whose servers the safety checks follow, each under the Application it
    // runs (a Build's or lifecycle's, else the preferred one).
    virtual std::vector<IdeDiscoveryEntry> serverLifecycleMembershipEntries() const = 0;
    virtual std::string effectiveConfigPath(const std::string& configPath) const = 0;
    // ---- The requests queued for an exact process ----
    virtual const DeferredServerActionQueue& deferredServerActions() const = 0;
    virtual const PendingStartingServerAction* pendingStartingServerAction(const std::string& lifecycleKey) const = 0;
    virtual void failDeferredServerAction(const std::string& lifecycleKey, const std::string& message) = 0;
    virtual void failAllDeferredServerActions(const std::string& message) = 0;
    virtual void failAllPendingStartingServerActions(const std::string& message) = 0;
    // Binds the key's pending request to the proven process as a deferred one; true when it did.
    virtual bool promotePendingStartingServerActionToExactRetentionIfNeeded(
        const std::string& lifecycleKey, const ServerActionSafetyTargetIdentity& expectedIdentity,
        DeferredServerActionWaitReason waitReason) = 0;
    virtual void releaseStartingPhaseForExactRetainedActionIfNeeded(const std::string& lifecycleKey) = 0;
    // True when the key's deferred request was handed to admission.
    virtual bool runDeferredServerActionIfNeeded(const std::string& lifecycleKey,
                                                 const ServerActionSafetyTargetIdentity& allowedIdentity) = 0;
    // The availabilities changed: this Mac's lifecycle state is projected again.
    virtual void lifecycleProjectionChanged() = 0;
    // ---- What follows a changed login ----
    virtual void reconcileSelectedProjectBuildAcceleratorPreload() = 0;
    virtual void scheduleAccountDeviceSnapshotPublish(std::uint64_t delayNanoseconds) = 0;

   protected:
    ~Neighbours() = default;
  };

  ServerLifecycleController(StoreContext& context, Neighbours& neighbours,
                            std::shared_ptr<ProcessScannerClient> scanner);

  // The hidden browser's registry of proven logins (set once, as the store is built).
  void setAuthenticatedServerBrowserRegistry(std::shared_ptr<AuthenticatedServerBrowserRegistry> registry) {
    authenticatedServerBrowserRegistry_ = std::move(registry);
  }
  AuthenticatedServerBrowserRegistry& authenticatedServerBrowserRegistry() const {
    return *authenticatedServerBrowserRegistry_;
  }

  // ---- Published state --------------------------------------------------------------------------
  // Whether Stop and Restart may act on each key's running server.
  Published<std::map<std::string, ServerActionSafetyAvailability>> serverActionSafetyAvailabilities{context_.changes(),
                                                                                                    {}};
  // The configuration scopes whose readiness reset runs, and those whose last reset failed.
  Published<std::set<std::string>> readinessInvalidationPendingScopes{context_.changes(), {}};
  Published<std::set<std::string>> readinessInvalidationFailedScopes{context_.changes(), {}};

  // ---- Server action safety proofs --------------------------------------------------------------
  ServerActionSafetyAvailability serverActionSafetyAvailability(
      const std::string& lifecycleKey, const std::optional<ServerActionSafetyTargetIdentity>& observedIdentity) const;
  void setServerActionSafetyAvailability(const ServerActionSafetyAvailability& availability,
                                         const std::string& lifecycleKey);
  void invalidateServerActionSafetyAvailability(const std::string& lifecycleKey);
  void scheduleServerActionSafetyRefresh(const std::string& lifecycleKey, const IdeDiscoveryEntry& target,
                                         const ServerActionSafetyTargetIdentity& expectedIdentity,
                                         bool snapshotIdentityVerified);
  void completeServerActionSafetyRefresh(const std::string& lifecycleKey, const std::string& taskID,
                                         const ServerActionSafetyTargetIdentity& expectedIdentity,
                                         const ServerActionSafetyRefreshOutcome& outcome);
  void clearServerActionSafetyAvailability();
  void failClosedServerActionSafetyAfterProcessScanFailure();
  void reconcileServerActionSafetyAvailability(const ProcessScanSnapshot& snapshot);
  const ServerActionSafetyIdentityFence& serverActionSafetyIdentityFence() const {
    return serverActionSafetyIdentityFence_;
  }
  const ServerActionSafetyIdentityContinuity& serverActionSafetyIdentityContinuity() const {
    return serverActionSafetyIdentityContinuity_;
  }
  // Tests prove an identity directly (the proofs come with the safety checks).
  ServerActionSafetyIdentityFence& serverActionSafetyIdentityFenceForTesting() {
    return serverActionSafetyIdentityFence_;
  }
  // A safety check runs for some server, or for the key's.
  bool isCheckingServerActionSafety() const { return !serverActionSafetyRefreshTasks_.empty(); }
  bool isCheckingServerActionSafety(const std::string& lifecycleKey) const {
    return serverActionSafetyRefreshTasks_.contains(lifecycleKey);
  }

  // ---- Server readiness refreshes and login proofs ----------------------------------------------
  // The key a project Application's readiness work meets on (its normalised root and name).
  static std::string serverReadinessRefreshKey(const std::string& projectRoot, const std::string& applicationName);
  void cancelAllServerReadinessRefreshes();
  // The login revision of a project Application's scope; a scope never invalidated is 0.
  std::uint64_t authenticatedServerCredentialRevision(const std::string& projectRoot,
                                                      const std::string& applicationName) const;
  void reconcileAuthenticatedServerBrowser(const std::optional<ProcessScanSnapshot>& snapshot);
  void invalidateAuthenticatedServerBrowser(const std::string& projectRoot, const std::string& applicationName);
  void cancelServerReadinessRefresh(const std::string& projectRoot, const std::string& applicationName);
  // The login the engine and the hidden browser use for the entry's server.
  ZedorizidLoginProbeCredentials loginProbeCredentials(const IdeDiscoveryEntry& entry) const;
  void scheduleServerReadinessRefreshes(const ProcessScanSnapshot& snapshot, const std::string& projectRoot,
                                        const std::string& applicationName, const std::string& signature);
  // The readiness refresh and login proof in flight, as tests and the views see them.
  bool hasServerReadinessRefresh(const std::string& refreshKey) const {
    return serverReadinessRefreshTasks_.contains(refreshKey);
  }
  bool hasAuthenticatedServerProofTask(const AuthenticatedServerTargetIdentity& identity) const {
    return authenticatedServerProofTasks_.contains(identity);
  }
  std::size_t authenticatedServerProofTaskCount() const { return authenticatedServerProofTasks_.size(); }

  // ---- The cards' view of a running server ------------------------------------------------------
  ProjectRuntimeStatus projectRuntimeStatus(const IdeDiscoveryEntry& entry,
                                            const std::vector<ProcessScanEntry>& servers) const;
  // The exact signed-in page of one server process of the entry, or none when any fact is missing.
  std::optional<AuthenticatedServerTarget> authenticatedServerBrowserTarget(const IdeDiscoveryEntry& entry,
                                                                            const ProcessScanEntry& server) const;
  // The address of that target, as the card's web segment and port links take it.
  std::optional<Url> makeServerBrowserTarget(const IdeDiscoveryEntry& entry, const ProcessScanEntry& server) const;
  // Drops what a changed login or Application choice made stale and has the engine forget the
  // readiness stamps of the named Applications of the entry.
  void scheduleServerReadinessInvalidation(const IdeDiscoveryEntry& entry,
                                           const std::vector<std::string>& applicationNames);

 private:
  // Every check cancelled, every identity and proof forgotten.
  void dropAllServerActionSafetyProofs();
  // Readiness refreshes: one task per key, owned by its id; the last start on the steady clock.
  static Async<void> serverReadinessRefreshTaskBody(std::weak_ptr<ServerLifecycleController> weak, TaskHandle task,
                                                    std::string refreshKey, std::string projectRoot,
                                                    std::string applicationName,
                                                    ZedorizidLoginProbeCredentials credentials, std::string projectName,
                                                    std::int64_t generation, std::string taskID,
                                                    std::string pollingProjectRoot, std::string pollingApplicationName,
                                                    std::string signature);
  // Login proofs: one task per target identity, owned by its id.
  static Async<void> authenticatedServerProofTaskBody(std::weak_ptr<ServerLifecycleController> weak, TaskHandle task,
                                                      std::shared_ptr<AuthenticatedServerBrowserRegistry> registry,
                                                      AuthenticatedServerTarget target,
                                                      ZedorizidLoginProbeCredentials credentials, std::string taskID);
  static Async<AuthenticatedServerBrowserRegistry::LeaseResult> authenticatedServerCredentialSubmissionLease(
      std::weak_ptr<ServerLifecycleController> weak, TaskHandle task, AuthenticatedServerTarget target);
  void removeAuthenticatedServerProofTasks(
      const std::function<bool(const AuthenticatedServerTargetIdentity&)>& matches);
  static Async<void> readinessInvalidationTaskBody(std::weak_ptr<ServerLifecycleController> weak, TaskHandle task,
                                                   std::vector<std::vector<std::string>> commands, std::string scope,
                                                   std::string operationID);
  void settleReadinessInvalidation(const std::string& scope);

  Neighbours& neighbours_;
  std::shared_ptr<ProcessScannerClient> scanner_;
  ServerActionSafetyIdentityFence serverActionSafetyIdentityFence_;
  ServerActionSafetyIdentityContinuity serverActionSafetyIdentityContinuity_{1};
  std::map<std::string, TaskHandle> serverActionSafetyRefreshTasks_;
  std::map<std::string, std::string> serverActionSafetyRefreshTaskIDs_;
  std::map<std::string, TaskHandle> serverReadinessRefreshTasks_;
  std::map<std::string, std::string> serverReadinessRefreshTaskIDs_;
  std::map<std::string, std::chrono::nanoseconds> lastServerReadinessRefreshAttempts_;
  std::int64_t serverReadinessRefreshGeneration_ = 0;
  // The engine runs that forget the readiness a changed login made stale, one per scope.
  std::map<std::string, TaskHandle> readinessInvalidationTasks_;
  std::map<std::string, std::string> readinessInvalidationOperationIDs_;
  std::shared_ptr<AuthenticatedServerBrowserRegistry> authenticatedServerBrowserRegistry_;
  std::unordered_map<AuthenticatedServerTargetIdentity, TaskHandle, AuthenticatedServerTargetIdentityHash>
      authenticatedServerProofTasks_;
  std::unordered_map<AuthenticatedServerTargetIdentity, std::string, AuthenticatedServerTargetIdentityHash>
      authenticatedServerProofTaskIDs_;
};

}  // namespace velmora::mac
