#pragma once
// The shared pool that observes the Build Accelerator of every watched project through as few
// "watch-build-accelerator-batch" processes as the engine allows (32 targets and 65,536 bytes of
// target list each). Every watch that joins or leaves stops all of the pool's processes; 100 ms
// after the last has ended a new generation starts over the current watches, so a burst of
// changes costs one restart. A process that fails or ends is started again after the retry pause;
// each watcher of its group is told every failure.
//
// Threads: one supervisor thread runs the generations; each group of a generation runs on a
// thread of its own. A watcher's `receive` is called on its group's thread, never after its
// `watch` call has returned.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "workspace_client/build_accelerator_observation.hpp"

namespace velmora::mac {

class BuildAcceleratorObserverPool {
 public:
  using ObservationHandler = std::function<void(const BuildAcceleratorBatchObservation&)>;
  // Runs one batch process until it ends (success: it ended with status 0 and nothing pending).
  using Run = std::function<std::expected<void, BuildAcceleratorWatchError>(
      const std::string& executableURL, const std::vector<BuildAcceleratorObservationTarget>& targets,
      std::int32_t parentProcessID, const ObservationHandler& handler, std::stop_token stop)>;

  static constexpr std::chrono::nanoseconds settlingPause{100'000'000};
  static constexpr std::size_t maximumTargetsPerProcess = 32;
  static constexpr std::size_t maximumTargetListBytes = 65536;

  explicit BuildAcceleratorObserverPool(std::chrono::nanoseconds retry = std::chrono::seconds(30), Run run = runBatch);
  ~BuildAcceleratorObserverPool();
  BuildAcceleratorObserverPool(const BuildAcceleratorObserverPool&) = delete;
  BuildAcceleratorObserverPool& operator=(const BuildAcceleratorObserverPool&) = delete;

  // The app's one pool (never destroyed: its processes end with the app).
  static BuildAcceleratorObserverPool& shared();

  // Subscribes and blocks until `cancellation` (then the cancellation error, once the target's
  // generation has ended) or a refusal (`invalidSelection` at once, nothing subscribed).
  BuildAcceleratorWatchError watch(const std::string& executableURL, const std::string& projectRoot,
                                   const std::string& applicationName, const std::string& ideAppPath,
                                   std::int32_t parentProcessID, BuildAcceleratorWatchReceive receive,
                                   std::stop_token cancellation);

  // The targets cut into groups in the given order; `invalidSelection` for a target too large alone.
  static std::expected<std::vector<std::vector<BuildAcceleratorObservationTarget>>, BuildAcceleratorPoolError> groups(
      const std::vector<BuildAcceleratorObservationTarget>& targets);
  static std::expected<void, BuildAcceleratorWatchError> runBatch(
      const std::string& executableURL, const std::vector<BuildAcceleratorObservationTarget>& targets,
      std::int32_t parentProcessID, const ObservationHandler& handler, std::stop_token stop);
  static std::vector<std::string> batchArguments(const std::vector<BuildAcceleratorObservationTarget>& targets,
                                                 std::int32_t parentProcessID);

  // How many generations have started (a measure of restarts).
  std::uint64_t generationCount() const;

 private:
  struct Subscription {
    BuildAcceleratorObservationTarget target;
    BuildAcceleratorWatchReceive receive;
  };
  void supervise(std::stop_token shutdown);
  void runGeneration(std::uint64_t generation, std::vector<BuildAcceleratorObservationTarget> targets,
                     std::string executableURL, std::int32_t parentPID, std::stop_token stop);
  // The watcher of an observation or failure while its generation is current and not stopping.
  BuildAcceleratorWatchReceive currentReceiver(const std::string& targetID, std::uint64_t generation) const;
  void reconcileLocked();
  void remove(const std::string& targetID);

  std::chrono::nanoseconds retry_;
  Run run_;
  mutable std::mutex mutex_;
  // The supervisor waits for a change; a removed watch for its generation's end; an admitted watch
  // for its cancellation alone (never notified, so joins and leaves wake no other watcher).
  std::condition_variable_any changed_;
  std::condition_variable_any generationEnded_;
  std::condition_variable_any cancelled_;
  std::map<std::string, Subscription> subscriptions_;
  std::optional<std::string> executableURL_;
  std::optional<std::int32_t> parentPID_;
  std::uint64_t generation_ = 0;  // 0: none runs
  std::uint64_t generationsStarted_ = 0;
  std::set<std::string> activeIDs_;
  std::optional<std::stop_source> generationStop_;
  bool dirty_ = false;
  std::jthread supervisor_;
};

}  // namespace velmora::mac
