#pragma once
// The proof a graceful stop needs before it talks to a project's local server: from one fresh
// observation and the process's exact arguments, that the expected pid is still the expected
// process instance, a Zedorizid server whose JVM arguments read exactly, with the canonical
// port pair (STOP.PORT = gw.port - 1), whose arguments identify the selected project, and whose
// stop credential (if any) is unambiguous. Reads only; holds no lock; any thread.
//
// Every refusal is a Message naming the pid and beginning "exact shutdown capability".

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "process_scan/process_row.hpp"
#include "process_scan/stop_credential.hpp"

namespace velmora::process_scan {

struct ExactConfiguredServerShutdownCapability {
  std::string process_instance_id;                           // equal to the one the caller expected
  std::optional<ExactServerStopCredential> stop_credential;  // absent: the JVM carries neither form
  std::uint32_t pid = 0;
  std::uint16_t stop_port = 0;  // always the live gw.port - 1

  bool operator==(const ExactConfiguredServerShutdownCapability&) const = default;
};

// Nothing when no process holds the pid or it is not a Zedorizid server JVM. Fails with the
// observation's error unchanged, an Io error when the project root cannot be canonicalised,
// or a refusal (see the .cpp for each text). Takes two observations of the process table.
Result<std::optional<ExactConfiguredServerShutdownCapability>> find_exact_configured_server_shutdown_capability(
    const std::filesystem::path& project_root, std::string_view application_name, std::uint32_t expected_pid,
    std::string_view expected_process_instance_id);

// The same proof on rows already observed, with pid -> raw start identity of the stable rows.
Result<std::optional<ExactConfiguredServerShutdownCapability>> exact_configured_server_shutdown_capability_from_rows(
    const std::filesystem::path& project_root, std::string_view application_name, std::uint32_t expected_pid,
    std::string_view expected_process_instance_id, const std::vector<ProcessRow>& rows,
    const std::map<std::uint32_t, std::string>& start_identities);

}  // namespace velmora::process_scan
