/*
 * Takes one configured application server from its name to a finished readiness report.
 * RefreshRun::run resolves the login target, binds the running process, takes the probe lock, then
 * either accepts a recorded stamp or signs in once and tries to record a new one. The binding is
 * read before and after the login and the epoch before it, so a login counts only if neither has
 * changed. Exits for a missing target or binding first remove the Application's stamps. The free
 * functions bound the time-out and turn the report into JSON.
 */
#include "monitoring/server_readiness_refresh.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "monitoring/login_probe.hpp"
#include "process_scan/readiness_binding.hpp"
#include "process_scan/readiness_epoch.hpp"
#include "process_scan/readiness_invalidation.hpp"
#include "process_scan/readiness_lock.hpp"
#include "process_scan/readiness_stamp.hpp"
#include "process_scan/scan_lookups.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {
namespace {

using RefreshStatus = ServerReadinessRefreshStatus;
using process_scan::ConfiguredServerReadinessBinding;

constexpr std::string_view kNotStableDetails =
    "The exact process instance, structured environment, or unique UI port owner could not be confirmed";

// One instance serves one refresh. It keeps references to the request and the interrupt, so both
// must outlive the call to run.
class RefreshRun {
 public:
  RefreshRun(const ServerReadinessRefreshRequest& request, const rt::Interrupt& interrupt)
      : request_(request), interrupt_(interrupt) {}

  Result<ServerReadinessRefreshReport> run() {
    const std::string name(text::trim(request_.application_name));
    // A name of blanks alone ends here too. Nothing is invalidated, because there is no
    // Application to remove stamps for, so changed stays false.
    if (name.empty()) {
      return report(name, RefreshStatus::TargetUnavailable,
                    "Application is required before readiness can be refreshed");
    }

    const auto target = process_scan::configured_server_login_probe_target(request_.project_root, name);
    if (!target) {
      // The stamps go before the report is built, so an Application without a login target does
      // not keep an earlier ready state. If the removal fails, the caller gets that error in place
      // of a report.
      const bool changed = TRY(invalidate(name));
      auto out = report(name, RefreshStatus::TargetUnavailable,
                        "Selected Application does not expose a local Zedorizid login readiness target");
      out.changed = changed;
      return out;
    }

    auto first = read_binding(target->application_name);
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return without_binding(target->application_name);
    const ConfiguredServerReadinessBinding& binding = **first;

    // Held until the report is complete, so no other refresh or startup monitor probes this
    // Application meanwhile.
    const auto probe_lock = TRY(
        process_scan::lock_server_readiness_probe(request_.state_dir, request_.project_root, binding.application_name,
                                                  process_scan::ServerReadinessLockWait{.interrupt = interrupt_}));

    // Asked while the lock is held: a refresh that waited behind another one can find the stamp
    // the other recorded and return Ready without a second login.
    if (TRY(process_scan::configured_server_login_readiness_is_recorded(request_.state_dir, request_.project_root,
                                                                        binding))) {
      return bound_report(binding, RefreshStatus::Ready, "Server login readiness was already verified");
    }
    // Must be read before the login starts. If it were read afterwards, a configuration change
    // made during the login would go unnoticed by the record step.
    const std::string epoch = TRY(process_scan::read_server_login_readiness_invalidation_epoch(
        request_.state_dir, request_.project_root, binding.application_name));
    const LoginProbeCredentials credentials = login_probe_credentials();

    // The probe's own error text stays out of the report: it may describe the server's answer.
    const Result<bool> probe =
        probe_zedorizid_login_once(target->server_url, credentials, request_.timeout, interrupt_);
    // An error means the exchange itself failed, while a false value below means it finished
    // without proof of a login. Neither case removes stamps, so changed stays false.
    if (!probe) {
      return bound_report(binding, RefreshStatus::NotReady, "Server login readiness probe failed",
                          "Login readiness probe request failed or timed out before confirmation");
    }
    if (!*probe) {
      return bound_report(binding, RefreshStatus::NotReady, "Server login readiness is not confirmed yet",
                          "The local UI responded but did not return a concrete authenticated Zedorizid Screen");
    }

    // The login went to a URL, not to a process, so success alone does not say who answered. If
    // the server was restarted during the login, the second binding differs from the first and the
    // result is discarded.
    auto second = read_binding(binding.application_name);
    if (!second) return std::unexpected(std::move(second.error()));
    if (!*second || **second != binding) {
      const bool changed = TRY(invalidate(binding.application_name));
      auto out =
          bound_report(binding, RefreshStatus::NotReady, "Server changed while login readiness was being verified",
                       "The exact process instance or unique UI port owner changed during the probe");
      out.changed = changed;
      return out;
    }

    auto recorded = process_scan::record_server_login_readiness_if_epoch_unchanged_with_state_dir(
        request_.state_dir, request_.project_root, binding, epoch);
    if (!recorded) {
      TRY(invalidate(binding.application_name));
      return std::unexpected(std::move(recorded.error()));
    }
    // Recorded alone sets changed; AlreadyRecorded is equally Ready but added no stamp.
    // EpochChanged leaves the switch for the NotReady return below.
    switch (*recorded) {
      case process_scan::ServerReadinessRecordOutcome::Recorded: {
        auto out = bound_report(binding, RefreshStatus::Ready, "Server login readiness verified");
        out.changed = true;
        return out;
      }
      case process_scan::ServerReadinessRecordOutcome::AlreadyRecorded:
        return bound_report(binding, RefreshStatus::Ready, "Server login readiness verified");
      case process_scan::ServerReadinessRecordOutcome::EpochChanged:
        break;
    }
    return bound_report(
        binding, RefreshStatus::NotReady, "Server login readiness configuration changed during verification",
        "The stale readiness probe was discarded after Application, environment, or credentials changed");
  }

 private:
  // True when at least one stamp was removed.
  Result<bool> invalidate(std::string_view application_name) const {
    // Finding no stamp to remove is a success and yields false, which run and without_binding copy
    // into changed.
    const auto removed = TRY(
        process_scan::invalidate_server_login_readiness(request_.project_root, application_name, request_.state_dir));
    return removed.removed > 0;
  }

  // A binding that cannot be read leaves no stamp behind either.
  Result<std::optional<ConfiguredServerReadinessBinding>> read_binding(std::string_view application_name) const {
    auto binding =
        process_scan::configured_server_readiness_binding(request_.project_root, application_name, request_.state_dir);
    // Just a failed read invalidates here. A read that succeeds without a binding is passed on,
    // and the callers invalidate themselves because they need the result for changed.
    if (!binding) TRY(invalidate(application_name));
    return binding;
  }

  // Tells a server that is not running from one that runs but cannot be bound. The stamps are
  // removed before the process lookup, so they are gone even if the lookup fails.
  Result<ServerReadinessRefreshReport> without_binding(const std::string& application_name) const {
    const bool changed = TRY(invalidate(application_name));
    const auto entry = TRY(process_scan::find_configured_server_process(request_.project_root, application_name));
    if (!entry) {
      auto out =
          report(application_name, RefreshStatus::ServerNotRunning, "No matching configured server process is running");
      out.changed = changed;
      return out;
    }
    auto out = report(application_name, RefreshStatus::NotReady, "Server readiness identity is not stable yet",
                      std::string(kNotStableDetails));
    out.changed = changed;
    out.pid = entry->pid;
    out.port = entry->server_port;
    out.url = entry->server_url;
    return out;
  }

  // Fields not set here keep their defaults, among them changed as false and no pid, port or url.
  // Callers that recorded or removed a stamp set changed afterwards.
  ServerReadinessRefreshReport report(std::string application_name, RefreshStatus status, std::string message,
                                      std::optional<std::string> details = std::nullopt) const {
    ServerReadinessRefreshReport out;
    out.project_root = text::lossy_utf8(request_.project_root.native());
    out.application_name = std::move(application_name);
    out.status = status;
    out.message = std::move(message);
    out.details = std::move(details);
    return out;
  }

  // Used once a binding exists. The pid, port and URL are those of the first binding, even when
  // the second read found another instance.
  ServerReadinessRefreshReport bound_report(const ConfiguredServerReadinessBinding& binding, RefreshStatus status,
                                            std::string message,
                                            std::optional<std::string> details = std::nullopt) const {
    auto out = report(binding.application_name, status, std::move(message), std::move(details));
    out.pid = binding.pid;
    out.port = binding.port;
    out.url = binding.server_url;
    return out;
  }

  const ServerReadinessRefreshRequest& request_;
  const rt::Interrupt& interrupt_;
};

}  // namespace

// The unsigned value is clamped before it becomes a signed duration, so a huge input cannot turn
// negative. For example, 100 gives 500 ms, 7000 stays 7000 ms and 200000 gives 120000 ms.
std::chrono::milliseconds server_readiness_refresh_timeout(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return kDefaultServerReadinessRefreshTimeout;
  const auto low = static_cast<std::uint64_t>(kMinimumServerReadinessRefreshTimeout.count());
  const auto high = static_cast<std::uint64_t>(kMaximumServerReadinessRefreshTimeout.count());
  return std::chrono::milliseconds(std::clamp(*timeout_ms, low, high));
}

std::string_view wire_name(ServerReadinessRefreshStatus status) {
  switch (status) {
    case ServerReadinessRefreshStatus::Ready:
      return "ready";
    case ServerReadinessRefreshStatus::NotReady:
      return "not_ready";
    case ServerReadinessRefreshStatus::ServerNotRunning:
      return "server_not_running";
    case ServerReadinessRefreshStatus::TargetUnavailable:
      return "target_unavailable";
  }
  // Reached just for a value outside the enumerators, such as one made by a cast.
  return "target_unavailable";
}

std::string_view wire_name(ServerReadinessRefreshNotificationStatus status) {
  switch (status) {
    case ServerReadinessRefreshNotificationStatus::NotRequested:
      return "not_requested";
    case ServerReadinessRefreshNotificationStatus::Sent:
      return "sent";
    case ServerReadinessRefreshNotificationStatus::AlreadySent:
      return "already_sent";
    case ServerReadinessRefreshNotificationStatus::Failed:
      return "failed";
  }
  return "not_requested";
}

// The ordered JSON type keeps insertion order, so moving an assignment changes the written text.
void to_json(nlohmann::ordered_json& out, const ServerReadinessRefreshReport& report) {
  const auto or_null = [](const auto& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  out = nlohmann::ordered_json::object();
  out["schema_version"] = report.schema_version;
  out["project_root"] = report.project_root;
  out["application_name"] = report.application_name;
  out["status"] = wire_name(report.status);
  out["changed"] = report.changed;
  out["pid"] = or_null(report.pid);
  out["port"] = or_null(report.port);
  out["url"] = or_null(report.url);
  out["message"] = report.message;
  out["notification_status"] = wire_name(report.notification_status);
  if (report.notification_error) out["notification_error"] = *report.notification_error;
  if (report.details) out["details"] = *report.details;
}

Result<ServerReadinessRefreshReport> refresh_configured_server_readiness(const ServerReadinessRefreshRequest& request,
                                                                         const rt::Interrupt& interrupt) {
  return RefreshRun(request, interrupt).run();
}

}  // namespace velmora::monitoring
