#pragma once
// The build routes' side of the project's standalone JPS broker: one Build through the broker,
// decided stage by stage (may a request go to a broker at all, can a READY broker take it at
// once, may the running broker be reused, must it be replaced for another memory policy, or
// must one be spawned), then the readiness wait and the delivery. Every failure is an outcome:
// its `request_delivered` flag tells the caller whether a Gradle fallback may run. The
// foreground form runs under the project's operation lease with an admission deadline and
// turns a closed admission into `AdmissionClosed`. Blocking.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "build_accelerator/locks.hpp"
#include "error/result.hpp"
#include "jps_client/broker_selection_checks.hpp"
#include "jps_records/build_records.hpp"
#include "jps_client/exact_stop.hpp"
#include "jps_client/foreground_boundary.hpp"
#include "jps_client/foreground_reclaimer.hpp"
#include "jps_client/launch_model.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

// What a broker Build reaches beyond this module; tests give their own launch model, checks,
// reclaimer and broker executable.
struct HeadlessJpsBuildServices {
  using ReclaimerForLaunch = std::function<std::expected<std::unique_ptr<BrokerMemoryReclamation>, std::string>(
      const LaunchStatusInputs& launch, const std::optional<std::filesystem::path>& cancel_marker,
      const build_accelerator::BuildAcceleratorOperationLease& lease, rt::Clock::time_point deadline)>;

  explicit HeadlessJpsBuildServices(ExactStopContext stop_context) : context(std::move(stop_context)) {}

  ExactStopContext context;
  LaunchModel* launch_model = &engine_launch_model();
  BrokerSelectionChecks* checks = &engine_broker_selection_checks();
  ReclaimerForLaunch reclaimer_for_launch;                 // empty: stand_in_reclamation_for_launch
  std::optional<std::filesystem::path> broker_executable;  // empty: the engine's own
};

// The foreground ceiling of a broker Build's admission deadline.
inline constexpr std::chrono::seconds kForegroundJpsCeiling{210};

// The foreground build of a request under the project's operation lease and deadline.
ForegroundHeadlessJpsBuildResult run_foreground_headless_jps_build(
    const HeadlessJpsBuildRequest& request, const build_accelerator::BuildAcceleratorOperationLease& lease,
    rt::Clock::time_point deadline, const HeadlessJpsBuildServices& services);
// The stage machine; every argument but the request is optional.
HeadlessJpsBuildOutcome run_headless_jps_build_inner(const HeadlessJpsBuildRequest& request,
                                                     std::optional<rt::Clock::time_point> deadline,
                                                     const build_accelerator::BuildAcceleratorOperationLease* lease,
                                                     AdmissionClosureSlot* slot,
                                                     const HeadlessJpsBuildServices& services);
// The stage machine with no deadline, lease or slot: what a dry run uses.
HeadlessJpsBuildOutcome run_headless_jps_build(const HeadlessJpsBuildRequest& request,
                                               const HeadlessJpsBuildServices& services);
// A recorded unsettled cancellation stays a cancellation (no fallback authority); any other
// recorded closure becomes `AdmissionClosed`.
ForegroundHeadlessJpsBuildResult complete_foreground_headless_jps_build_result(
    HeadlessJpsBuildOutcome outcome, const std::optional<ForegroundJpsAdmissionClosure>& closure);

// Whether an Application name may go to a broker: not blank, at most 256 bytes, UTF-8 without
// control characters.
bool valid_broker_application_name(std::string_view name);

// Nothing when the broker is proved stopped and settled, else the failure text. The checkpoint is
// invalidated; the plain form allows 210 s.
std::optional<std::string> stop_headless_jps_and_require_settled(const std::filesystem::path& project_root,
                                                                 const ExactStopContext& context);
std::optional<std::string> stop_headless_jps_and_require_settled_before(
    rt::Clock::time_point deadline, const std::filesystem::path& project_root,
    const std::optional<std::filesystem::path>& cancel_marker, const ExactStopContext& context);

}  // namespace velmora::headless_jps
