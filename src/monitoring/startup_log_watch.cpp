/*
 * Runs the server-log tail of one start and words the failures of starts. The tail waits for the
 * recorded spawn and, where a launch-output identity applies, is bound to that file before it
 * begins; an abandoned spawn comes back as an empty optional, not as an error. The stop signal and
 * the interrupt are tied together, so that either one ends the waits and the tail. The text
 * functions below keep no state: they turn an outcome, a tail result or a failed command into user
 * text or an event.
 */
#include "monitoring/startup_log_watch.hpp"

#include <algorithm>
#include <stop_token>

#include <fmt/format.h>

#include "monitoring/event_builders.hpp"
#include "monitoring/event_details.hpp"
#include "paths/display.hpp"
#include "platform/standard_error.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {
namespace {

constexpr std::string_view kUnfrozenLaunchOutput =
    "the exact app-owned startup monitor could not freeze its immutable launch-output identity";
constexpr std::string_view kSafeCommandFailureDetails = "start command failed; check local command output";

// Binds the tail to the frozen per-launch file: only this file, from its first byte, within the
// bounded startup watch limit. That limit is longer than the startup time-out, so the start says
// where it waits and for how long.
void bind_to_launch_output(logs::LogTailRequest& tail_request, const logs::AppOwnedLogIdentity& identity,
                           const StartupMonitorRequest& request) {
  // The limit counts whole seconds, as the notice below prints it, while the tail takes
  // milliseconds: a limit of 90 becomes 90000.
  const auto limit = bound_startup_watch_timeout(startup_timeout(request));
  tail_request.expected_log_identity = identity;
  tail_request.timeout = std::chrono::milliseconds(limit);
  tail_request.read_from_start = true;
  if (request.app_owned_server_log) {
    (void)platform::write_standard_error(
        fmt::format("Waiting up to {} s for the Zedorizid server of `{}` to log its ready line in `{}`\n",
                    limit.count(), request.application_name, paths::display(*request.app_owned_server_log)));
  }
}

}  // namespace

std::chrono::milliseconds exact_process_binding_period(const StartupMonitorRequest& request) noexcept {
  // Examples: 5 gives 10, 30 stays 30 and 250 gives 50. Clamping the unsigned value before the
  // cast keeps a huge setting from overflowing the signed tick type.
  const auto millis = std::clamp<std::uint64_t>(request.monitoring.poll_interval_ms, 10, 50);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(millis));
}

Result<std::optional<StartupLogWatch>> watch_startup_log_after_spawn(
    logs::LogTailRequest tail_request, const std::optional<logs::AppOwnedLogIdentity>& launch_output,
    const StartupMonitorRequest& request, const logs::StartupLogStopSignal& stop, const rt::Interrupt& interrupt) {
  const std::uint64_t now_ms = unix_time_millis();
  // Cancelling the monitor ends the tail through its stop flag.
  const std::stop_callback raise_stop(interrupt.stop, [stop] { stop.stop(); });
  // This copy keeps the caller's stop token but also watches `stop`, so a process watch that ends
  // first can end the spawn wait too, before there is a tail to stop. The caller's own checkpoint
  // may be unset, hence the test before the call.
  rt::Interrupt waiting = interrupt;
  waiting.checkpoint = [&stop, &interrupt] {
    return stop.is_stopped() || (interrupt.checkpoint && interrupt.checkpoint());
  };

  StartupSpawnState spawn;
  if (!request.spawn_signal) {
    // This state carries no exact process, and the wrapper branch below asks for a spawn signal,
    // so such a start skips both bindings and tails the request as prepared.
    spawn = StartupSpawnState::spawned(std::nullopt, request.started_at_unix_ms.value_or(now_ms));
  } else {
    auto settled = request.spawn_signal->wait(rt::Deadline::never(), waiting);
    if (!settled) return std::optional<StartupLogWatch>();
    spawn = std::move(*settled);
  }
  if (spawn.kind == StartupSpawnStateKind::Aborted) return std::optional<StartupLogWatch>();

  if (spawn.exact_process) {
    // Falling back to the prepared request here could attribute another launch's lines to this
    // process, so a missing identity ends the watch with an error.
    if (!launch_output) return VelmoraError::message(std::string(kUnfrozenLaunchOutput));
    bind_to_launch_output(tail_request, *launch_output, request);
  } else if (launch_output && request.spawn_signal) {
    // A wrapper launch: the tail waits until the exact-process watch has found the server JVM.
    const auto exact = request.spawn_signal->wait_for_exact_process_binding_or_stop(
        [&stop] { return stop.is_stopped(); }, exact_process_binding_period(request), rt::Deadline::never(), interrupt);
    // No binding means that `stop` was raised, the spawn was aborted or the wait was interrupted;
    // tailing now would follow a server that was never identified.
    if (!exact) return std::optional<StartupLogWatch>();
    bind_to_launch_output(tail_request, *launch_output, request);
  }

  const auto began = rt::Clock::now();
  auto result = TRY(logs::watch_startup(std::move(tail_request), stop));
  return std::optional<StartupLogWatch>(StartupLogWatch{std::move(result), began});
}

std::string startup_monitor_command_failure_message(std::string_view base, const logs::LogTailResult& result) {
  const std::string details = startup_error_details(result);
  // Trimming serves the blank test alone; details that are not blank are appended untrimmed.
  if (text::trim(details).empty()) return std::string(base);
  return fmt::format("{}\n{}", base, details);
}

std::string safe_command_failure_details(std::string_view /*failure_text*/) {
  return std::string(kSafeCommandFailureDetails);
}

Status publish_startup_command_failure(const StartupCommandFailure& failure) {
  // The event context of a start, as the startup monitor's own events have it.
  StartupMonitorRequest context;
  context.project_root = failure.project_root;
  context.application_name = failure.application_name;
  context.project_name = failure.project_name;
  context.correlation_id = failure.correlation_id;
  // A command that failed has no tail result to report, so nullopt is passed, and the raw failure
  // text is replaced by the fixed sentence before it gets into the event.
  return publish_event(failure.event_sink, startup_failed_event(context, std::nullopt, "Zedorizid start command failed",
                                                                safe_command_failure_details(failure.failure_text)));
}

std::optional<std::string> StartupMonitorOutcome::confirmed_failure_message() const {
  if (std::holds_alternative<BuildFailed>(value)) {
    return "Zedorizid startup build failed before server readiness was confirmed.";
  }
  // This text was composed when the failure was found, so it is returned without a prefix or log
  // details.
  if (const auto* failed = std::get_if<Failed>(&value)) return failed->text;
  if (const auto* failed = std::get_if<StartupFailed>(&value)) {
    return startup_monitor_command_failure_message("Zedorizid startup failed before server readiness was confirmed.",
                                                   failed->result);
  }
  if (const auto* timed_out = std::get_if<TimedOut>(&value)) {
    return startup_monitor_command_failure_message("Zedorizid startup timed out before server readiness was confirmed.",
                                                   timed_out->result);
  }
  if (const auto* stopped = std::get_if<ServerStopped>(&value)) {
    return fmt::format("Zedorizid server process {} stopped before readiness was confirmed.", stopped->pid);
  }
  // Other outcomes, such as Ready, Unconfirmed and SpawnAbandoned, prove no failure, and the empty
  // result tells the caller so.
  return std::nullopt;
}

}  // namespace velmora::monitoring
