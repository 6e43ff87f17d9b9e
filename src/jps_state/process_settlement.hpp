#pragma once
// Settling a process recorded in the fence strictly by exact identity: a pid alone is never
// trusted. Observation classifies the recorded pid and instance id without touching the
// process; settlement proves it absent or stops it through a kernel capability bound to that
// one instance (SIGTERM, 5 s, SIGKILL, 5 s). Also the binding of a freshly spawned child to its
// exact identity. Blocking; waits honour the caller's interrupt.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_records/exact_process_capability.hpp"
#include "platform/spawn.hpp"
#include "rt/wait.hpp"

namespace velmora::headless_jps {

enum class DurableProcessObservation : std::uint8_t { Current, Absent, OtherInstance, Uninspectable };

// A zombie that still holds the recorded instance counts as absent: it has ended, and nothing
// here may reap it, so treating it as alive would keep its fence forever.
DurableProcessObservation observe_durable_process(const DurableProcessIdentity& identity);

// Binds a capability to the exact instance `instance_id` of `pid` (process scanning provides
// the one the engine uses); a failure is its display text.
using ExactProcessBinder = std::function<std::expected<std::unique_ptr<ExactUnixProcessCapability>, std::string>(
    std::uint32_t pid, std::string_view instance_id)>;

// True once the bound process exited, false when the deadline (or an interrupt) came first.
// Looks at least once, even past the deadline.
Result<bool> wait_for_bound_durable_process_exit(rt::Deadline deadline, ExactUnixProcessCapability& capability,
                                                 std::string_view role, const DurableProcessIdentity& identity,
                                                 const rt::Interrupt& interrupt = rt::Interrupt::none());

Status settle_exact_durable_process(std::string_view role, const DurableProcessIdentity& identity,
                                    const ExactProcessBinder& bind,
                                    const rt::Interrupt& interrupt = rt::Interrupt::none());

// The exact identity of a child just spawned, within 2 s, polling every 20 ms. Never reaps.
Result<DurableProcessIdentity> bind_spawned_child_identity(const platform::SpawnedChild& child, std::string_view label);

}  // namespace velmora::headless_jps
