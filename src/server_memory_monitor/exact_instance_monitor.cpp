/*
 * Keeps a launch's memory samples tied to one process instance. Each sample is bracketed by two
 * identity probes of the bound pid, so a value read while the process was being replaced is
 * dropped rather than recorded. The first failed probe or read latches a stop reason that later
 * calls return at once, and some reasons also fix the outcome that finishing the launch will
 * report.
 */
#include "server_memory_monitor/exact_instance_monitor.hpp"

#include <limits>

#include "platform/proc_stat.hpp"
#include "platform/process_instance_id.hpp"
#include "platform/wall_clock.hpp"

namespace velmora::server_memory_monitor {

process_scan::ProcessInstanceState monitored_instance_state(std::uint32_t pid, std::string_view expected_instance_id) {
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return process_scan::ProcessInstanceState::unknown();
  }
  const auto native = static_cast<std::int32_t>(pid);
  auto state = process_scan::current_process_instance_state(native);
  // A live or absent answer is final. Only unknown goes on to the zombie check below.
  if (state.kind != process_scan::ProcessInstanceStateKind::unknown) return state;
  const auto stat = platform::read_proc_stat(native);
  if (stat && *stat && (*stat)->is_zombie()) {
    const auto raw = platform::raw_start_identity(**stat);
    // The id is rebuilt from the zombie's own start identity and must equal the expected one. A
    // zombie that cannot be matched stays unknown, since it proves nothing about the expected
    // instance.
    if (raw && platform::opaque_process_instance_id(pid, *raw) == expected_instance_id) {
      return process_scan::ProcessInstanceState::absent();
    }
  }
  return state;
}

std::optional<ExactInstanceStopReason> ExactInstanceMemoryMonitor::probe_identity() const {
  const auto state = monitored_instance_state(launch_.process().pid, launch_.process().process_instance_id);
  switch (state.kind) {
    case process_scan::ProcessInstanceStateKind::live:
      // A live pid is not enough: a reused pid is live too, but carries another instance id.
      if (state.process_instance_id == launch_.process().process_instance_id) return std::nullopt;
      return ExactInstanceStopReason::IdentityChanged;
    case process_scan::ProcessInstanceStateKind::absent:
      return ExactInstanceStopReason::Exited;
    case process_scan::ProcessInstanceStateKind::unknown:
      break;
  }
  return ExactInstanceStopReason::IdentityUnreadable;
}

// Exited sets no terminal outcome, so after a plain exit `finish` reports what its caller
// requested. The other three reasons override that request unless it is out_of_memory.
void ExactInstanceMemoryMonitor::stop(ExactInstanceStopReason reason) {
  instance_state_ = reason;
  if (reason == ExactInstanceStopReason::IdentityUnreadable || reason == ExactInstanceStopReason::TelemetryFailed) {
    terminal_outcome_ = LaunchOutcome::telemetry_unavailable;
  } else if (reason == ExactInstanceStopReason::IdentityChanged) {
    terminal_outcome_ = LaunchOutcome::process_identity_lost;
  }
}

Result<ExactInstanceSampleStatus> ExactInstanceMemoryMonitor::collect_sample_if_current(GcSampleStream& stream) {
  // Once stopped, the source is not read again and the stream's due time stays as it was.
  if (instance_state_) return NotCurrent{*instance_state_};
  if (auto reason = probe_identity()) {
    stop(*reason);
    return NotCurrent{*reason};
  }
  Result<GcSample> read = stream.source.read_sample();
  stream.next_sample_at = std::chrono::steady_clock::now() + stream.cadence;
  const std::uint64_t at = platform::unix_time_millis();
  // Probed before the read's own result is looked at: when the process exits mid-read and the read
  // fails for that reason, the stop is reported as Exited, not as TelemetryFailed.
  if (auto reason = probe_identity()) {
    stop(*reason);
    return NotCurrent{*reason};
  }
  if (!read) {
    stop(ExactInstanceStopReason::TelemetryFailed);
    return std::unexpected(std::move(read.error()));
  }
  // A refused sample returns its error without calling `stop`, so the next call probes and reads
  // again.
  TRY(launch_.record_sample(at, *read));
  return Sampled{*read};
}

Result<CompletedServerMemoryLaunch> ExactInstanceMemoryMonitor::finish(std::uint64_t finished_at_unix_ms,
                                                                       LaunchOutcome requested) && {
  LaunchOutcome outcome = requested;
  if (requested != LaunchOutcome::out_of_memory && terminal_outcome_) outcome = *terminal_outcome_;
  return launch_.snapshot(finished_at_unix_ms, outcome);
}

}  // namespace velmora::server_memory_monitor
