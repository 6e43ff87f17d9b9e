#pragma once
// The bounded wait before an app-owned Build starts: the Build's control projection is published
// and confirmed (retried with back-off), unless 13 seconds pass first or the waiting task is
// cancelled; then the Build's launch gate is opened (cancelled only for a cancellation). Three
// parties race: the publisher, the timer and the cancellation; the first outcome wins.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "remote_control/remote_lifecycle_lanes.hpp"
#include "server_ops/build_launch_gate.hpp"
#include "support/main_actor.hpp"

namespace velmora::mac {

enum class AppOwnedBuildControlProjectionLaunchFenceOutcome { confirmed, unavailable, timedOut, cancelled };

namespace AppOwnedBuildControlProjectionLaunchFence {

inline constexpr std::uint64_t maximumWaitNanoseconds = 13'000'000'000;
inline constexpr std::uint64_t initialRetryDelayNanoseconds = 500'000'000;
inline constexpr std::uint64_t maximumRetryDelayNanoseconds = 4'000'000'000;

// 0.5 s after the first failure (and for counts below 1), then 1 s, 2 s, and 4 s from the fourth.
std::uint64_t retryDelayNanoseconds(std::int64_t afterFailureCount);

// One publication attempt: replies once, from any thread. Its stop token is stopped once the
// fence is decided, after which a reply is ignored.
using PublishAndConfirm =
    std::function<void(std::stop_token, std::function<void(AppOwnedBuildControlProjectionPublicationResult)> reply)>;
// Waits `nanoseconds`, then calls `done`; calls it early when the token is stopped.
using Wait = std::function<void(std::uint64_t nanoseconds, std::stop_token, std::function<void()> done)>;

// The default wait: a timer on the actor's clock; `done` runs on the actor.
Wait sleepOn(MainActor& actor);

struct Options {
  std::uint64_t maximumWaitNanoseconds = AppOwnedBuildControlProjectionLaunchFence::maximumWaitNanoseconds;
  Wait waitForRetry;    // default: sleepOn(actor)
  Wait waitForTimeout;  // default: sleepOn(actor)
};

// Starts the race and returns. Once decided, on the actor: the publisher and the timer are
// stopped, the gate is resolved, and `done` receives the outcome (exactly once).
void open(std::shared_ptr<AppOwnedBuildExecutionLaunchGate> gate, MainActor& actor, std::stop_token cancellation,
          PublishAndConfirm publishAndConfirm,
          std::function<void(AppOwnedBuildControlProjectionLaunchFenceOutcome)> done, Options options = {});

}  // namespace AppOwnedBuildControlProjectionLaunchFence

}  // namespace velmora::mac
