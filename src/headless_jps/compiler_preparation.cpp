/*
 * Records the stages of a preload in the durable fence and waits for the controller to publish its
 * port. The fence functions run in order: begin clears the old children and sets the session, then
 * the controller is recorded, then the builder, and completion makes the phase Ready. Each one
 * first checks the fence's generation against the launch, and each later stage passes the children
 * recorded so far, so a step out of order does not match. They change only the fence object passed
 * in.
 */
#include "headless_jps/compiler_preparation.hpp"

#include <fmt/format.h>

#include "headless_jps/child_settlement.hpp"
#include "headless_jps/owned_child_settlement.hpp"
#include "headless_jps/path_ownership.hpp"

namespace velmora::headless_jps {
namespace {

constexpr std::string_view kPortPrefix = "VLJPS\tPORT\t";
// Bounds one wait for a line, and so how long a controller's exit or a stop request can go
// unnoticed while no line arrives.
constexpr std::chrono::milliseconds kPortLineWait(200);

VelmoraError preparation_failure(std::string text) { return VelmoraError::message(std::move(text)); }

// The phase a preload expects: its own preload phase, or Stopping, which it leaves alone.
Status require_preload_phase(const DurableBrokerFence& fence, bool replacement) {
  const DurableBrokerPhase expected =
      replacement ? DurableBrokerPhase::ReplacementPreloading : DurableBrokerPhase::Preloading;
  // Stopping is accepted so that a stop which began during the preload does not turn into a phase
  // error; any other phase means the fence moved on unexpectedly.
  if (fence.phase == expected || fence.phase == DurableBrokerPhase::Stopping) return ok();
  return preparation_failure(fmt::format("durable broker preload phase changed unexpectedly from {} to {}",
                                         diagnostic_name(expected), diagnostic_name(fence.phase)));
}

void record_scope(DurableBrokerFence& fence, const ResolvedBuildScope& scope) {
  fence.request_kind = scope.request_kind;
  fence.scope_parameter_fingerprint = scope.scope_parameter_fingerprint;
  fence.request_fingerprint = scope.request_fingerprint;
}

}  // namespace

// Both checks come before the first assignment here, so a refused preload leaves the old children
// and session in place.
Status begin_preload_in_fence(DurableBrokerFence& fence, const PreloadFenceRecord& record,
                              const ResolvedBuildScope& scope) {
  TRY(validate_durable_fence_generation(fence, record.launch));
  TRY(require_preload_phase(fence, record.replacement));
  // Children of an earlier session must go before the new session is set: the controller step
  // validates the fence with no controller and no builder.
  fence.controller.reset();
  fence.builder.reset();
  fence.session_id = std::string(record.session_id);
  record_scope(fence, scope);
  return refresh_durable_fence_ownership(fence);
}

// Passing nullopt for both children states that neither is recorded yet; the controller is stored
// only after that holds.
Status record_preparing_controller_in_fence(DurableBrokerFence& fence, const PreloadFenceRecord& record,
                                            const DurableProcessIdentity& controller) {
  TRY(validate_durable_fence_generation(fence, record.launch));
  TRY(validate_preparing_child_session_fence_state(fence, record.application, std::nullopt, std::nullopt,
                                                   record.session_id));
  fence.controller = controller;
  return ok();
}

// The controller must be the one recorded in the step before, with no builder yet. Ownership is
// refreshed after the builder is stored, so the refresh sees both children.
Status record_preparing_builder_in_fence(DurableBrokerFence& fence, const PreloadFenceRecord& record,
                                         const DurableProcessIdentity& controller,
                                         const DurableProcessIdentity& builder) {
  TRY(validate_durable_fence_generation(fence, record.launch));
  TRY(validate_preparing_child_session_fence_state(fence, record.application, controller, std::nullopt,
                                                   record.session_id));
  fence.builder = builder;
  return refresh_durable_fence_ownership(fence);
}

// Requires both children to match the recorded ones before the phase can change. The scope is
// recorded again because completion takes its own, which replaces the one stored at the beginning.
Status complete_preload_in_fence(DurableBrokerFence& fence, const PreloadFenceRecord& record,
                                 const DurableProcessIdentity& controller, const DurableProcessIdentity& builder,
                                 const ResolvedBuildScope& scope) {
  TRY(validate_durable_fence_generation(fence, record.launch));
  TRY(validate_preparing_child_session_fence_state(fence, record.application, controller, builder, record.session_id));
  TRY(require_preload_phase(fence, record.replacement));
  // A stop that began meanwhile keeps its phase: writing Ready over Stopping would lose it. The
  // remaining fields are still completed.
  if (fence.phase != DurableBrokerPhase::Stopping) fence.phase = DurableBrokerPhase::Ready;
  fence.request_write_state = JpsRequestWriteState::NotAttempted;
  record_scope(fence, scope);
  return refresh_durable_fence_ownership(fence);
}

// Accepts one leading plus sign and one to five digits: "+8080" gives 8080 and "00080" gives 80,
// while "0", "65536" and "123456" are refused.
Result<std::uint16_t> parse_controller_port(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const auto invalid = [] { return preparation_failure("JPS controller published an invalid port"); };
  // Five digits reach at most 99,999, so the sum below cannot overflow 32 bits and the range check
  // sees the true value.
  if (digits.empty() || digits.size() > 5) return invalid();
  std::uint32_t port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return invalid();
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port == 0 || port > 65'535) return invalid();
  return static_cast<std::uint16_t>(port);
}

Result<std::uint16_t> wait_for_controller_port(ControllerLineSource& lines, const platform::SpawnedChild& controller,
                                               const std::atomic<bool>& stop, rt::Deadline startup_deadline) {
  constexpr std::string_view kStopped = "standalone JPS preload was stopped while waiting for the controller port";
  constexpr std::string_view kExited = "JPS controller exited before publishing a port";
  if (stop.load(std::memory_order_acquire)) return preparation_failure(std::string(kStopped));
  while (true) {
    // Checked before each receive, not during it, so the wait can run past the deadline by up to
    // one 200 ms slice.
    if (startup_deadline.passed()) return preparation_failure("JPS controller did not publish a loopback port");
    ControllerLineEvent event = lines.receive(kPortLineWait);
    if (std::holds_alternative<ControllerLineTimedOut>(event)) {
      // Silence may mean the controller died while its pipe is still open. The exit is observed
      // without reaping, which leaves the child's exit status to be collected later.
      const auto exited = exited_without_reaping(controller);
      if (!exited) return preparation_failure(fmt::format("cannot inspect JPS controller: {}", exited.error()));
      if (*exited) return preparation_failure(std::string(kExited));
      if (stop.load(std::memory_order_acquire)) return preparation_failure(std::string(kStopped));
      continue;
    }
    if (std::holds_alternative<ControllerLinesClosed>(event)) return preparation_failure(std::string(kExited));
    if (auto* failure = std::get_if<ControllerLineFailure>(&event))
      return preparation_failure(std::move(failure->reason));
    const std::string& line = std::get<ControllerLine>(event).text;
    // The first line received must be the port line; any other output ends the preparation instead
    // of being skipped.
    if (!line.starts_with(kPortPrefix)) {
      return preparation_failure(fmt::format("JPS controller emitted an unexpected startup line `{}`", line));
    }
    // The prefix is 11 bytes including its two tabs, and everything after it must be the number,
    // so trailing text makes the port invalid.
    return parse_controller_port(std::string_view(line).substr(kPortPrefix.size()));
  }
}

}  // namespace velmora::headless_jps
