#pragma once
// Following one Studio build of a project from the moment a watch begins until the build has
// finished, has been stopped or the watch gives up, and publishing that build's lifecycle events
// at most once each: `build_started` when its start marker is read, then one of
// `build_completed`, `build_failed` or `build_stopped`.
//
// The observation is a blocking loop (run on the runtime's blocking pool by the watcher) that
// reads the project's three IDE logs through bounded tails, tracks the project's build helper
// processes and returns an IdeBuildWatchResult; a build whose helpers vanished without a finished
// marker is still reported, as stopped. The watcher runs on the caller's thread: it starts the
// observation, publishes the started event when the observation signals a start and turns the
// result into the completion event.
//
// Every pause is split into slices of at most 50 ms that re-test the parent guard, the maximum
// observation time and the caller's stop token.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "ide_build_activity/build_activity.hpp"
#include "monitoring/idea_build_log.hpp"
#include "monitoring/startup_monitor_request.hpp"
#include "process_scan/scan_record.hpp"
#include "rt/bounded_queue.hpp"
#include "rt/deadline.hpp"

namespace velmora::monitoring {

// The engine's direct parent process id when it is greater than 0.
std::optional<std::int32_t> current_parent_pid();

// The parent process a long-running watch must keep. Without an expected parent it is never
// stale; with one it is stale once the kernel reports another parent (or none).
struct ParentProcessGuard {
  std::optional<std::int32_t> expected_parent_pid;

  bool is_stale() const;
  // Sleeps until the guard is stale, `limit` has passed or `stop` is requested, testing the
  // guard at least every 50 ms. True when the guard went stale.
  bool wait_until_stale(std::chrono::milliseconds limit, std::stop_token stop = {}) const;

  bool operator==(const ParentProcessGuard&) const = default;
};

// One live build helper process of the project.
struct IdeBuildHelperSnapshot {
  std::string display_name;
  std::uint32_t pid = 0;

  bool operator==(const IdeBuildHelperSnapshot&) const = default;
};

// What a publishing watch did for the end of a build. Completed: a finished build without errors,
// whether or not its completed event was published.
enum class IdeBuildPublication { None, Failed, Stopped, Completed };

inline constexpr std::size_t kIdeaBuildHelperPidLimit = 256;

// The boundaries of one observation: its parent guard, its start and maximum, and the stop token
// of whoever waits for it. Ended once any of them says so.
struct IdeaBuildObservationLimits {
  ParentProcessGuard guard;
  rt::Clock::time_point started;
  rt::Clock::duration maximum;
  std::stop_token stop;

  bool ended() const;
};

// The channel through which an observation announces the build's start; the watcher holds the
// receiving end. A send after the watcher stopped listening is dropped.
using IdeBuildStartedChannel = std::shared_ptr<rt::BoundedQueue<IdeBuildStartedSignal>>;

// Sleeps until `pause` has passed or the limits end the observation, in slices of at most 50 ms.
void wait_for_idea_build_poll(std::chrono::milliseconds pause, const IdeaBuildObservationLimits& limits);

// The observation of one build over the three logs of idea_build_log_paths (logs that exist are
// read from their current end, logs that appear later from their beginning). Ends finished (a
// finished marker), stopped (a cancel click; a compiler or JPS cancellation text once its settle
// window passed; helpers that vanished without a finished marker), unresolved (guard stale,
// maximum reached, stop requested) or with an error: the tails' errors, "IDEA build observation
// exceeded its helper identity budget", the settlement's read budget error, the helper scan's
// errors.
Result<IdeBuildWatchResult> tail_idea_build_logs_with_start_signal(
    const std::vector<std::filesystem::path>& log_paths, const std::filesystem::path& primary_log_path,
    const std::filesystem::path& project_root_text, std::chrono::milliseconds maximum_observation,
    std::chrono::milliseconds poll, const std::filesystem::path& helper_scan_root,
    const IdeBuildStartedChannel& started, ParentProcessGuard guard, std::stop_token stop = {});

// Where the settlement after the build helpers disappeared stands: the start flag and the error
// collections of the observation, shared with it.
struct IdeaBuildSettlementState {
  const IdeaBuildErrorPattern& pattern;
  const std::filesystem::path& project_root;
  bool& started;
  const IdeBuildStartedChannel& signal;
  std::set<std::string>& recorded;
  std::vector<std::string>& errors;
};

// After two helper checks in a row found none of the helpers seen before: reads the logs for one
// helper settle window (a finished marker or a cancel click decides at once; another cancellation
// text is remembered), then drains each log once within 256 lines and 10 ms per log, failing with
// "IDEA build log settlement exceeded its read budget; observation rejected" past either bound.
// Nothing when no marker decided (or the limits ended the observation).
Result<std::optional<IdeaBuildLogTerminalMarker>> terminal_marker_arrived_after_helper_disappearance(
    std::vector<IdeaBuildLogTail>& tails, IdeaBuildSettlementState state, std::chrono::milliseconds poll,
    const IdeaBuildObservationLimits& limits);

// The project's live build helpers: the project build-guard scan (at most 256 results), keeping
// the entries of this project root that count as active helpers under the scan's verdict.
Result<std::vector<IdeBuildHelperSnapshot>> active_idea_build_helpers_for_project(
    const std::filesystem::path& project_root);

bool is_active_idea_build_helper_after_project_resolution(const process_scan::ProcessScanEntry& entry,
                                                          const ide_build_activity::IdeBuildGuardVerdict& verdict);

std::vector<std::uint32_t> sorted_pids(const std::set<std::uint32_t>& pids);

// One observation of the context's project, publishing its started event through the context's
// sink. Nothing when no log exists and `wait_for_log` is false. Fails with the observation's error,
// a publication error, or "IDE build watcher task failed: {e}" when the observation itself broke.
Result<std::optional<IdeBuildWatchResult>> watch_idea_build_until_finish(const StartupMonitorRequest& context,
                                                                         ParentProcessGuard guard, bool wait_for_log,
                                                                         std::stop_token stop = {});

// Publishes the build_started event unless this watch already did (the flag is set first).
Status publish_idea_build_started_once(const StartupMonitorRequest& context, const IdeBuildStartedSignal& signal,
                                       bool& published);

// One watch, then its completion event: failed (details only when detailed messages apply to the
// project), completed (only with `publish_completed`) or stopped. The startup monitor's one build
// watch before a server start has no parent to guard (an empty guard).
Result<IdeBuildPublication> watch_and_publish_idea_build(const StartupMonitorRequest& context, ParentProcessGuard guard,
                                                         bool publish_completed, bool wait_for_log,
                                                         std::stop_token stop = {});

}  // namespace velmora::monitoring
