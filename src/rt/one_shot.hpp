#pragma once
// A channel for exactly one value between two threads.
//
// The Sender sends at most once; a Sender dropped unsent closes the channel, so the
// Receiver learns that no value will come (the producer failed or was abandoned). The
// Receiver takes the value at most once; once it is gone, send() reports false and the
// value is dropped. Both ends may live on different threads; neither end blocks except
// Receiver::wait, which honours a Deadline and an Interrupt.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "rt/condition_wait.hpp"
#include "rt/wait.hpp"

namespace velmora::rt {

// The other end is gone: no value will arrive (or none can be delivered any more).
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::optional<T> value;
    bool sender_done = false;  // sent, or dropped unsent
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        finish();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { finish(); }

    // Delivers the value; false when the receiver is already gone (the value is dropped).
    bool send(T value) && {
      auto state = std::move(state_);
      if (!state) return false;
      {
        std::lock_guard lock(state->mutex);
        state->sender_done = true;
        if (state->receiver_gone) return false;
        state->value.emplace(std::move(value));
      }
      state->cv.notify_all();
      return true;
    }

    // True once the receiver has been dropped: the work may stop early.
    bool receiver_gone() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->receiver_gone;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void finish() noexcept {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_done = true;
      }
      state_->cv.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        finish();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { finish(); }

    // The value if it has arrived, without waiting.
    std::optional<T> try_take() {
      if (!state_) return std::nullopt;
      std::lock_guard lock(state_->mutex);
      return take_locked();
    }

    // True when no value can arrive any more (sender finished and nothing left to take).
    bool closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->sender_done && !state_->value;
    }

    // Waits for the value; Closed when the sender finished without one (or the value was
    // already taken); a Wake when the deadline, a stop request or the checkpoint came first.
    std::variant<T, Closed, Wake> wait(Deadline deadline, const Interrupt& interrupt) {
      if (!state_) return Closed{};
      std::unique_lock lock(state_->mutex);
      const auto woke = detail::wait_until_ready(state_->cv, lock, deadline, interrupt,
                                                 [&] { return state_->value.has_value() || state_->sender_done; });
      if (woke) return *woke;
      if (auto value = take_locked()) return std::move(*value);
      return Closed{};
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<T> take_locked() {
      std::optional<T> out;
      out.swap(state_->value);
      return out;
    }
    void finish() noexcept {
      if (!state_) return;
      std::optional<T> dropped;  // destroyed outside the lock
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->value);
      }
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace velmora::rt
