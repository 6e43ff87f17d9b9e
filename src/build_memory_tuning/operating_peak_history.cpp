/*
 * Answers peak lookups from a cache while a worker thread does the store work. Recording and
 * invalidating first drop the affected cache entries, then number a request and offer it; the
 * worker answers with a reply carrying the same number. Replies reach the cache only when a later
 * lookup drains them, and only if no newer request has been numbered since. The cache and the
 * counter belong to the calling side; the worker touches only the queues and its handler.
 */
#include "build_memory_tuning/operating_peak_history.hpp"

#include <limits>
#include <variant>

#include "rt/runtime.hpp"

namespace velmora::build_memory_tuning {

namespace {

constexpr std::string_view kWorkerName = "jps-memory-history";
constexpr std::size_t kRepliesPerLookup = 16;

// The result of the push is ignored, so a full reply queue costs one reply instead of stalling the
// worker.
void run_worker(const std::shared_ptr<rt::BoundedQueue<OperatingHistoryRequest>>& requests,
                const std::shared_ptr<rt::BoundedQueue<OperatingHistoryReply>>& replies,
                const BuildOperatingPeakHistory::Handler& handler) {
  for (;;) {
    auto next = requests->pop(rt::Deadline::never(), rt::Interrupt::none());
    auto* request = std::get_if<OperatingHistoryRequest>(&next);
    if (request == nullptr) break;  // no sender left and nothing queued
    (void)replies->try_push(handler(*request));
  }
  replies->close_senders();
}

}  // namespace

BuildOperatingPeakHistory::Handler BuildOperatingPeakHistory::with_repository(
    std::optional<BuildMemoryTuningRepository> repository) {
  return [repository = std::move(repository)](const OperatingHistoryRequest& request) {
    // The reply starts without an estimate, so a missing repository, an invalidation and a store
    // error all yield a reply that operating_peak will not cache.
    OperatingHistoryReply reply{std::nullopt, request.key, request.sequence};
    if (!repository) return reply;
    if (request.operation == OperatingHistoryRequest::Operation::invalidate) {
      (void)repository->invalidate_operating_peak_history(request.key);
      return reply;
    }
    auto estimate = repository->record_clean_incremental_operating_peak(request.key, request.observed_peak_mebibytes);
    if (estimate) reply.estimate = *estimate;
    return reply;
  };
}

BuildOperatingPeakHistory BuildOperatingPeakHistory::with_worker(Handler handler, const ThreadStarter& start) {
  BuildOperatingPeakHistory history;
  history.replies_ = std::make_shared<rt::BoundedQueue<OperatingHistoryReply>>(kQueueCapacity);
  auto requests = std::make_shared<rt::BoundedQueue<OperatingHistoryRequest>>(kQueueCapacity);
  // The closure holds its own references to both queues and none to `history`, which may be moved
  // or destroyed while the thread still runs.
  std::move_only_function<void()> body = [requests, replies = history.replies_, handler = std::move(handler)] {
    run_worker(requests, replies, handler);
  };
  const Status started =
      start ? start(kWorkerName, std::move(body)) : rt::Runtime::current().detach(kWorkerName, std::move(body));
  if (started) history.requests_ = std::move(requests);
  return history;
}

BuildOperatingPeakHistory BuildOperatingPeakHistory::at_default_path() {
  auto repository = BuildMemoryTuningRepository::at_default_path();
  return with_worker(with_repository(repository ? std::optional{std::move(*repository)} : std::nullopt));
}

BuildOperatingPeakHistory::~BuildOperatingPeakHistory() {
  if (requests_) requests_->close_senders();
  if (replies_) replies_->close_receiver();
}

std::optional<BuildOperatingPeakEstimate> BuildOperatingPeakHistory::operating_peak(const BuildOperatingPeakKey& key) {
  if (replies_) {
    for (std::size_t taken = 0; taken < kRepliesPerLookup; ++taken) {
      auto next = replies_->pop(rt::Deadline::after(std::chrono::nanoseconds{0}), rt::Interrupt::none());
      auto* reply = std::get_if<OperatingHistoryReply>(&next);
      if (reply == nullptr) break;  // none waiting, or the worker has gone
      // If key A is queued as number 5 and key B as 6 before a lookup, reply 5 no longer equals
      // sequence_ and is discarded, so A has no estimate until it is recorded again.
      if (reply->sequence == sequence_ && reply->estimate && cache_.size() < kCacheCapacity) {
        cache_.insert_or_assign(reply->key, *reply->estimate);
      }
    }
  }
  const auto found = cache_.find(key);
  if (found == cache_.end()) return std::nullopt;
  return found->second;
}

void BuildOperatingPeakHistory::record_clean_incremental_operating_peak(
    const BuildOperatingPeakKey& key, std::optional<std::uint64_t> observed_peak_mebibytes) {
  if (!observed_peak_mebibytes) return;
  // Erasing first keeps the old estimate from being served while the request is pending or after
  // it was dropped.
  cache_.erase(key);
  enqueue(key, OperatingHistoryRequest::Operation::record, *observed_peak_mebibytes);
}

void BuildOperatingPeakHistory::invalidate_operating_peak_history(const BuildOperatingPeakKey& key) {
  std::erase_if(cache_, [&](const auto& entry) { return entry.first.has_same_history_identity(key); });
  enqueue(key, OperatingHistoryRequest::Operation::invalidate, 0);
}

void BuildOperatingPeakHistory::enqueue(const BuildOperatingPeakKey& key, OperatingHistoryRequest::Operation operation,
                                        std::uint64_t observed_peak_mebibytes) {
  // Wrapping to 0 would reuse numbers, and the equality test in operating_peak needs them unique.
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    cache_.clear();
    if (requests_) requests_->close_senders();
    requests_.reset();
    return;
  }
  // The number advances even when the request is then dropped, so waiting replies to older
  // requests go stale and cannot bring an invalidated estimate back.
  ++sequence_;
  if (!requests_) return;
  (void)requests_->try_push(OperatingHistoryRequest{operation, observed_peak_mebibytes, key, sequence_});
}

}  // namespace velmora::build_memory_tuning
