/*
 * Runs one verification as one short-lived object: run() loops on the calling thread and hands a
 * cycle that found a server binding to locked_cycle(), which gives a final answer or lets the loop
 * pause and go round again. The probe target and the credentials are read once before the loop, so
 * all cycles share them, while the binding is looked up afresh in every cycle. The second entry
 * point does no probing: it packs the target, the authority check and the limits into a retry
 * description and leaves the delivery to the notification code.
 */
#include "monitoring/login_readiness.hpp"

#include <algorithm>

#include "monitoring/login_probe.hpp"
#include "process_scan/readiness_binding.hpp"
#include "process_scan/readiness_epoch.hpp"
#include "process_scan/readiness_invalidation.hpp"
#include "process_scan/readiness_lock.hpp"
#include "process_scan/scan_lookups.hpp"

namespace velmora::monitoring {
namespace {

using process_scan::ConfiguredServerReadinessBinding;
using Clock = std::chrono::steady_clock;

// The last field is false here and in the other failures built below, except for the time-out in
// run(), which passes true.
LoginReadinessFailure verification_failure(std::string detail) {
  return {"Zedorizid startup failed before login readiness could be verified", std::move(detail), false};
}

// The checkpoint may be unset, and it is called only when no stop was requested. Callers ask this
// right after a step that an interruption may have cut short, so that a stop is not reported as a
// failure.
bool stopped(const rt::Interrupt& interrupt) {
  return interrupt.stop_requested() || (interrupt.checkpoint && interrupt.checkpoint());
}

// Keeps references to the caller's arguments, so an object must not outlive the call that made it.
class Verification {
 public:
  Verification(const StartupMonitorRequest& request, const std::optional<logs::AppOwnedLogIdentity>& launch_output,
               std::chrono::milliseconds login_deadline, const rt::Interrupt& interrupt)
      : request_(request),
        launch_output_(launch_output),
        required_(exact_app_owned_startup_authority_is_bound(request, launch_output)),
        deadline_(login_deadline),
        interrupt_(interrupt) {}

  std::optional<LoginReadinessVerification> run();

 private:
  using Step = std::optional<std::optional<LoginReadinessVerification>>;

  // Turns the check's result round: empty means go on, a value is the failure to return.
  std::optional<LoginReadinessFailure> authority_lost() const {
    auto checked = ensure_exact_startup_authority_for_readiness(request_, required_, launch_output_);
    if (checked) return std::nullopt;
    return std::move(checked.error());
  }

  // Where a failure is about to be returned anyway, callers discard this status. They check it
  // where a leftover stamp would matter: before waiting for another cycle, and after the server
  // changed during a login.
  Status invalidate() const {
    auto invalidated = process_scan::invalidate_server_login_readiness(request_.project_root, request_.application_name,
                                                                       request_.readiness_state_dir);
    if (!invalidated) return std::move(invalidated.error());
    return ok();
  }

  // Has three results: an error when the lookup failed, an empty value when there is no single
  // instance to bind yet, and the binding. Callers must test both layers.
  Result<std::optional<ConfiguredServerReadinessBinding>> bind() const {
    return process_scan::configured_server_readiness_binding(request_.project_root, request_.application_name,
                                                             request_.readiness_state_dir);
  }

  // One cycle under the probe lock. Empty: pause and start the next cycle; holding an empty
  // answer: a stop ended the wait; otherwise the verification's final answer.
  Step locked_cycle(const ConfiguredServerReadinessBinding& binding, std::chrono::milliseconds probe_timeout);

  const StartupMonitorRequest& request_;
  const std::optional<logs::AppOwnedLogIdentity>& launch_output_;
  // Worked out once at construction, so a start cannot turn from bound to unbound between two
  // cycles.
  const bool required_;
  const std::chrono::milliseconds deadline_;
  const rt::Interrupt& interrupt_;
  std::optional<process_scan::ConfiguredServerLoginProbeTarget> target_;
  LoginProbeCredentials credentials_;
  // Overwritten by each unsuccessful cycle, also by one that found no binding, so the time-out
  // detail may speak of an unstable server instance instead of a failed probe.
  std::optional<std::string> last_failure_;
};

std::optional<LoginReadinessVerification> Verification::run() {
  target_ = process_scan::configured_server_login_probe_target(request_.project_root, request_.application_name);
  if (!target_) {
    (void)invalidate();
    return std::unexpected(
        verification_failure("login readiness probe target could not be resolved from the selected Application"));
  }
  credentials_ = login_probe_credentials();
  // Taken after the target and credentials are read, so that work does not count against the
  // deadline. The steady clock keeps wall-clock changes out of it.
  const auto started = Clock::now();
  const auto poll = startup_poll_period(request_);
  for (;;) {
    if (auto lost = authority_lost()) return std::unexpected(std::move(*lost));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // Clamped so that lateness reads as no time left: with a deadline of 90000 ms and 90400 ms
    // elapsed, -400 becomes 0 and the wait times out. A deadline of zero fails in the first cycle
    // without a probe.
    const auto remaining = std::max(deadline_ - elapsed, std::chrono::milliseconds::zero());
    if (remaining == std::chrono::milliseconds::zero()) {
      return std::unexpected(LoginReadinessFailure{
          "Zedorizid startup timed out before login readiness was verified",
          last_failure_.value_or("login readiness probe did not succeed before startup timeout"), true});
    }
    // With 300 s left the probe gets 120 s, with 45 s left it gets 45 s.
    const auto probe_timeout = std::min<std::chrono::milliseconds>(remaining, kLoginProbeTimeoutLimit);
    const auto pause = std::min(remaining, poll);

    auto binding = bind();
    if (!binding) {
      (void)invalidate();
      return std::unexpected(verification_failure("failed to bind readiness to one exact server process instance"));
    }
    if (!*binding) {
      // A missing binding is normal while the server is still coming up, so the loop goes on, but
      // not with an old stamp in place: if that cannot be cleared, the verification ends here.
      if (!invalidate()) return std::unexpected(verification_failure("failed to clear stale local readiness state"));
      last_failure_ = "exact server process instance and unique UI port owner are not stable yet";
    } else if (auto answer = locked_cycle(**binding, probe_timeout)) {
      // Only the outer layer is taken off. The inner optional may itself be empty, and then the
      // caller gets nothing, which stands for a stop.
      return std::move(*answer);
    }
    if (rt::sleep_until(rt::Deadline::after(pause), interrupt_) != rt::Wake::deadline) return std::nullopt;
  }
}

Verification::Step Verification::locked_cycle(const ConfiguredServerReadinessBinding& binding,
                                              std::chrono::milliseconds probe_timeout) {
  // Held by this local until the function returns, so the recheck, the probe and the write form
  // one unit, while the pause in run() is spent without the lock.
  auto lock = process_scan::lock_server_readiness_probe(request_.readiness_state_dir, request_.project_root,
                                                        request_.application_name, {.interrupt = interrupt_});
  if (!lock) {
    // The empty inner optional still fills the outer one and so ends the loop; returning
    // std::nullopt instead would mean another cycle.
    if (stopped(interrupt_)) return std::optional<LoginReadinessVerification>{};
    return std::optional{LoginReadinessVerification{
        std::unexpect, verification_failure("failed to acquire the exact-target login probe lock")}};
  }
  const auto fail = [](LoginReadinessFailure failure) {
    return std::optional{LoginReadinessVerification{std::unexpect, std::move(failure)}};
  };

  const auto recorded = process_scan::configured_server_login_readiness_is_recorded(request_.readiness_state_dir,
                                                                                    request_.project_root, binding);
  if (!recorded) return fail(verification_failure("failed to recheck exact-target readiness under the probe lock"));
  // Another holder may have proven this same binding while this call waited for the lock, and then
  // a second login is not needed.
  if (*recorded) return std::optional{LoginReadinessVerification{binding}};
  // Must be read before the probe. Read afterwards, it would already include a change made during
  // the login, and the write below could not notice it.
  const auto epoch = process_scan::read_server_login_readiness_invalidation_epoch(
      request_.readiness_state_dir, request_.project_root, request_.application_name);
  if (!epoch) return fail(verification_failure("failed to capture the readiness invalidation generation"));

  const auto probed = probe_zedorizid_login_once(target_->server_url, credentials_, probe_timeout, interrupt_);
  if (stopped(interrupt_)) return std::optional<LoginReadinessVerification>{};
  // An empty decision means the login worked. A value is the reason it did not, kept for the
  // time-out while the loop tries again.
  if (auto failure = login_probe_decision(probed)) {
    last_failure_ = std::move(*failure);
    return std::nullopt;
  }

  // The probe may have taken up to two minutes, so the authority is asked again before its result
  // is used.
  if (auto lost = authority_lost()) return fail(std::move(*lost));
  const auto after = bind();
  if (!after) {
    (void)invalidate();
    return fail(verification_failure("failed to recheck the exact server process after login"));
  }
  // A successful login says something only about the server that answered it. If the instance is
  // gone or differs from the one bound before the probe, the success cannot be credited to either,
  // and the verification ends instead of retrying.
  if (!*after || **after != binding) {
    if (!invalidate())
      return fail(verification_failure("failed to clear readiness after the server changed during login"));
    return fail({"Zedorizid startup failed because the server changed during login",
                 "server process instance or UI port owner changed during the single login probe", false});
  }
  if (auto lost = authority_lost()) return fail(std::move(*lost));
  const auto written = process_scan::record_server_login_readiness_if_epoch_unchanged_with_state_dir(
      request_.readiness_state_dir, request_.project_root, binding, *epoch);
  if (!written) {
    return fail({"Zedorizid startup failed before login readiness could be recorded",
                 "failed to record local readiness state", false});
  }
  if (*written == process_scan::ServerReadinessRecordOutcome::EpochChanged) {
    return fail({"Zedorizid startup readiness configuration changed during verification",
                 "the stale login probe was discarded after Application, environment, or credentials changed", false});
  }
  // Covers a loss during the write, so success is returned only when the authority still held
  // after the stamp was recorded.
  if (auto lost = authority_lost()) return fail(std::move(*lost));
  return std::optional{LoginReadinessVerification{binding}};
}

}  // namespace

std::optional<LoginReadinessVerification> wait_for_login_readiness_after_ready_log(
    const StartupMonitorRequest& request, const std::optional<logs::AppOwnedLogIdentity>& launch_output,
    std::chrono::milliseconds login_deadline, const rt::Interrupt& interrupt) {
  return Verification(request, launch_output, login_deadline, interrupt).run();
}

std::expected<ServerReadyNotificationOutcome, ServerReadyAuthorityLost> deliver_server_ready_notification(
    const StartupMonitorRequest& request, const std::optional<logs::AppOwnedLogIdentity>& launch_output,
    const MonitoringEvent& ready_event, const process_scan::ConfiguredServerReadinessBinding& binding,
    const rt::Interrupt& interrupt, std::chrono::milliseconds retry_limit) {
  const ServerReadyNotificationTarget target{request.event_sink, request.readiness_state_dir, request.project_root,
                                             binding};
  ServerReadyNotificationRetry retry;
  retry.app_owned_authority_bound = exact_app_owned_startup_authority_is_bound(request, launch_output);
  // Captures the caller's arguments by reference, so the retry description must not be kept beyond
  // this call. Only the failure's title is passed on.
  retry.ensure_authority_for_readiness = [&]() -> std::optional<std::string> {
    auto checked = ensure_exact_startup_authority_for_readiness(request, true, launch_output);
    if (checked) return std::nullopt;
    return std::move(checked.error().title);
  };
  retry.poll_interval = startup_poll_period(request);
  retry.limit = retry_limit;
  retry.interrupt = interrupt;
  return publish_server_ready_notification_until_admitted(target, ready_event, retry);
}

}  // namespace velmora::monitoring
