/*
 * Observes one server launch from argument checks to the final stored record. The setup resolves
 * the project, runtime, process and heap bounds into a profile key and a launch, refusing the
 * target at the first mismatch. MonitorRun then carries the state of the sampling loop, whose end
 * is one LaunchOutcome that the closing steps may replace when the launch's output shows memory
 * exhaustion. The signal handler and the loop share just the flag TERMINATION_REQUESTED. Its
 * handlers go in before the setup lookups, so a signal during those is still noticed.
 */
#include "server_memory_monitor/monitor.hpp"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "ide_runtime/java_selection.hpp"
#include "monitoring/event_details.hpp"
#include "process_scan/server_classification.hpp"
#include "project/zedorizid_project.hpp"
#include "server_memory_monitor/exact_instance_monitor.hpp"
#include "server_memory_monitor/live_jvm.hpp"
#include "server_memory_monitor/oom_evidence.hpp"
#include "server_memory_monitor/sample_stream.hpp"
#include "server_memory_tuning/store.hpp"
#include "text/text.hpp"

namespace velmora::server_memory_monitor {

using server_memory_tuning::ExactProcessIdentity;
using server_memory_tuning::ServerMemoryProfileKey;
using server_memory_tuning::ServerMemoryProfileRepository;

namespace {

// The signal actions in force before the monitor's own, restored when it ends.
class TerminationSignalGuard {
 public:
  // Clears the flag before the handlers go in: a request left from an earlier run cannot end this
  // one, and a signal arriving after installation is not wiped.
  static Result<TerminationSignalGuard> install() {
    TERMINATION_REQUESTED.store(false, std::memory_order_release);
    struct sigaction action {};
    action.sa_handler = termination_signal_handler;
    // Without SA_RESTART, a blocking system call that a signal interrupts can return EINTR instead
    // of being resumed, which lets the loop reach its flag checks sooner.
    action.sa_flags = 0;
    if (::sigemptyset(&action.sa_mask) != 0) return IoError::last();
    TerminationSignalGuard guard;
    if (::sigaction(SIGTERM, &action, &guard.term_) != 0) return IoError::last();
    if (::sigaction(SIGINT, &action, &guard.interrupt_) != 0) {
      // The error is taken before SIGTERM is put back, as that second call may overwrite errno.
      const IoError error = IoError::last();
      ::sigaction(SIGTERM, &guard.term_, nullptr);
      return error;
    }
    // Set once both old actions are saved. On the early returns above, the destructor must do
    // nothing, since a zeroed `interrupt_` or `term_` would be installed as if it were the old
    // action.
    guard.installed_ = true;
    return guard;
  }
  // The source gives up `installed_`, so the old actions are restored once, by the last owner, and
  // not when the temporary inside `install` or its Result dies.
  TerminationSignalGuard(TerminationSignalGuard&& other) noexcept
      : term_(other.term_), interrupt_(other.interrupt_), installed_(std::exchange(other.installed_, false)) {}
  TerminationSignalGuard& operator=(TerminationSignalGuard&&) = delete;
  ~TerminationSignalGuard() {
    if (!installed_) return;
    ::sigaction(SIGTERM, &term_, nullptr);
    ::sigaction(SIGINT, &interrupt_, nullptr);
  }

 private:
  TerminationSignalGuard() = default;
  struct sigaction term_ {};
  struct sigaction interrupt_ {};
  bool installed_ = false;
};

bool termination_requested() { return TERMINATION_REQUESTED.load(std::memory_order_acquire); }

// The kernel gives an orphaned process a new parent, so a changed getppid shows that the expected
// parent has ended. The lower bound keeps a result of 0 from matching.
bool parent_is(std::uint32_t expected) {
  const pid_t parent = ::getppid();
  return parent >= 1 && static_cast<std::uint32_t>(parent) == expected;
}

LaunchOutcome outcome_of_stop(ExactInstanceStopReason reason) {
  switch (reason) {
    case ExactInstanceStopReason::Exited:
      return LaunchOutcome::succeeded;
    case ExactInstanceStopReason::IdentityChanged:
      return LaunchOutcome::process_identity_lost;
    // Both reasons leave the switch and share the return below it, which also catches a value
    // outside the enumeration.
    case ExactInstanceStopReason::IdentityUnreadable:
    case ExactInstanceStopReason::TelemetryFailed:
      break;
  }
  return LaunchOutcome::telemetry_unavailable;
}

// What the monitor holds between its binding and its end.
struct MonitorRun {
  // The three references point at locals of monitor_server_memory_with, which must outlive the
  // run.
  const ServerMemoryMonitorRequest& request;
  const std::filesystem::path& project_root;
  const std::string& command_line;
  ServerMemoryProfileRepository repository;
  ExactInstanceMemoryMonitor monitor;
  GcSampleStream stream;
  std::optional<ExactLaunchOomLog> oom_log;
  // Once true it stays true, so evidence that later scrolls out of the scanned tail still decides
  // the outcome.
  bool out_of_memory_seen = false;

  // Runs at the start and again at each checkpoint until a log is bound. Both an error and an
  // empty result are dropped here: memory sampling goes on without the log, and a file that
  // appears late can still be bound.
  void bind_oom_log() {
    if (oom_log) return;
    auto bound = ExactLaunchOomLog::bind(project_root, request.application_name, request.server_pid,
                                         request.process_instance_id, command_line);
    if (bound && *bound) oom_log = std::move(*bound);
  }

  // Stores the launch as if it ended at `now`, so a monitor that is killed leaves its last
  // checkpoint behind. A snapshot or store failure passes through the loop and ends the command
  // before the final record is written.
  Status checkpoint(std::uint64_t now) {
    bind_oom_log();
    if (!out_of_memory_seen && oom_log && oom_log->has_out_of_memory_evidence()) out_of_memory_seen = true;
    const auto launch = TRY(
        monitor.launch().snapshot(now, out_of_memory_seen ? LaunchOutcome::out_of_memory : LaunchOutcome::cancelled));
    TRY(repository.record_launch(launch));
    return ok();
  }

  // One outcome decided by the sampling loop.
  Result<LaunchOutcome> sample_until_outcome(std::chrono::milliseconds checkpoint_interval,
                                             std::uint64_t first_checkpoint_reference) {
    std::uint64_t last_checkpoint = first_checkpoint_reference;
    for (;;) {
      // The parent is checked before the wait, so an orphaned monitor does not sit through another
      // interval.
      if (!parent_is(request.parent_pid)) return LaunchOutcome::cancelled;
      if (!wait_for_heap_sample(stream.next_sample_at, request.parent_pid)) return LaunchOutcome::cancelled;
      // The process state is read after the wait and before the sample, because the server may
      // have exited or its pid may have passed to another process meanwhile.
      if (auto ended = process_state_terminal_outcome(
              monitored_instance_state(request.server_pid, request.process_instance_id), request.process_instance_id)) {
        return *ended;
      }
      auto status = monitor.collect_sample_if_current(stream);
      if (!status) {
        // A failed sample needs a cause. A pending signal counts as cancellation; otherwise the
        // process state is read again, as the server may have exited during the read. An absent
        // process then gives `succeeded`, and telemetry_unavailable remains for an instance that
        // still runs.
        if (termination_requested()) return LaunchOutcome::cancelled;
        return process_state_terminal_outcome(monitored_instance_state(request.server_pid, request.process_instance_id),
                                              request.process_instance_id)
            .value_or(LaunchOutcome::telemetry_unavailable);
      }
      if (const auto* stopped = std::get_if<NotCurrent>(&*status)) return outcome_of_stop(stopped->reason);
      const std::uint64_t now = monitoring::unix_time_millis();
      // The wall clock may step back, and the unsigned difference would then wrap to a huge value
      // and force a checkpoint. With the last checkpoint at 1,000,000 and now at 990,000, elapsed
      // is 0; at 1,030,000 it is 30,000, which meets the default interval.
      const std::uint64_t elapsed = now > last_checkpoint ? now - last_checkpoint : 0;
      if (elapsed >= static_cast<std::uint64_t>(checkpoint_interval.count())) {
        TRY(checkpoint(now));
        last_checkpoint = now;
      }
      // Tested after the sample is collected, so a signal arriving during it does not discard that
      // sample.
      if (termination_requested()) return LaunchOutcome::cancelled;
    }
  }
};

}  // namespace

Status validate_exact_argument(std::string_view label, std::string_view value) {
  // `api ` is refused because trimming yields `api`, while inner spaces as in `my api` pass.
  if (text::trim(value).empty() || text::trim(value) != value || value.find('\0') != std::string_view::npos) {
    return VelmoraError::message(fmt::format("server-memory {} must be non-empty exact text", label));
  }
  return ok();
}

// A signal can interrupt the program at nearly any point, so the handler is limited to one atomic
// store and leaves the work to the loop.
void termination_signal_handler(int) { TERMINATION_REQUESTED.store(true, std::memory_order_release); }

Status resume_exact_launch_start(server_memory_tuning::ServerMemoryLaunch& live,
                                 const server_memory_tuning::CompletedServerMemoryLaunch& stored,
                                 std::uint64_t now_unix_ms) {
  // Times later than now are refused, for instance a stored finish of 400 when now is 350. The
  // sample count must be 0 because the start time may move only before sampling begins.
  const bool same = live.key() == stored.key && live.launch_id() == stored.launch_id &&
                    live.process() == stored.process && live.configured_xmx_bytes() == stored.configured_xmx_bytes &&
                    live.configured_xms_bytes() == stored.configured_xms_bytes &&
                    stored.started_at_unix_ms <= now_unix_ms && stored.finished_at_unix_ms <= now_unix_ms &&
                    live.sample_count() == 0;
  if (!same) return VelmoraError::message("server-memory history does not match the exact live launch");
  live.set_started_at_unix_ms(stored.started_at_unix_ms);
  return ok();
}

std::optional<LaunchOutcome> process_state_terminal_outcome(const process_scan::ProcessInstanceState& state,
                                                            std::string_view expected_instance_id) {
  switch (state.kind) {
    case process_scan::ProcessInstanceStateKind::absent:
      return LaunchOutcome::succeeded;
    case process_scan::ProcessInstanceStateKind::unknown:
      return LaunchOutcome::telemetry_unavailable;
    case process_scan::ProcessInstanceStateKind::live:
      break;
  }
  // A live pid is not enough: the system can give the same number to a new process, which has
  // another instance id.
  if (state.process_instance_id != expected_instance_id) return LaunchOutcome::process_identity_lost;
  return std::nullopt;
}

Status monitor_command_result(LaunchOutcome outcome) {
  if (outcome == LaunchOutcome::telemetry_unavailable) {
    return VelmoraError::message("server-memory telemetry became unavailable while the exact JVM was still running");
  }
  return ok();
}

Status monitor_server_memory(ServerMemoryMonitorRequest request) {
  return monitor_server_memory_with(std::move(request), MonitorCadence{});
}

Status monitor_server_memory_with(ServerMemoryMonitorRequest request, MonitorCadence cadence) {
  TRY(validate_exact_argument("Application", request.application_name));
  TRY(validate_exact_argument("environment", request.environment));
  if (request.server_pid == 0 || request.parent_pid == 0) {
    return VelmoraError::message("server-memory PID values must be positive");
  }
  TRY(validate_exact_argument("process instance id", request.process_instance_id));
  // With the parent already gone there is nobody to monitor for, so the command succeeds without a
  // record.
  if (!parent_is(request.parent_pid)) return ok();

  const TerminationSignalGuard guard = TRY(TerminationSignalGuard::install());
  std::error_code error;
  // The resolved root is used for every later lookup and for the profile key, so a project reached
  // through a link gets the same key as by its real path.
  const std::filesystem::path root = std::filesystem::canonical(request.project_root, error);
  if (error) {
    return VelmoraError::message(fmt::format("failed to canonicalize server-memory project root `{}`: {}",
                                             text::lossy_utf8(request.project_root.native()),
                                             IoError::from_errno(error.value()).text()));
  }
  const auto configuration = TRY(
      project::ZedorizidProject(root).find_run_configuration_by_type_and_name("Application", request.application_name));
  const auto runtime = TRY(ide_runtime::resolve_intellij_java_runtime(root, &configuration));
  if (!runtime.java_home)
    return VelmoraError::message("server-memory monitor cannot locate the selected Application JDK");
  const auto process = TRY(
      process_scan::find_exact_configured_server_runtime_process(root, request.application_name, request.server_pid));
  if (!process) return VelmoraError::message("server-memory target is not the exact high-confidence configured server");
  if (!process->process_instance_id) {
    return VelmoraError::message("server-memory target has no stable process instance identity");
  }
  // Catches a pid that was reused between the caller's request and this lookup.
  if (*process->process_instance_id != request.process_instance_id) {
    return VelmoraError::message("server-memory target process instance changed before observation");
  }
  TRY(validate_runtime_environment(process->command_line, request.environment));
  const auto home = TRY(verified_live_java_home(request.server_pid, request.process_instance_id, *runtime.java_home));
  const std::string regime = TRY(runtime_regime(home));
  ServerMemoryProfileKey key =
      TRY(ServerMemoryProfileKey::from_existing_project(root, request.application_name, request.environment, regime));
  const RuntimeHeapBounds bounds = TRY(runtime_heap_bounds(process->command_line));
  if (!bounds.max_heap_bytes) {
    return VelmoraError::message("server-memory target does not expose an exact -Xmx/MaxHeapSize value");
  }
  // A missing initial heap becomes 0 and so passes the comparison below. Xmx of 1 GiB with Xms of
  // 2 GiB is refused.
  const std::uint64_t xms = bounds.initial_heap_bytes.value_or(0);
  if (*bounds.max_heap_bytes < xms) {
    return VelmoraError::message(
        fmt::format("server-memory target has Xmx ({}) below Xms ({})", *bounds.max_heap_bytes, xms));
  }
  // This one reading caps the start time, dates the history check and serves as the reference for
  // the first checkpoint.
  const std::uint64_t now = monitoring::unix_time_millis();
  std::string launch_id = exact_launch_id(process->command_line).value_or(request.process_instance_id);
  ExactProcessIdentity identity = TRY(ExactProcessIdentity::create(request.server_pid, request.process_instance_id));
  // A reported start later than `now` is cut to `now`, and a process without one counts as started
  // now.
  const std::uint64_t started = process->start_time ? std::min(*process->start_time, now) : now;
  auto launch = TRY(server_memory_tuning::ServerMemoryLaunch::create(key, std::move(launch_id), std::move(identity),
                                                                     started, *bounds.max_heap_bytes, xms));
  ServerMemoryProfileRepository repository(TRY(server_memory_tuning::default_server_memory_profile_path()));
  if (const auto stored = TRY(repository.profile(key))) {
    for (const auto& earlier : stored->launches) {
      // Must happen before `launch` is moved into the monitor. A stored launch with the same id
      // but other details fails the command instead of being mixed with this one.
      if (earlier.launch_id == launch.launch_id()) TRY(resume_exact_launch_start(launch, earlier, now));
    }
  }
  GcSampleStream stream = TRY(GcSampleStream::open(request.server_pid));
  stream.cadence = cadence.sample;
  // The initializers follow the field order of MonitorRun.
  MonitorRun run{request,
                 root,
                 process->command_line,
                 std::move(repository),
                 ExactInstanceMemoryMonitor(std::move(launch)),
                 std::move(stream),
                 std::nullopt,
                 false};
  run.bind_oom_log();

  LaunchOutcome outcome = LaunchOutcome::cancelled;
  // A signal during setup skips sampling, and the launch is then finished as cancelled.
  if (!termination_requested()) outcome = TRY(run.sample_until_outcome(cadence.checkpoint, now));

  const std::uint64_t finished = monitoring::unix_time_millis();
  // The server may have written its memory error after the last checkpoint, so the log gets a
  // final look.
  if (!run.out_of_memory_seen && run.oom_log && run.oom_log->has_out_of_memory_evidence()) {
    run.out_of_memory_seen = true;
  }
  // The evidence overrides whatever the loop decided. Even telemetry_unavailable turns into
  // out_of_memory, and the command then succeeds.
  if (run.out_of_memory_seen) outcome = LaunchOutcome::out_of_memory;
  const auto completed = TRY(std::move(run.monitor).finish(finished, outcome));
  // Without samples, a launch that ended as `succeeded` or `process_identity_lost` is not stored,
  // for example a server that exits before its first sample. The other outcomes are stored even
  // with a count of 0.
  if (completed.sample_count > 0 || completed.outcome == LaunchOutcome::out_of_memory ||
      completed.outcome == LaunchOutcome::cancelled || completed.outcome == LaunchOutcome::telemetry_unavailable) {
    TRY(run.repository.record_launch(completed));
  }
  return monitor_command_result(completed.outcome);
}

}  // namespace velmora::server_memory_monitor
