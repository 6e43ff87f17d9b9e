#pragma once
// Readiness facts of process scan entries: the exact server instance a high-confidence server
// entry names (pid, process instance id, UI port, URL, Zedorizid environment), whether a login
// readiness stamp under the current epoch vouches for that instance, and where a login probe
// of a configured server should knock. Reads only: no lock, no write; nothing here fails, every
// doubt reads as absent or false.
//
// The evidence read from an entry: "application_name", "process_instance_id", "gw_env"
// ("{property}={value}") and "ui_port_owner" ("127.0.0.1:{port}", the proof that the process
// alone owns the loopback listener of its UI port). For each marker the first item decides.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "process_scan/readiness_stamp.hpp"
#include "process_scan/scan_record.hpp"

namespace velmora::process_scan {

struct ServerEntryReadinessEvidence {
  std::string project_root;          // the entry's project hint, trimmed
  std::string application_name;      // trimmed
  std::string process_instance_id;   // as written in the evidence
  std::string environment_property;  // as written
  std::string environment_value;     // as written
  std::uint16_t port = 0;

  bool operator==(const ServerEntryReadinessEvidence&) const = default;
};

struct ConfiguredServerLoginProbeTarget {
  std::string server_url;
  std::string application_name;
  std::uint16_t port = 0;

  bool operator==(const ConfiguredServerLoginProbeTarget&) const = default;
};

// The binding of a server entry that has a port, a URL, an instance id, a complete
// environment assignment and exclusive ownership of its UI port; `application_name` is taken
// as passed.
std::optional<ConfiguredServerReadinessBinding> readiness_binding_from_entry(const ProcessScanEntry& entry,
                                                                             std::string_view application_name);

// The facts a readiness stamp must match, when the entry carries all of them.
std::optional<ServerEntryReadinessEvidence> server_entry_readiness_evidence(const ProcessScanEntry& entry);

// True when the stamp of the entry's project, Application and port names this pid, instance
// and environment under the Application's current invalidation epoch. `state_dir` absent: the
// default readiness state directory.
bool server_entry_login_readiness_verified(const std::optional<std::filesystem::path>& state_dir,
                                           const ProcessScanEntry& entry);

// The configured URL, Application and gw.port of the first target named exactly
// `application_name`; absent when there is none or its port or URL cannot be formed.
std::optional<ConfiguredServerLoginProbeTarget> configured_server_login_probe_target(
    const std::filesystem::path& project_root, std::string_view application_name);

}  // namespace velmora::process_scan
