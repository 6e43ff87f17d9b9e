#pragma once
// The two edges of the startup monitor: the startup log watch, which starts the server-log tail
// only once the launcher has recorded the spawn (and, for a launch that owns its output file,
// only once the tail can be bound to that exact file and the exact server process), and the
// user texts and event of failed starts.
//
// The watch blocks the calling thread until the tail ends; run it beside the process watch.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "logs/app_owned_log.hpp"
#include "logs/log_tail.hpp"
#include "logs/log_tail_request.hpp"
#include "monitoring/event_sink.hpp"
#include "monitoring/startup_monitor_outcome.hpp"
#include "monitoring/startup_monitor_request.hpp"
#include "rt/deadline.hpp"
#include "rt/wait.hpp"

namespace velmora::monitoring {

struct StartupLogWatch {
  logs::LogTailResult result;
  // Taken just before the tail began.
  rt::Clock::time_point tail_started;
};

// Waits for the spawn, then tails:
//   - aborted spawn: nothing;
//   - spawn with its exact process: the frozen launch-output identity is required (else the
//     error "the exact app-owned startup monitor could not freeze its immutable launch-output
//     identity"); the tail is bound to it;
//   - spawn without an exact process: with a frozen identity and a spawn signal, first waits
//     until the exact-process watch has bound the server JVM (nothing when `stop` is raised or
//     the spawn is aborted meanwhile); then bound as above. Otherwise the tail runs as prepared.
// A tail bound to the identity reads the private per-launch file from its first byte (it holds
// only this launch's output, written while the spawn was being recorded) and is limited by
// bound_startup_watch_timeout in place of the prepared limit. A stop request of `interrupt`
// raises `stop`, which also ends a running tail.
Result<std::optional<StartupLogWatch>> watch_startup_log_after_spawn(
    logs::LogTailRequest tail_request, const std::optional<logs::AppOwnedLogIdentity>& launch_output,
    const StartupMonitorRequest& request, const logs::StartupLogStopSignal& stop,
    const rt::Interrupt& interrupt = rt::Interrupt::none());

// The binding wait's turn: poll_interval_ms clamped to 10..50 ms.
std::chrono::milliseconds exact_process_binding_period(const StartupMonitorRequest& request) noexcept;

// The base text alone when the result's startup error details are blank, else the base text, a
// line feed and the details.
std::string startup_monitor_command_failure_message(std::string_view base, const logs::LogTailResult& result);

// Always "start command failed; check local command output": a start command's own output never
// reaches an event.
std::string safe_command_failure_details(std::string_view failure_text);

struct StartupCommandFailure {
  std::filesystem::path project_root;
  std::string application_name;
  std::string failure_text;  // received, never published
  std::optional<std::string> project_name;
  std::optional<std::string> correlation_id;
  EventSinkRef event_sink;
};

// Publishes the "Zedorizid start command failed" startup-failed event (nothing without a sink);
// returns the publication's error, which callers discard.
Status publish_startup_command_failure(const StartupCommandFailure& failure);

}  // namespace velmora::monitoring
