#pragma once
// Starting the selected IntelliJ Application's Zedorizid server directly with `java`: the
// Application, its Java runtime and class path resolved, the port pair leased (a pair another
// project holds is moved), the before-launch Makes run while the leases carry the pair, then the
// server spawned detached with a per-launch log, a fresh stop key kept off its command line and
// both leases inherited, and followed to readiness or confirmed failure. Blocking.

#include <optional>

#include "commands/command_context.hpp"
#include "commands/command_plan.hpp"
#include "error/result.hpp"
#include "rt/wait.hpp"
#include "server_ports/allocation_lock.hpp"

namespace velmora::commands {

// What a restart hands its Start: the pair it kept, its leases and the held gate.
struct RetainedRestartServerPortReservation {
  std::string application_name;
  server_ports::ServerPortLeasePair leases;
  std::optional<server_ports::ServerPortAllocationLock> gate;
};

Result<ExecutedStep> start_intellij_application_server_with_retained_port_lease(
    const CommandContext& context, std::optional<RetainedRestartServerPortReservation> reservation,
    const rt::Interrupt& interrupt = rt::Interrupt::none());

}  // namespace velmora::commands
