/*
 * Follows app-owned Builds through two maps keyed by owner identifier: one of registered owners,
 * one of Builds that have started. An owner must be registered before its events are accepted; a
 * started event adds the activity, and a terminal event or a direct finish removes both entries.
 * Cancellation is a mark on the activity, so it can be set only between those points. Queries by
 * project or Application go through one shared matching step and see started Builds, not merely
 * registered ones.
 */
#include "server_ops/build_execution_coordinator.hpp"

#include "overview/overview_process_grouping.hpp"
#include "text/text.hpp"

namespace velmora::mac {

std::optional<AppOwnedBuildExecutionOwner> AppOwnedBuildExecutionOwner::make(std::string id,
                                                                             std::string_view projectRoot,
                                                                             std::string_view applicationName,
                                                                             OverviewServerAction action) {
  std::string key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  std::string name(text::trim(applicationName));
  if (key.empty() || name.empty()) return std::nullopt;
  if (action != OverviewServerAction::start && action != OverviewServerAction::restart) return std::nullopt;
  return AppOwnedBuildExecutionOwner{std::move(id), std::move(key), std::move(name), action};
}

bool AppOwnedBuildExecutionCoordinator::registerOwner(const AppOwnedBuildExecutionOwner& owner) {
  // A duplicate identifier is refused and the first owner kept.
  return registeredOwnersByID_.emplace(owner.id, owner).second;
}

bool AppOwnedBuildExecutionCoordinator::isRegistered(const AppOwnedBuildExecutionOwner& owner) const {
  const auto it = registeredOwnersByID_.find(owner.id);
  // The whole owner is compared, so a reused identifier with a different project, Application or
  // action does not pass.
  return it != registeredOwnersByID_.end() && it->second == owner;
}

bool AppOwnedBuildExecutionCoordinator::accept(const AppOwnedBuildExecutionEvent& event,
                                               const AppOwnedBuildExecutionOwner& owner) {
  if (!event.satisfiesBridgeContract() || !isRegistered(owner)) return false;
  if (event.phase == AppOwnedBuildExecutionPhase::started) {
    // A repeated started event returns false and leaves the existing activity, with any
    // cancellation mark, as it was.
    return activitiesByOwnerID_.emplace(owner.id, Activity{owner, false}).second;
  }
  // Any other phase ends the run, even if no started event came before it.
  return finish(owner);
}

bool AppOwnedBuildExecutionCoordinator::finish(const AppOwnedBuildExecutionOwner& owner) {
  if (!isRegistered(owner)) return false;
  // There may be no activity to erase, when the run ended before it started. A second finish fails
  // the registration check and returns false.
  activitiesByOwnerID_.erase(owner.id);
  registeredOwnersByID_.erase(owner.id);
  return true;
}

bool AppOwnedBuildExecutionCoordinator::setMark(const AppOwnedBuildExecutionOwner& owner, bool marked) {
  const auto it = activitiesByOwnerID_.find(owner.id);
  if (it == activitiesByOwnerID_.end() || it->second.owner != owner) return false;
  // True is reported for a change only, so of two cancellation requests in a row the second
  // returns false.
  if (it->second.isCancellationRequested == marked) return false;
  it->second.isCancellationRequested = marked;
  return true;
}

bool AppOwnedBuildExecutionCoordinator::requestCancellation(const AppOwnedBuildExecutionOwner& owner) {
  return setMark(owner, true);
}

bool AppOwnedBuildExecutionCoordinator::clearCancellationRequest(const AppOwnedBuildExecutionOwner& owner) {
  return setMark(owner, false);
}

std::vector<const AppOwnedBuildExecutionCoordinator::Activity*> AppOwnedBuildExecutionCoordinator::matchingActivities(
    std::string_view projectRoot, const std::optional<std::string_view>& applicationName) const {
  // The pointers refer into the activity map and hold until their entry is erased, so callers use
  // them at once and hand out copies.
  std::vector<const Activity*> out;
  const std::string key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty()) return out;
  const std::optional<std::string_view> name =
      applicationName ? std::optional(text::trim(*applicationName)) : std::nullopt;
  for (const auto& [id, activity] : activitiesByOwnerID_) {
    // Without a name every Application of the project matches. A given name is trimmed, then
    // compared exactly, including case.
    if (activity.owner.projectKey == key && (!name || activity.owner.applicationName == *name)) {
      out.push_back(&activity);
    }
  }
  return out;
}

bool AppOwnedBuildExecutionCoordinator::isActive(std::string_view projectRoot) const {
  return !matchingActivities(projectRoot, std::nullopt).empty();
}

bool AppOwnedBuildExecutionCoordinator::isActive(std::string_view projectRoot, std::string_view applicationName) const {
  return !matchingActivities(projectRoot, applicationName).empty();
}

bool AppOwnedBuildExecutionCoordinator::isCancellationRequested(std::string_view projectRoot) const {
  for (const auto* activity : matchingActivities(projectRoot, std::nullopt)) {
    if (activity->isCancellationRequested) return true;
  }
  // One marked Build is enough for the project to count as being cancelled.
  return false;
}

bool AppOwnedBuildExecutionCoordinator::isCancellationRequested(std::string_view projectRoot,
                                                                std::string_view applicationName) const {
  for (const auto* activity : matchingActivities(projectRoot, applicationName)) {
    if (activity->isCancellationRequested) return true;
  }
  return false;
}

bool AppOwnedBuildExecutionCoordinator::isCancellationRequested(const AppOwnedBuildExecutionOwner& owner) const {
  const auto it = activitiesByOwnerID_.find(owner.id);
  return it != activitiesByOwnerID_.end() && it->second.owner == owner && it->second.isCancellationRequested;
}

std::optional<AppOwnedBuildExecutionOwner> AppOwnedBuildExecutionCoordinator::cancellableOwner(
    std::string_view projectRoot, const std::optional<std::string>& applicationName) const {
  const auto matches = matchingActivities(
      projectRoot, applicationName ? std::optional<std::string_view>(*applicationName) : std::nullopt);
  // Ambiguity yields none: with "Shop" and "Admin" both building in one project, asking by project
  // alone gives no owner, while asking for "Shop" gives its owner unless it is already marked.
  if (matches.size() != 1 || matches.front()->isCancellationRequested) return std::nullopt;
  return matches.front()->owner;
}

void AppOwnedBuildExecutionCoordinator::removeAll() {
  // Both maps are cleared together, because an activity without a registered owner could no longer
  // be finished.
  registeredOwnersByID_.clear();
  activitiesByOwnerID_.clear();
}

}  // namespace velmora::mac
