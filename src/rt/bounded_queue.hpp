#pragma once
// A first-in first-out channel between threads with an optional capacity (0: unbounded).
//
// Producers never wait: try_push queues, or reports that the queue is full or closed (the
// value is then dropped). The consumer waits in pop with a Deadline and an Interrupt.
// close_senders() says no more values will come: the consumer still drains what is queued,
// then sees Closed. close_receiver() says nobody will read: queued values are dropped and
// every later push reports closed. All members may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include "rt/condition_wait.hpp"
#include "rt/one_shot.hpp"
#include "rt/wait.hpp"

namespace velmora::rt {

template <class T>
class BoundedQueue {
 public:
  enum class Offer { queued, full, closed };

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  Offer try_push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (senders_closed_ || receiver_closed_) return Offer::closed;
      if (capacity_ != 0 && items_.size() >= capacity_) return Offer::full;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return Offer::queued;
  }

  // The oldest value; Closed once the senders are closed and the queue is drained (or the
  // receiver was closed); a Wake when a boundary came first. A queued value wins over every
  // boundary, so pop with a passed deadline takes without waiting.
  std::variant<T, Closed, Wake> pop(Deadline deadline, const Interrupt& interrupt) {
    std::unique_lock lock(mutex_);
    const auto woke = detail::wait_until_ready(cv_, lock, deadline, interrupt,
                                               [&] { return !items_.empty() || senders_closed_ || receiver_closed_; });
    if (woke) return *woke;
    if (items_.empty()) return Closed{};
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  void close_senders() noexcept {
    {
      std::lock_guard lock(mutex_);
      senders_closed_ = true;
    }
    cv_.notify_all();
  }

  void close_receiver() noexcept {
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      dropped.swap(items_);
    }
    cv_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool senders_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace velmora::rt
