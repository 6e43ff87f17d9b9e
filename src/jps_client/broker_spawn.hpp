#pragma once
// Starting a project's persistent broker: the engine's own executable again with
// "headless-jps-broker", in a new session, with a cleared environment, the null device as input
// and the project's broker log as output and error. The client takes the log's spawn/run lock
// and marks a run boundary first, and the broker inherits the locked open file, so the lock lives
// as long as the broker. A dedicated thread started before the process reaps it; the client
// hands the child over once it gives up its own log descriptor. Blocking.

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "jps_state/broker_log.hpp"
#include "jps_state/broker_paths.hpp"
#include "platform/spawn.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

struct HeadlessJpsBrokerRequest {
  std::filesystem::path project_root;
  std::string application_name;
  std::optional<std::filesystem::path> ide_app_path;
  bool block_build_on_low_memory = true;
};

struct SpawnedBroker {
  std::promise<platform::SpawnedChild> reaper;  // the reaper thread waits for the child on it
  pid_t pid = -1;
  platform::SpawnedChild child;
  RetainedBrokerLog log_run;
};

struct PersistentBrokerSpawnError {
  enum class Kind : std::uint8_t { Cancelled, DeadlineReached, StoppedFailed, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // StoppedFailed and Failed
  std::string into_reason() &&;
};

std::vector<std::string> broker_spawn_arguments(const HeadlessJpsBrokerRequest& request);

// `executable` is the engine's own unless given (tests start a fake broker).
std::variant<SpawnedBroker, PersistentBrokerSpawnError> spawn_persistent_broker(
    const HeadlessJpsBrokerRequest& request, const BrokerPaths& paths,
    const std::optional<std::filesystem::path>& cancel_marker, std::optional<rt::Clock::time_point> deadline,
    const std::optional<std::filesystem::path>& executable = std::nullopt);

// "exit status: N" or "signal: N" of a raw wait status.
std::string broker_exit_text(int wait_status);
// "persistent JPS broker exited before READY ({status}): {log}"; after a failed exit the log's
// last line, the broker's failure, comes first and the lines before it follow in parentheses.
std::string broker_exited_before_ready_text(int wait_status, std::string log);

// The log lines this start wrote, or "[no current broker spawn log is available]".
std::string spawned_broker_log_diagnostic(const BrokerPaths& paths, const std::optional<SpawnedBroker>& spawned);

// Closes the client's log descriptor and hands the child to its reaper; an empty slot is left as is.
void release_client_spawn_run_handle_before_stop(std::optional<SpawnedBroker>& slot);

}  // namespace velmora::headless_jps
