/*
 * Follows one server start to a single outcome and publishes the events along the way. The entry
 * point freezes the launch output, publishes the started event, releases the launcher and then
 * either watches the log alone or races the log against the build and process watch. Each branch
 * of the race stores its end in its own slot, and the slots are read after both tasks have been
 * joined. The winner's end goes through a finish function, which picks the event and the outcome;
 * a ready log line must still pass the login check. Cancellation is reported as an error, not as
 * an outcome.
 */
#include "monitoring/startup_monitor.hpp"

#include <cstdio>
#include <stop_token>

#include <fmt/format.h>

#include "monitoring/event_builders.hpp"
#include "monitoring/event_details.hpp"
#include "monitoring/idea_build_watcher.hpp"
#include "monitoring/login_readiness.hpp"
#include "monitoring/server_ready_marker.hpp"
#include "monitoring/server_ready_notification.hpp"
#include "monitoring/startup_authority.hpp"
#include "monitoring/startup_log_watch.hpp"
#include "process_scan/server_targets.hpp"
#include "rt/task.hpp"

namespace velmora::monitoring {
namespace {

using Outcome = StartupMonitorOutcome;
using logs::LogTailResult;
using std::chrono::milliseconds;

constexpr std::string_view kCancelled = "startup monitoring was cancelled";

// How the build and process branch of the race ended.
struct LivenessEnd {
  // SpawnAborted and Cancelled must stay apart: the first becomes the ordinary SpawnAbandoned
  // outcome, the second the cancellation error. NotFound has no fixed outcome, since that depends
  // on whether the log watch left a result.
  enum class Kind { SpawnAborted, BuildFailed, BuildStopped, ServerStopped, Failure, NotFound, Cancelled };
  Kind kind = Kind::Cancelled;
  std::uint32_t pid = 0;  // ServerStopped
  std::string message;    // Failure

  static LivenessEnd of(Kind kind) { return {kind, 0, {}}; }
};

// A start without its own log file and one whose file fails validation both give nullopt, and the
// validation error is dropped here. It matters later: if the spawn is then recorded with an exact
// process, the log watch fails for want of the identity.
std::optional<logs::AppOwnedLogIdentity> freeze_launch_output(const StartupMonitorRequest& request) {
  if (!request.app_owned_server_log) return std::nullopt;
  auto identity = logs::validated_app_owned_server_log_identity(request.project_root, request.application_name,
                                                                *request.app_owned_server_log);
  if (!identity) return std::nullopt;
  return *identity;
}

logs::LogTailRequest prepared_tail_request(const StartupMonitorRequest& request) {
  auto tail = logs::LogTailRequest::create(request.project_root, request.application_name);
  tail.poll_interval = startup_poll_period(request);
  tail.timeout = milliseconds(startup_timeout(request));
  tail.with_log_overrides(request.monitoring.logs.server_log_paths, request.monitoring.logs.server_log_globs);
  if (request.app_owned_server_log) tail.with_log_overrides({*request.app_owned_server_log}, {});
  return tail;
}

// Without a spawn signal the spawn counts as recorded at once, at `spawned_at`.
std::optional<StartupSpawnState> wait_for_startup_spawn_state(const StartupMonitorRequest& request,
                                                              std::uint64_t spawned_at,
                                                              const rt::Interrupt& interrupt) {
  if (!request.spawn_signal) return StartupSpawnState::spawned(std::nullopt, spawned_at);
  auto settled = request.spawn_signal->wait(rt::Deadline::never(), interrupt);
  if (!settled) return std::nullopt;
  return std::move(*settled);
}

// Runs its stages in sequence: the build watch if there is no spawn signal, the wait for the
// spawn, then the process watch. Each stage can end the branch early, and its own result kinds are
// translated to LivenessEnd so that the finish function needs to know just one enum.
Result<LivenessEnd> watch_build_and_configured_server_liveness(const StartupMonitorRequest& request,
                                                               const rt::Interrupt& interrupt) {
  milliseconds timeout = startup_timeout(request);
  if (!request.spawn_signal) {
    const auto publication = TRY(watch_and_publish_idea_build(request, ParentProcessGuard{},
                                                              request.monitoring.detailed_push, false, interrupt.stop));
    switch (publication) {
      case IdeBuildPublication::Failed:
        return LivenessEnd::of(LivenessEnd::Kind::BuildFailed);
      case IdeBuildPublication::Stopped:
        return LivenessEnd::of(LivenessEnd::Kind::BuildStopped);
      case IdeBuildPublication::Completed:
        // Once the build has completed, the long startup limit gives way to the attach limit for
        // finding the process. A setting of 0 becomes 1 second, so the process watch gets some
        // time to look. With no build seen, the startup limit stays.
        timeout = std::chrono::seconds(std::max<std::uint64_t>(request.monitoring.process_attach_timeout_seconds, 1));
        break;
      case IdeBuildPublication::None:
        break;
    }
  }
  // This time matters when there is no spawn signal; otherwise the recorded state brings its own.
  // The fallback clock is read here, after the build watch, so time spent building does not move
  // the assumed spawn back.
  const std::uint64_t spawned_at = request.started_at_unix_ms.value_or(unix_time_millis());
  const auto spawn = wait_for_startup_spawn_state(request, spawned_at, interrupt);
  if (!spawn) return LivenessEnd::of(LivenessEnd::Kind::Cancelled);
  if (spawn->kind == StartupSpawnStateKind::Aborted) return LivenessEnd::of(LivenessEnd::Kind::SpawnAborted);
  const auto end =
      TRY(watch_exact_server_process(request, spawn->exact_process, spawn->spawned_at_unix_ms, timeout, interrupt));
  switch (end.kind) {
    case ExactProcessWatchEnd::Kind::ServerStopped:
      return LivenessEnd{LivenessEnd::Kind::ServerStopped, end.pid, {}};
    case ExactProcessWatchEnd::Kind::Failure:
      return LivenessEnd{LivenessEnd::Kind::Failure, 0, end.message};
    case ExactProcessWatchEnd::Kind::NotFoundBeforeTimeout:
      return LivenessEnd::of(LivenessEnd::Kind::NotFound);
    case ExactProcessWatchEnd::Kind::Cancelled:
      break;
  }
  return LivenessEnd::of(LivenessEnd::Kind::Cancelled);
}

// Publishes a final event; its failure replaces the outcome.
Result<Outcome> publish_then(const StartupMonitorRequest& request, MonitoringEvent event, Outcome outcome) {
  // On a publish error TRY returns at once and the prepared outcome is discarded, so a caller may
  // see an error even though the start itself was already decided.
  TRY(publish_event(request.event_sink, std::move(event)));
  return outcome;
}

// Turns an error of the monitoring itself into an event and an outcome. Such an error says little
// about the server, so it counts as Failed just when the exact process is bound; otherwise the
// outcome is Unconfirmed, which yields no confirmed failure message.
Result<Outcome> monitoring_failure(const StartupMonitorRequest& request, std::string message, std::string details) {
  auto event = startup_failed_event(request, std::nullopt, message, std::move(details));
  Outcome outcome = exact_app_owned_startup_process_is_bound(request) ? Outcome{Outcome::Failed{message}}
                                                                      : Outcome{Outcome::Unconfirmed{message}};
  return publish_then(request, std::move(event), std::move(outcome));
}

// A ready line is a claim that the login check has to back. The check needs time of its own, so
// its limit is worked out separately from the one the tail has already used up.
Result<Outcome> confirm_ready(const StartupMonitorRequest& request,
                              const std::optional<logs::AppOwnedLogIdentity>& launch_output, LogTailResult result,
                              const rt::Interrupt& interrupt) {
  const auto login_timeout = startup_login_readiness_timeout(request, launch_output, startup_timeout(request));
  auto verified = wait_for_login_readiness_after_ready_log(request, launch_output, login_timeout, interrupt);
  // Two layers are unpacked here: an empty outer optional means the wait was cancelled, while an
  // inner error means the check ran and failed. Swapping the tests would dereference an empty
  // optional.
  if (!verified) return VelmoraError::message(std::string(kCancelled));
  if (!*verified) {
    const auto& failure = verified->error();
    auto event = startup_failed_event(request, result, failure.title, failure.detail);
    // The tail did see a ready line, yet the start is reported as timed out or failed, because the
    // login verdict overrides the log.
    Outcome outcome = failure.timed_out ? Outcome{Outcome::TimedOut{result}} : Outcome{Outcome::StartupFailed{result}};
    return publish_then(request, std::move(event), std::move(outcome));
  }
  const auto& binding = **verified;
  auto ready = server_ready_event(request, result);
  // The id is computed from the project root and the verified binding and replaces the one the
  // builder set. It has to be in place before delivery, which receives the event as it stands.
  ready.correlation_id = server_ready_notification_correlation_id(request.project_root, binding);
  const auto delivered = deliver_server_ready_notification(request, launch_output, ready, binding, interrupt);
  // A delivery error makes the outcome Failed with the error's title, and no further event is
  // published from here.
  if (!delivered) return Outcome{Outcome::Failed{delivered.error().title}};
  // The server is ready whether or not anyone was told.
  if (delivered->dropped_diagnostic) std::fprintf(stderr, "%s\n", delivered->dropped_diagnostic->c_str());
  return Outcome{Outcome::Ready{std::move(result)}};
}

// The outcome of the log watch, whether it won the race or ran alone.
Result<Outcome> finish_log_watch(const StartupMonitorRequest& request,
                                 const std::optional<logs::AppOwnedLogIdentity>& launch_output,
                                 Result<std::optional<LogTailResult>> watched, const rt::Interrupt& interrupt) {
  if (!watched) {
    const auto& e = watched.error();
    return monitoring_failure(request, fmt::format("startup monitoring failed: {}", e.text()), e.text());
  }
  if (!*watched) return Outcome{Outcome::SpawnAbandoned{}};
  LogTailResult result = std::move(**watched);
  // Readiness is tested before the time-out and failure flags, so a log that holds both error
  // lines and a ready line still goes to the login check.
  if (result.ready) return confirm_ready(request, launch_output, std::move(result), interrupt);
  if (result.timed_out) {
    std::optional<std::string> details;
    // Details are added when the tail saw failure lines before time ran out; a log that was merely
    // silent leaves them empty.
    if (result.failed) details = startup_error_details(result);
    // A start bound to its exact server waited the longer bound watch limit, and says so.
    const std::uint64_t waited = startup_authority_is_exact(request, launch_output)
                                     ? static_cast<std::uint64_t>(
                                           bound_startup_watch_timeout(startup_timeout(request)).count())
                                     : request.monitoring.startup_timeout_seconds;
    auto event = startup_failed_event(request, result,
                                      fmt::format("Zedorizid startup timed out after {} seconds", waited),
                                      std::move(details));
    return publish_then(request, std::move(event), Outcome{Outcome::TimedOut{std::move(result)}});
  }
  if (result.failed) {
    auto event = startup_failed_event(request, result, "Zedorizid startup failed", startup_error_details(result));
    return publish_then(request, std::move(event), Outcome{Outcome::StartupFailed{std::move(result)}});
  }
  // The tail ended with none of the three flags set. That is still treated as a failed startup,
  // since nothing showed the server to be ready.
  auto event =
      startup_failed_event(request, result, "Zedorizid startup ended before readiness was detected", std::nullopt);
  return publish_then(request, std::move(event), Outcome{Outcome::StartupFailed{std::move(result)}});
}

// Here `log_result` is supporting evidence for the events and is empty when the log watch was
// stopped before it had a result. The process watch's end decides the outcome, apart from
// NotFound, where the presence of a log result matters too.
Result<Outcome> finish_liveness_watch(const StartupMonitorRequest& request, Result<LivenessEnd> ended,
                                      std::optional<LogTailResult> log_result) {
  if (!ended) {
    const auto& e = ended.error();
    return monitoring_failure(request, fmt::format("startup process monitoring failed: {}", e.text()), e.text());
  }
  switch (ended->kind) {
    case LivenessEnd::Kind::SpawnAborted:
      return Outcome{Outcome::SpawnAbandoned{}};
    case LivenessEnd::Kind::BuildFailed:
      return Outcome{Outcome::BuildFailed{}};
    case LivenessEnd::Kind::BuildStopped:
      return Outcome{Outcome::BuildStopped{}};
    case LivenessEnd::Kind::ServerStopped:
      return publish_then(request, server_stopped_event(request, ended->pid, log_result),
                          Outcome{Outcome::ServerStopped{ended->pid}});
    case LivenessEnd::Kind::Failure: {
      // The watch gives a single message, which therefore serves as title and as details. No log
      // result is attached, even if there is one.
      auto event = startup_failed_event(request, std::nullopt, ended->message, ended->message);
      return publish_then(request, std::move(event), Outcome{Outcome::Failed{ended->message}});
    }
    case LivenessEnd::Kind::NotFound: {
      const std::string message = "Zedorizid server process was not found before startup timeout";
      std::optional<std::string> details;
      if (log_result && log_result->failed) details = startup_error_details(*log_result);
      // The event must be built before the outcome, because the outcome moves the log result away.
      auto event = startup_failed_event(request, log_result, message, std::move(details));
      // With a log result there was a tail to time out, so the outcome is TimedOut; without one,
      // nothing ties the missing process to this start and it stays Unconfirmed.
      Outcome outcome =
          log_result ? Outcome{Outcome::TimedOut{std::move(*log_result)}} : Outcome{Outcome::Unconfirmed{message}};
      return publish_then(request, std::move(event), std::move(outcome));
    }
    case LivenessEnd::Kind::Cancelled:
      break;
  }
  return VelmoraError::message(std::string(kCancelled));
}

// Drops the tail's start time and keeps error, empty and result apart, so that the raced watch and
// the lone one can share finish_log_watch.
Result<std::optional<LogTailResult>> without_instant(Result<std::optional<StartupLogWatch>> watched) {
  if (!watched) return std::move(watched).error();
  if (!*watched) return std::optional<LogTailResult>();
  return std::optional<LogTailResult>(std::move((*watched)->result));
}

// Races the startup log watch (A) against the build and exact-process watch (B); the first to end
// decides. When B ends first the log tail is stopped and its result, if any, goes into B's events.
Result<Outcome> exact_running_watch(const StartupMonitorRequest& request,
                                    const std::optional<logs::AppOwnedLogIdentity>& launch_output,
                                    logs::LogTailRequest tail_request, const rt::Interrupt& interrupt) {
  const logs::StartupLogStopSignal stop;
  // Each task writes its own slot and neither slot is read before the joins below, so no lock is
  // needed. Both are declared ahead of `race` and are thus destroyed after it.
  std::optional<Result<std::optional<StartupLogWatch>>> log_end;
  std::optional<Result<LivenessEnd>> liveness_end;
  // A branch gets the task group's stop token in place of the caller's, so the race can end one
  // branch while the caller's request is still live. The caller's own stop is noticed by the join
  // below and passed on from there; its checkpoint and slice are carried over unchanged.
  const auto branch_interrupt = [&interrupt](std::stop_token token) {
    rt::Interrupt inner;
    inner.stop = std::move(token);
    inner.checkpoint = interrupt.checkpoint;
    inner.slice = interrupt.slice;
    return inner;
  };
  rt::TaskGroup race;
  auto log_task = race.spawn("startup-log", [&, tail = std::move(tail_request)](std::stop_token token) mutable {
    log_end = watch_startup_log_after_spawn(std::move(tail), launch_output, request, stop, branch_interrupt(token));
  });
  if (!log_task) return std::move(log_task).error();
  auto liveness_task = race.spawn("startup-process", [&](std::stop_token token) {
    liveness_end = watch_build_and_configured_server_liveness(request, branch_interrupt(token));
  });
  if (!liveness_task) {
    // The log task is already running at this point and would otherwise go on tailing a start that
    // is no longer monitored.
    stop.stop();
    return std::move(liveness_task).error();
  }
  const auto first = race.join_next(rt::Deadline::never(), interrupt);
  if (!first) {
    stop.stop();
    // Raising `stop` ends the log side, but the process watch does not look at that flag and needs
    // the group's stop request.
    race.request_stop_all();
    return VelmoraError::message(std::string(kCancelled));
  }
  // An aborted spawn ends both branches at nearly the same time. Either may come first, since both
  // paths lead to SpawnAbandoned.
  if (first->first == *log_task) {
    race.request_stop_all();
    // The tasks hold references to this function's locals, so the loser must be joined before
    // returning. The join takes no interrupt, because a cancelled join would leave that task
    // running; it ends when no task is left.
    while (race.join_next(rt::Deadline::never(), rt::Interrupt::none())) {
    }
    // An empty slot after the join means that the task ended without storing a result.
    if (!log_end) return VelmoraError::message("startup log watch task failed");
    return finish_log_watch(request, launch_output, without_instant(std::move(*log_end)), interrupt);
  }
  // The log branch is ended through its own flag, without a stop request to the group, so that the
  // tail can return what it has read for use in the events below.
  stop.stop();
  while (race.join_next(rt::Deadline::never(), rt::Interrupt::none())) {
  }
  std::optional<LogTailResult> log_result;
  // The checks go from the outside in: the task stored something, it is not an error, and the
  // watch got as far as a tail. An error of the log watch is dropped here, because the other
  // branch has already decided.
  if (log_end && *log_end && **log_end) log_result = std::move((**log_end)->result);
  if (!liveness_end) return VelmoraError::message("startup process watch task failed");
  return finish_liveness_watch(request, std::move(*liveness_end), std::move(log_result));
}

// No spawn signal and no configured runtime target: only the log is watched.
Result<Outcome> log_only_watch(const StartupMonitorRequest& request,
                               const std::optional<logs::AppOwnedLogIdentity>& launch_output,
                               logs::LogTailRequest tail_request, const rt::Interrupt& interrupt) {
  const std::uint64_t spawned_at = request.started_at_unix_ms.value_or(unix_time_millis());
  if (!wait_for_startup_spawn_state(request, spawned_at, interrupt)) {
    return VelmoraError::message(std::string(kCancelled));
  }
  const logs::StartupLogStopSignal stop;
  // If the stop was requested earlier, the callback runs during its own construction, so the tail
  // begins with the flag already raised.
  const std::stop_callback raise_stop(interrupt.stop, [stop] { stop.stop(); });
  auto watched = logs::watch_startup(std::move(tail_request), stop);
  // This comes before the result is looked at: a tail cut short by cancellation could otherwise
  // pass for a failed startup and publish a false event.
  if (interrupt.stop_requested()) return VelmoraError::message(std::string(kCancelled));
  Result<std::optional<LogTailResult>> result = std::optional<LogTailResult>();
  if (watched) {
    result = std::optional<LogTailResult>(std::move(*watched));
  } else {
    result = std::move(watched).error();
  }
  return finish_log_watch(request, launch_output, std::move(result), interrupt);
}

}  // namespace

Result<StartupMonitorOutcome> monitor_startup(StartupMonitorRequest request, const rt::Interrupt& interrupt) {
  // The guard is taken before the first return, so that its destructor releases the waiting
  // launcher even when monitoring is disabled or a later step fails.
  auto admission =
      request.spawn_signal ? request.spawn_signal->admission_guard() : StartupEventAdmissionCompletionGuard();
  if (!request.monitoring.enabled) return Outcome{Outcome::MonitoringDisabled{}};
  // The identity is taken before admission is signalled, while the launcher is still waiting to
  // spawn the server, so it describes the file as it was prepared for this launch.
  const auto launch_output = freeze_launch_output(request);
  auto published = publish_event(request.event_sink, startup_started_event(request));
  // From here the launcher may spawn the server, whatever the publish gave.
  std::move(admission).finish();
  TRY(std::move(published));
  auto tail_request = prepared_tail_request(request);
  if (!request.spawn_signal &&
      !process_scan::has_configured_server_runtime_target(request.project_root, request.application_name)) {
    return log_only_watch(request, launch_output, std::move(tail_request), interrupt);
  }
  return exact_running_watch(request, launch_output, std::move(tail_request), interrupt);
}

}  // namespace velmora::monitoring
