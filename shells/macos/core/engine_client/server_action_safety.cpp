/*
 * Asks the engine whether a specific server process may be stopped or restarted, and turns its
 * report into an availability with a reason to show. The process is identified by PID and instance
 * ID together; both go out in the arguments and must come back unchanged in the report. The client
 * operation rejects a report for another process or action, and the availability functions decide
 * whether an accepted report permits the action. Any doubt about identity ends as an error or as
 * blocked.
 */
#include "engine_client/server_action_safety.hpp"

#include <algorithm>

#include "engine_client/process_scanner_client.hpp"
#include "error/result.hpp"
#include "support/decoding_fields.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

// Read in both directions, by fromText and text, so one row per reason keeps parsing and writing
// consistent.
constexpr std::array<std::pair<std::string_view, ServerActionSafetyReason::Case>, 6> kReasons{{
    {"process_identity_verified", ServerActionSafetyReason::Case::processIdentityVerified},
    {"process_identity_unavailable", ServerActionSafetyReason::Case::processIdentityUnavailable},
    {"process_identity_changed", ServerActionSafetyReason::Case::processIdentityChanged},
    {"no_recent_database_activity", ServerActionSafetyReason::Case::noRecentDatabaseActivity},
    {"database_activity_detected", ServerActionSafetyReason::Case::databaseActivityDetected},
    {"log_unavailable", ServerActionSafetyReason::Case::logUnavailable},
}};

// An absent PID or instance ID counts as a mismatch, since an empty optional never equals a value.
bool namesExactly(const ServerActionSafetyReport& report, std::uint32_t pid, std::string_view id) {
  return report.verifiedPID == pid && report.verifiedProcessInstanceID && *report.verifiedProcessInstanceID == id;
}

}  // namespace

std::string_view rawValue(ServerActionSafetyAction action) {
  return action == ServerActionSafetyAction::restartServer ? "restart-server" : "stop-server";
}

// Surrounding whitespace is refused rather than trimmed, because the ID is later compared
// character for character.
bool isExactProcessInstanceID(std::string_view id) { return !id.empty() && text::trim(id) == id; }

ServerActionSafetyReason ServerActionSafetyReason::fromText(std::string text) {
  ServerActionSafetyReason reason;
  for (const auto& [wire, c] : kReasons) {
    if (wire == text) {
      reason.case_ = c;
      return reason;
    }
  }
  // An unlisted reason is kept word for word instead of failing, so text() can return it as
  // received.
  reason.unknownText_ = std::move(text);
  return reason;
}

std::string ServerActionSafetyReason::text() const {
  for (const auto& [wire, c] : kReasons) {
    if (c == case_) return std::string(wire);
  }
  return unknownText_;
}

Decoded<ServerActionSafetyReport> ServerActionSafetyReport::decode(const json::Value& value) {
  using R = ServerActionSafetyReport;
  // The field table is built once, on first use. An unlisted action fails decoding, while an
  // unlisted reason is accepted as unknown text.
  static const auto kTable = decoding::table<R>(
      "ServerActionSafetyReport", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("action", &R::action,
                         [](const Value& v) { return closedEnum(v, kServerActionSafetyActions); }),
      decoding::optional("verified_pid", &R::verifiedPID, integer<std::uint32_t>),
      decoding::optional("verified_process_instance_id", &R::verifiedProcessInstanceID, string),
      decoding::required("allowed", &R::allowed, boolean),
      decoding::required("reason", &R::reason,
                         [](const Value& v) -> Decoded<ServerActionSafetyReason> {
                           return ServerActionSafetyReason::fromText(TRY(string(v)));
                         }),
      decoding::required("message", &R::message, string), decoding::optional("log_path", &R::logPath, string),
      decoding::optional("matched_marker", &R::matchedMarker, string));
  return kTable.decode(value);
}

std::optional<std::string> ServerActionSafetyAvailability::disabledReason() const {
  switch (kind_) {
    case Kind::checking:
      // Only the allowed state returns none; checking also disables the action, with its own text.
      return checkingText;
    case Kind::allowed:
      return std::nullopt;
    case Kind::blocked:
      break;
  }
  return text_;
}

ServerActionSafetyAvailability ServerActionSafetyAvailability::from(const ServerActionSafetyReport& report) {
  // The schema version is compared before the verdict is read, so allowed in a report of another
  // version has no effect.
  if (report.schemaVersion != ServerActionSafetyReport::currentSchemaVersion) {
    return blocked("Stop/restart requires the current Velmora helper.");
  }
  // Both the flag and the verified identity reason are needed. A report with allowed true but
  // "no_recent_database_activity" falls through and is blocked.
  if (report.allowed && report.reason.kind() == ServerActionSafetyReason::Case::processIdentityVerified) {
    return allowed();
  }
  // The engine's own message is preferred; a blank one falls back to the fixed text, so the user
  // still sees an explanation.
  const std::string message(text::trim(report.message));
  if (!message.empty()) return blocked(message);
  return blocked("Stop/restart is unavailable because the exact server process identity could not be verified.");
}

ServerActionSafetyAvailability ServerActionSafetyAvailability::from(const ServerActionSafetyReport& report,
                                                                    std::uint32_t expectedPID,
                                                                    std::string_view expectedProcessInstanceID) {
  // The expected identity must itself be usable before it is compared: PID 0 or a blank or padded
  // ID blocks at once. Only a matching report goes on to the overload above.
  if (expectedPID != 0 && isExactProcessInstanceID(expectedProcessInstanceID) &&
      namesExactly(report, expectedPID, expectedProcessInstanceID)) {
    return from(report);
  }
  return blocked("Stop/restart is unavailable because the server process changed during safety verification.");
}

// The client operation.

std::vector<std::string> ProcessScannerClient::checkServerActionSafetyArguments(
    const std::string& projectRoot, const std::string& applicationName, const std::string& configPath,
    std::uint32_t expectedPID, const std::string& expectedProcessInstanceID, ServerActionSafetyAction action,
    std::int64_t tailLines) {
  std::vector<std::string> argv;
  const std::string config(text::trim(configPath));
  if (!config.empty()) argv.insert(argv.end(), {"--config", config});
  // The line count is raised to at least 1, so 0 or -5 is sent as "1". The instance ID is passed
  // untouched, as it has to match exactly later.
  argv.insert(argv.end(),
              {"check-server-action-safety", "--project-root", projectRoot, "--application-name", applicationName,
               "--expected-pid", std::to_string(expectedPID), "--expected-process-instance-id",
               expectedProcessInstanceID, "--action", std::string(rawValue(action)), "--tail-lines",
               std::to_string(std::max<std::int64_t>(tailLines, 1))});
  return argv;
}

EngineResult<ServerActionSafetyReport> ProcessScannerClient::checkServerActionSafety(
    const std::string& executableURL, const std::string& projectRoot, const std::string& applicationName,
    const std::string& configPath, std::uint32_t expectedPID, const std::string& expectedProcessInstanceID,
    ServerActionSafetyAction action, std::int64_t tailLines, std::stop_token cancellation) {
  // Checked before the engine is started, so an unusable identity costs no process launch.
  if (expectedPID == 0 || !isExactProcessInstanceID(expectedProcessInstanceID)) {
    return std::unexpected(
        ProcessScannerClientInputError{"Exact server process identity is required for safety verification."});
  }
  // A failed run returns its error from here, and decoding sees only the output of a successful
  // one.
  const auto result =
      TRY(runEngine(executableURL,
                    checkServerActionSafetyArguments(projectRoot, applicationName, configPath, expectedPID,
                                                     expectedProcessInstanceID, action, tailLines),
                    serverActionSafetyTimeoutSeconds, std::nullopt, cancellation));
  auto report = decodeDocument(result.stdout, [](const json::Value& v) { return ServerActionSafetyReport::decode(v); });
  if (!report) return std::unexpected(report.error());
  // The report must answer the question that was asked: a restart report for a stop request, or
  // one naming a different PID or instance, becomes an error instead of a result.
  if (report->action != action || !namesExactly(*report, expectedPID, expectedProcessInstanceID)) {
    return std::unexpected(ProcessScannerClientInputError{"Server process changed during safety verification."});
  }
  // Success here means the report belongs to this request, not that the action is permitted. A
  // report with allowed false is returned too, so callers still need
  // ServerActionSafetyAvailability::from for the verdict.
  return std::move(*report);
}

}  // namespace velmora::mac
