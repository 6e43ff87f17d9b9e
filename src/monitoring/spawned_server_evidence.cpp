/*
 * Gathers evidence about a launched server from separate observations of its process, its
 * readiness binding and its stop port, and accepts it only when they agree. The observations
 * cannot be made at one instant, so the port evidence reads the binding before and after the
 * others and leaves the comparison to a function without side effects. The liveness look either
 * follows an instance that is already known or searches for the configured server. In the evidence
 * functions a failed observation just means no evidence, while the liveness look passes scan
 * errors of its search to the caller.
 */
#include "monitoring/spawned_server_evidence.hpp"

#include <limits>
#include <system_error>

#include "monitoring/idea_build_log.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/loopback_listener.hpp"
#include "process_scan/scan_lookups.hpp"
#include "process_scan/server_classification.hpp"
#include "text/text.hpp"

namespace velmora::monitoring {
namespace {

process_scan::ProcessInstanceLiveness liveness_of(const ExactServerProcess& process) {
  // The pid is stored unsigned but looked up as a signed 32-bit number. A value above 2147483647
  // does not fit, so it is answered as unknown without a lookup.
  if (process.pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return process_scan::ProcessInstanceLiveness::unknown;
  }
  return process_scan::exact_process_instance_liveness(static_cast<std::int32_t>(process.pid),
                                                       process.process_instance_id);
}

std::optional<ExactServerProcess> spawned_exact_process(const StartupMonitorRequest& request) {
  if (!request.spawn_signal) return std::nullopt;
  // Kind and process are read from one local state, so they belong together even if the signal
  // changes meanwhile. A Spawned state may still lack an exact process, and the result is then
  // empty.
  const auto state = request.spawn_signal->state();
  if (state.kind != StartupSpawnStateKind::Spawned) return std::nullopt;
  return state.exact_process;
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code error;
  // Resolving needs an existing path. The error-code form turns a missing or unreadable one into
  // an empty result instead of an exception, and callers then fall back to the path or text they
  // were given.
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

std::optional<process_scan::ConfiguredServerReadinessBinding> read_binding(const StartupMonitorRequest& request) {
  auto binding = process_scan::configured_server_readiness_binding(request.project_root, request.application_name,
                                                                   request.readiness_state_dir);
  // A reading error is dropped here, so the port evidence is merely absent and the caller's proof
  // that the process is alive still stands.
  if (!binding) return std::nullopt;
  return *binding;
}

std::optional<ExactSpawnedServerPortEvidence> observe_port_evidence(const StartupMonitorRequest& request,
                                                                    const ExactServerProcess& spawned) {
  const auto before = read_binding(request);
  // The stop port is the UI port minus one: 9443 gives 9442. Port 1 would give 0, and port 0 would
  // wrap to 65535 in the cast below.
  if (!before || before->port < 2) return std::nullopt;
  const auto root = canonical_path(request.project_root).value_or(request.project_root);
  auto runtime =
      process_scan::find_exact_configured_server_runtime_process(root, request.application_name, before->pid);
  // Both a failed lookup and a lookup without a match end the port evidence.
  if (!runtime || !*runtime) return std::nullopt;
  const auto owner = process_scan::exact_loopback_listener_owner_state(static_cast<std::uint16_t>(before->port - 1));
  const bool owned = owner.kind == process_scan::LoopbackListenerOwnerKind::owned;
  // This reading has to stay last: a binding rewritten during the two observations above shows up
  // as a difference between before and after.
  const auto after = read_binding(request);
  if (!after) return std::nullopt;
  return exact_spawned_server_port_evidence_from_observations(spawned, *before, owned, owner.owner_pid, **runtime,
                                                              *after);
}

}  // namespace

std::optional<ExactSpawnedServerRunningEvidence> exact_spawned_server_instance_evidence(
    const StartupMonitorRequest& request) {
  const auto first = spawned_exact_process(request);
  if (!first) return std::nullopt;
  if (liveness_of(*first) != process_scan::ProcessInstanceLiveness::same_instance_live) return std::nullopt;
  return ExactSpawnedServerRunningEvidence{first->process_instance_id, first->pid, std::nullopt};
}

std::optional<ExactSpawnedServerRunningEvidence> exact_spawned_server_running_evidence(
    const StartupMonitorRequest& request) {
  auto evidence = exact_spawned_server_instance_evidence(request);
  if (!evidence) return std::nullopt;
  const auto second = spawned_exact_process(request);
  // Without an exact process in the second reading there is nothing to check ports against, so the
  // evidence goes back with its ports empty.
  if (!second) return evidence;
  evidence->port_evidence = observe_port_evidence(request, *second);
  return evidence;
}

std::optional<ExactSpawnedServerPortEvidence> exact_spawned_server_port_evidence_from_observations(
    const ExactServerProcess& spawned, const process_scan::ConfiguredServerReadinessBinding& binding_before,
    bool listener_owned, std::uint32_t listener_owner_pid,
    const process_scan::ConfiguredServerRuntimeProcess& runtime_process,
    const process_scan::ConfiguredServerReadinessBinding& binding_after) {
  const auto& before = binding_before;
  const auto& after = binding_after;
  if (before.port < 2 || before.port != after.port || before.pid != after.pid) return std::nullopt;
  // A difference in any of these fields, even with pid and port unchanged, means the observations
  // in between cannot be tied to one state of the server.
  if (before.server_url != after.server_url || before.application_name != after.application_name ||
      before.process_instance_id != after.process_instance_id ||
      before.environment_property != after.environment_property ||
      before.environment_value != after.environment_value) {
    return std::nullopt;
  }
  // The pid alone is not enough, because the system can give it to a later process; the instance
  // id tells the two apart.
  if (before.pid != spawned.pid || before.process_instance_id != spawned.process_instance_id) return std::nullopt;
  if (!listener_owned || listener_owner_pid != before.pid) return std::nullopt;
  // The listener's pid already equals the binding's, which equals the spawned one, so this ties
  // the runtime process to the same pid. For example, pid 4321 everywhere with equal instance ids
  // and UI port 9443 yields stop port 9442.
  if (runtime_process.pid != listener_owner_pid || runtime_process.process_instance_id != spawned.process_instance_id) {
    return std::nullopt;
  }
  return ExactSpawnedServerPortEvidence{spawned.process_instance_id, listener_owner_pid,
                                        static_cast<std::uint16_t>(before.port - 1), before.port};
}

Result<ConfiguredServerLivenessObservation> observe_configured_server_liveness_process(
    const StartupMonitorRequest& request, std::uint64_t started_after_unix_ms,
    const std::optional<ExactServerProcess>& bound_process) {
  using Kind = ConfiguredServerLivenessObservation::Kind;
  // A known process is judged only by its own liveness and never leads to the search below, so
  // another server of the same Application cannot take its place.
  if (bound_process) {
    switch (liveness_of(*bound_process)) {
      case process_scan::ProcessInstanceLiveness::same_instance_live:
        return ConfiguredServerLivenessObservation::running(bound_process->process_instance_id, bound_process->pid);
      case process_scan::ProcessInstanceLiveness::gone:
        return ConfiguredServerLivenessObservation::of(Kind::Exited);
      case process_scan::ProcessInstanceLiveness::reused:
        return ConfiguredServerLivenessObservation::of(Kind::Replaced);
      case process_scan::ProcessInstanceLiveness::unknown:
        // The bound instance as a zombie has exited; it only waits for its parent to reap it.
        if (process_scan::exact_process_instance_exited_unreaped(static_cast<std::int32_t>(bound_process->pid),
                                                                 bound_process->process_instance_id)) {
          return ConfiguredServerLivenessObservation::of(Kind::Exited);
        }
        return ConfiguredServerLivenessObservation::of(Kind::Unavailable);
    }
    return ConfiguredServerLivenessObservation::of(Kind::Unavailable);
  }
  const auto pid = TRY(process_scan::find_configured_server_process_id_started_after(
      request.project_root, request.application_name, started_after_unix_ms));
  if (!pid) return ConfiguredServerLivenessObservation::of(Kind::NotRunning);
  const auto root = canonical_path(request.project_root).value_or(request.project_root);
  const auto runtime =
      TRY(process_scan::find_exact_configured_server_runtime_process(root, request.application_name, *pid));
  // The process may have ended or stopped matching since its pid was found. That counts as
  // NotRunning, which lets a watch that has not bound a process keep waiting.
  if (!runtime) return ConfiguredServerLivenessObservation::of(Kind::NotRunning);
  const auto& id = runtime->process_instance_id;
  // Later checks compare the id exactly, so an id with surrounding blanks is refused and not
  // trimmed into a different value.
  if (!id || id->empty() || text::trim(*id) != *id) return ConfiguredServerLivenessObservation::of(Kind::Unavailable);
  return ConfiguredServerLivenessObservation::running(*id, runtime->pid);
}

bool process_entry_matches_project_root(const process_scan::ProcessScanEntry& entry,
                                        const std::filesystem::path& project_root) {
  if (!entry.project_hint) return false;
  const auto hint = text::trim(*entry.project_hint);
  if (hint.empty()) return false;
  const auto entry_canonical = canonical_path(std::filesystem::path(std::string(hint)));
  const auto root_canonical = canonical_path(project_root);
  // Canonical paths are compared only as a pair. If one side cannot be resolved, both fall back to
  // text, since a resolved path set against an unresolved one could differ through a symbolic link
  // alone.
  if (entry_canonical && root_canonical) return *entry_canonical == *root_canonical;
  return normalized_path_text(hint) == normalized_path_text(text::lossy_utf8(project_root.native()));
}

}  // namespace velmora::monitoring
