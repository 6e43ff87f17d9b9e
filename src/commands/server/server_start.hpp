#pragma once
// Starting the selected IntelliJ Application's Zedorizid server directly with `java`: the
// Application, its Java runtime and class path resolved, the port pair leased (a pair another
// project holds is moved), the before-launch Makes run while the leases carry the pair, then the
// server spawned detached with a per-launch log, a fresh stop key kept off its command line and
// both leases inherited, and followed to readiness or confirmed failure. Blocking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch/command_context.hpp"
#include "commands/dispatch/command_plan.hpp"
#include "commands/server/server_stop.hpp"
#include "error/result.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"
#include "rt/wait.hpp"
#include "server_ports/allocation_lock.hpp"

namespace velmora::commands {

// What a restart hands its Start: the pair it kept, its leases and the held gate.
struct RetainedRestartServerPortReservation {
  std::string application_name;
  server_ports::ServerPortLeasePair leases;
  std::optional<server_ports::ServerPortAllocationLock> gate;
};

// The selected Application's name and its gw.port / STOP.PORT pair as its launch settings give it.
struct ServerLaunchPortPair {
  std::string application_name;
  std::uint16_t stop_port = 0;
  std::uint16_t gw_port = 0;
  bool operator==(const ServerLaunchPortPair&) const = default;
};
Result<ServerLaunchPortPair> resolve_selected_server_launch_port_pair(const CommandContext& context,
                                                                      std::string_view action_label);

// The configured server of the context's project and `configuration` that a restart stops and
// reruns, from a fresh scan: none when none runs; the instance-identity refusal of
// `required_process_instance_id` when the found one's cannot be read.
Result<std::optional<ConfiguredServerRerunTarget>> find_same_project_application_server_for_parallel_policy(
    const CommandContext& context, const project::IdeaRunConfiguration& configuration);

// The gate, polled every poll interval for at most the step time-out: "timed out while waiting for
// another Velmora server-port allocation or restart operation".
Result<server_ports::ServerPortAllocationLock> acquire_server_port_allocation_gate(const CommandContext& context,
                                                                                   const rt::Interrupt& interrupt);

// "retained Zedorizid server port pair [{}, {}] for IntelliJ Application `{}` through final launch
// revalidation".
std::string retained_server_port_lease_message(const ServerLaunchPortPair& pair);

// The leases of the Application's pair under the held gate, or, when another launch holds them, of
// the next free pair gw.port + 2, + 4, … (probe, lease, probe), which is written into the
// Application; `reassignment` is then the line reporting the move. A pair leased here is still
// probed, so a foreign listener is refused.
struct LeasedServerPortPair {
  server_ports::ServerPortLeasePair leases;
  std::optional<std::string> reassignment;
};
Result<LeasedServerPortPair> acquire_or_reassign_server_port_pair_under_allocation_lock(
    const CommandContext& context, const server_ports::ServerPortAllocationLock& gate, std::uint16_t gw_port);

// Announces a moved pair as a "server-port-repair" event of the run's lifecycle sink.
void publish_server_port_reassignment(const CommandContext& context, const std::string& text);

// Before a start that is not a dry run, re-arms a stale IDE console capture of the selected
// Application and announces it as a "server-launch-repair" event; true when it rewrote the run
// configuration. The repair's refusals are returned.
Result<bool> repair_stale_ide_console_capture_before_start(const CommandContext& context);

Result<ExecutedStep> start_intellij_application_server_with_retained_port_lease(
    const CommandContext& context, std::optional<RetainedRestartServerPortReservation> reservation,
    const rt::Interrupt& interrupt = rt::Interrupt::none());

}  // namespace velmora::commands
