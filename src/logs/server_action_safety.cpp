/*
 * Decides whether a stop or restart may go ahead and renders that decision as JSON. The evaluation
 * checks the form of the expected identity, then looks the process up in a scan, then compares
 * instance ids, and it returns at the first step that does not hold. Refusals share one builder,
 * and only the last path sets the allowed flag and the verified identity.
 */
#include "logs/server_action_safety.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "process_scan/server_classification.hpp"
#include "text/text.hpp"

namespace velmora::logs {
namespace {

namespace fs = std::filesystem;

ServerActionSafetyReport refusal(ServerActionSafetyAction action, ServerActionSafetyReason reason,
                                 std::string_view cause) {
  // The allowed flag and the verified fields keep their defaults here, so a refusal never carries
  // an identity. The cause must be a clause that fits after "because", without a final period.
  ServerActionSafetyReport report;
  report.action = action;
  report.reason = reason;
  report.message = fmt::format("Stop/restart blocked because {}.", cause);
  return report;
}

// The classification compares path keys of canonical roots; a root that cannot be resolved is
// passed as given and simply finds no server.
fs::path canonical_or_given(const fs::path& root) {
  // The error_code overload reports a missing root through the code instead of throwing.
  std::error_code error;
  auto resolved = fs::canonical(root, error);
  if (error) return root;
  return resolved;
}

}  // namespace

std::string_view server_action_safety_action_text(ServerActionSafetyAction action) {
  return action == ServerActionSafetyAction::RestartServer ? "restart-server" : "stop-server";
}

std::optional<ServerActionSafetyAction> parse_server_action_safety_action(std::string_view text) {
  if (text == "stop-server") return ServerActionSafetyAction::StopServer;
  if (text == "restart-server") return ServerActionSafetyAction::RestartServer;
  return std::nullopt;
}

std::string_view server_action_safety_reason_text(ServerActionSafetyReason reason) {
  switch (reason) {
    case ServerActionSafetyReason::ProcessIdentityVerified:
      return "process_identity_verified";
    case ServerActionSafetyReason::ProcessIdentityChanged:
      return "process_identity_changed";
    case ServerActionSafetyReason::ProcessIdentityUnavailable:
      // Leaves the switch for the shared return, so a value outside the enumeration also reads as
      // unavailable and never as verified.
      break;
  }
  return "process_identity_unavailable";
}

ServerActionSafetyReport evaluate_server_action_safety(ServerActionSafetyRequest request) {
  const auto action = request.action;
  if (!request.expected_pid || !request.expected_process_instance_id) {
    return refusal(action, ServerActionSafetyReason::ProcessIdentityUnavailable,
                   "the exact live server PID and process identity are required");
  }
  const std::uint32_t pid = *request.expected_pid;
  const std::string& expected_id = *request.expected_process_instance_id;
  // An id with surrounding whitespace is refused, not trimmed, because the later comparison is
  // exact.
  if (pid == 0 || expected_id.empty() || text::trim(expected_id) != expected_id) {
    return refusal(action, ServerActionSafetyReason::ProcessIdentityUnavailable,
                   "the exact server process identity is invalid");
  }
  // The result has two layers: a failed scan is reported as unavailable, while a scan that
  // succeeds without finding the process is reported as changed.
  const auto runtime = process_scan::find_exact_configured_server_runtime_process(
      canonical_or_given(request.project_root), request.application_name, pid);
  if (!runtime) {
    // The scan's own error stays out of a report the user reads.
    return refusal(action, ServerActionSafetyReason::ProcessIdentityUnavailable,
                   "the exact server process identity could not be verified");
  }
  // The order matters, since each test guards the dereference in the next one. A process without
  // an instance id counts as changed, because nothing proves it is the expected one.
  if (!*runtime || !(*runtime)->process_instance_id || *(*runtime)->process_instance_id != expected_id) {
    return refusal(action, ServerActionSafetyReason::ProcessIdentityChanged,
                   "the server process changed before the action could be admitted");
  }
  ServerActionSafetyReport report;
  report.action = action;
  report.allowed = true;
  report.reason = ServerActionSafetyReason::ProcessIdentityVerified;
  report.message = "The exact live server process identity was verified.";
  report.verified_pid = pid;
  // expected_id refers to this same string, so it must not be read after the move.
  report.verified_process_instance_id = std::move(*request.expected_process_instance_id);
  return report;
}

std::string to_json_text(const ServerActionSafetyReport& report, bool pretty) {
  // The ordered type keeps insertion order, so the order of the assignments below is the order of
  // the keys in the output.
  nlohmann::ordered_json document;
  document["schema_version"] = kServerActionSafetySchemaVersion;
  document["action"] = server_action_safety_action_text(report.action);
  document["verified_pid"] = report.verified_pid ? nlohmann::ordered_json(*report.verified_pid) : nullptr;
  document["verified_process_instance_id"] =
      report.verified_process_instance_id ? nlohmann::ordered_json(*report.verified_process_instance_id) : nullptr;
  document["allowed"] = report.allowed;
  document["reason"] = server_action_safety_reason_text(report.reason);
  document["message"] = report.message;
  document["log_path"] = nullptr;
  document["matched_marker"] = nullptr;
  // An indent of -1 gives one compact line. The replace handler substitutes invalid UTF-8 bytes,
  // where the default handler would throw.
  return document.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmora::logs
