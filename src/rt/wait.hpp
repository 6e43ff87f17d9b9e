#pragma once
// The engine's one way to wait: every wait honours a deadline, a stop request and the
// caller's checkpoint (a cancel marker, a session, a parent), checked at least every slice.

#include <poll.h>

#include <chrono>
#include <functional>
#include <span>
#include <stop_token>

#include "error/result.hpp"
#include "rt/deadline.hpp"

namespace velmora::rt {

struct Interrupt {
  // request_stop() on its source wakes every wait at once.
  std::stop_token stop{};
  // Returns true when the wait must end; called before the first wait and after each slice.
  std::function<bool()> checkpoint{};
  std::chrono::milliseconds slice{50};

  static const Interrupt& none() noexcept;
  bool stop_requested() const noexcept { return stop.stop_requested(); }
};

enum class Wake { ready, deadline, stopped, checkpoint };

// Waits until one of the descriptors has an event (their revents are filled in), the
// deadline passes, stop is requested or the checkpoint fires. Descriptors that are ready
// win over a deadline that has passed. Fails only when poll(2) itself fails.
[[nodiscard]] Result<Wake> wait_fds(std::span<pollfd> fds, Deadline deadline, const Interrupt& interrupt);

// Sleeps until the deadline, a stop request or the checkpoint; returns which came first
// (Wake::deadline when the full sleep elapsed).
Wake sleep_until(Deadline deadline, const Interrupt& interrupt);

}  // namespace velmora::rt
