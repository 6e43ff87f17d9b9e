#pragma once
// The app's side of the cancel marker protocol for one run: the marker location is checked before
// the child starts, the marker is created exactly once (for the caller's cancellation, the
// deadline or a failed input write), settlement events go to the caller on the run's own serial
// delivery thread, and a run that has not returned within the settlement delay is reported once.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "runner/engine_command.hpp"

namespace velmora::mac {

enum class EngineCommandCooperativeCompletionPolicy { cancellationOrTimeoutWins, terminalResultWins };

enum class EngineCommandCooperativeCancellationReason { taskCancellation, timeout, standardInputFailure };

struct EngineCommandCooperativeSettlementEvent {
  enum class Kind { markerRequested, markerWriteFailed, settlementDelayed };
  Kind kind = Kind::markerRequested;
  EngineCommandCooperativeCancellationReason reason = EngineCommandCooperativeCancellationReason::taskCancellation;
  std::string fileURL;
  std::int32_t errorCode = 0;  // markerWriteFailed only
  bool operator==(const EngineCommandCooperativeSettlementEvent&) const = default;
};

using CooperativeSettlementEventHandler = std::function<void(const EngineCommandCooperativeSettlementEvent&)>;
// Runs `work` once after `seconds` on a background thread.
using WatchdogScheduler = std::function<void(double seconds, std::function<void()> work)>;

// The shared utility-priority background queue: one timer thread for the whole process that runs
// delayed work (settlement watchdogs, delayed SIGKILL checks) in due order.
void scheduleOnUtilityQueue(double seconds, std::function<void()> work);

// The run's serial event channel: one delivery thread, events in the order they were enqueued,
// none after finish().
class CooperativeSettlementEventDelivery {
 public:
  explicit CooperativeSettlementEventDelivery(CooperativeSettlementEventHandler handler);
  ~CooperativeSettlementEventDelivery();
  void enqueue(EngineCommandCooperativeSettlementEvent event);
  // Waits until every event enqueued before it has been delivered; later ones are dropped.
  void finish();

 private:
  void loop();
  CooperativeSettlementEventHandler handler_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool acceptsEvents_ = true;
  bool finished_ = false;
  std::thread thread_;
};

class CooperativeCancellationSettlement : public std::enable_shared_from_this<CooperativeCancellationSettlement> {
 public:
  CooperativeCancellationSettlement(std::string markerFileURL, double delaySeconds,
                                    CooperativeSettlementEventHandler handler, WatchdogScheduler scheduler);
  // True when this call took effect: the first request while the run has not returned.
  bool request(EngineCommandCooperativeCancellationReason reason);
  void reportDelayedSettlementIfNeeded();
  // The run returns: no marker and no event after this; queued events are delivered first.
  void close();
  std::optional<EngineCommandCooperativeCancellationReason> requestedReason();

  static double normalizedDelay(double seconds);

 private:
  std::string markerFileURL_;
  double delaySeconds_;
  WatchdogScheduler scheduler_;
  std::unique_ptr<CooperativeSettlementEventDelivery> delivery_;
  std::mutex lock_;
  std::optional<EngineCommandCooperativeCancellationReason> requestedReason_;
  bool didReportDelayedSettlement_ = false;
  bool runnerReturned_ = false;
};

// Validates the marker location and creates its missing parent directories (0700). Fails with
// invalidCooperativeCancellationFile or with the file system's error.
std::expected<std::string, EngineCallError> prepareCooperativeCancellationFile(const std::string& url);

// Creates the marker empty, exclusively, 0600. Nothing on success (an existing marker counts);
// otherwise the errno.
std::optional<std::int32_t> createMarker(const std::string& url);

// The path of a file URL ("file://" prefix or a plain path); nothing for any other URL.
std::optional<std::string> filePath(const std::string& url);

}  // namespace velmora::mac
