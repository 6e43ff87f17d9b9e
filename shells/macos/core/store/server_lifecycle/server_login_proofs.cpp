// A running server's login, kept proven: the engine re-probes a server that is up but not yet
// login-ready (at most once per 120 s per project Application), and a ready one has its configured
// login proven once in the hidden browser, each credential post backed by a fresh process scan.

#include <algorithm>

#include "server_ops/credential_submission_lease.hpp"
#include "store/server_lifecycle/server_lifecycle_controller.hpp"
#include "support/project_paths.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {
constexpr std::chrono::seconds kReadinessRefreshInterval{120};
constexpr std::int64_t kReadinessProbeMilliseconds = 120'000;
constexpr double kReadinessRefreshDeadlineSeconds = 125;
constexpr double kLoginProofTimeoutSeconds = 120;
constexpr std::int64_t kLeaseScanResultLimit = 128;
}  // namespace

ServerLifecycleController::ServerLifecycleController(StoreContext& context, Neighbours& neighbours,
                                                     std::shared_ptr<ProcessScannerClient> scanner)
    : StoreController(context), neighbours_(neighbours), scanner_(std::move(scanner)) {}

std::string ServerLifecycleController::serverReadinessRefreshKey(const std::string& projectRoot,
                                                                 const std::string& applicationName) {
  std::string key = normalizedProjectPath(projectRoot);
  key.push_back('\0');
  key += velmora::text::trim(applicationName);
  return key;
}

ZedorizidLoginProbeCredentials ServerLifecycleController::loginProbeCredentials(const IdeDiscoveryEntry& entry) const {
  return ZedorizidLoginProbeCredentials(neighbours_.loginUsername(entry), neighbours_.loginPassword(entry));
}

// ---- Readiness refresh ------------------------------------------------------------------------------

void ServerLifecycleController::scheduleServerReadinessRefreshes(const ProcessScanSnapshot& snapshot,
                                                                 const std::string& projectRoot,
                                                                 const std::string& applicationName,
                                                                 const std::string& signature) {
  if (!neighbours_.isProcessPollingCurrent(signature)) return;
  // The cool-down runs on the steady clock: a wall clock set back would block refreshes that long.
  const auto now = context_.actor().uptime();
  for (const auto& group : OverviewProcessGrouping(snapshot, neighbours_.overviewIDEs()).ideGroups) {
    const auto& entry = group.ide;
    const std::string root(text::trim(entry.projectRoot()));
    const std::string application(
        text::trim(entry.preferredApplicationName(neighbours_.selectedApplicationOverride(entry))));
    if (root.empty() || application.empty()) continue;
    if (std::ranges::find(entry.selectableApplications(), application) == entry.selectableApplications().end())
      continue;
    const auto key = serverReadinessRefreshKey(root, application);
    const auto server = OverviewProcessGrouping::displayServer(group.servers);
    if (!server || !server->requiresAccountReadiness()) {
      cancelServerReadinessRefresh(root, application);
      continue;
    }
    if (!neighbours_.isLoginConfigurationReady(entry)) continue;
    if (!server->serverStatus || server->serverStatus->kind() != ServerProcessStatus::Case::running) continue;
    if (serverReadinessRefreshTasks_.contains(key) || nativeStartupReadinessOwnerKeys_.contains(key)) continue;
    if (const auto last = lastServerReadinessRefreshAttempts_.find(key);
        last != lastServerReadinessRefreshAttempts_.end() && now - last->second < kReadinessRefreshInterval)
      continue;
    lastServerReadinessRefreshAttempts_.insert_or_assign(key, now);

    const auto taskID = makeUUID();
    serverReadinessRefreshTaskIDs_.insert_or_assign(key, taskID);
    auto weak = weakSelf(this);
    serverReadinessRefreshTasks_.insert_or_assign(
        key, tasks_.start([weak, key, root, application, credentials = loginProbeCredentials(entry),
                           name = neighbours_.instanceTitle(entry), generation = serverReadinessRefreshGeneration_,
                           taskID, projectRoot, applicationName, signature](TaskHandle task) {
          return serverReadinessRefreshTaskBody(weak, task, key, root, application, credentials, name, generation,
                                                taskID, projectRoot, applicationName, signature);
        }));
  }
}

Async<void> ServerLifecycleController::serverReadinessRefreshTaskBody(
    std::weak_ptr<ServerLifecycleController> weak, TaskHandle task, std::string refreshKey, std::string projectRoot,
    std::string applicationName, ZedorizidLoginProbeCredentials credentials, std::string projectName,
    std::int64_t generation, std::string taskID, std::string pollingProjectRoot, std::string pollingApplicationName,
    std::string signature) {
  bool succeeded = false;
  {
    auto store = weak.lock();
    if (!store) co_return;
    const auto executable = store->context_.locateEngine();
    if (executable) {
      auto scanner = store->scanner_;
      store.reset();
      const std::string path = *executable;
      OffMainAwaiter<EngineResult<ServerReadinessRefreshReport>> refresh(
          task->actor(), task->stopToken(), [=](std::stop_token stop) {
            // The login travels only in the child's environment.
            return scanner->refreshServerReadiness(path, projectRoot, applicationName, credentials, projectName,
                                                   kReadinessProbeMilliseconds, kReadinessRefreshDeadlineSeconds, stop);
          });
      succeeded = (co_await refresh).has_value();
    }
  }
  auto store = weak.lock();
  if (!store) co_return;
  const auto owns = [&] {
    const auto found = store->serverReadinessRefreshTaskIDs_.find(refreshKey);
    return generation == store->serverReadinessRefreshGeneration_ &&
           found != store->serverReadinessRefreshTaskIDs_.end() && found->second == taskID;
  };
  if (succeeded && task->isCancelled()) co_return;
  if (!owns()) co_return;
  // The last attempt stays: the next one waits out the cool-down.
  store->serverReadinessRefreshTaskIDs_.erase(refreshKey);
  store->serverReadinessRefreshTasks_.erase(refreshKey);
  co_await store->neighbours_.refreshProcessesNow(task, pollingProjectRoot, pollingApplicationName, signature);
}

void ServerLifecycleController::cancelServerReadinessRefresh(const std::string& projectRoot,
                                                             const std::string& applicationName) {
  const auto key = serverReadinessRefreshKey(projectRoot, applicationName);
  serverReadinessRefreshTaskIDs_.erase(key);
  if (const auto found = serverReadinessRefreshTasks_.find(key); found != serverReadinessRefreshTasks_.end()) {
    const auto task = found->second;
    serverReadinessRefreshTasks_.erase(found);
    task->cancel();
  }
  lastServerReadinessRefreshAttempts_.erase(key);
}

void ServerLifecycleController::cancelAllServerReadinessRefreshes() {
  ++serverReadinessRefreshGeneration_;
  serverReadinessRefreshTaskIDs_.clear();
  auto tasks = std::move(serverReadinessRefreshTasks_);
  serverReadinessRefreshTasks_.clear();
  for (const auto& [key, task] : tasks) task->cancel();
  lastServerReadinessRefreshAttempts_.clear();
}

// ---- Login proofs -------------------------------------------------------------------------------------

std::uint64_t ServerLifecycleController::authenticatedServerCredentialRevision(
    const std::string& projectRoot, const std::string& applicationName) const {
  return authenticatedServerBrowserRegistry_->currentRevision(projectRoot, applicationName);
}

void ServerLifecycleController::removeAuthenticatedServerProofTasks(
    const std::function<bool(const AuthenticatedServerTargetIdentity&)>& matches) {
  std::vector<TaskHandle> removed;
  for (auto it = authenticatedServerProofTasks_.begin(); it != authenticatedServerProofTasks_.end();) {
    if (!matches(it->first)) {
      ++it;
      continue;
    }
    authenticatedServerProofTaskIDs_.erase(it->first);
    removed.push_back(it->second);
    it = authenticatedServerProofTasks_.erase(it);
  }
  for (const auto& task : removed) task->cancel();
}

void ServerLifecycleController::reconcileAuthenticatedServerBrowser(
    const std::optional<ProcessScanSnapshot>& snapshot) {
  auto& registry = *authenticatedServerBrowserRegistry_;
  if (!snapshot) {
    removeAuthenticatedServerProofTasks([](const auto&) { return true; });
    authenticatedServerProofTaskIDs_.clear();
    registry.suspend();
    return;
  }
  struct Candidate {
    AuthenticatedServerTarget target;
    ZedorizidLoginProbeCredentials credentials;
  };
  AuthenticatedServerBrowserRegistry::IdentitySet valid;
  std::vector<Candidate> candidates;
  for (const auto& group : OverviewProcessGrouping(*snapshot, neighbours_.overviewIDEs()).ideGroups) {
    for (const auto& server : group.servers) {
      if (!server.requiresAccountReadiness()) continue;
      auto target = authenticatedServerBrowserTarget(group.ide, server);
      if (!target) continue;
      valid.insert(target->identity());
      if (!server.serverStatus || server.serverStatus->kind() != ServerProcessStatus::Case::ready ||
          neighbours_.isEnvironmentSavePending(group.ide) || !neighbours_.isLoginConfigurationReady(group.ide))
        continue;
      // A later server with the same identity takes the earlier one's place.
      std::erase_if(candidates, [&](const Candidate& c) { return c.target.identity() == target->identity(); });
      candidates.push_back(Candidate{std::move(*target), loginProbeCredentials(group.ide)});
    }
  }
  registry.reconcile(valid);
  removeAuthenticatedServerProofTasks([&](const AuthenticatedServerTargetIdentity& identity) {
    return std::ranges::none_of(candidates, [&](const Candidate& c) { return c.target.identity() == identity; });
  });
  for (auto& candidate : candidates) {
    const auto& identity = candidate.target.identity();
    if (registry.completedTargets().contains(identity) || registry.submittedCredentialTargets().contains(identity))
      continue;
    if (!registry.admittedTargets().contains(identity) &&
        registry.admittedTargets().size() >= registry.maximumIdentities())
      continue;
    if (identity.credentialRevision != registry.currentRevision(identity.projectRoot, identity.applicationName))
      continue;
    if (authenticatedServerProofTasks_.contains(identity)) continue;
    // A server action in flight proves the readiness itself.
    if (nativeStartupReadinessOwnerKeys_.contains(
            serverReadinessRefreshKey(identity.projectRoot, identity.applicationName)))
      continue;
    const auto taskID = makeUUID();
    authenticatedServerProofTaskIDs_.insert_or_assign(identity, taskID);
    auto weak = weakSelf(this);
    authenticatedServerProofTasks_.insert_or_assign(
        identity, tasks_.start([weak, registry = authenticatedServerBrowserRegistry_, target = candidate.target,
                                credentials = candidate.credentials, taskID](TaskHandle task) {
          return authenticatedServerProofTaskBody(weak, task, registry, target, credentials, taskID);
        }));
  }
}

void ServerLifecycleController::invalidateAuthenticatedServerBrowser(const std::string& projectRoot,
                                                                     const std::string& applicationName) {
  const auto root = normalizedProjectPath(projectRoot);
  const std::string application(text::trim(applicationName));
  if (root.empty() || application.empty()) return;
  (void)authenticatedServerBrowserRegistry_->invalidate(root, application);
  removeAuthenticatedServerProofTasks([&](const AuthenticatedServerTargetIdentity& identity) {
    return identity.projectRoot == root && identity.applicationName == application;
  });
}

Async<void> ServerLifecycleController::authenticatedServerProofTaskBody(
    std::weak_ptr<ServerLifecycleController> weak, TaskHandle task,
    std::shared_ptr<AuthenticatedServerBrowserRegistry> registry, AuthenticatedServerTarget target,
    ZedorizidLoginProbeCredentials credentials, std::string taskID) {
  const auto identity = target.identity();
  AuthenticatedServerBrowserRegistry::AsyncLeaseProvider lease = [weak, target](TaskHandle proof) {
    return authenticatedServerCredentialSubmissionLease(weak, std::move(proof), target);
  };
  auto proof = registry->prove(task, target, credentials.username(), credentials.password(), std::move(lease),
                               kLoginProofTimeoutSeconds);
  // The registry keeps the outcome (proven, or a recent failure); nothing is shown.
  (void)co_await proof;
  auto store = weak.lock();
  if (!store) co_return;
  const auto found = store->authenticatedServerProofTaskIDs_.find(identity);
  if (found == store->authenticatedServerProofTaskIDs_.end() || found->second != taskID) co_return;
  store->authenticatedServerProofTaskIDs_.erase(found);
  store->authenticatedServerProofTasks_.erase(identity);
}

Async<AuthenticatedServerBrowserRegistry::LeaseResult>
ServerLifecycleController::authenticatedServerCredentialSubmissionLease(std::weak_ptr<ServerLifecycleController> weak,
                                                                        TaskHandle task,
                                                                        AuthenticatedServerTarget target) {
  using Error = AuthenticatedServerCredentialSubmissionError;
  // Without a fresh scan there is no proof the server is still the target: nothing is posted.
  std::optional<ProcessScanSnapshot> scanned;
  {
    auto store = weak.lock();
    if (!store || task->isCancelled()) co_return std::unexpected(Error::unsafeSnapshot);
    const auto executable = store->context_.locateEngine();
    if (!executable) co_return std::unexpected(Error::unsafeSnapshot);
    auto scanner = store->scanner_;
    store.reset();
    const std::string path = *executable;
    const auto root = target.identity().projectRoot;
    const auto application = target.identity().applicationName;
    OffMainAwaiter<EngineResult<ProcessScanSnapshot>> scan(task->actor(), task->stopToken(), [=](std::stop_token stop) {
      return scanner->fetch(path, root, application, kLeaseScanResultLimit, stop);
    });
    auto result = co_await scan;
    if (!result) co_return std::unexpected(Error::unsafeSnapshot);
    scanned = std::move(*result);
  }
  auto store = weak.lock();
  if (!store || task->isCancelled()) co_return std::unexpected(Error::unsafeSnapshot);
  // The login changed while the scan ran: the old credentials must not go out.
  const auto& identity = target.identity();
  if (store->authenticatedServerBrowserRegistry_->currentRevision(identity.projectRoot, identity.applicationName) !=
      identity.credentialRevision)
    co_return std::unexpected(Error::targetChanged);
  co_return AuthenticatedServerCredentialSubmissionPolicy::makeLease(
      *scanned, target, AuthenticatedServerCredentialSubmissionLease::Clock::now());
}

}  // namespace velmora::mac
