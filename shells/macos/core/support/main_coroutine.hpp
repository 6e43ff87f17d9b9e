#pragma once
// Asynchronous work written as coroutines on the main actor, for the few objects that live on the
// main thread and wait on other parties in several steps (the Spotlight controller). An Async<T>
// is lazy: it runs when awaited, or when started with `launch`. Operations that answer through a
// callback are awaited through a CallbackAwaiter: the coroutine resumes on the main actor with the
// answer, whichever thread gave it. Nothing here throws; failures are values.
//
// Await a CallbackAwaiter held in a named variable: GCC 12 destroys a temporary awaiter that holds
// a capturing lambda twice when it is the operand of co_await.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "support/main_actor.hpp"

namespace velmora::mac {

template <class T>
class [[nodiscard]] Async;

namespace detail {

struct AsyncPromiseBase {
  std::coroutine_handle<> continuation;
  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> done) noexcept {
      const auto next = done.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { std::terminate(); }
};

template <class T>
struct AsyncPromise : AsyncPromiseBase {
  std::optional<T> value;
  Async<T> get_return_object();
  void return_value(T v) { value = std::move(v); }
  T take() { return std::move(*value); }
};

template <>
struct AsyncPromise<void> : AsyncPromiseBase {
  Async<void> get_return_object();
  void return_void() {}
  void take() {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Async {
 public:
  using promise_type = detail::AsyncPromise<T>;
  explicit Async(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async& operator=(Async&&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  T await_resume() { return handle_.promise().take(); }

 private:
  std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <class T>
Async<T> AsyncPromise<T>::get_return_object() {
  return Async<T>(std::coroutine_handle<AsyncPromise<T>>::from_promise(*this));
}
inline Async<void> AsyncPromise<void>::get_return_object() {
  return Async<void>(std::coroutine_handle<AsyncPromise<void>>::from_promise(*this));
}

struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};
}  // namespace detail

// Runs the task now, on the calling (main) thread, until its first wait; it frees itself at its end.
inline detail::Detached launch(Async<void> task) { co_await std::move(task); }

// Awaits an operation that answers once through the callback it is given (from any thread); the
// awaiting coroutine resumes on `actor` with the answer.
template <class T>
class CallbackAwaiter {
 public:
  CallbackAwaiter(MainActor& actor, std::function<void(std::function<void(T)>)> start)
      : actor_(actor), start_(std::move(start)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    auto slot = slot_;
    MainActor& actor = actor_;
    start_([slot, awaiting, &actor](T answer) {
      actor.post([slot, awaiting, answer = std::move(answer)]() mutable {
        *slot = std::move(answer);
        awaiting.resume();
      });
    });
  }
  T await_resume() { return std::move(**slot_); }

 private:
  MainActor& actor_;
  std::function<void(std::function<void(T)>)> start_;
  std::shared_ptr<std::optional<T>> slot_ = std::make_shared<std::optional<T>>();
};

// A fair lock for main-actor coroutines: waiters take it in arrival order; not reentrant.
class MainActorGate {
 public:
  explicit MainActorGate(MainActor& actor) : actor_(actor) {}
  struct LockAwaiter {
    MainActorGate& gate;
    bool await_ready() noexcept {
      if (gate.isLocked_) return false;
      gate.isLocked_ = true;
      return true;
    }
    void await_suspend(std::coroutine_handle<> awaiting) { gate.waiters_.push_back(awaiting); }
    void await_resume() noexcept {}
  };
  LockAwaiter lock() { return {*this}; }
  // Hands the lock straight to the first waiter, or frees it.
  void unlock() {
    if (waiters_.empty()) {
      isLocked_ = false;
      return;
    }
    const auto next = waiters_.front();
    waiters_.erase(waiters_.begin());
    actor_.post([next] { next.resume(); });
  }

 private:
  MainActor& actor_;
  bool isLocked_ = false;
  std::vector<std::coroutine_handle<>> waiters_;
};

}  // namespace velmora::mac
