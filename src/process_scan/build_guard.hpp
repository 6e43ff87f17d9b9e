#pragma once
// Whether a build of one project is already running in Studio or in a JPS builder, or whether
// that cannot be told safely: the project's Studio and IDE build helper processes from one
// process observation, each JPS builder attributed to a project by the strongest evidence (its
// own arguments, its Studio parent, the project's build-log generations), combined with the
// project's IDE build activity. The build-slot guard blocks on an active build, live helpers or
// an indeterminate verdict.
//
// Read-only: nothing is signalled or written. Blocking: one process observation, exact argument
// reads of JPS candidates, the file system, the native Studio probe and the activity resolver
// given. The only failure besides the observation's is a request without a project root.

#include <cstdint>
#include <vector>

#include "error/result.hpp"
#include "ide/native_studio.hpp"
#include "ide_build_activity/build_activity.hpp"
#include "process_scan/process_observation.hpp"
#include "process_scan/scan_record.hpp"
#include "process_scan/studio_runtime.hpp"

namespace velmora::process_scan {

struct ProjectBuildGuardScan {
  ide_build_activity::IdeBuildGuardVerdict ide_build_guard;
  std::vector<ProcessScanEntry> build_helpers;  // kind ide_build_helper, in attribution order
};

inline constexpr std::string_view kBuildGuardIndeterminateReason =
    "project IDE/compiler ownership is indeterminate: an unproved native project profile or ambiguous JPS "
    "generation remains live";

// The guard over `observation` at `now_ms` (ms since the Unix epoch). The request's project root
// is required ("project build guard requires an exact project root"); its Application name
// reaches the IDE classification; its result limit and start filter are not applied.
Result<ProjectBuildGuardScan> scan_project_build_guard_from_observation(
    const ProcessScanRequest& request, const ProcessObservation& observation, std::uint64_t now_ms,
    const ide_build_activity::BuildActivityResolver& resolve_activity, const ide::native_studio::Probe& probe);

// The same over a fresh observation (its error returned as it is) at the current time.
Result<ProjectBuildGuardScan> scan_project_build_guard(
    const ProcessScanRequest& request, const ide_build_activity::BuildActivityResolver& resolve_activity,
    const ide::native_studio::Probe& probe, const ObservationSource& observe = {});

}  // namespace velmora::process_scan
