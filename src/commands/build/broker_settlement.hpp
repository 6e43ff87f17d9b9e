#pragma once
// What every route that compiles a project outside its standalone JPS broker shares: the settled
// stop of the broker before it starts, the project's headless JPS exclusion lease held while it
// works, the check that turns a foreground broker result into an outcome, and the clean-up of the
// Build Accelerator execution fence after a failed supervision. Blocking (file locks, the stop).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "build_accelerator/fence.hpp"
#include "error/result.hpp"
#include "jps_records/build_records.hpp"
#include "jps_state/exclusion_lease.hpp"
#include "rt/deadline.hpp"

namespace velmora::commands {

// The admission gate, the lease before the deadline under the marker, the gate again (the lease is
// released when it then fails).
Result<headless_jps::HeadlessJpsExclusionLease> acquire_foreground_headless_jps_exclusion_lease(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& cancel_file,
    rt::Clock::time_point deadline, std::string_view label);

// "{label} is blocked because the standalone JPS broker did not prove complete settlement: {}".
Status stop_and_require_settled_headless_jps(const std::filesystem::path& project_root, std::string_view label);
Status stop_and_require_settled_headless_jps_for_build_before(rt::Clock::time_point deadline,
                                                              const std::filesystem::path& project_root,
                                                              std::string_view label,
                                                              const std::optional<std::filesystem::path>& cancel_file);
// With a settlement message: BuildCancellationFailed with a marker, Message without; otherwise the
// admission gate.
Status complete_deadline_aware_headless_jps_settlement_for_build(
    std::string_view label, const std::optional<std::filesystem::path>& cancel_file, rt::Clock::time_point deadline,
    const std::optional<std::string>& settlement_message);

// "standalone JPS foreground admission closed before request delivery; Gradle fallback is
// forbidden: {}" for a closed admission; the outcome otherwise.
Result<headless_jps::HeadlessJpsBuildOutcome> require_foreground_jps_command_outcome(
    headless_jps::ForegroundHeadlessJpsBuildResult result);

// Settlement code 2 or more, or no fence: nothing. Otherwise the fence is removed; a
// native-forwarded one is refused.
Status reconcile_build_accelerator_fence_after_supervisor_failure(build_accelerator::BuildAcceleratorBuildLease& lease,
                                                                  std::uint8_t settlement_code);

}  // namespace velmora::commands
