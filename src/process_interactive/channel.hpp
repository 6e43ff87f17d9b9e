#pragma once
// A bounded multi-producer channel split into its two ends, on rt::BoundedQueue.
//
// Senders are copyable; dropping the last one closes the channel for senders, so the
// receiver drains what is queued and then sees Closed. Dropping the receiver closes it for
// receivers: every later push reports closed. try_push never waits.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include "rt/bounded_queue.hpp"

namespace velmora::process::interactive {

template <class T>
class ChannelReceiver;

template <class T>
class ChannelSender {
 public:
  using Offer = typename rt::BoundedQueue<T>::Offer;
  ChannelSender(const ChannelSender& other) noexcept : shared_(other.shared_) { acquire(); }
  ChannelSender(ChannelSender&& other) noexcept : shared_(std::move(other.shared_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~ChannelSender() { release(); }

  Offer try_push(T value) { return shared_->queue.try_push(std::move(value)); }

 private:
  struct Shared {
    explicit Shared(std::size_t capacity) : queue(capacity) {}
    rt::BoundedQueue<T> queue;
    std::atomic<std::size_t> senders{1};
  };
  explicit ChannelSender(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {}
  void acquire() noexcept {
    if (shared_) shared_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (shared_ && shared_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) shared_->queue.close_senders();
    shared_.reset();
  }
  std::shared_ptr<Shared> shared_;

  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> channel(std::size_t capacity);
  friend class ChannelReceiver<T>;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  std::variant<T, rt::Closed, rt::Wake> pop(rt::Deadline deadline, const rt::Interrupt& interrupt) {
    return shared_->queue.pop(deadline, interrupt);
  }
  std::size_t size() const { return shared_->queue.size(); }

 private:
  using Shared = typename ChannelSender<T>::Shared;
  explicit ChannelReceiver(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {}
  void close() noexcept {
    if (shared_) shared_->queue.close_receiver();
    shared_.reset();
  }
  std::shared_ptr<Shared> shared_;

  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> channel(std::size_t capacity);
};

// A new channel holding at most `capacity` values (0: unbounded).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> channel(std::size_t capacity) {
  auto shared = std::make_shared<typename ChannelSender<T>::Shared>(capacity);
  return {ChannelSender<T>(shared), ChannelReceiver<T>(shared)};
}

}  // namespace velmora::process::interactive
