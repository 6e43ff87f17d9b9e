#pragma once
// The proofs behind the server actions: the identity fence and its continuity and the safety checks,
// each task owned by its id.

#include <map>
#include <string>

#include "engine_client/server_action_safety.hpp"
#include "server_ops/server_identity_fence.hpp"
#include "support/actor_task.hpp"

namespace velmora::mac {

class AppStoreServerSafetyState {
 public:
  // Tests prove an identity directly (the proofs come with the safety checks).
  ServerActionSafetyIdentityFence& serverActionSafetyIdentityFenceForTesting() {
    return serverActionSafetyIdentityFence_;
  }

 protected:
  ServerActionSafetyIdentityFence serverActionSafetyIdentityFence_;
  ServerActionSafetyIdentityContinuity serverActionSafetyIdentityContinuity_{1};
  std::map<std::string, TaskHandle> serverActionSafetyRefreshTasks_;
  std::map<std::string, std::string> serverActionSafetyRefreshTaskIDs_;
};

}  // namespace velmora::mac
