#pragma once
// Ending one child the broker spawned, exactly: it is reaped if it has exited, otherwise it is
// signalled only through a capability bound to its exact process instance (never by pid alone),
// with SIGKILL after its deadline, and reaped within the force grace. A child without a recorded
// identity is never signalled. Also the broker's execution session ids and reason joining.
// Blocks the calling thread; never returns before the child is reaped or a bound has passed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "jps_state/broker_fence.hpp"
#include "platform/spawn.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

// A fresh random session id from 1 to 2^63 - 1.
std::uint64_t fresh_execution_session_id();

// "first; second", or the first alone without a second.
std::string combine_reason(std::string_view first, std::optional<std::string_view> second);

// The child's raw wait status once it has exited, nothing while it runs; the child stays
// unreaped for its settlement. The failure is the errno text.
std::expected<std::optional<int>, std::string> exited_without_reaping(const platform::SpawnedChild& child);

// A raw wait status as people read it: "exit status: 3", "signal: 9".
std::string wait_status_display(int status);

struct OwnedChildReaped {
  int exit_status = 0;  // the raw wait status
};
struct OwnedChildUnsettled {
  std::string reason;  // never empty
};
using OwnedChildOutcome = std::variant<OwnedChildReaped, OwnedChildUnsettled>;

// The child must still be unreaped and hold its pidfd. The deadline is when the child stops being
// given the chance to end by itself; the force grace how long reaping is awaited after SIGKILL.
OwnedChildOutcome settle_exact_owned_child(platform::SpawnedChild& child,
                                           const std::optional<DurableProcessIdentity>& identity,
                                           std::string_view label, rt::Deadline deadline,
                                           std::chrono::milliseconds force_grace);

}  // namespace velmora::headless_jps
