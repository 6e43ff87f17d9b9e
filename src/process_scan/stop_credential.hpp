#pragma once
// The stop credential a graceful stop of one exact server JVM may present, read from that
// JVM's exact arguments (server_jvm_arguments.hpp). A malformed or missing credential is no
// credential (nothing), not an error; only an ambiguous one fails. Pure apart from path
// arithmetic; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/result.hpp"

namespace velmora::process_scan {

// The per-launch STOP.KEY the launch wrote into the JVM: 64 lower-case hexadecimal characters.
struct StopKeyCredential {
  std::string stop_key;
  bool operator==(const StopKeyCredential&) const = default;
};

// A server the engine launched without a stop key on its arguments: its launch id (32
// lower-case hexadecimal characters) and its engine-owned per-launch output file, from which
// the stop recovers the launch's key.
struct AppOwnedLaunchLogCredential {
  std::string launch_id;
  std::filesystem::path log_file;
  bool operator==(const AppOwnedLaunchLogCredential&) const = default;
};

using ExactServerStopCredential = std::variant<StopKeyCredential, AppOwnedLaunchLogCredential>;

// One valid STOP.KEY gives StopKey; a bare or malformed single STOP.KEY gives nothing (the
// launch log is then not tried); no STOP.KEY falls back to exact_app_owned_launch_log_credential.
// Fails with "exact shutdown capability rejected duplicate live STOP.KEY arguments".
Result<std::optional<ExactServerStopCredential>> exact_server_stop_credential_from_jvm_arguments(
    const std::filesystem::path& canonical_project_root, std::string_view application_name,
    const std::vector<std::string>& jvm_arguments);

// The launch-log form: exactly one velmora.launch.id (valid) and one velmora.launch.output.file
// equal, component by component, to this project's and Application's per-launch log path of that
// id. Fails with "exact shutdown capability rejected ambiguous app-owned launch binding" when
// either property repeats or is written without a value.
Result<std::optional<ExactServerStopCredential>> exact_app_owned_launch_log_credential(
    const std::filesystem::path& canonical_project_root, std::string_view application_name,
    const std::vector<std::string>& jvm_arguments);

}  // namespace velmora::process_scan
