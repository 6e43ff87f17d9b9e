#pragma once
// Two schedules of slow project facts the store refreshes in the background:
// - which project roots whose database capability is still unavailable are due for another look,
//   backing off per root from 30 s to at most 900 s;
// - whether discovery may reuse cached disk usage (for 15 minutes after an exact measurement) or
//   must hold back after a failed exact measurement (60 s).
// Plain values; every time-dependent operation takes the current date (seconds since 1970).

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::mac {

class IDEDatabaseCapabilityRefreshSchedule {
 public:
  static constexpr double defaultInitialRetryInterval = 30;
  static constexpr double defaultMaximumRetryInterval = 900;

  IDEDatabaseCapabilityRefreshSchedule(double initialRetryInterval = defaultInitialRetryInterval,
                                       double maximumRetryInterval = defaultMaximumRetryInterval)
      : initialRetryInterval_(initialRetryInterval), maximumRetryInterval_(maximumRetryInterval) {}

  // The roots (unique, first kept, empty dropped) that are due now; forgets the retry state of
  // every other root.
  std::vector<std::string> dueProjectRoots(const std::vector<std::string>& projectRoots, double now);
  void recordRefresh(const std::vector<std::string>& attemptedProjectRoots,
                     const std::set<std::string>& unavailableProjectRoots, double now);
  void recordFailedRefresh(const std::vector<std::string>& projectRoots, double now);
  void reset() { retryStates_.clear(); }

  double initialRetryInterval() const { return initialRetryInterval_; }
  double maximumRetryInterval() const { return maximumRetryInterval_; }
  // The attempt count of a root (0 without a retry state).
  int attemptCount(const std::string& projectRoot) const;
  bool operator==(const IDEDatabaseCapabilityRefreshSchedule&) const = default;

 private:
  struct RetryState {
    int attemptCount = 0;
    double lastAttemptAt = 0;
    bool operator==(const RetryState&) const = default;
  };
  double initialRetryInterval_;
  double maximumRetryInterval_;
  std::map<std::string, RetryState> retryStates_;
};

struct IDEDiskUsageRefreshSchedule {
  static constexpr double defaultExactRefreshInterval = 900;
  static constexpr double defaultFailedExactRefreshRetryInterval = 60;

  double exactRefreshInterval = defaultExactRefreshInterval;
  double failedExactRefreshRetryInterval = defaultFailedExactRefreshRetryInterval;
  std::optional<double> lastSuccessfulExactRefreshAt;
  std::optional<double> lastFailedExactRefreshAt;
  bool operator==(const IDEDiskUsageRefreshSchedule&) const = default;

  bool shouldPreferCachedDiskUsage(double now) const;
  bool shouldBackOffAfterFailedExactRefresh(double now) const;
  void recordSuccessfulExactRefresh(double now) {
    lastSuccessfulExactRefreshAt = now;
    lastFailedExactRefreshAt.reset();
  }
  void recordFailedExactRefresh(double now) {
    lastSuccessfulExactRefreshAt.reset();
    lastFailedExactRefreshAt = now;
  }
  void restoreSuccessfulExactRefresh(std::optional<double> date) {
    lastSuccessfulExactRefreshAt = date;
    lastFailedExactRefreshAt.reset();
  }
  void invalidateSuccessfulExactRefresh() { lastSuccessfulExactRefreshAt.reset(); }
  void resetFailedExactRefreshBackoff() { lastFailedExactRefreshAt.reset(); }
  void reset() {
    lastSuccessfulExactRefreshAt.reset();
    lastFailedExactRefreshAt.reset();
  }
};

}  // namespace velmora::mac
