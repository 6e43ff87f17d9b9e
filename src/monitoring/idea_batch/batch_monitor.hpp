#pragma once
// The body of `monitor-idea-builds-batch`: the IDE build monitor of up to 32 projects in one
// long-running process, each target isolated from the others and observed again 30 seconds after
// a failure, until the process that started it goes away.
//
// Every failure of this module is a message "IDEA batch observation: {reason}".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/monitoring_config.hpp"
#include "error/result.hpp"
#include "monitoring/idea_build_monitor.hpp"
#include "monitoring/idea_build_watcher.hpp"

namespace velmora::monitoring::idea_batch {

inline constexpr std::size_t kTargetsJsonLimit = 65'536;
inline constexpr std::size_t kMaxTargets = 32;
inline constexpr std::size_t kDiagnosticBytes = 512;
inline constexpr std::chrono::seconds kRetryDelay{30};

// A validated target: the canonical root and the texts as given (untrimmed).
struct Target {
  std::filesystem::path project_root;
  std::string application_name;
  std::optional<std::string> project_name;

  bool operator==(const Target&) const = default;
};

// Validates the parent, the targets, the parent again, then runs one task per target and returns
// success once every task has ended. Prints nothing on standard output.
Status monitor_idea_builds_batch(config::MonitoringConfig monitoring, std::string targets_json,
                                 std::int32_t parent_pid);

// A guard for `pid` exactly when it is not 0 and equals the engine's direct parent.
Result<ParentProcessGuard> validate_parent(std::int32_t pid, std::optional<std::int32_t> current_parent);

// A JSON array of 1 to 32 targets, each an object with exactly `project_root`,
// `application_name` and optionally `project_name` (strings), or an array of two or three strings
// in that order; non-blank texts without control characters; roots that resolve to distinct
// existing directories.
Result<std::vector<Target>> parse_targets(std::string_view json_text);

// Runs the single-project monitor until it succeeds or the parent is gone; a failure while the
// parent lives is reported and retried after `retry_delay`. `stop` ends it too.
void observe_target(const IdeBuildMonitorRequest& request, ParentProcessGuard guard,
                    std::chrono::milliseconds retry_delay, std::size_t target_index, std::stop_token stop = {});

// The diagnostic text of an error: control characters as spaces, cut at whole characters to at
// most 512 bytes.
std::string diagnostic_text(std::string_view text);

// Writes "IDEA batch target {n}: observation failed; retry in 30s (detail limited to 512 bytes):
// {diagnostic}" as one line on standard error.
void report_target_error(std::size_t target_index, const VelmoraError& error);

}  // namespace velmora::monitoring::idea_batch
