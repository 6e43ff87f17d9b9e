#pragma once
// Whether a stop or restart may act on the server the caller saw: the expected pid and
// process instance id must still be, in a fresh process scan, the exact configured server of
// the project and Application. Every refusal is a report with `allowed` false (fail closed);
// the evaluation itself never fails. No lock is held: the answer is a snapshot, so the caller
// acts right after it and signals only through the verified pid plus instance id.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/monitoring_config.hpp"

namespace velmora::logs {

enum class ServerActionSafetyAction { StopServer, RestartServer };
enum class ServerActionSafetyReason { ProcessIdentityVerified, ProcessIdentityUnavailable, ProcessIdentityChanged };

// "stop-server", "restart-server"; nothing for any other word.
std::string_view server_action_safety_action_text(ServerActionSafetyAction action);
std::optional<ServerActionSafetyAction> parse_server_action_safety_action(std::string_view text);
// "process_identity_verified", "process_identity_unavailable", "process_identity_changed".
std::string_view server_action_safety_reason_text(ServerActionSafetyReason reason);

struct ServerActionSafetyRequest {
  std::filesystem::path project_root;
  std::string application_name;
  std::optional<std::uint32_t> expected_pid;
  std::optional<std::string> expected_process_instance_id;
  ServerActionSafetyAction action = ServerActionSafetyAction::StopServer;
  // Carried for the callers that share the log request; the evaluation reads no log.
  std::optional<std::uint64_t> tail_lines;
  config::MonitoringLogsConfig log_overrides;
};

inline constexpr std::string_view kServerActionSafetySchemaVersion = "server_action_safety.v2";

struct ServerActionSafetyReport {
  ServerActionSafetyAction action = ServerActionSafetyAction::StopServer;
  std::optional<std::uint32_t> verified_pid;                // only when allowed
  std::optional<std::string> verified_process_instance_id;  // only when allowed
  bool allowed = false;
  ServerActionSafetyReason reason = ServerActionSafetyReason::ProcessIdentityUnavailable;
  std::string message;

  bool operator==(const ServerActionSafetyReport&) const = default;
};

// Blocking: one process scan, taken only when the expected identity is well formed.
ServerActionSafetyReport evaluate_server_action_safety(ServerActionSafetyRequest request);

// The nine keys in order: schema_version, action, verified_pid, verified_process_instance_id,
// allowed, reason, message, log_path (null), matched_marker (null). Pretty indents by two.
std::string to_json_text(const ServerActionSafetyReport& report, bool pretty);

}  // namespace velmora::logs
