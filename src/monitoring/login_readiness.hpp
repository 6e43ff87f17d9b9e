#pragma once
// Login readiness of a started server, after its log showed the ready line: the server counts as
// ready only once its own login page has worked for the exact server instance of this start, that
// proof is recorded as the project's login-readiness stamp, and the server-ready notification has
// been handed to the sink once per exact instance.
//
// Verification, one cycle per poll period until success, failure or the login deadline:
//   re-check the startup authority (a bound start only); bind the one exact server instance that
//   owns the UI port (none yet: the readiness is invalidated and the cycle waits); under the
//   project's and Application's login-probe lock, a stamp already recorded for that binding
//   succeeds at once, otherwise the invalidation epoch is read and one login probe is made; after
//   a successful probe the binding must be unchanged, and the stamp is written only when the
//   epoch is still the one read before the probe. Wherever the binding is missing, changed or
//   unreadable, the recorded readiness is invalidated first. Probe failures are retried; the last
//   one is the detail of the time-out failure.
//
// The deadline: the caller's login deadline counted from the start of the verification (a bound
// start gets a generous one, see startup_login_readiness_timeout). A single probe gets at most
// 120 s. Blocks the calling thread: process scans, the probe lock (bounded), the probe.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "logs/app_owned_log.hpp"
#include "monitoring/monitoring_event.hpp"
#include "monitoring/server_ready_notification.hpp"
#include "monitoring/startup_authority.hpp"
#include "monitoring/startup_monitor_request.hpp"
#include "process_scan/readiness_stamp.hpp"
#include "rt/wait.hpp"

namespace velmora::monitoring {

inline constexpr std::chrono::seconds kLoginProbeTimeoutLimit{120};

using LoginReadinessVerification = std::expected<process_scan::ConfiguredServerReadinessBinding, LoginReadinessFailure>;

// The verified binding or the failure; nothing when a stop request or the interrupt's checkpoint
// ended the wait. The authority is re-checked only when it is bound (a frozen launch output, a
// per-launch log and an exact spawn).
std::optional<LoginReadinessVerification> wait_for_login_readiness_after_ready_log(
    const StartupMonitorRequest& request, const std::optional<logs::AppOwnedLogIdentity>& launch_output,
    std::chrono::milliseconds login_deadline, const rt::Interrupt& interrupt = rt::Interrupt::none());

// Delivers the server-ready event of a verified binding through the request's sink (see
// server_ready_notification.hpp). Failed deliveries of a start whose authority is bound are
// repeated every poll period, each repetition after a fresh authority re-check; losing the
// authority returns that failure's title, which the monitor reports as a failed start. At the
// repetition limit the delivery is dropped with the outcome's diagnostic and the start stays
// ready, as it does at once for a start that is not bound.
std::expected<ServerReadyNotificationOutcome, ServerReadyAuthorityLost> deliver_server_ready_notification(
    const StartupMonitorRequest& request, const std::optional<logs::AppOwnedLogIdentity>& launch_output,
    const MonitoringEvent& ready_event, const process_scan::ConfiguredServerReadinessBinding& binding,
    const rt::Interrupt& interrupt = rt::Interrupt::none(),
    std::chrono::milliseconds retry_limit = kServerReadyNotificationRetryLimit);

}  // namespace velmora::monitoring
