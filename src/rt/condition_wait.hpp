#pragma once
// The wait under a lock that the in-process channels share: a condition variable wait
// that honours a Deadline and an Interrupt the way wait_fds does. A stop request wakes
// it at once; the checkpoint is called (with the lock released) before the first wait and
// after each slice.

#include <condition_variable>
#include <mutex>
#include <optional>

#include "rt/wait.hpp"

namespace velmora::rt::detail {

// Returns nothing once `ready()` holds (checked first, so a ready value wins over every
// boundary), otherwise which boundary ended the wait. `ready` is evaluated under the lock.
template <class Ready>
std::optional<Wake> wait_until_ready(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                                     Deadline deadline, const Interrupt& interrupt, Ready&& ready) {
  for (;;) {
    if (ready()) return std::nullopt;
    if (interrupt.stop_requested()) return Wake::stopped;
    if (interrupt.checkpoint) {
      lock.unlock();
      const bool fired = interrupt.checkpoint();
      lock.lock();
      if (ready()) return std::nullopt;
      if (fired) return Wake::checkpoint;
    }
    const auto now = Clock::now();
    if (deadline.passed(now)) return Wake::deadline;
    Deadline slice_end = deadline;
    if (interrupt.checkpoint) slice_end = slice_end.earliest(Deadline::after(interrupt.slice, now));
    if (slice_end.is_never()) {
      cv.wait(lock, interrupt.stop, ready);
    } else {
      cv.wait_until(lock, interrupt.stop, slice_end.instant(), ready);
    }
  }
}

}  // namespace velmora::rt::detail
