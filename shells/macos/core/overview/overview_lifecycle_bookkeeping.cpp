/*
 * Keeps failure marks and running operations for server lifecycles and answers two questions about
 * their state. Failure marks are stored per lifecycle key, a project path and an application name
 * joined by a NUL, while operations are stored per project path. Both normalize the project root
 * the same way, so different spellings of one path meet in one entry. The two policies hold no
 * state and judge just the arguments they are given.
 */
#include "overview/overview_lifecycle_bookkeeping.hpp"

#include <iterator>

#include "overview/overview_process_grouping.hpp"

namespace velmora::mac {

void OverviewServerFailureState::setFailed(bool failed, const std::string& lifecycleKey) {
  if (lifecycleKey.empty()) return;
  if (failed) {
    failedLifecycleKeys.insert(lifecycleKey);
  } else {
    failedLifecycleKeys.erase(lifecycleKey);
  }
}

void OverviewServerFailureState::clearFailures(const std::set<std::string>& keys) {
  for (const auto& key : keys) failedLifecycleKeys.erase(key);
}

void OverviewServerFailureState::removeFailures(std::string_view projectRoot) {
  const std::string key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty()) return;
  // The NUL ends the path part, so removing "/work/app" leaves the marks of "/work/app2" alone.
  const std::string prefix = key + '\0';
  std::erase_if(failedLifecycleKeys, [&](const std::string& k) { return k.starts_with(prefix); });
}

std::optional<std::string> OverviewServerLifecycleOperationOwnership::begin(std::string_view projectRoot,
                                                                            const std::string& operationID) {
  const std::string key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty()) return std::nullopt;
  // The identifiers form a set, so beginning the same one twice still takes a single finish.
  operations_[key].insert(operationID);
  return operationID;
}

void OverviewServerLifecycleOperationOwnership::finish(std::string_view projectRoot, const std::string& operationID) {
  const std::string key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  const auto it = operations_.find(key);
  if (key.empty() || it == operations_.end() || it->second.erase(operationID) == 0) return;
  // The emptied set must go, because contains() looks just for the key and would otherwise report
  // a project as owned.
  if (it->second.empty()) operations_.erase(it);
}

bool OverviewServerLifecycleOperationOwnership::contains(std::string_view projectRoot) const {
  const std::string key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  return !key.empty() && operations_.contains(key);
}

bool OverviewServerLifecycleBusyPolicy::isBusy(const std::string& lifecycleKey,
                                               const std::set<std::string>& activeSafetyExecutionKeys,
                                               bool isAppCommandRunning, bool isIdentifiedProjectBuildRunning,
                                               bool isIdentifiedFastServerModeMutationRunning) {
  // A command not identified as a project build or a fast server mode change makes every slot
  // busy. With either flag set, the slot's own key decides.
  if (isAppCommandRunning && !isIdentifiedProjectBuildRunning && !isIdentifiedFastServerModeMutationRunning) {
    return true;
  }
  return activeSafetyExecutionKeys.contains(lifecycleKey);
}

bool OverviewServerStartingPhasePolicy::shouldRetainStarting(bool isServerRunning, bool hasAppOwnedLifecycleTarget,
                                                             const ServerActionSafetyAvailability& serverActionSafety) {
  if (!isServerRunning) return true;
  // A running server leaves the starting phase unless the app owns the target and its safety check
  // is still under way.
  return hasAppOwnedLifecycleTarget && serverActionSafety.kind() == ServerActionSafetyAvailability::Kind::checking;
}

}  // namespace velmora::mac
