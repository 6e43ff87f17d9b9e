/*
 * Accepts or refuses a status that was read from a live broker, for one selection.
 * inspect_live_selection checks the launch identity and then splits. A status without children or
 * session is judged against the durable fence, the process table and an ownership scan, and leaves
 * with its Application filled in and a fresh seal. A status in any other state has to name the
 * Application itself, together with a scope that observed_scope allows. On both paths the broker
 * endpoint is resolved again after the ownership check, so the answer holds for the broker that
 * gave the status. The fence is read here but not changed.
 */
#include "jps_client/status_observation/live_selection.hpp"

#include "jps_client/broker_transport.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_launch/launch_status.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_state/process_settlement.hpp"

namespace velmora::headless_jps::status_observation {

namespace {

using Phase = HeadlessJpsPhase;

Status fail(std::string_view text) { return VelmoraError::message(std::string(text)); }

SelectedScopeIdentity scope_identity(const ResolvedBuildScope& scope) {
  return SelectedScopeIdentity{scope.request_kind, scope.scope_parameter_fingerprint};
}

// The phases after `ready`.
bool active_phase(Phase phase) {
  return phase == Phase::Building || phase == Phase::ReplacementPreloading || phase == Phase::Stopping ||
         phase == Phase::Failed;
}

// Resolves the endpoint afresh on each call and compares it whole; `changed` lets the caller say
// at which stage the difference showed.
Status require_endpoint(const BrokerPaths& paths, const LaunchStatusInputs& launch, const ExpectedBrokerEndpoint& bound,
                        std::string_view changed) {
  auto now = TRY(expected_broker_endpoint(paths, launch.project_root));
  if (now != bound) return fail(changed);
  return ok();
}

constexpr std::string_view kChangedDuringInspection = "observed JPS broker endpoint changed during inspection";

}  // namespace

// A status that already names a controller is not passive even in a preload phase, so it has to
// pass the full identity checks instead of the fence proof.
bool is_passive_preload_status(const HeadlessJpsStatus& status) {
  if (status.phase != Phase::Preloading && status.phase != Phase::ReplacementPreloading) return false;
  return status.identity && !status.identity->controller_pid && !status.identity->builder_pid &&
         !status.identity->session_id;
}

Result<ResolvedBuildScope> observed_scope(const std::optional<std::string>& observed_kind, HeadlessJpsPhase phase,
                                          const ResolvedBuildScope& selected, bool compile_tests) {
  // An absent request kind does not speak against the selection, so the selected scope stands;
  // inspect_live_selection still has the identity checked against it.
  if (!observed_kind || *observed_kind == selected.request_kind) return selected;
  if (active_phase(phase)) {
    // A rebuild is resolved with test compilation on whatever the launch says, while a make
    // follows the launch's setting. In phase Ready neither applies: an observed project_make is
    // refused there unless it is the selected kind.
    if (*observed_kind == "project_rebuild") return resolve_project_build_scope_with_rebuild(true, true);
    if (*observed_kind == "project_make") return resolve_project_build_scope_with_rebuild(compile_tests, false);
  }
  return VelmoraError::message("observed JPS request is not the selected Make or an allowed active fixed Build scope");
}

Status validate_passive_preload_fence(const HeadlessJpsStatus& status, const DurableBrokerFence& fence,
                                      const LiveSelection& selection, const ExpectedBrokerEndpoint& endpoint) {
  TRY(validate_status_launch_identity(status, selection.launch));
  if (!status.identity) return fail("passive preload lost its identity");
  const HeadlessJpsIdentity& identity = *status.identity;
  DurableBrokerPhase expected{};
  // The phase must agree with both flags. A first preload has no healthy broker and no delivered
  // request behind it, while a replacement is prepared by a broker that is healthy and has
  // delivered one; a mixture of the two is refused.
  if (status.phase == Phase::Preloading && !status.healthy && !status.request_delivered) {
    expected = DurableBrokerPhase::Preloading;
  } else if (status.phase == Phase::ReplacementPreloading && status.healthy && status.request_delivered) {
    expected = DurableBrokerPhase::ReplacementPreloading;
  } else {
    return fail("passive observation is not coherent broker preparation");
  }
  // The identity may not name a child, session or request yet, and an Application name is compared
  // only when present. The process instance is compared besides the pid because a pid can be
  // reused. A fence phase of Ready is accepted next to the expected one, since the preload may
  // complete between the reading of the status and of the fence.
  const bool bounded =
      !status.ready && !identity.controller_pid && !identity.builder_pid && !identity.session_id &&
      !identity.request_kind && !identity.scope_parameter_fingerprint && !identity.request_fingerprint &&
      (!identity.application_name || *identity.application_name == selection.application) &&
      fence.broker.pid == endpoint.broker.pid &&
      fence.broker.process_instance_id == endpoint.broker.process_instance_id && fence.broker_socket.device &&
      fence.broker_socket.inode && *fence.broker_socket.device == endpoint.socket_device &&
      *fence.broker_socket.inode == endpoint.socket_inode &&
      fence.request_write_state == JpsRequestWriteState::NotAttempted &&
      (fence.phase == DurableBrokerPhase::Ready || fence.phase == expected);
  if (!bounded) return fail("passive JPS preparation lost its exact broker/generation boundary");
  TRY(validate_durable_selection_identity(fence, selection.launch, selection.application,
                                          scope_identity(selection.scope)));
  return ok();
}

Result<DurableBrokerFence> inspect_live_selection_with_validator(const BrokerPaths& paths,
                                                                 const ExpectedBrokerEndpoint& endpoint,
                                                                 const HeadlessJpsStatus& status,
                                                                 const LiveSelection& selection) {
  // Compared before the fence is read and again at the end, so that the fence and process facts
  // gathered in between belong to a single endpoint.
  TRY(require_endpoint(paths, selection.launch, endpoint, kChangedDuringInspection));
  auto read = TRY(read_durable_broker_fence(paths.fence_path, selection.launch.project_root));
  if (!read) return VelmoraError::message("observed JPS preload fence disappeared");
  DurableBrokerFence fence = std::move(read->fence);
  if (fence.broker_socket.path != paths.socket_path) {
    return VelmoraError::message("observed preload fence names another broker socket");
  }
  TRY(validate_passive_preload_fence(status, fence, selection, endpoint));
  TRY(verify_durable_fence_ownership(fence));
  // Preparation records the controller first and the builder later, so a child the fence does not
  // name yet is skipped; one it does name must still be that same process.
  for (const auto* child : {&fence.controller, &fence.builder}) {
    if (*child && observe_durable_process(**child) != DurableProcessObservation::Current) {
      return VelmoraError::message("observed JPS preload child identity is not current");
    }
  }
  TRY(require_endpoint(paths, selection.launch, endpoint,
                       "observed JPS broker endpoint changed during ownership proof"));
  return fence;
}

Result<HeadlessJpsStatus> inspect_live_selection(BoundStatus bound, const BrokerPaths& paths,
                                                 const LiveSelection& selection,
                                                 const LiveSelectionServices& services) {
  // This refers into the by-value parameter, which is why the returns below need an explicit move
  // to avoid a copy.
  HeadlessJpsStatus& status = bound.status;
  TRY(validate_status_launch_identity(status, selection.launch));
  if (!status.identity) return VelmoraError::message("live JPS status has no identity");
  if (is_passive_preload_status(status)) {
    const DurableBrokerFence first =
        TRY(inspect_live_selection_with_validator(paths, bound.endpoint, status, selection));
    TRY(services.launch_model.validate_selected_application(selection.launch, selection.application));
    // Hands the scan the builder this broker is preparing as its own, so that it is not counted as
    // another owner; empty while no builder is recorded.
    const std::optional<std::uint32_t> builder =
        first.builder ? std::optional<std::uint32_t>(first.builder->pid) : std::nullopt;
    TRY(services.ensure_ownership(selection.launch.project_root, builder));
    const DurableBrokerFence again =
        TRY(inspect_live_selection_with_validator(paths, bound.endpoint, status, selection));
    // Both proofs can pass although the generation moved on between them. A first ordinal of 7 and
    // a second of 8 ends the inspection here.
    if (first.fs_event_ordinal != again.fs_event_ordinal) {
      return VelmoraError::message("JPS compiler generation advanced during passive inspection");
    }
    // The name goes in before the seal, because the seal covers the status's encoding and a later
    // change would no longer match it.
    status.identity->application_name = std::string(selection.application);
    TRY(seal_presentation(status));
    return std::move(status);
  }
  const HeadlessJpsIdentity& identity = *status.identity;
  // Past passive preload a missing name is refused as well as a different one.
  if (!identity.application_name || *identity.application_name != selection.application) {
    return VelmoraError::message("live JPS broker belongs to another selected Application");
  }
  // The identity is checked against the scope the broker is really working on, which in an active
  // phase may differ from the selected one.
  const ResolvedBuildScope scope =
      TRY(observed_scope(identity.request_kind, status.phase, selection.scope, selection.compile_tests));
  TRY(services.checks.validate_live_scope_identity(identity, scope));
  TRY(services.launch_model.validate_selected_application_and_ownership(selection.launch, selection.application,
                                                                        identity.builder_pid));
  TRY(require_endpoint(paths, selection.launch, bound.endpoint, kChangedDuringInspection));
  return std::move(status);
}

}  // namespace velmora::headless_jps::status_observation
