#pragma once
// The build broker's in-process view of the operating-peak store: every store operation runs on
// one background worker thread ("jps-memory-history", detached and known to the runtime), reached
// through two bounded queues of 16 messages. The broker only offers requests and picks up replies,
// never waiting for the store's lock, the disk or the clock on its build path; nothing here
// reports a failure to the caller. A lookup answers only from a cache of the worker's replies, and
// only the reply to the latest request can enter it, so a key has an estimate only after the
// worker answered a recording of it made by this history.
//
// The history is used by one task at a time. When it goes away the worker finishes the requests
// already queued, its replies are dropped, and the thread ends by itself; nobody joins it (an
// unfinished store write is left to the store's atomic compare-replace).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "build_memory_tuning/heap_floors.hpp"
#include "build_memory_tuning/operating_peaks.hpp"
#include "error/result.hpp"
#include "rt/bounded_queue.hpp"

namespace velmora::build_memory_tuning {

struct OperatingHistoryRequest {
  enum class Operation : std::uint8_t { record, invalidate };
  Operation operation = Operation::record;
  std::uint64_t observed_peak_mebibytes = 0;  // for a recording
  BuildOperatingPeakKey key;
  std::uint64_t sequence = 0;
};

struct OperatingHistoryReply {
  std::optional<BuildOperatingPeakEstimate> estimate;
  BuildOperatingPeakKey key;
  std::uint64_t sequence = 0;
};

class BuildOperatingPeakHistory {
 public:
  static constexpr std::size_t kQueueCapacity = 16;
  static constexpr std::size_t kCacheCapacity = 4096;

  // What the worker does with one request.
  using Handler = std::function<OperatingHistoryReply(const OperatingHistoryRequest&)>;
  // Starts the worker's thread under a name; the runtime's detached threads by default.
  using ThreadStarter = std::function<Status(std::string_view name, std::move_only_function<void()> body)>;

  // The history of the default tuning store; without a store (its path unresolvable) the worker
  // answers every request without an estimate. Never fails.
  static BuildOperatingPeakHistory at_default_path();

  // The worker's handler bound to a repository (or to none).
  static Handler with_repository(std::optional<BuildMemoryTuningRepository> repository);
  // A history whose worker runs `handler`; when the thread cannot be started the history has no
  // worker: lookups answer nothing and requests are dropped.
  static BuildOperatingPeakHistory with_worker(Handler handler, const ThreadStarter& start = {});

  BuildOperatingPeakHistory(BuildOperatingPeakHistory&&) noexcept = default;
  BuildOperatingPeakHistory& operator=(BuildOperatingPeakHistory&&) noexcept = default;
  BuildOperatingPeakHistory(const BuildOperatingPeakHistory&) = delete;
  BuildOperatingPeakHistory& operator=(const BuildOperatingPeakHistory&) = delete;
  ~BuildOperatingPeakHistory();

  // The cached estimate of exactly this key, after taking up to 16 waiting replies. Never blocks.
  std::optional<BuildOperatingPeakEstimate> operating_peak(const BuildOperatingPeakKey& key);

  // With a peak: drops the key's cached estimate and queues a recording. Without: nothing.
  void record_clean_incremental_operating_peak(const BuildOperatingPeakKey& key,
                                               std::optional<std::uint64_t> observed_peak_mebibytes);

  // Drops the cached estimates of the key's whole history and queues an invalidation.
  void invalidate_operating_peak_history(const BuildOperatingPeakKey& key);

  // Numbers and offers one request without waiting; a full queue or a gone worker drops it. Once
  // the sequence is exhausted the history is disabled: cache cleared, worker released.
  void enqueue(const BuildOperatingPeakKey& key, OperatingHistoryRequest::Operation operation,
               std::uint64_t observed_peak_mebibytes);

 private:
  BuildOperatingPeakHistory() = default;

  std::shared_ptr<rt::BoundedQueue<OperatingHistoryReply>> replies_;
  std::shared_ptr<rt::BoundedQueue<OperatingHistoryRequest>> requests_;  // null without a worker
  std::map<BuildOperatingPeakKey, BuildOperatingPeakEstimate> cache_;
  std::uint64_t sequence_ = 0;
};

}  // namespace velmora::build_memory_tuning
