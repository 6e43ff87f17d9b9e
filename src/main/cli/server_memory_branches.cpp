/*
 * Connects the server-memory subcommands to the monitor library. Each function builds its request
 * from the command's fields and makes one library call. The inspection and the reset share
 * `target_of` and print through `print_json`, while the other two return the library's Status
 * directly.
 */
#include "cli/server_memory_branches.hpp"

#include <unistd.h>

#include "cli/print_json.hpp"
#include "server_memory_monitor/batch.hpp"
#include "server_memory_monitor/inspection.hpp"
#include "server_memory_monitor/monitor.hpp"

namespace velmora::cli {

namespace {

// Fills the request by position, so the order must match the struct. The accessors expect a value
// in all three fields; the inspection, where they are optional, counts them before it calls this.
server_memory_monitor::ServerMemoryResetRequest target_of(const Commands& command) {
  return {command.path("project_root"), command.text("application_name"), command.text("environment")};
}

}  // namespace

Status run_monitor_server_memory(const Commands& command) {
  server_memory_monitor::ServerMemoryMonitorRequest request;
  request.project_root = command.path("project_root");
  request.application_name = command.text("application_name");
  request.environment = command.text("environment");
  // The parser admits only 32-bit values for both pids.
  request.server_pid = static_cast<std::uint32_t>(command.number("server_pid"));
  request.process_instance_id = command.text("process_instance_id");
  request.parent_pid = static_cast<std::uint32_t>(command.number("parent_pid"));
  return server_memory_monitor::monitor_server_memory(std::move(request));
}

Status run_inspect_server_memory(const Commands& command) {
  // Each comparison adds 0 or 1, so the sum is the number of options given. A project root and an
  // application without an environment make 2, which reaches the error at the end instead of being
  // taken for the whole store.
  const int given = (command.optional_path("project_root") != nullptr) +
                    (command.optional_text("application_name") != nullptr) +
                    (command.optional_text("environment") != nullptr);
  if (given == 3) {
    return print_json(TRY(server_memory_monitor::inspect_server_memory_target(target_of(command))),
                      command.flag("pretty"));
  }
  if (given == 0) {
    return print_json(TRY(server_memory_monitor::inspect_server_memory_profiles()), command.flag("pretty"));
  }
  return VelmoraError::message(
      "exact server-memory inspection requires project root, Application, and environment together");
}

Status run_inspect_server_memory_batch(const Commands& command) {
  // The batch gets the descriptor itself because it writes its own output.
  return server_memory_monitor::batch::run(command.text("targets_json"), STDOUT_FILENO);
}

Status run_reset_server_memory(const Commands& command) {
  return print_json(TRY(server_memory_monitor::reset_server_memory_profile(target_of(command))),
                    command.flag("pretty"));
}

}  // namespace velmora::cli
