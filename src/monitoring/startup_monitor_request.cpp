#include "monitoring/startup_monitor_request.hpp"

#include <algorithm>

namespace velmora::monitoring {
namespace {

// Keeps huge settings representable as durations (about 292 years of seconds is far beyond any
// watch).
constexpr std::uint64_t kLargestSeconds = std::uint64_t{1} << 40;

}  // namespace

std::chrono::seconds startup_timeout(const StartupMonitorRequest& request) noexcept {
  const auto seconds = std::clamp<std::uint64_t>(request.monitoring.startup_timeout_seconds, 1, kLargestSeconds);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

std::chrono::milliseconds startup_poll_period(const StartupMonitorRequest& request) noexcept {
  const auto millis = std::clamp<std::uint64_t>(request.monitoring.poll_interval_ms, 50, kLargestSeconds * 1000);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(millis));
}

std::chrono::seconds bound_startup_watch_timeout(std::chrono::seconds startup_timeout) noexcept {
  return std::max(startup_timeout, kBoundStartupWatchLimit);
}

bool startup_authority_is_exact(const StartupMonitorRequest& request,
                                const std::optional<logs::AppOwnedLogIdentity>& launch_output) {
  const bool exact_spawn = request.spawn_signal && [&] {
    const auto state = request.spawn_signal->state();
    return state.kind == StartupSpawnStateKind::Spawned && state.exact_process.has_value();
  }();
  return launch_output && request.app_owned_server_log && exact_spawn;
}

std::chrono::seconds startup_login_readiness_timeout(const StartupMonitorRequest& request,
                                                     const std::optional<logs::AppOwnedLogIdentity>& launch_output,
                                                     std::chrono::seconds startup_timeout) {
  return startup_authority_is_exact(request, launch_output) ? bound_startup_watch_timeout(startup_timeout)
                                                            : startup_timeout;
}

}  // namespace velmora::monitoring
