#pragma once
// Proofs that the server a launcher spawned is still that very process instance, is the unique
// configured server of its project and Application, and owns the server's loopback stop port;
// the one-shot liveness look at the configured server; and the project-root match of scanned
// processes. Every operation is built from process-scan observations: none waits, retries,
// locks or writes. They block only in those observations (/proc reads and one process scan per
// binding reading).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "monitoring/startup_monitor_request.hpp"
#include "process_scan/readiness_stamp.hpp"
#include "process_scan/scan_record.hpp"
#include "process_scan/server_targets.hpp"

namespace velmora::monitoring {

struct ExactSpawnedServerPortEvidence {
  std::string process_instance_id;  // the spawned instance's
  std::uint32_t pid = 0;            // the stop-port listener, equal to the spawned pid
  std::uint16_t stop_port = 0;      // ui_port - 1
  std::uint16_t ui_port = 0;        // at least 2

  bool operator==(const ExactSpawnedServerPortEvidence&) const = default;
};

struct ExactSpawnedServerRunningEvidence {
  std::string process_instance_id;
  std::uint32_t pid = 0;
  // Absent while the live process is not (yet, or any more) provably the unique port owner.
  std::optional<ExactSpawnedServerPortEvidence> port_evidence;

  bool operator==(const ExactSpawnedServerRunningEvidence&) const = default;
};

struct ConfiguredServerLivenessObservation {
  enum class Kind { NotRunning, Exited, Replaced, Unavailable, Running };
  Kind kind = Kind::NotRunning;
  std::string process_instance_id;  // only for Running
  std::uint32_t pid = 0;            // only for Running

  static ConfiguredServerLivenessObservation of(Kind kind) { return {kind, {}, 0}; }
  static ConfiguredServerLivenessObservation running(std::string id, std::uint32_t pid) {
    return {Kind::Running, std::move(id), pid};
  }
  bool operator==(const ConfiguredServerLivenessObservation&) const = default;
};

// Nothing without a spawn signal, before the spawn is recorded with an exact process, or when
// that instance is not alive (gone, replaced or unknown). Otherwise the evidence, with ports only
// when two readings of the readiness binding bracket matching runtime-process and stop-port
// observations of this very instance.
std::optional<ExactSpawnedServerRunningEvidence> exact_spawned_server_running_evidence(
    const StartupMonitorRequest& request);
// The same answer without the port observations (`port_evidence` stays empty), for a caller that
// compares only the pid and instance: no process scan, where the ports cost three.
std::optional<ExactSpawnedServerRunningEvidence> exact_spawned_server_instance_evidence(
    const StartupMonitorRequest& request);

// Pure: the port evidence when both bindings agree in every field, name the spawned instance,
// the stop port (UI port - 1, UI port at least 2) is owned by exactly the binding's pid, and the
// runtime process is that pid with the spawned instance id.
std::optional<ExactSpawnedServerPortEvidence> exact_spawned_server_port_evidence_from_observations(
    const ExactServerProcess& spawned, const process_scan::ConfiguredServerReadinessBinding& binding_before,
    bool listener_owned, std::uint32_t listener_owner_pid,
    const process_scan::ConfiguredServerRuntimeProcess& runtime_process,
    const process_scan::ConfiguredServerReadinessBinding& binding_after);

// With a bound process: its liveness (Running, Exited, Replaced, Unavailable). Without: the
// configured server started after `started_after_unix_ms` (NotRunning when there is none or it is
// not exactly that server; Unavailable when its instance id is missing or not trimmed). Fails with
// the process-scan error unchanged.
Result<ConfiguredServerLivenessObservation> observe_configured_server_liveness_process(
    const StartupMonitorRequest& request, std::uint64_t started_after_unix_ms,
    const std::optional<ExactServerProcess>& bound_process);

// Whether a scanned process belongs to the project: canonical paths when both resolve, else the
// trimmed texts with backslashes as slashes and trailing slashes removed.
bool process_entry_matches_project_root(const process_scan::ProcessScanEntry& entry,
                                        const std::filesystem::path& project_root);

}  // namespace velmora::monitoring
