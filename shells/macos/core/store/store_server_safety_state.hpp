#pragma once
// The proofs behind the server actions: the identity fence and its continuity, the safety checks,
// the readiness refreshes and their invalidations, and the login proofs with the hidden browser's
// registry, each task owned by its id.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine_client/server_action_safety.hpp"
#include "server_ops/authenticated_server_browser_registry.hpp"
#include "server_ops/authenticated_server_target.hpp"
#include "server_ops/server_identity_fence.hpp"
#include "support/actor_task.hpp"

namespace velmora::mac {

class AppStoreServerSafetyState {
 public:
  // Tests prove an identity directly (the proofs come with the safety checks).
  ServerActionSafetyIdentityFence& serverActionSafetyIdentityFenceForTesting() {
    return serverActionSafetyIdentityFence_;
  }
  // The readiness refresh and login proof in flight, as tests and the views see them.
  bool hasServerReadinessRefresh(const std::string& refreshKey) const {
    return serverReadinessRefreshTasks_.contains(refreshKey);
  }
  bool hasAuthenticatedServerProofTask(const AuthenticatedServerTargetIdentity& identity) const {
    return authenticatedServerProofTasks_.contains(identity);
  }
  std::size_t authenticatedServerProofTaskCount() const { return authenticatedServerProofTasks_.size(); }
  AuthenticatedServerBrowserRegistry& authenticatedServerBrowserRegistry() const {
    return *authenticatedServerBrowserRegistry_;
  }

 protected:
  ServerActionSafetyIdentityFence serverActionSafetyIdentityFence_;
  ServerActionSafetyIdentityContinuity serverActionSafetyIdentityContinuity_{1};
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
  std::map<std::string, TaskHandle> serverActionSafetyRefreshTasks_;
  std::map<std::string, std::string> serverActionSafetyRefreshTaskIDs_;
};

}  // namespace velmora::mac
