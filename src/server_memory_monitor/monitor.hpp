#pragma once
// `monitor-server-memory`: follows one exact running server JVM until it exits, the engine's
// parent goes away or SIGTERM/SIGINT arrives, sampling its heap every 5 s from its
// performance data, checkpointing the launch into the tuning store every 30 s (as if it ended
// by cancellation, or out of memory once the launch's own output shows it) and recording the
// completed launch with its outcome at the end. Blocks its thread for the server's life; writes
// nothing on standard output.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "process_scan/instance_id.hpp"
#include "server_memory_tuning/launch.hpp"

namespace velmora::server_memory_monitor {

struct ServerMemoryMonitorRequest {
  std::filesystem::path project_root;
  std::string application_name;
  std::string environment;
  std::uint32_t server_pid = 0;
  std::string process_instance_id;
  std::uint32_t parent_pid = 0;
};

struct MonitorCadence {
  std::chrono::milliseconds sample{5'000};
  std::chrono::milliseconds checkpoint{30'000};
};

Status monitor_server_memory(ServerMemoryMonitorRequest request);
// The same with other intervals (tests).
Status monitor_server_memory_with(ServerMemoryMonitorRequest request, MonitorCadence cadence);

// Exact text: not empty after trimming Unicode white space, equal to its trimmed form, no NUL.
// Else "server-memory {label} must be non-empty exact text".
Status validate_exact_argument(std::string_view label, std::string_view value);

// Sets TERMINATION_REQUESTED and nothing else.
void termination_signal_handler(int signal_number);

// Continues a stored launch of the same exact process and bounds: the live launch takes its
// start time. Else "server-memory history does not match the exact live launch".
Status resume_exact_launch_start(server_memory_tuning::ServerMemoryLaunch& live,
                                 const server_memory_tuning::CompletedServerMemoryLaunch& stored,
                                 std::uint64_t now_unix_ms);

// The outcome the pid's state ends sampling with, or nothing while the expected instance runs.
std::optional<server_memory_tuning::LaunchOutcome> process_state_terminal_outcome(
    const process_scan::ProcessInstanceState& state, std::string_view expected_instance_id);

// telemetry_unavailable is the command's failure; every other outcome is success.
Status monitor_command_result(server_memory_tuning::LaunchOutcome outcome);

}  // namespace velmora::server_memory_monitor
