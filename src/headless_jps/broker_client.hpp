#pragma once
// The build routes' side of the project's standalone JPS broker. The broker itself (its daemon,
// protocol, foreground builds and memory reclamation) is not built in this engine, so these are
// its honest stand-ins:
// - a foreground or dry-run build answers "unavailable" with no request delivered;
// - a stop proves settlement only for a project that has no broker state at all (no durable
//   fence, shutdown marker, socket or broker log); anything else cannot be proved settled.
// Blocking file-system checks only; nothing is started, signalled or written.

#include <filesystem>
#include <optional>
#include <string>

#include "build_accelerator/locks.hpp"
#include "error/result.hpp"
#include "headless_jps/build_records.hpp"
#include "headless_jps/exact_stop.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

// The foreground build of a request under the project's operation lease and deadline.
ForegroundHeadlessJpsBuildResult run_foreground_headless_jps_build(
    const HeadlessJpsBuildRequest& request, const build_accelerator::BuildAcceleratorOperationLease& lease,
    rt::Clock::time_point deadline);
// The broker build itself, as a dry run uses it.
HeadlessJpsBuildOutcome run_headless_jps_build_inner(const HeadlessJpsBuildRequest& request);

// Nothing when the broker is proved stopped and settled, else the failure text. The checkpoint is
// invalidated; the plain form allows 210 s.
std::optional<std::string> stop_headless_jps_and_require_settled(const std::filesystem::path& project_root,
                                                                 const ExactStopContext& context);
std::optional<std::string> stop_headless_jps_and_require_settled_before(
    rt::Clock::time_point deadline, const std::filesystem::path& project_root,
    const std::optional<std::filesystem::path>& cancel_marker, const ExactStopContext& context);

}  // namespace velmora::headless_jps
