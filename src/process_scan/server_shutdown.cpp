/*
 * Gathers the evidence for a graceful stop through a chain of checks on one pid, where the first
 * failure ends the call. The public finder only takes a stable observation and hands its rows and
 * identities to the _from_rows function, which runs the chain: row, process instance, live
 * arguments, ports, project, credential. The order matters, since the later checks all read the
 * JVM arguments that the middle step extracts. An empty result means there is no such row or no
 * server JVM; every other failure is an error.
 */
#include "process_scan/server_shutdown.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "paths/paths.hpp"
#include "process_scan/exact_arguments.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/path_key.hpp"
#include "process_scan/ps_observation.hpp"
#include "process_scan/server_jvm_arguments.hpp"
#include "process_scan/server_targets.hpp"
#include "process_scan/vm_property.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {

namespace {

using Capability = ExactConfiguredServerShutdownCapability;

VelmoraError rejected(std::uint32_t pid, std::string_view why) {
  return VelmoraError::message(
      fmt::format("exact shutdown capability rejected configured server pid {}: {}", pid, why));
}

VelmoraError port_error(std::uint32_t pid, const ZedorizidRuntimePortError& error) {
  return rejected(pid, error.description());
}

// The live project identity: one absolute gw.devroot.dir naming the project, or, without any,
// an engine-owned direct launch of this project and Application.
Result<bool> identifies_project(const std::filesystem::path& canonical_root, std::string_view application_name,
                                const std::vector<std::string>& jvm_arguments) {
  // A gw.devroot.dir on the command line settles the question alone; the direct-launch evidence is
  // consulted only when there is none.
  const auto devroots = exact_vm_property_occurrences(jvm_arguments, "gw.devroot.dir");
  if (devroots.empty()) {
    return exact_app_owned_direct_launch_identifies_project(canonical_root, application_name, jvm_arguments);
  }
  // Two occurrences are no match even when they are equal, and neither is a single one without a
  // value.
  if (devroots.size() != 1 || !devroots.front()) return false;
  const std::string& value = *devroots.front();
  // A relative path would depend on the working directory of the other process, which is not known
  // here.
  if (text::trim(value).empty() || !paths::is_absolute(value)) return false;
  // Both sides go through the same key function, so they are compared in one form and not as
  // typed.
  return canonical_path_key(value) == canonical_path_key(canonical_root);
}

}  // namespace

Result<std::optional<Capability>> find_exact_configured_server_shutdown_capability(
    const std::filesystem::path& project_root, std::string_view application_name, std::uint32_t expected_pid,
    std::string_view expected_process_instance_id) {
  auto [observation, identities] = TRY(collect_process_rows_with_stable_start_identities());
  return exact_configured_server_shutdown_capability_from_rows(
      project_root, application_name, expected_pid, expected_process_instance_id, observation.rows, identities);
}

Result<std::optional<Capability>> exact_configured_server_shutdown_capability_from_rows(
    const std::filesystem::path& project_root, std::string_view application_name, std::uint32_t expected_pid,
    std::string_view expected_process_instance_id, const std::vector<ProcessRow>& rows,
    const std::map<std::uint32_t, std::string>& start_identities) {
  const std::uint32_t pid = expected_pid;
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const ProcessRow& r) { return r.pid == pid; });
  if (row == rows.end()) return std::optional<Capability>();

  const auto identity = start_identities.find(pid);
  if (identity == start_identities.end()) {
    return VelmoraError::message(
        fmt::format("exact shutdown capability for configured server pid {} has no stable process identity", pid));
  }
  // The id is built from the pid and its start identity, so a pid reused by a later process gives
  // a different id and is rejected here.
  std::string instance_id = opaque_process_instance_id(pid, identity->second);
  if (instance_id != expected_process_instance_id) {
    return VelmoraError::message(fmt::format(
        "exact shutdown capability rejected configured server pid {} because its process instance changed", pid));
  }

  // A pid above the signed range names no process the kernel can hold.
  const auto arguments = pid <= 0x7fffffffU ? exact_process_arguments(static_cast<std::int32_t>(pid)) : std::nullopt;
  // Reached both for a pid outside the signed range and for arguments that could not be read.
  if (!arguments) {
    return VelmoraError::message(
        fmt::format("exact shutdown capability could not read JVM arguments for configured server pid {}", pid));
  }
  // The row's start time is the bound for the argfile age test; any argfile modified after it
  // makes the outcome Ambiguous.
  auto outcome = exact_zedorizid_server_jvm_arguments(row->command, *arguments, row->start_time_ms);
  switch (outcome.kind) {
    case ServerJvmArgumentsOutcome::Kind::NotServer:
      return std::optional<Capability>();
    // An error and not an empty result, so the caller cannot take a possible server for an absent
    // one.
    case ServerJvmArgumentsOutcome::Kind::Ambiguous:
      return VelmoraError::message(
          fmt::format("exact shutdown capability is ambiguous for configured server pid {}: {}", pid, outcome.message));
    case ServerJvmArgumentsOutcome::Kind::Exact:
      break;
  }
  const std::vector<std::string>& jvm_arguments = outcome.jvm_arguments;

  const auto ports = exact_zedorizid_runtime_ports_allowing_concrete_stop_port_drift(jvm_arguments);
  if (!ports) return port_error(pid, ports.error());
  // Cannot wrap, because the port reader refuses a gw.port below 2: 8080 gives 8079, and 2 gives
  // 1. The cast is needed because the subtraction is done in int.
  const auto stop_port = static_cast<std::uint16_t>(ports->server_port - 1);
  // Without a live STOP.PORT the derived port is used; one that is present has to agree with it.
  if (ports->stop_port && *ports->stop_port != stop_port) {
    return rejected(pid, "live STOP.PORT differs from gw.port - 1");
  }

  std::error_code error;
  // canonical needs an existing path; the error_code overload reports a missing root as a value
  // instead of throwing.
  const std::filesystem::path canonical_root = std::filesystem::canonical(project_root, error);
  if (error) return IoError::from_errno(error.value());

  if (!TRY(identifies_project(canonical_root, application_name, jvm_arguments))) {
    return rejected(pid, "live project identity does not identify the selected project");
  }
  // An ambiguous credential ends the call through TRY, while an absent one still yields a
  // capability.
  auto credential =
      TRY(exact_server_stop_credential_from_jvm_arguments(canonical_root, application_name, jvm_arguments));
  return std::optional<Capability>(Capability{
      .process_instance_id = std::move(instance_id),
      .stop_credential = std::move(credential),
      .pid = pid,
      .stop_port = stop_port,
  });
}

}  // namespace velmora::process_scan
