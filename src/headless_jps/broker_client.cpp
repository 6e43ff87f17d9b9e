/*
 * Answers build and stop requests for a project's broker. A build passes the lease and launch
 * checks and then still ends as unavailable, with the text of the first obstacle met. A stop hands
 * the work to the settlement proof and reduces its result to an optional failure text, so an empty
 * optional means success.
 */
#include "headless_jps/broker_client.hpp"

#include "headless_jps/launch_model.hpp"

namespace velmora::headless_jps {

ForegroundHeadlessJpsBuildResult run_foreground_headless_jps_build(
    const HeadlessJpsBuildRequest& request, const build_accelerator::BuildAcceleratorOperationLease& lease,
    rt::Clock::time_point) {
  // The lease must cover this very project root; otherwise the launch is not even looked up.
  if (auto owned = lease.require_project_root(request.project_root); !owned) {
    return HeadlessJpsBuildOutcome::unavailable(owned.error().text());
  }
  return run_headless_jps_build_inner(request);
}

HeadlessJpsBuildOutcome run_headless_jps_build_inner(const HeadlessJpsBuildRequest& request) {
  // A Build starts from its validated launch; without one nothing reaches a broker.
  auto launch = engine_launch_model().discover_build_main_launch(request.project_root, request.ide_app_path,
                                                                 std::optional<std::string>(request.application_name));
  if (!launch) return HeadlessJpsBuildOutcome::unavailable(launch.error().text());
  // Even a valid launch ends here, so callers must not read an accepted launch as a build that
  // ran.
  return HeadlessJpsBuildOutcome::unavailable(std::string(kLaunchModelNotBuilt));
}

std::optional<std::string> stop_headless_jps_and_require_settled(const std::filesystem::path& project_root,
                                                                 const ExactStopContext& context) {
  // Only a missing proof is reported as a failure. The status taken from an obtained proof is
  // deliberately discarded.
  auto proof = stop_and_prove_exact_broker_settlement(project_root, RestartCheckpointDisposition::Invalidate, context);
  if (!proof) return proof.error().text();
  (void)std::move(*proof).into_status();
  return std::nullopt;
}

std::optional<std::string> stop_headless_jps_and_require_settled_before(
    rt::Clock::time_point deadline, const std::filesystem::path& project_root,
    const std::optional<std::filesystem::path>& cancel_marker, const ExactStopContext& context) {
  // Differs from the plain form in the caller's own deadline and the optional cancel marker; the
  // checkpoint is invalidated here too.
  auto proof = stop_and_prove_exact_broker_settlement_before(project_root, deadline, cancel_marker,
                                                             RestartCheckpointDisposition::Invalidate, context);
  if (!proof) return proof.error().text();
  (void)std::move(*proof).into_status();
  return std::nullopt;
}

}  // namespace velmora::headless_jps
