#pragma once
// The verdicts drawn from a project's IDE build activity evidence (log_evidence.hpp) for the live
// Studio and JPS processes that process scanning observed: is the project building now, and does
// one live JPS process own an active build or sit idle. Logged events are related to processes
// by their start-time intervals: a logged process start t matches an interval [lo, hi] when
// lo <= t <= hi + 2,000 ms. Whenever the evidence does not single out one process generation the
// answer is an error text naming the rule that failed. Pure functions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ide_build_activity/build_activity.hpp"
#include "ide_build_activity/log_evidence.hpp"

namespace velmora::ide_build_activity {

struct BuildActivityVerdict {
  IdeBuildActivityKind kind = IdeBuildActivityKind::Indeterminate;
  std::string evidence;
  bool operator==(const BuildActivityVerdict&) const = default;
};
using VerdictResult = std::expected<BuildActivityVerdict, std::string>;
using StartIntervals = std::vector<std::optional<ProcessStartWindow>>;

// The verdict of one live JPS process (`own`) among all live JPS processes of the project.
VerdictResult resolve_for_jps_process(const ActivityInspection& activity, const std::optional<ProcessStartWindow>& own,
                                      const StartIntervals& all_jps);
// Every live JPS process idle, or the first one that is not.
VerdictResult resolve_all_live_jps_idle(const ActivityInspection& activity, const StartIntervals& all_jps);
// The verdict of the project as a whole at `now_ms`.
VerdictResult resolve_for_project_guard(const ActivityInspection& activity, const StartIntervals& jps,
                                        const StartIntervals& studios, std::uint64_t now_ms);

// The resolver process scanning runs with: each project's activity read from its Studio logs.
// An inspection error and every verdict error become an indeterminate verdict with that text.
BuildActivityResolver logged_build_activity_resolver();

}  // namespace velmora::ide_build_activity
