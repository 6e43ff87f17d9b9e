#pragma once
// Settling the prepared controller/BuildMain pair: the settlement record, the plain settlement of
// both children under one shared deadline, the fence change that removes a settled pair from the
// durable fence, and what becomes of a pair whose owner drops it without settling it. Every
// failure is text; nothing here fails as a call.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_state/fence_handle.hpp"
#include "jps_launch/validated_launch.hpp"
#include "platform/spawn.hpp"

namespace velmora::headless_jps {

struct ChildSettlement {
  std::optional<std::string> error;
  std::optional<int> controller_exit;  // raw wait statuses, present for a reaped child
  std::optional<int> builder_exit;
  // Wall-clock time at which both children were found reaped.
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> settled_at;
  bool children_settled = false;
  // Whether recording this settlement counts a non-zero exit as an error.
  bool require_successful_exit = false;

  // Joins `reason` after any error already held.
  void push_error(std::string_view reason);
};

// One owned child and the identity recorded for it at its spawn.
struct OwnedChildRef {
  platform::SpawnedChild& child;
  const DurableProcessIdentity& identity;
};

// The controller, then BuildMain, under one deadline of 15 s taken once, each with a force grace
// of 5 s.
ChildSettlement settle_child_pair(OwnedChildRef controller, OwnedChildRef builder, bool require_successful_exit);

// The fence belongs to the launch's compiler generation (the launch's status inputs' check).
Status validate_durable_fence_generation(const DurableBrokerFence& fence, const ValidatedBuildMainLaunch& launch);

// The fence still records exactly this pair and session.
Status validate_prepared_child_session_fence_state(const DurableBrokerFence& fence,
                                                   const DurableProcessIdentity& controller,
                                                   const DurableProcessIdentity& builder, std::string_view session_id);

struct SettledPairFenceRecord {
  const ValidatedBuildMainLaunch& launch;
  const DurableProcessIdentity& controller;
  const DurableProcessIdentity& builder;
  std::string_view session_id;
};

// Applied to a copy of the fence inside the handle's update: checks the generation and the
// recorded pair, enters `stopping`, removes children and session (and resets the request write
// state when asked) and re-captures the ownership evidence. The first failure aborts the change.
Status apply_settled_children_fence_change(DurableBrokerFence& fence, const SettledPairFenceRecord& pair,
                                           bool reset_request_write_state);

// What dropping an unsettled pair does: each child is settled at once with a 500 ms force grace;
// only when both were reaped is the pair removed from the fence. Every reason and fence failure
// is discarded: the fence then keeps naming the children, for a later broker to settle. Returns
// whether both children were reaped (the caller's children-settled flag).
bool settle_dropped_child_pair(OwnedChildRef controller, OwnedChildRef builder, DurableBrokerFenceHandle& fence,
                               const SettledPairFenceRecord& pair);

}  // namespace velmora::headless_jps
