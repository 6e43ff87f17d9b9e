#pragma once
// Stopping a project's configured Zedorizid server by its exact process instance: the stop key
// on its stop port first, then SIGTERM and, when it does not exit, SIGKILL of that instance; a
// forced stop sends SIGKILL at once. Unlike a fire-and-forget stop this one waits (bounded) for
// the instance to exit, so the caller's exit wait only confirms it. Blocking; any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch/command_context.hpp"
#include "commands/dispatch/command_plan.hpp"
#include "error/result.hpp"
#include "process_scan/scan_record.hpp"
#include "rt/wait.hpp"

namespace velmora::commands {

// One exact process: pid and instance id.
struct ConfiguredServerProcess {
  std::uint32_t pid = 0;
  std::string process_instance_id;
  bool operator==(const ConfiguredServerProcess&) const = default;
};

// The same-project configured server a restart stops and then reruns.
struct ConfiguredServerRerunTarget {
  ConfiguredServerProcess process;
  bool operator==(const ConfiguredServerRerunTarget&) const = default;
};

struct ConfiguredServerStop {
  ExecutedStep step;
  std::optional<ConfiguredServerProcess> stopped;  // the instance this stop ended
  std::vector<std::filesystem::path> argfiles;     // its private launch argfiles, removed once it is gone
};

// How long each stage leaves the server to exit.
inline constexpr std::chrono::seconds kServerExitGrace{10};

// The entry's instance id now, or "refusing to terminate {label} pid {pid} because its process
// instance identity is unavailable, invalid, or ambiguous".
Result<std::string> required_process_instance_id(const process_scan::ProcessScanEntry& entry, std::string_view label);

// How a configured server found after a restart's source exited stands to that source: 0 none
// found, 1 the source itself, 2 another process; the error of `required_process_instance_id` when
// the entry's instance cannot be read.
Result<int> exact_restart_target_state(const std::optional<process_scan::ProcessScanEntry>& entry,
                                       const ConfiguredServerProcess& source);

// For "stop-server" and "restart-server" outside a dry run: the target must still be, in a fresh
// scan, the exact configured server of the project and Application; else the refusal's message.
Status enforce_server_action_safety(const CommandContext& context, std::string_view label,
                                    const ConfiguredServerProcess& target);

// Stops the configured server of the context's project and Application when one runs: the
// context's expected server when it names one, else the one a fresh scan finds ("no matching
// configured server process" when none). Without soft termination a stop that has to signal the
// process fails with "soft termination of the exact configured server pid is not allowed for
// this action". A dry run finds and describes, never signals.
Result<ConfiguredServerStop> stop_configured_server_if_running(const CommandContext& context, std::string_view label,
                                                               bool allow_soft_termination, bool force,
                                                               const rt::Interrupt& interrupt = rt::Interrupt::none());

// Stops exactly `target` as above: the server action safety, then a fresh proof that the target
// is still the project's configured server ("no matching configured server process" when it is
// not, and `stopped` stays empty), then the stop itself. `stopped` is set once the target is gone.
Result<ConfiguredServerStop> stop_configured_server_if_running_with_expected_process(
    const CommandContext& context, std::string_view label, const ConfiguredServerRerunTarget& target,
    bool allow_soft_termination, bool force, const rt::Interrupt& interrupt = rt::Interrupt::none());

// True once the instance has exited: gone, its pid reused, or a zombie of that very instance
// (nothing here reaps an orphan).
bool exact_server_instance_exited(const ConfiguredServerProcess& process);

}  // namespace velmora::commands
