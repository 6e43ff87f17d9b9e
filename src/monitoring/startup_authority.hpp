#pragma once
// The startup authority of one server launch: a start may only report readiness or a confirmed
// failure for the server its own launch started. The authority is an exact app-owned process
// (the spawn signal holds the spawned server's pid and instance id) with immutable launch output
// (the per-launch log whose identity was frozen when monitoring began).
//
// Every login-readiness step and every ready-notification retry of a bound start re-checks it;
// a failed re-check first invalidates the project's and Application's recorded login readiness,
// so a stamp written for a server that is no longer the authority is never honoured later.
//
// The exact-process watch runs beside the startup log watch: it waits (within a time-out) for
// the launch's server process, binds a wrapper launch's server JVM to the spawn signal, and
// then follows that one instance until it exits, is replaced or can no longer be identified.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "logs/app_owned_log.hpp"
#include "monitoring/startup_monitor_request.hpp"
#include "monitoring/startup_spawn_signal.hpp"
#include "rt/wait.hpp"

namespace velmora::monitoring {

// A readiness step that failed. The monitor publishes `title` as the failure event's message and
// `detail` as its details; `timed_out` makes the outcome TimedOut.
struct LoginReadinessFailure {
  std::string title;
  std::string detail;
  bool timed_out = false;

  bool operator==(const LoginReadinessFailure&) const = default;
};

inline constexpr std::string_view kStartupAuthorityChangedTitle =
    "Zedorizid startup authority changed before login readiness was verified";
inline constexpr std::string_view kStartupAuthorityChangedDetail =
    "the exact app-owned process instance or immutable launch output was replaced, stopped, or became terminal";

// The request names a per-launch log and its spawn signal is Spawned with an exact process.
bool exact_app_owned_startup_process_is_bound(const StartupMonitorRequest& request);

// The above, and the launch output's identity was frozen at the start of monitoring.
bool exact_app_owned_startup_authority_is_bound(const StartupMonitorRequest& request,
                                                const std::optional<logs::AppOwnedLogIdentity>& launch_output);

// With `required` false: always succeeds. Otherwise the spawned server must be alive as the same
// instance before and after the per-launch log is re-validated (still the frozen file, twice) and
// its launch output is not Failed. Any doubt invalidates the recorded login readiness of the
// project and Application (its result ignored), then fails with the authority-changed failure.
// Blocks in /proc reads, one process scan per running-evidence reading, and file checks.
std::expected<void, LoginReadinessFailure> ensure_exact_startup_authority_for_readiness(
    const StartupMonitorRequest& request, bool required, const std::optional<logs::AppOwnedLogIdentity>& launch_output);

// How the exact-process watch ended.
struct ExactProcessWatchEnd {
  enum class Kind {
    ServerStopped,          // the expected server process exited (`pid`)
    Failure,                // replaced, unavailable, or a refused wrapper binding (`message`)
    NotFoundBeforeTimeout,  // no server process appeared within the time-out
    Cancelled,              // a stop request or the interrupt's checkpoint ended the watch
  };
  Kind kind = Kind::Cancelled;
  std::uint32_t pid = 0;  // only for ServerStopped
  std::string message;    // only for Failure

  static ExactProcessWatchEnd server_stopped(std::uint32_t pid) { return {Kind::ServerStopped, pid, {}}; }
  static ExactProcessWatchEnd failure(std::string message) { return {Kind::Failure, 0, std::move(message)}; }
  static ExactProcessWatchEnd of(Kind kind) { return {kind, 0, {}}; }
  bool operator==(const ExactProcessWatchEnd&) const = default;
};

// Follows the server of one spawn. `expected` is the spawn's exact process, or none for a wrapper
// launch and a start without a spawn signal: then the configured server started after
// `spawned_at_unix_ms` is awaited for at most `timeout` and, once found, bound to the spawn signal
// (when there is one) and followed without time-out. Observes once per poll period of the
// request. Observation errors end the watch with the process-scan error unchanged. Blocks the
// calling thread until it ends; never ends on its own while the expected process keeps running.
Result<ExactProcessWatchEnd> watch_exact_server_process(const StartupMonitorRequest& request,
                                                        std::optional<ExactServerProcess> expected,
                                                        std::uint64_t spawned_at_unix_ms,
                                                        std::chrono::milliseconds timeout,
                                                        const rt::Interrupt& interrupt = rt::Interrupt::none());

}  // namespace velmora::monitoring
