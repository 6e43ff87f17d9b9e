#pragma once
// A running server's lifecycle from the app's side, as far as it is proven: the engine's readiness
// refreshes of a server that is up but not yet login-ready, the login proven once in the hidden
// browser for a ready one (each credential post backed by a fresh scan), forgetting the readiness a
// changed login made stale, and what the cards show of a running server (its runtime status and the
// exact signed-in page the in-app browser may open).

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
#include "overview/overview_process_grouping.hpp"
#include "overview/project_runtime_status.hpp"
#include "private_state/login_probe_credentials.hpp"
#include "server_ops/authenticated_server_browser_registry.hpp"
#include "server_ops/authenticated_server_target.hpp"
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
  // The configuration scopes whose readiness reset runs, and those whose last reset failed.
  Published<std::set<std::string>> readinessInvalidationPendingScopes{context_.changes(), {}};
  Published<std::set<std::string>> readinessInvalidationFailedScopes{context_.changes(), {}};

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
