/*
 * Decides whether a start may still speak for the server it launched, and follows that server's
 * process to its end. The two bound checks only ask whether a process and a frozen log identity
 * are known; the full check also proves that they still hold, and withdraws the recorded readiness
 * when they do not. The watch has two phases: a search limited by a time-out, then the following
 * of one instance without a limit. It passes from the first to the second only by finding a
 * running server and, where there is a spawn signal, getting that server accepted by it.
 */
#include "monitoring/startup_authority.hpp"

#include <fmt/format.h>

#include "logs/launch_lifecycle.hpp"
#include "monitoring/spawned_server_evidence.hpp"
#include "process_scan/readiness_invalidation.hpp"

namespace velmora::monitoring {
namespace {

using Kind = ConfiguredServerLivenessObservation::Kind;
using End = ExactProcessWatchEnd;

// The request must name a per-launch log, as it is dereferenced unchecked here; authority_holds
// tests that first. A log that fails validation counts as no longer frozen.
bool launch_output_still_frozen(const StartupMonitorRequest& request, const logs::AppOwnedLogIdentity& frozen) {
  const auto identity = logs::validated_app_owned_server_log_identity(request.project_root, request.application_name,
                                                                      *request.app_owned_server_log);
  return identity && *identity == frozen;
}

bool authority_holds(const StartupMonitorRequest& request,
                     const std::optional<logs::AppOwnedLogIdentity>& launch_output) {
  // Only the pid and instance count here: the port observations would cost three scans each time.
  const auto before = exact_spawned_server_instance_evidence(request);
  if (!before) return false;
  if (!request.app_owned_server_log || !launch_output) return false;
  if (!launch_output_still_frozen(request, *launch_output)) return false;
  // The lifecycle reading stands between two checks of the log identity and two of the process. A
  // log or server swapped during the reading is caught by the second pair.
  const auto lifecycle = logs::app_owned_server_launch_lifecycle(request.project_root, request.application_name,
                                                                 *request.app_owned_server_log);
  // A lifecycle that cannot be read is treated like Failed, because doubt must not pass as
  // authority.
  if (!lifecycle || *lifecycle == logs::AppOwnedLaunchLifecycle::Failed) return false;
  const auto after = exact_spawned_server_instance_evidence(request);
  if (!after || after->pid != before->pid || after->process_instance_id != before->process_instance_id) return false;
  return launch_output_still_frozen(request, *launch_output);
}

}  // namespace

bool exact_app_owned_startup_process_is_bound(const StartupMonitorRequest& request) {
  if (!request.app_owned_server_log || !request.spawn_signal) return false;
  const auto state = request.spawn_signal->state();
  // Says only that an exact process is recorded, not that it is still alive; authority_holds tests
  // that.
  return state.kind == StartupSpawnStateKind::Spawned && state.exact_process.has_value();
}

bool exact_app_owned_startup_authority_is_bound(const StartupMonitorRequest& request,
                                                const std::optional<logs::AppOwnedLogIdentity>& launch_output) {
  return launch_output.has_value() && exact_app_owned_startup_process_is_bound(request);
}

std::expected<void, LoginReadinessFailure> ensure_exact_startup_authority_for_readiness(
    const StartupMonitorRequest& request, bool required,
    const std::optional<logs::AppOwnedLogIdentity>& launch_output) {
  // When the check is not required, nothing is observed and the recorded readiness is left alone.
  if (!required || authority_holds(request, launch_output)) return {};
  // A stamp proved for a server that is no longer this launch's must not outlive the doubt.
  (void)process_scan::invalidate_server_login_readiness(request.project_root, request.application_name,
                                                        request.readiness_state_dir);
  return std::unexpected(LoginReadinessFailure{std::string(kStartupAuthorityChangedTitle),
                                               std::string(kStartupAuthorityChangedDetail), false});
}

Result<ExactProcessWatchEnd> watch_exact_server_process(const StartupMonitorRequest& request,
                                                        std::optional<ExactServerProcess> expected,
                                                        std::uint64_t spawned_at_unix_ms,
                                                        std::chrono::milliseconds timeout,
                                                        const rt::Interrupt& interrupt) {
  // Set once before the loop, so the time taken by scans counts towards the time-out.
  const auto not_found_at = rt::Deadline::after(timeout);
  const auto period = startup_poll_period(request);
  for (;;) {
    if (interrupt.stop_requested() || (interrupt.checkpoint && interrupt.checkpoint())) {
      return End::of(End::Kind::Cancelled);
    }
    // Tested before the observation, so no search starts after the time-out. Once a process is
    // bound, the limit no longer applies.
    if (!expected && not_found_at.passed()) return End::of(End::Kind::NotFoundBeforeTimeout);
    const auto observed = TRY(observe_configured_server_liveness_process(request, spawned_at_unix_ms, expected));
    if (expected) {
      const auto replaced = [&] {
        return End::failure(fmt::format(
            "Zedorizid startup authority changed because exact server process {} was replaced", expected->pid));
      };
      switch (observed.kind) {
        case Kind::Running:
          if (observed.pid != expected->pid || observed.process_instance_id != expected->process_instance_id) {
            return replaced();
          }
          break;
        case Kind::Replaced:
          return replaced();
        case Kind::Exited:
          return End::server_stopped(expected->pid);
        // Before binding, NotRunning means keep waiting; for a bound process, losing sight of it
        // ends the watch at once.
        case Kind::Unavailable:
        case Kind::NotRunning:
          return End::failure(
              fmt::format("Zedorizid startup authority became unavailable for exact server process {}", expected->pid));
      }
    } else {
      switch (observed.kind) {
        case Kind::Running: {
          ExactServerProcess found{observed.pid, observed.process_instance_id};
          // The signal has to accept the process before the watch follows it, because the
          // authority checks take their process from that signal. A refusal ends the watch, so the
          // two cannot speak for different servers.
          if (request.spawn_signal &&
              !request.spawn_signal->bind_wrapper_spawned_exact_process(spawned_at_unix_ms, found)) {
            return End::failure("Zedorizid startup authority changed before the wrapper JVM binding could be frozen");
          }
          // From the next round on, the observation checks this instance and no longer searches.
          expected = std::move(found);
          break;
        }
        // The server has not appeared yet; the break leaves only the switch, and the loop goes on
        // to the pause.
        case Kind::NotRunning:
          break;
        case Kind::Unavailable:
        case Kind::Exited:
        case Kind::Replaced:
          return End::failure("Zedorizid startup process identity became unavailable before it could be bound");
      }
    }
    // Until a process is bound, the pause never runs past the time-out, however long the period.
    const auto pause_end = rt::Deadline::after(period);
    // With a 1000 ms period and a 2500 ms time-out, the pauses of a fruitless search end at about
    // 1000, 2000 and 2500 ms if the scans take no time, and the next round reports
    // NotFoundBeforeTimeout.
    if (rt::sleep_until(expected ? pause_end : pause_end.earliest(not_found_at), interrupt) != rt::Wake::deadline) {
      return End::of(End::Kind::Cancelled);
    }
  }
}

}  // namespace velmora::monitoring
