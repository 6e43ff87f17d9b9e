#pragma once
// Whether one observed process is the local Zedorizid server of a configured project
// Application: it runs a Java launcher with the Application's main class, names the project
// root and carries the Application's gw.port (or a drifted port with a project proof). The same
// rule answers the exact lookups of one pid and the "is any server of the project alive" test.
//
// Classification is pure apart from path canonicalisation and, for a machine-wide request, the
// run configurations of the projects a command line names. It never signals or opens a process.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "process_scan/process_row.hpp"
#include "process_scan/scan_record.hpp"
#include "process_scan/server_targets.hpp"

namespace velmora::process_scan {

struct ServerClassification {
  std::string display_name;
  std::vector<ProcessScanEvidence> evidence;  // in the order the proofs were established
  std::optional<std::string> project_hint;    // the target's root as a display path
  std::optional<std::string> server_url;
  std::optional<std::uint16_t> server_port;  // the live gw.port when it is a port number
  ProcessScanConfidence confidence = ProcessScanConfidence::high;
  ProcessScanKind kind = ProcessScanKind::zedorizid_server;
  std::optional<ServerProcessStatus> server_status;  // running exactly when server_port is known

  bool operator==(const ServerClassification&) const = default;
};

// The whole decision for one row: IDE, JPS and Studio processes are refused first; then the
// given targets in order (the targets of the request's project, empty without one); then, for a
// machine-wide request (no project root), the targets of every project root the command line
// names, each distinct target once. The first match wins.
std::optional<ServerClassification> classify_server_row(const ProcessRow& row, const ProcessScanRequest& request,
                                                        const std::vector<ServerRuntimeTarget>& targets);

// The match against one target. `lower_executable` and `lower_command_line` are the row's texts
// in Unicode lower case, derived once by the caller.
std::optional<ServerClassification> classify_configured_server_row(std::string_view command_line,
                                                                   const ProcessScanRequest& request,
                                                                   const ServerRuntimeTarget& target,
                                                                   std::string_view lower_executable,
                                                                   std::string_view lower_command_line);

// The configured server of the project's Application behind `pid`, with its instance id when
// the pid kept one start identity across two observations. Nothing when no process has the pid
// or it is not exactly that server (an ambiguous Application never is). Fails only with the
// error of the process observation.
Result<std::optional<ConfiguredServerRuntimeProcess>> find_exact_configured_server_runtime_process(
    const std::filesystem::path& project_root, std::string_view application_name, std::uint32_t pid);

// The same over rows already observed: the first row with the pid decides.
std::optional<ConfiguredServerRuntimeProcess> select_exact_configured_server_runtime_process_from_rows(
    const std::filesystem::path& project_root, std::string_view application_name, std::uint32_t pid,
    const std::vector<ProcessRow>& rows, const std::optional<std::string>& start_identity);

std::optional<ConfiguredServerRuntimeProcess> select_exact_configured_server_runtime_process_from_row(
    const std::filesystem::path& project_root, std::string_view application_name, const ProcessRow& row,
    const std::optional<std::string>& start_identity);

// Whether anything of the project's server side is alive: a configured server of any of its
// Applications, a server launch helper of the project, or a Java process that names the project
// and the server main class (or a configured main class). One process observation; fails only
// with its error.
Result<bool> has_live_project_server_activity(const std::filesystem::path& project_root);

}  // namespace velmora::process_scan
