#include "ide_config/refresh_schedules.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::mac {

namespace {

std::vector<std::string> uniqueRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const auto& root : roots)
    if (!root.empty() && seen.insert(root).second) unique.push_back(root);
  return unique;
}

bool isPositiveFinite(double value) { return std::isfinite(value) && value > 0; }

// True while `since` lies at most `interval` (exclusive) in the past.
bool isWithin(double interval, const std::optional<double>& since, double now) {
  if (!isPositiveFinite(interval) || !since) return false;
  const double elapsed = now - *since;
  return elapsed >= 0 && elapsed < interval;
}

}  // namespace

std::vector<std::string> IDEDatabaseCapabilityRefreshSchedule::dueProjectRoots(
    const std::vector<std::string>& projectRoots, double now) {
  const auto roots = uniqueRoots(projectRoots);
  const std::set<std::string> kept(roots.begin(), roots.end());
  std::erase_if(retryStates_, [&](const auto& item) { return !kept.contains(item.first); });
  std::vector<std::string> due;
  for (const auto& root : roots) {
    const auto state = retryStates_.find(root);
    if (state == retryStates_.end()) {
      due.push_back(root);
      continue;
    }
    const double elapsed = now - state->second.lastAttemptAt;
    if (elapsed < 0 || !isPositiveFinite(initialRetryInterval_) || !isPositiveFinite(maximumRetryInterval_)) {
      due.push_back(root);
      continue;
    }
    const int exponent = std::clamp(state->second.attemptCount - 1, 0, 30);
    const double delay = std::min(maximumRetryInterval_, initialRetryInterval_ * std::ldexp(1.0, exponent));
    if (elapsed >= delay) due.push_back(root);
  }
  return due;
}

void IDEDatabaseCapabilityRefreshSchedule::recordRefresh(const std::vector<std::string>& attemptedProjectRoots,
                                                         const std::set<std::string>& unavailableProjectRoots,
                                                         double now) {
  for (const auto& root : uniqueRoots(attemptedProjectRoots)) {
    if (!unavailableProjectRoots.contains(root)) {
      retryStates_.erase(root);
      continue;
    }
    auto& state = retryStates_[root];
    state.attemptCount = std::min(state.attemptCount + 1, 31);
    state.lastAttemptAt = now;
  }
}

void IDEDatabaseCapabilityRefreshSchedule::recordFailedRefresh(const std::vector<std::string>& projectRoots,
                                                               double now) {
  recordRefresh(projectRoots, std::set<std::string>(projectRoots.begin(), projectRoots.end()), now);
}

int IDEDatabaseCapabilityRefreshSchedule::attemptCount(const std::string& projectRoot) const {
  const auto state = retryStates_.find(projectRoot);
  return state == retryStates_.end() ? 0 : state->second.attemptCount;
}

bool IDEDiskUsageRefreshSchedule::shouldPreferCachedDiskUsage(double now) const {
  return isWithin(exactRefreshInterval, lastSuccessfulExactRefreshAt, now);
}

bool IDEDiskUsageRefreshSchedule::shouldBackOffAfterFailedExactRefresh(double now) const {
  return isWithin(failedExactRefreshRetryInterval, lastFailedExactRefreshAt, now);
}

}  // namespace velmora::mac
