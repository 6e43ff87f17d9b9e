#pragma once
// The process's runtime: a pool for blocking work whose result is raced or abandoned, and
// the registry of detached threads (work that must outlive its caller, such as the reaper
// of an abandoned child). There is one per process, reachable from any code through
// Runtime::current(); it is never destroyed, so detached threads may run until the
// process exits.
//
// Blocking pool: threads are made on first use, at most `blocking_thread_cap` of them;
// work beyond the idle threads waits in submission order. Idle threads stay for later work.
// Detached threads are never joined; detached_count() tells how many are still running.

#include <cstddef>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "error/result.hpp"
#include "rt/one_shot.hpp"

namespace velmora::rt {

// The value a blocking call of a void function sends.
template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

class Runtime {
 public:
  static constexpr std::size_t blocking_thread_cap = 64;

  // The process-wide runtime, created on first use.
  static Runtime& current();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs f on the blocking pool. The receiver gets f's result, or Closed when f threw or
  // no pool thread could be made. Dropping the receiver abandons the result, not the work.
  template <class F>
  auto blocking(F&& f) -> typename OneShot<BlockingValue<std::invoke_result_t<F>>>::Receiver {
    using R = std::invoke_result_t<F>;
    auto [sender, receiver] = OneShot<BlockingValue<R>>::make();
    submit_blocking([f = std::forward<F>(f), sender = std::move(sender)]() mutable {
      if constexpr (std::is_void_v<R>) {
        f();
        std::move(sender).send(std::monostate{});
      } else {
        std::move(sender).send(f());
      }
    });
    return std::move(receiver);
  }

  // Starts fn on a detached thread named `name` (cut to 15 bytes). An exception escaping fn
  // ends that thread only. Fails only when the system refuses a new thread.
  Status detach(std::string_view name, std::move_only_function<void()> fn);

  // Blocks until no blocking work is queued or running (work submitted meanwhile is waited
  // for too). Detached threads are not waited for. Used by the engine's ordinary shutdown.
  void wait_blocking_idle();

  // Detached threads started and not yet ended.
  std::size_t detached_count() const noexcept;
  // Pool threads made so far (for tests and diagnostics).
  std::size_t blocking_thread_count() const noexcept;

  struct State;

 private:
  Runtime();
  void submit_blocking(std::move_only_function<void()> job);
  State* state_;
};

}  // namespace velmora::rt
