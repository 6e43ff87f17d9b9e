// The request boundary checks of a prepared compiler.
#include "jps_compiler/prepared_jps_build.hpp"

#include <algorithm>
#include <cctype>

#include "jps_state/fence_generation.hpp"
#include "jps_launch/generation_fingerprint.hpp"
#include "jps_state/owned_child_settlement.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_state/process_settlement.hpp"

namespace velmora::headless_jps {
namespace {

Status boundary_refusal(std::string_view text) { return VelmoraError::message(std::string(text)); }

// An unset field never matches, not even an empty expected value, so a fence without a recorded
// request fails the comparisons built on this.
bool present_and_equal(const std::optional<std::string>& field, std::string_view expected) {
  return field && *field == expected;
}

// The fence's request fields name exactly the scope's request.
bool records_request_of(const DurableBrokerFence& fence, const ResolvedBuildScope& scope) {
  return present_and_equal(fence.request_kind, scope.request_kind) &&
         present_and_equal(fence.scope_parameter_fingerprint, scope.scope_parameter_fingerprint) &&
         present_and_equal(fence.request_fingerprint, scope.request_fingerprint);
}

bool is_current(const DurableProcessIdentity& identity) {
  return observe_durable_process(identity) == DurableProcessObservation::Current;
}

// Accepts upper-case and lower-case digits. The cast matters because isxdigit is undefined for
// negative char values.
bool is_hex_fingerprint(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

// The exit check leaves the child unreaped, so the settlement that follows still reaps it and
// finds its status.
Status PreparedJpsBuild::validate_children_alive() {
  Parts& parts = state_->parts;
  // An outer failure means the process could not be inspected; an empty inner value means it has
  // not exited. The controller is looked at first, so its exit is the one reported when both are
  // gone.
  const auto controller = exited_without_reaping(parts.controller);
  if (!controller) return boundary_refusal("cannot inspect JPS controller: " + controller.error());
  if (*controller) {
    // The wait comes before text() is read so that the refusal can carry what the controller
    // printed as it ended.
    await_ends({&parts.controller_stderr});
    return boundary_refusal("JPS controller exited while marked READY (" + wait_status_display(**controller) +
                            "): " + parts.controller_stderr.text());
  }
  const auto builder = exited_without_reaping(parts.builder);
  if (!builder) return boundary_refusal("cannot inspect BuildMain: " + builder.error());
  if (*builder) {
    await_ends({&parts.builder_stdout, &parts.builder_stderr});
    return boundary_refusal("BuildMain exited while marked READY (" + wait_status_display(**builder) +
                            "): " + parts.builder_stdout.text() + parts.builder_stderr.text());
  }
  return ok();
}

// Stops at the first refusal, starting with the children. The server probe applies only to
// project_rebuild, and a probe that fails refuses just as a live server does, because absence was
// not shown.
Status PreparedJpsBuild::validate_prewrite_health(const RequestBoundaryProbes& probes) {
  TRY(validate_children_alive());
  const Parts& parts = state_->parts;
  TRY(probes.rediscover_generation(parts.launch, parts.application));
  if (parts.scope.request_kind == "project_rebuild") {
    // The full-build diagnostic needs the project's target server stopped.
    const auto live = probes.live_server_activity(parts.launch.project_root);
    if (!live) return boundary_refusal("cannot revalidate full-build server exclusion: " + live.error().text());
    if (*live)
      return boundary_refusal("a target server appeared before the full-build diagnostic; no request delivered");
  }
  // The builder's pid is handed over so that the proof can tell this preparation's own BuildMain
  // from another one.
  return probes.ensure_ownership(parts.launch.project_root, static_cast<std::uint32_t>(parts.builder.pid));
}

// Ties three values together: the fingerprint held in the scope, one recomputed from the scope's
// parameters, and the one in the fence. Parameters changed after preparation show up as a mismatch
// with the stored fingerprint.
Status PreparedJpsBuild::validate_frozen_request_identity() {
  const Parts& parts = state_->parts;
  const ResolvedBuildScope& scope = parts.scope;
  if (!is_hex_fingerprint(scope.request_fingerprint))
    return boundary_refusal("prepared JPS request fingerprint is malformed");
  const std::string recomputed = build_request_fingerprint(scope.scope_parameter_fingerprint, scope.parameters);
  if (recomputed.size() != 64 || recomputed != scope.request_fingerprint) {
    return boundary_refusal("prepared JPS request fingerprint does not match its frozen payload");
  }
  const DurableBrokerFence held = TRY(parts.fence->snapshot());
  // records_request_of must come first, because it proves the optional is set before it is
  // dereferenced.
  if (!records_request_of(held, scope) || held.request_fingerprint->size() != 64) {
    return boundary_refusal("durable JPS fence does not match the frozen one-shot request identity");
  }
  return ok();
}

// Requires memory and fence to describe the same staged request, both at AttemptedUncertain. The
// callback gets a const fence, so it can only compare.
Status PreparedJpsBuild::validate_durable_precommit_fence(std::uint64_t fs_event_ordinal, bool fs_needs_rescan) {
  if (state_->request_write_state != JpsRequestWriteState::AttemptedUncertain) {
    return boundary_refusal("in-memory JPS request stage is not pending commit");
  }
  const Parts& parts = state_->parts;
  return parts.fence->validate([&](const DurableBrokerFence& fence) -> Status {
    TRY(validate_durable_fence_generation(fence, parts.launch));
    // The watcher values must equal the caller's: an ordinal of 41 passed in against 42 in the
    // fence refuses the commit. Requiring controller and builder to be present here also makes the
    // dereferences below valid.
    const bool same = fence.application_name == parts.application && fence.phase == DurableBrokerPhase::Building &&
                      fence.request_write_state == JpsRequestWriteState::AttemptedUncertain &&
                      fence.fs_event_ordinal == fs_event_ordinal && fence.fs_needs_rescan == fs_needs_rescan &&
                      records_request_of(fence, parts.scope) && present_and_equal(fence.session_id, parts.session_id) &&
                      fence.controller && fence.controller->pid == static_cast<std::uint32_t>(parts.controller.pid) &&
                      fence.builder && fence.builder->pid == static_cast<std::uint32_t>(parts.builder.pid);
    if (!same) return boundary_refusal("durable broker fence changed staged-request identity before commit");
    // Matching pids are not enough, since the system may reuse a pid after its process ends, so
    // the recorded identities are observed again.
    if (!is_current(fence.broker) || !is_current(*fence.controller) || !is_current(*fence.builder)) {
      return boundary_refusal("durable broker fence process identity changed before request commit");
    }
    return verify_durable_fence_ownership(fence);
  });
}

// Works in three stages: the settlement must be complete and free of error, the fence must agree
// that no child or attempt remains, and the staged-only authority must still be available. Failing
// any one forbids the fallback.
Status PreparedJpsBuild::validate_staged_only_retry_safety(const ChildSettlement& settlement) {
  if (!settlement.children_settled || !settlement.settled_at || !settlement.controller_exit ||
      !settlement.builder_exit || settlement.error) {
    return boundary_refusal(
        "staged-only JPS fallback is forbidden because exact child settlement was not durably proved");
  }
  const Parts& parts = state_->parts;
  TRY(parts.fence->validate([&](const DurableBrokerFence& fence) -> Status {
    TRY(validate_durable_fence_generation(fence, parts.launch));
    // Unlike at the READY boundary, session and children must be gone. A fence still at
    // AttemptedUncertain is refused even when both children have ended.
    if (fence.phase != DurableBrokerPhase::Stopping ||
        fence.request_write_state != JpsRequestWriteState::NotAttempted || fence.controller || fence.builder ||
        fence.session_id) {
      return boundary_refusal(
          "staged-only JPS fallback is forbidden because the durable fence does not prove a settled non-executable "
          "request");
    }
    if (fence.application_name != parts.application) {
      return boundary_refusal(
          "staged-only JPS fallback is forbidden because the durable fence Application identity changed");
    }
    if (!records_request_of(fence, parts.scope)) {
      return boundary_refusal(
          "staged-only JPS fallback is forbidden because the durable fence request identity changed");
    }
    if (!is_current(fence.broker)) {
      return boundary_refusal(
          "staged-only JPS fallback is forbidden because the exact broker process identity is no longer current");
    }
    return verify_durable_fence_ownership(fence);
  }));
  // Taken last so that a refusal above returns before the authority is consumed.
  if (!take_staged_only_authority()) {
    return boundary_refusal("staged-only JPS fallback is forbidden because COMMIT authority was already consumed");
  }
  return ok();
}

// Live children and an intact request are checked before the fence, which must still be at Ready
// with nothing attempted. Whole child identities are compared here, not just pids as before a
// commit.
Status PreparedJpsBuild::validate_request_free_ready_boundary() {
  TRY(validate_children_alive());
  TRY(validate_frozen_request_identity());
  const Parts& parts = state_->parts;
  return parts.fence->validate([&](const DurableBrokerFence& fence) -> Status {
    TRY(validate_durable_fence_generation(fence, parts.launch));
    const bool same = fence.phase == DurableBrokerPhase::Ready &&
                      fence.request_write_state == JpsRequestWriteState::NotAttempted &&
                      fence.application_name == parts.application && fence.controller == parts.controller_identity &&
                      fence.builder == parts.builder_identity &&
                      present_and_equal(fence.session_id, parts.session_id) && records_request_of(fence, parts.scope);
    if (!same) return boundary_refusal("standalone JPS broker lost its exact request-free READY boundary");
    return verify_durable_fence_ownership(fence);
  });
}

Status PreparedJpsBuild::bind_full_rebuild_scope(ResolvedBuildScope scope) {
  // The only accepted shape is the whole project: no module list, the single target type
  // all-modules, tests included and error checking on. A list holding all-modules plus another
  // type is refused.
  const bool full_rebuild = scope.request_kind == "project_rebuild" && scope.modules.empty() &&
                            scope.target_types == std::vector<std::string>{"all-modules"} && scope.include_tests &&
                            !scope.no_error_check;
  if (!full_rebuild) return boundary_refusal("invalid full-build diagnostic rebind");
  TRY(validate_request_free_ready_boundary());
  Parts& parts = state_->parts;
  // The conditions are tested again because the fence could change between the validation above
  // and this update. The fingerprint compared is still the old scope's, so parts.scope must not be
  // replaced earlier.
  TRY(parts.fence->update([&](DurableBrokerFence& fence) -> Status {
    const bool same = fence.phase == DurableBrokerPhase::Ready &&
                      fence.request_write_state == JpsRequestWriteState::NotAttempted &&
                      present_and_equal(fence.request_fingerprint, parts.scope.request_fingerprint) &&
                      present_and_equal(fence.session_id, parts.session_id) &&
                      fence.controller == parts.controller_identity && fence.builder == parts.builder_identity;
    if (!same) return boundary_refusal("full-build diagnostic lost its request-free READY rebind boundary");
    fence.request_kind = scope.request_kind;
    fence.scope_parameter_fingerprint = scope.scope_parameter_fingerprint;
    fence.request_fingerprint = scope.request_fingerprint;
    return ok();
  }));
  // Fence first, memory second: a refused update leaves the prepared scope as it was. If the final
  // check refuses, both places already name the new request.
  parts.scope = std::move(scope);
  return validate_frozen_request_identity();
}

// Retry safety outranks cancellation: a cancelled build whose safety proof failed is reported as
// Failed, with both reasons joined.
HeadlessJpsBuildOutcome precommit_failure_outcome(const PreparedJpsBuild& build, const Status& retry_safety,
                                                  std::string reason, bool cancelled) {
  HeadlessJpsBuildOutcome outcome;
  if (!retry_safety) {
    // The request may have reached the builder: no fallback is offered.
    outcome.kind = HeadlessJpsBuildOutcome::Kind::Failed;
    outcome.reason = combine_reason(reason, retry_safety.error().text());
    outcome.stdout_text = bounded_output(build.output_tails(), BuildDiagnostics());
    // Set although delivery is not certain: without the proof it cannot be ruled out, and a second
    // build might repeat the request.
    outcome.request_delivered = true;
    return outcome;
  }
  if (cancelled) {
    outcome.kind = HeadlessJpsBuildOutcome::Kind::Cancelled;
    outcome.stdout_text = bounded_output(build.output_tails(), reason + "\n");
    return outcome;
  }
  return HeadlessJpsBuildOutcome::unavailable(std::move(reason));
}

}  // namespace velmora::headless_jps
