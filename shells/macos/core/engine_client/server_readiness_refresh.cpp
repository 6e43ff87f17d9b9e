#include "engine_client/server_readiness_refresh.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine_client/process_scanner_client.hpp"
#include "error/result.hpp"
#include "support/decoding_fields.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

constexpr std::array<std::pair<std::string_view, ServerReadinessRefreshStatus>, 4> kStatuses{{
    {"ready", ServerReadinessRefreshStatus::ready},
    {"not_ready", ServerReadinessRefreshStatus::notReady},
    {"server_not_running", ServerReadinessRefreshStatus::serverNotRunning},
    {"target_unavailable", ServerReadinessRefreshStatus::targetUnavailable},
}};
constexpr std::array<std::pair<std::string_view, ServerReadinessNotificationStatus>, 4> kNotificationStatuses{{
    {"not_requested", ServerReadinessNotificationStatus::notRequested},
    {"sent", ServerReadinessNotificationStatus::sent},
    {"already_sent", ServerReadinessNotificationStatus::alreadySent},
    {"failed", ServerReadinessNotificationStatus::failed},
}};

std::int64_t probeMilliseconds(std::int64_t timeoutMilliseconds) {
  return std::max<std::int64_t>(timeoutMilliseconds, 500);
}

}  // namespace

std::string_view rawValue(ServerReadinessRefreshStatus status) {
  return kStatuses[static_cast<std::size_t>(status)].first;
}
std::string_view rawValue(ServerReadinessNotificationStatus status) {
  return kNotificationStatuses[static_cast<std::size_t>(status)].first;
}

Decoded<ServerReadinessRefreshReport> ServerReadinessRefreshReport::decode(const json::Value& value) {
  using R = ServerReadinessRefreshReport;
  static const auto kTable = decoding::table<R>(
      "ServerReadinessRefreshReport", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("project_root", &R::projectRoot, string),
      decoding::required("application_name", &R::applicationName, string),
      decoding::required("status", &R::status, [](const Value& v) { return closedEnum(v, kStatuses); }),
      decoding::required("changed", &R::changed, boolean), decoding::optional("pid", &R::pid, integer<std::uint32_t>),
      decoding::optional("port", &R::port, integer<std::uint16_t>), decoding::optional("url", &R::url, string),
      decoding::required("message", &R::message, string), decoding::optional("details", &R::details, string),
      decoding::optional("notification_status", &R::notificationStatus,
                         [](const Value& v) { return closedEnum(v, kNotificationStatuses); }),
      decoding::optional("notification_error", &R::notificationError, string));
  return kTable.decode(value);
}

std::string ServerReadinessRefreshReport::encode() const {
  nlohmann::ordered_json out;
  out["schema_version"] = schemaVersion;
  out["project_root"] = projectRoot;
  out["application_name"] = applicationName;
  out["status"] = rawValue(status);
  out["changed"] = changed;
  if (pid) out["pid"] = *pid;
  if (port) out["port"] = *port;
  if (url) out["url"] = *url;
  out["message"] = message;
  if (details) out["details"] = *details;
  if (notificationStatus) out["notification_status"] = rawValue(*notificationStatus);
  if (notificationError) out["notification_error"] = *notificationError;
  return out.dump();
}

bool ServerReadinessRefreshCadencePolicy::isThrottled(std::optional<Clock::time_point> lastAttempt,
                                                      Clock::time_point now, double minimumInterval) {
  if (!lastAttempt) return false;
  const double elapsed = std::chrono::duration<double>(now - *lastAttempt).count();
  return elapsed < std::max(minimumInterval, 0.0);
}

ServerReadinessRefreshCadenceAction ServerReadinessRefreshCadencePolicy::action(
    bool hasActiveRefresh, bool hasExclusiveProofOwner, std::optional<Clock::time_point> lastAttempt,
    Clock::time_point now, double minimumInterval) {
  if (hasExclusiveProofOwner || hasActiveRefresh || isThrottled(lastAttempt, now, minimumInterval)) {
    return ServerReadinessRefreshCadenceAction::skip;
  }
  return ServerReadinessRefreshCadenceAction::start;
}

// The client operation.

std::vector<std::string> ProcessScannerClient::refreshServerReadinessArguments(
    const std::string& projectRoot, const std::string& applicationName, const std::optional<std::string>& projectName,
    std::int64_t timeoutMilliseconds) {
  std::vector<std::string> argv{"refresh-server-readiness", "--pretty"};
  const auto option = [&](std::string_view name, std::string_view value) {
    const std::string_view t = text::trim(value);
    if (t.empty()) return;
    argv.emplace_back(name);
    argv.emplace_back(t);
  };
  option("--project-root", projectRoot);
  option("--application-name", applicationName);
  if (projectName) option("--project-name", *projectName);
  argv.emplace_back("--timeout-ms");
  argv.push_back(std::to_string(probeMilliseconds(timeoutMilliseconds)));
  return argv;
}

double ProcessScannerClient::refreshServerReadinessDeadlineSeconds(std::int64_t timeoutMilliseconds,
                                                                   double timeoutSeconds) {
  return std::max(timeoutSeconds, static_cast<double>(probeMilliseconds(timeoutMilliseconds)) / 1000.0 + 5.0);
}

EngineResult<ServerReadinessRefreshReport> ProcessScannerClient::refreshServerReadiness(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
    const ZedorizidLoginProbeCredentials& credentials, const std::optional<std::string>& projectName,
    std::int64_t timeoutMilliseconds, double timeoutSeconds, std::stop_token cancellation) {
  const auto result = TRY(runEngine(
      executableURL, refreshServerReadinessArguments(projectRoot, applicationName, projectName, timeoutMilliseconds),
      refreshServerReadinessDeadlineSeconds(timeoutMilliseconds, timeoutSeconds), std::nullopt, cancellation,
      credentials.environment()));
  auto report =
      decodeDocument(result.stdout, [](const json::Value& v) { return ServerReadinessRefreshReport::decode(v); });
  if (!report) return std::unexpected(report.error());
  return std::move(*report);
}

}  // namespace velmora::mac
