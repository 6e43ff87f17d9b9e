#pragma once
// One long-lived engine monitor (`monitor-server-memory`) per running server process instance that
// a scan identifies exactly: the engine samples that server's heap until it exits and records the
// launch in its memory profile. The coordinator decides after each scan which monitors run, retries
// failed ones with back-off, never monitors an instance again once its monitor completed, and keeps
// a profile's servers away while that profile is reset.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine_client/process_scan_records.hpp"
#include "runner/engine_command_runner.hpp"

namespace velmora::mac {

struct ServerMemoryMonitorTarget {
  std::string projectRoot;
  std::string applicationName;
  std::string environment;
  std::uint32_t serverPID = 0;
  std::string processInstanceID;

  const std::string& id() const { return processInstanceID; }
  // The memory profile the server feeds (the inspection target's identity).
  std::string profileID() const;
  bool operator==(const ServerMemoryMonitorTarget&) const = default;
  auto operator<=>(const ServerMemoryMonitorTarget&) const = default;
};

struct ServerMemoryMonitorRetryPolicy {
  std::int64_t maximumConsecutiveFailures = 4;
  std::uint64_t initialDelayNanoseconds = 2'000'000'000;
  std::uint64_t maximumDelayNanoseconds = 30'000'000'000;

  ServerMemoryMonitorRetryPolicy() = default;
  // A failure limit below 1 counts as 1; a maximum delay below the initial one as the initial one.
  ServerMemoryMonitorRetryPolicy(std::int64_t maximumConsecutiveFailures, std::uint64_t initialDelayNanoseconds,
                                 std::uint64_t maximumDelayNanoseconds);
  static ServerMemoryMonitorRetryPolicy defaultPolicy() { return {}; }
  // The wait after the n-th consecutive failure (n from 1): the initial delay doubled n - 1 times,
  // capped at the maximum.
  std::uint64_t delayAfterFailure(std::int64_t failureCount) const;
  bool operator==(const ServerMemoryMonitorRetryPolicy&) const = default;
};

class ServerMemoryMonitorClient {
 public:
  static constexpr double timeoutSeconds = 604800;
  static constexpr double terminationGraceSeconds = 7;
  static constexpr std::int64_t stderrCaptureLimit = 16384;

  explicit ServerMemoryMonitorClient(std::shared_ptr<EngineCommandRunner> runner) : runner_(std::move(runner)) {}
  static std::vector<std::string> arguments(const ServerMemoryMonitorTarget& target, std::int32_t parentProcessID);
  // Blocks until the monitor ends: its result on exit status 0, the runner's error otherwise.
  EngineResult<EngineStreamingCommandResult> monitor(const std::string& executableURL,
                                                     const ServerMemoryMonitorTarget& target,
                                                     std::int32_t parentProcessID,
                                                     std::stop_token cancellation = {}) const;

 private:
  std::shared_ptr<EngineCommandRunner> runner_;
};

// Thread-safe. Each monitor runs on a thread of its own; reconciliations only start and stop them
// (no I/O). Destroying the coordinator stops every monitor and waits for their threads.
class ServerMemoryMonitorCoordinator {
 public:
  // Runs one monitor to its end on the calling thread; true when it completed, false when it failed
  // (or was stopped through the token).
  using MonitorOperation = std::function<bool(const std::string& executableURL, const ServerMemoryMonitorTarget&,
                                              std::int32_t parentProcessID, std::stop_token)>;
  using Clock = std::function<std::uint64_t()>;

  explicit ServerMemoryMonitorCoordinator(std::shared_ptr<ServerMemoryMonitorClient> client,
                                          ServerMemoryMonitorRetryPolicy retryPolicy = {}, Clock nowNanoseconds = {});
  ServerMemoryMonitorCoordinator(ServerMemoryMonitorRetryPolicy retryPolicy, Clock nowNanoseconds,
                                 MonitorOperation monitorOperation);
  ~ServerMemoryMonitorCoordinator();
  ServerMemoryMonitorCoordinator(const ServerMemoryMonitorCoordinator&) = delete;
  ServerMemoryMonitorCoordinator& operator=(const ServerMemoryMonitorCoordinator&) = delete;

  void reconcile(const ProcessScanSnapshot& snapshot, const std::string& executableURL, std::int32_t parentProcessID,
                 std::uint64_t reconciliationGeneration);
  void reconcile(const std::vector<ServerMemoryMonitorTarget>& targets, const std::string& executableURL,
                 std::int32_t parentProcessID);
  static std::vector<ServerMemoryMonitorTarget> targets(const ProcessScanSnapshot& snapshot);

  // Blocks until every stopped monitor of the profile has ended.
  void pauseProfileForReset(const std::string& profileID);
  void resumeProfileAfterReset(const std::string& profileID);

  void cancelAll();
  void cancelAll(std::uint64_t reconciliationGeneration);

  // Sorted by process instance id.
  std::vector<ServerMemoryMonitorTarget> activeTargets() const;
  std::uint64_t reconciliationGeneration() const;

  // Read by tests: the snapshot-level helpers.
  static std::optional<std::string> uniqueEvidenceSource(const ProcessScanEntry& entry, std::string_view marker);
  static std::optional<std::string> environmentValue(std::string_view source);
  static std::map<std::string, ServerMemoryMonitorTarget> unambiguousTargetsByProcessInstanceID(
      const std::vector<ServerMemoryMonitorTarget>& targets);

 private:
  enum class FinishReason { completed, failed, cancelled };
  struct Task;
  struct ActiveMonitor {
    std::string id;
    ServerMemoryMonitorTarget target;
    std::string executableURL;
    std::int32_t parentProcessID = 0;
    std::shared_ptr<Task> task;
  };
  struct RetryState {
    ServerMemoryMonitorTarget target;
    std::string executableURL;
    std::int32_t parentProcessID = 0;
    std::int64_t failureCount = 0;
    std::uint64_t retryNotBeforeNanoseconds = 0;
    bool matches(const ServerMemoryMonitorTarget& t, const std::string& url, std::int32_t parent) const {
      return target == t && executableURL == url && parentProcessID == parent;
    }
  };

  void reconcileLocked(const std::vector<ServerMemoryMonitorTarget>& targets, const std::string& executableURL,
                       std::int32_t parentProcessID);
  void startMonitorLocked(const ServerMemoryMonitorTarget& target, const std::string& executableURL,
                          std::int32_t parentProcessID);
  void monitorFinished(const std::string& processInstanceID, const std::string& monitorID, FinishReason reason);
  std::vector<std::shared_ptr<Task>> cancelActiveMonitorsLocked();
  void excludeLocked(const std::string& processInstanceID);

  MonitorOperation monitorOperation_;
  ServerMemoryMonitorRetryPolicy retryPolicy_;
  Clock nowNanoseconds_;

  mutable std::mutex mutex_;
  std::map<std::string, ActiveMonitor> activeMonitors_;
  std::set<std::string> completedProcessInstanceIDs_;
  std::map<std::string, RetryState> retryStates_;
  std::map<std::string, ServerMemoryMonitorTarget> latestDesiredTargets_;
  std::set<std::string> suspendedProfileIDs_;
  std::set<std::string> resetExcludedProcessInstanceIDs_;
  std::uint64_t latestObservedAtUnixMs_ = 0;
  std::uint64_t latestReconciliationGeneration_ = 0;
  // Every task started and not yet joined, so none outlives the coordinator.
  std::vector<std::shared_ptr<Task>> tasks_;
};

}  // namespace velmora::mac
