/*
 * Settles the controller and BuildMain as a pair and takes a settled pair out of the durable
 * fence. settle_child_pair gathers statuses and reasons into a record, while
 * settle_dropped_child_pair keeps just whether both were reaped and then applies the fence change
 * itself. Children are to be reaped before the fence forgets them, because the fence is what names
 * the processes still to be settled.
 */
#include "jps_compiler/child_settlement.hpp"

#include "jps_state/fence_generation.hpp"
#include "jps_state/owned_child_settlement.hpp"
#include "jps_state/path_ownership.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {
namespace {

std::optional<std::string> pair_unsettled_reason(const OwnedChildOutcome& outcome) {
  if (const auto* unsettled = std::get_if<OwnedChildUnsettled>(&outcome)) return unsettled->reason;
  return std::nullopt;
}

std::optional<int> pair_reaped_status(const OwnedChildOutcome& outcome) {
  if (const auto* reaped = std::get_if<OwnedChildReaped>(&outcome)) return reaped->exit_status;
  return std::nullopt;
}

}  // namespace

void ChildSettlement::push_error(std::string_view reason) {
  error = error ? combine_reason(*error, reason) : std::string(reason);
}

ChildSettlement settle_child_pair(OwnedChildRef controller, OwnedChildRef builder, bool require_successful_exit) {
  // One point in time for both children: if the controller takes 12 s to settle, 3 s are left for
  // BuildMain.
  const rt::Deadline deadline = rt::Deadline::after(std::chrono::seconds(15));
  constexpr std::chrono::milliseconds kForceGrace = std::chrono::seconds(5);
  const auto controller_outcome =
      settle_exact_owned_child(controller.child, controller.identity, "JPS controller", deadline, kForceGrace);
  // Tried even when the controller could not be settled, so that one stuck child does not keep the
  // other from being reaped.
  const auto builder_outcome =
      settle_exact_owned_child(builder.child, builder.identity, "BuildMain", deadline, kForceGrace);

  ChildSettlement settlement;
  settlement.controller_exit = pair_reaped_status(controller_outcome);
  settlement.builder_exit = pair_reaped_status(builder_outcome);
  if (const auto reason = pair_unsettled_reason(controller_outcome)) settlement.push_error(*reason);
  if (const auto reason = pair_unsettled_reason(builder_outcome)) settlement.push_error(*reason);
  // What counts is that a status exists, not its value. A child that ended with exit code 1 is
  // settled too; judging the code is left to whoever reads require_successful_exit.
  settlement.children_settled = settlement.controller_exit && settlement.builder_exit;
  if (settlement.children_settled) {
    settlement.settled_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  settlement.require_successful_exit = require_successful_exit;
  return settlement;
}

// Copies the launch's generation fields into the form the shared check takes. A field that check
// comes to compare has to be copied here too, or it would be compared at its default.
Status validate_durable_fence_generation(const DurableBrokerFence& fence, const ValidatedBuildMainLaunch& launch) {
  LaunchStatusInputs generation;
  generation.project_root = launch.project_root;
  generation.product_build = launch.product_build;
  generation.jdk_version = launch.jdk_version;
  generation.generation_fingerprint = launch.generation_fingerprint;
  generation.ide_home = launch.ide_home;
  generation.java_executable = launch.java_executable;
  generation.compile_server_root = launch.compile_server_root;
  return validate_durable_fence_generation(fence, generation);
}

Status validate_prepared_child_session_fence_state(const DurableBrokerFence& fence,
                                                   const DurableProcessIdentity& controller,
                                                   const DurableProcessIdentity& builder, std::string_view session_id) {
  // An empty field in the fence is unequal to any value, so a fence that was already cleared is
  // refused just like one that names a newer pair.
  if (fence.controller != controller || fence.builder != builder || fence.session_id != session_id) {
    return VelmoraError::message(
        "durable broker fence no longer records the exact settled JPS controller, BuildMain, and session identities");
  }
  return ok();
}

Status apply_settled_children_fence_change(DurableBrokerFence& fence, const SettledPairFenceRecord& pair,
                                           bool reset_request_write_state) {
  // Both checks run before the first assignment, so a refused change has altered nothing.
  TRY(validate_durable_fence_generation(fence, pair.launch));
  TRY(validate_prepared_child_session_fence_state(fence, pair.controller, pair.builder, pair.session_id));
  fence.phase = DurableBrokerPhase::Stopping;
  if (reset_request_write_state) fence.request_write_state = JpsRequestWriteState::NotAttempted;
  fence.controller.reset();
  fence.builder.reset();
  fence.session_id.reset();
  // Captured last, so that the evidence describes the fence without the children and in its new
  // phase.
  return refresh_durable_fence_ownership(fence);
}

bool settle_dropped_child_pair(OwnedChildRef controller, OwnedChildRef builder, DurableBrokerFenceHandle& fence,
                               const SettledPairFenceRecord& pair) {
  constexpr std::chrono::milliseconds kForceGrace(500);
  // The deadline is the present moment, which leaves no time for a voluntary exit, just the force
  // grace. BuildMain's deadline is taken after the controller's settlement has returned, so it
  // does not pay for that delay.
  const auto controller_outcome = settle_exact_owned_child(controller.child, controller.identity, "JPS controller",
                                                           rt::Deadline::at(rt::Clock::now()), kForceGrace);
  const auto builder_outcome = settle_exact_owned_child(builder.child, builder.identity, "BuildMain",
                                                        rt::Deadline::at(rt::Clock::now()), kForceGrace);
  // Leaves before the fence is touched: with one child unreaped the fence goes on naming both.
  if (!pair_reaped_status(controller_outcome) || !pair_reaped_status(builder_outcome)) return false;
  // A fence that no longer names this pair keeps its content; nothing reports it.
  (void)fence.update([&](DurableBrokerFence& copy) { return apply_settled_children_fence_change(copy, pair, false); });
  return true;
}

}  // namespace velmora::headless_jps
