#pragma once
// Data together with the lock that guards it: the data is reachable only inside a
// callback that runs under the lock.
//
// Poisoning: when a callback given to with() exits by an exception, the lock is marked
// poisoned and the exception continues to the caller (the thread's "panic"). From then on
// with() and try_with() refuse with Poisoned, and only with_even_if_poisoned() reaches the
// data, as it is. Callers turn Poisoned into their own message. with() blocks while another
// thread holds the lock; callbacks must not call back into the same Synchronized.

#include <expected>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::rt {

struct Poisoned {
  friend bool operator==(Poisoned, Poisoned) = default;
};

template <class T>
class Synchronized {
 public:
  template <class... Args>
  explicit Synchronized(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Synchronized(const Synchronized&) = delete;
  Synchronized& operator=(const Synchronized&) = delete;

  template <class F>
  auto with(F&& f) -> std::expected<std::invoke_result_t<F, T&>, Poisoned> {
    std::unique_lock lock(mutex_);
    if (poisoned_) return std::unexpected(Poisoned{});
    return run_guarded(std::forward<F>(f));
  }

  // Like with(), but does not wait: nothing when another thread holds the lock or the lock
  // is poisoned. A void callback gives true when it ran.
  template <class F>
  auto try_with(F&& f) {
    using R = std::invoke_result_t<F, T&>;
    std::unique_lock lock(mutex_, std::try_to_lock);
    const bool usable = lock.owns_lock() && !poisoned_;
    if constexpr (std::is_void_v<R>) {
      if (usable) (void)run_guarded(std::forward<F>(f));
      return usable;
    } else {
      if (!usable) return std::optional<R>();
      return std::optional<R>(*run_guarded(std::forward<F>(f)));
    }
  }

  // Runs the callback whether or not the lock is poisoned. An exception still poisons.
  template <class F>
  auto with_even_if_poisoned(F&& f) -> std::invoke_result_t<F, T&> {
    std::unique_lock lock(mutex_);
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      (void)run_guarded(std::forward<F>(f));
    } else {
      return *run_guarded(std::forward<F>(f));
    }
  }

  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  template <class F>
  auto run_guarded(F&& f) -> std::expected<std::invoke_result_t<F, T&>, Poisoned> {
    using R = std::invoke_result_t<F, T&>;
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(std::forward<F>(f), value_);
        return {};
      } else {
        return std::invoke(std::forward<F>(f), value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace velmora::rt
