/*
 * Guards the hand-over from the standalone JPS broker to another build route. The stops turn an
 * unsettled broker into a blocking error, the lease keeps headless JPS excluded, and the admission
 * gate is asked again after each wait that takes a deadline, since time may have run out or a
 * cancellation arrived meanwhile. The remaining functions unpack a broker result and clear an
 * execution fence once supervision has failed.
 */
#include "commands/build/broker_settlement.hpp"

#include <fmt/format.h>

#include "commands/build/foreground_admission.hpp"
#include "jps_client/broker_client.hpp"
#include "jps_ownership/headless_jps_ownership.hpp"

namespace velmora::commands {
namespace {

std::string settlement_text(std::string_view label, std::string_view message) {
  return fmt::format("{} is blocked because the standalone JPS broker did not prove complete settlement: {}", label,
                     message);
}

}  // namespace

Result<headless_jps::HeadlessJpsExclusionLease> acquire_foreground_headless_jps_exclusion_lease(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& cancel_file,
    rt::Clock::time_point deadline, std::string_view label) {
  TRY(ensure_foreground_build_admission_can_continue(cancel_file, deadline, label));
  auto lease = headless_jps::acquire_headless_jps_exclusion_lease_before(project_root, cancel_file, deadline);
  // The lease error keeps its text but becomes a plain Message, so callers cannot tell its
  // original kind.
  if (!lease) return VelmoraError::message(lease.error().text());
  // Waiting for the lease may have used up the deadline. On failure the local lease is destroyed
  // on return, so it is not held by a build that will not start.
  TRY(ensure_foreground_build_admission_can_continue(cancel_file, deadline, label));
  return std::move(*lease);
}

Status stop_and_require_settled_headless_jps(const std::filesystem::path& project_root, std::string_view label) {
  // The stop reports through an optional text: a value means settlement was not proven, and an
  // empty optional means success.
  if (auto message =
          headless_jps::stop_headless_jps_and_require_settled(project_root, headless_jps::exact_stop_context())) {
    return VelmoraError::message(settlement_text(label, *message));
  }
  return ok();
}

Status stop_and_require_settled_headless_jps_for_build_before(rt::Clock::time_point deadline,
                                                              const std::filesystem::path& project_root,
                                                              std::string_view label,
                                                              const std::optional<std::filesystem::path>& cancel_file) {
  TRY(ensure_foreground_build_admission_can_continue(cancel_file, deadline, label));
  const auto message = headless_jps::stop_headless_jps_and_require_settled_before(deadline, project_root, cancel_file,
                                                                                  headless_jps::exact_stop_context());
  // The stop's result is passed on unjudged, so that one function decides between a settlement
  // failure and the second gate.
  return complete_deadline_aware_headless_jps_settlement_for_build(label, cancel_file, deadline, message);
}

Status complete_deadline_aware_headless_jps_settlement_for_build(
    std::string_view label, const std::optional<std::filesystem::path>& cancel_file, rt::Clock::time_point deadline,
    const std::optional<std::string>& settlement_message) {
  // A settled broker is not enough on its own: the gate must still admit the build after the time
  // the stop took.
  if (!settlement_message) return ensure_foreground_build_admission_can_continue(cancel_file, deadline, label);
  // An unproven settlement outranks the gate, so an expired deadline cannot mask it. The kind
  // depends on whether a marker path was supplied, not on whether cancellation was requested.
  if (cancel_file)
    return VelmoraError(VelmoraError::BuildCancellationFailed{settlement_text(label, *settlement_message)});
  return VelmoraError::message(settlement_text(label, *settlement_message));
}

Result<headless_jps::HeadlessJpsBuildOutcome> require_foreground_jps_command_outcome(
    headless_jps::ForegroundHeadlessJpsBuildResult result) {
  // The closed case has to be handled first, because std::get below throws when the variant holds
  // another alternative.
  if (auto* closed = std::get_if<headless_jps::AdmissionClosed>(&result)) {
    return VelmoraError::message(
        "standalone JPS foreground admission closed before request delivery; Gradle fallback is forbidden: " +
        closed->reason);
  }
  return std::get<headless_jps::HeadlessJpsBuildOutcome>(std::move(result));
}

Status reconcile_build_accelerator_fence_after_supervisor_failure(build_accelerator::BuildAcceleratorBuildLease& lease,
                                                                  std::uint8_t settlement_code) {
  // The fence is read only after its presence is confirmed. Codes 0 and 1 go on to the clean-up;
  // from 2 upwards the fence stays as it is and the call still succeeds.
  if (settlement_code >= 2 || !lease.fence()) return ok();
  // In this phase the fence is kept and an error returned, so a failed supervision cannot erase
  // the record of a forwarded native build.
  if (lease.fence()->fence.phase == build_accelerator::BuildExecutionFencePhase::NativeForwarded) {
    return VelmoraError::message("Build Accelerator external supervisor cannot clear a native-forwarded fence");
  }
  // Replacing with nullopt removes the fence, and a failure to do so becomes this function's
  // result.
  return lease.replace_fence(std::nullopt);
}

}  // namespace velmora::commands
