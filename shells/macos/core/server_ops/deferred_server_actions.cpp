#include "server_ops/deferred_server_actions.hpp"

namespace velmora::mac {

std::vector<std::string> DeferredServerActionQueue::keys() const {
  std::vector<std::string> keys;
  keys.reserve(actionsByLifecycleKey.size());
  for (const auto& [key, action] : actionsByLifecycleKey) keys.push_back(key);
  return keys;
}

std::optional<DeferredServerAction> DeferredServerActionQueue::consume(
    const std::string& lifecycleKey, const ServerActionSafetyTargetIdentity& allowedIdentity) {
  const auto found = actionsByLifecycleKey.find(lifecycleKey);
  if (found == actionsByLifecycleKey.end() || !(found->second.expectedIdentity == allowedIdentity)) return std::nullopt;
  DeferredServerAction action = std::move(found->second);
  actionsByLifecycleKey.erase(found);
  return action;
}

bool PendingServerActionLifecyclePhasePolicy::accepts(const std::optional<std::string>& sourceLifecyclePhaseID,
                                                      const std::optional<std::string>& currentLifecyclePhaseID) {
  return !sourceLifecyclePhaseID || !currentLifecyclePhaseID || *sourceLifecyclePhaseID == *currentLifecyclePhaseID;
}

}  // namespace velmora::mac
