#pragma once
// One admission attempt: under the registry's locks (only ever tried, never waited for) it
// decides whether a request may hold memory, writes or updates its record, and hands an
// admitted result to the waiting caller through an acknowledged handoff. An admission the
// waiter did not acknowledge within 50 ms is rolled back while the locks are still held, so
// a caller that stopped waiting never leaves a live reservation behind.
//
// The attempt runs on a blocking worker; the waiter (the facade) owns an
// AdmissionWaiterGuard, the worker an AdmissionResultHandoff, both share the control.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "build_memory_admission/guards.hpp"
#include "build_memory_admission/records.hpp"
#include "build_memory_admission/request.hpp"
#include "build_memory_admission/store.hpp"
#include "build_memory_admission/telemetry.hpp"
#include "error/result.hpp"
#include "rt/bounded_queue.hpp"
#include "rt/deadline.hpp"
#include "rt/one_shot.hpp"

namespace velmora::build_memory_admission {

struct TryAdmission {
  enum class Kind : std::uint8_t { Admitted, Busy, CapacityUnavailable, HeldByOtherOwner, ObservationOutdated };
  Kind kind = Kind::Busy;
  ReservationRecord record;  // Admitted
  bool borrowed = false;     // Admitted: the handle must not release the record
  std::string reason;        // CapacityUnavailable: the capacity rejection description

  static TryAdmission admitted(ReservationRecord record, bool borrowed) {
    return {Kind::Admitted, std::move(record), borrowed, {}};
  }
  static TryAdmission busy() { return {Kind::Busy, {}, false, {}}; }
  static TryAdmission capacity_unavailable(std::string reason) {
    return {Kind::CapacityUnavailable, {}, false, std::move(reason)};
  }
  static TryAdmission held_by_other_owner() { return {Kind::HeldByOtherOwner, {}, false, {}}; }
  static TryAdmission observation_outdated() { return {Kind::ObservationOutdated, {}, false, {}}; }
};

using AttemptResult = Result<TryAdmission>;

// The wake channel of one attempt (empty messages, any number of senders).
struct WakeMessage {};
using WakeChannel = rt::BoundedQueue<WakeMessage>;

// The acknowledgement window of the handoff.
inline constexpr std::chrono::milliseconds kAcknowledgementWindow{50};

// Owned by the waiter. Dropping it retires a still pending attempt, then wakes the worker.
class AdmissionWaiterGuard {
 public:
  AdmissionWaiterGuard(std::shared_ptr<WakeChannel> wake, std::shared_ptr<AdmissionAttemptControl> control)
      : wake_(std::move(wake)), control_(std::move(control)) {}
  AdmissionWaiterGuard(const AdmissionWaiterGuard&) = delete;
  AdmissionWaiterGuard& operator=(const AdmissionWaiterGuard&) = delete;
  ~AdmissionWaiterGuard() {
    (void)control_->retire();
    (void)wake_->try_push(WakeMessage{});
  }
  // Acknowledges an admitted result (Pending -> Acknowledged) and wakes the worker; false
  // when the worker retired the attempt first.
  bool acknowledge() {
    if (!control_->acknowledge()) return false;
    (void)wake_->try_push(WakeMessage{});
    return true;
  }

 private:
  std::shared_ptr<WakeChannel> wake_;
  std::shared_ptr<AdmissionAttemptControl> control_;
};

// Owned by the worker: publishes at most once.
class AdmissionResultHandoff {
 public:
  AdmissionResultHandoff(rt::OneShot<AttemptResult>::Sender sender, std::shared_ptr<WakeChannel> wake,
                         std::shared_ptr<AdmissionAttemptControl> control,
                         std::chrono::milliseconds window = kAcknowledgementWindow)
      : sender_(std::move(sender)), wake_(std::move(wake)), control_(std::move(control)), window_(window) {}

  const AdmissionAttemptControl& control() const noexcept { return *control_; }
  AdmissionAttemptControl& control() noexcept { return *control_; }
  bool has_sender() const noexcept { return sender_.has_value(); }
  // Sends the result; true when the receiver was still there to take it.
  bool publish(AttemptResult result);
  // Waits up to the window for the waiter's wake message.
  void await_wake();

 private:
  std::optional<rt::OneShot<AttemptResult>::Sender> sender_;
  std::shared_ptr<WakeChannel> wake_;
  std::shared_ptr<AdmissionAttemptControl> control_;
  std::chrono::milliseconds window_;
};

struct AttemptSwitches {
  bool claim_aware = false;        // observe host memory and decide by the capacity outcome
  bool dormant_reacquire = false;  // the request re-acquires a dormant compiler's claim
  bool capacity_enforcement = true;
};

// The first record of another project or profile bound to the same owner or compiler.
const ReservationRecord* dormant_cross_key_binding(std::span<const ReservationRecord> records,
                                                   const std::string& project_root, const std::string& profile_digest,
                                                   const ProcessBinding& owner, const ProcessBinding& compiler);
// The shape a dormant compiler's one-shot re-acquire must find.
Status require_clean_dormant_reacquire_shape(std::span<const ReservationRecord> records,
                                             const ReservationRequest& request);

// One attempt. Engine errors end it without writing; every other answer writes the
// reconciled registry when reconciliation changed it. An Admitted answer has already been
// published through `handoff` (and stands only when the waiter acknowledged it).
AttemptResult try_admission_attempt(const AdmissionStore& store, const ReservationRequest& request,
                                    AttemptSwitches switches, const std::optional<std::filesystem::path>& marker,
                                    std::optional<rt::Clock::time_point> deadline,
                                    const ProcessIdentityObserver& identity, const MemoryTelemetryObserver& telemetry,
                                    AdmissionResultHandoff& handoff);

}  // namespace velmora::build_memory_admission
