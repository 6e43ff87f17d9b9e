/*
 * Keeps a map from scope key to the token of its running save. The caller hands the token from
 * begin back to finish to free the key.
 */
#include "ide_config/save_coordinators.hpp"

#include "support/uuid.hpp"

namespace velmora::mac {

std::set<std::string> ScopedSaveCoordinator::pendingKeys() const {
  std::set<std::string> keys;
  for (const auto& [key, token] : operations_) keys.insert(key);
  return keys;
}

std::optional<std::string> ScopedSaveCoordinator::begin(const std::string& key) {
  if (key.empty() || operations_.contains(key)) return std::nullopt;
  auto token = makeUUID();
  operations_.emplace(key, token);
  return token;
}

bool ScopedSaveCoordinator::finish(const std::string& key, const std::string& token) {
  const auto found = operations_.find(key);
  // A stale or foreign token leaves the running save's entry untouched.
  if (found == operations_.end() || found->second != token) return false;
  operations_.erase(found);
  return true;
}

}  // namespace velmora::mac
