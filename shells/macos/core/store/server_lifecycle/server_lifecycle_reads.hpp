#pragma once
// What the store's other concerns may read of the server lifecycle without reaching into it: the
// phases and markers per key, the requests queued for a key, the operation that holds a project and
// whether an identity is the proven one. The server lifecycle controller answers it; a concern's
// neighbours hand it out, read-only.

#include <set>
#include <string>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/server_action_safety.hpp"
#include "server_ops/deferred_server_actions.hpp"
#include "server_ops/server_lifecycle_phases.hpp"

namespace velmora::mac {

class ServerLifecycleReads {
 public:
  // Phase ids, source identities, stop command keys and post-Build stop eligibility per key.
  virtual const OverviewServerLifecyclePhases& serverLifecyclePhases() const = 0;
  virtual const std::set<std::string>& startingServerKeys() const = 0;
  virtual const std::set<std::string>& restartingServerKeys() const = 0;
  // A server lifecycle operation holds the project.
  virtual bool ownsServerLifecycleOperation(const std::string& projectRoot) const = 0;
  // The row's projected lifecycle key.
  virtual std::string lifecycleKey(const IdeDiscoveryEntry& entry) const = 0;
  // The key's lifecycle action runs, or its safety is being checked.
  virtual bool isServerLifecycleBusy(const std::string& lifecycleKey) const = 0;
  // ---- A Stop or Reload queued for a key ----
  virtual bool isQueuedServerStopPending(const std::string& lifecycleKey) const = 0;
  virtual bool isQueuedServerRestartPending(const std::string& lifecycleKey) const = 0;
  virtual const PendingStartingServerAction* pendingStartingServerAction(const std::string& lifecycleKey) const = 0;
  // The fence holds the identity as the key's proven process.
  virtual bool isCurrentServerIdentity(const ServerActionSafetyTargetIdentity& identity) const = 0;

 protected:
  ~ServerLifecycleReads() = default;
};

}  // namespace velmora::mac
