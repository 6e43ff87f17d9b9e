#pragma once
// What a caller hands to one startup monitor: the project and Application whose server is being
// started, a copy of the monitoring settings, the event sink, the launcher's optional spawn
// handshake and the optional per-launch log. The IDE build watches use the same record as the
// context of their events. Plain data, moved by value.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/monitoring_config.hpp"
#include "logs/app_owned_log.hpp"
#include "monitoring/event_sink.hpp"
#include "monitoring/startup_spawn_signal.hpp"

namespace velmora::monitoring {

struct StartupMonitorRequest {
  // When the server start began; the spawn time when there is no spawn signal; none from the
  // launcher.
  std::optional<std::uint64_t> started_at_unix_ms;
  std::filesystem::path project_root;
  std::string application_name;
  config::MonitoringConfig monitoring;
  std::optional<std::string> project_name;
  // Copied into every event of this start except the server-ready event.
  std::optional<std::string> correlation_id;
  // Readiness stamps and locks; none means the default directory.
  std::optional<std::filesystem::path> readiness_state_dir;
  // The per-launch log reserved for this launch; none when the system does not own the output.
  std::optional<std::filesystem::path> app_owned_server_log;
  // None: events are built and dropped.
  EventSinkRef event_sink;
  std::optional<StartupSpawnSignal> spawn_signal;
};

// The larger of startup_timeout_seconds and 1 second.
std::chrono::seconds startup_timeout(const StartupMonitorRequest& request) noexcept;
// The larger of poll_interval_ms and 50 ms: log polling, process observation, probe cycles and
// notification retries.
std::chrono::milliseconds startup_poll_period(const StartupMonitorRequest& request) noexcept;

// The limit of the login-readiness wait after the ready line. A start bound to its exact authority
// (a frozen launch-output identity, a per-launch log in the request and a spawn with an exact
// process) is otherwise ended only by losing that authority; it still gets a generous bound, the
// larger of the startup time-out and kBoundStartupWatchLimit, so a server that never accepts the
// login cannot keep a start open forever. Every other start waits at most `startup_timeout`.
inline constexpr std::chrono::seconds kBoundStartupWatchLimit{900};
// The limit of every startup wait that the exact startup authority would otherwise leave
// unbounded (the startup log tail, the login wait): the larger of the startup time-out and
// kBoundStartupWatchLimit.
std::chrono::seconds bound_startup_watch_timeout(std::chrono::seconds startup_timeout) noexcept;
// True when the start is bound to its exact authority: a frozen launch-output identity, a per-launch
// log in the request and a spawn with an exact process. Its waits are then bound by
// bound_startup_watch_timeout instead of the startup time-out.
bool startup_authority_is_exact(const StartupMonitorRequest& request,
                                const std::optional<logs::AppOwnedLogIdentity>& launch_output);
std::chrono::seconds startup_login_readiness_timeout(const StartupMonitorRequest& request,
                                                     const std::optional<logs::AppOwnedLogIdentity>& launch_output,
                                                     std::chrono::seconds startup_timeout);

}  // namespace velmora::monitoring
