#pragma once
// The Build Accelerator's road for a project Build: delivery to the project's standalone JPS
// broker with its one adaptive out-of-memory retry, the decision every broker outcome leads to
// (the Build's result, an error, or the fixed Gradle fallback while no request reached the
// compiler), and what the fixed fallback changes when the accelerator applies. Blocking: plans,
// the broker client, file checks.

#include <filesystem>
#include <optional>
#include <string>

#include "build_accelerator/locks.hpp"
#include "error/result.hpp"
#include "jps_records/build_records.hpp"
#include "process/command_spec.hpp"
#include "process/process_output.hpp"
#include "rt/deadline.hpp"

namespace velmora::commands {

// A delivered compiler attempt that failed with confirmed heap exhaustion withholds the fallback:
// whatever its retry yields is reported as delivered.
headless_jps::HeadlessJpsBuildOutcome preserve_delivered_jps_oom_when_retry_never_started(
    const headless_jps::HeadlessJpsBuildOutcome& previous, headless_jps::HeadlessJpsBuildOutcome retry);
headless_jps::ForegroundHeadlessJpsBuildResult preserve_foreground_jps_result_with_withheld_fallback_authority(
    headless_jps::ForegroundHeadlessJpsBuildResult result,
    const std::optional<headless_jps::HeadlessJpsBuildOutcome>& previous);

// A dry run asks the broker without memory planning; a real Build plans, delivers and retries once
// after a delivered Java heap failure.
Result<headless_jps::ForegroundHeadlessJpsBuildResult> run_adaptive_headless_jps_build(
    const headless_jps::HeadlessJpsBuildRequest& request,
    const build_accelerator::BuildAcceleratorOperationLease* operation_lease,
    std::optional<rt::Clock::time_point> deadline);

// The Build's result, or the reason of the fixed fallback when no request reached the compiler.
struct BrokerDecision {
  std::optional<process::ProcessOutput> output;
  std::optional<std::string> fallback_reason;
};
Result<BrokerDecision> decide_broker_outcome(const headless_jps::HeadlessJpsBuildOutcome& outcome, bool dry_run,
                                             bool with_cancel_marker);

// "Standalone JPS was not delivered; fixed Gradle fallback was selected because: {reason}\nFixed
// Gradle fallback memory admission failed: {error}", the reason cut at 8192 bytes.
VelmoraError accelerator_fallback_admission_error(const std::optional<std::string>& reason, VelmoraError error);

// The fixed Build run with the project's Gradle cache as its user home and the exact Java runtime;
// `spec` changes only when every check passed.
Status apply_build_accelerator_to_external_spec(process::CommandSpec& spec, const std::filesystem::path& project_root,
                                                bool application_selected,
                                                const std::optional<std::filesystem::path>& java_home);

}  // namespace velmora::commands
