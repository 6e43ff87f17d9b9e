#pragma once
// Managed preparation demand: the shared, revocable handle through which one scheduler
// invocation of build preparation asks whether its reservation may grow before its first
// helper attempt. One capacity probe runs at a time per demand; the probe re-checks under
// the registry locks (tried, never waited for) that the reservation is still the one the
// demand was made for, and never writes the registry: what it grants is a statement about
// the moment of its observation.
//
// Shared between the scheduler and its workers (std::shared_ptr); the active flag and the
// caller's cancellation flag are atomics read with acquire ordering.

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "build_memory_admission/admission.hpp"
#include "build_memory_admission/capacity.hpp"
#include "build_memory_admission/foreground.hpp"
#include "build_memory_admission/records.hpp"
#include "build_memory_admission/request.hpp"
#include "error/result.hpp"
#include "rt/deadline.hpp"

namespace velmora::build_memory_admission {

namespace managed_families::preparation {
// "preparation growth needs a managed claim", the families' own rules, and "preparation
// memory is frozen after the first helper attempt".
Status require_pre_exec(const ReservationRecord& record);
// The demand's record must still be there ("managed preparation memory claim disappeared"),
// unchanged, before its first helper attempt, and owned by the same live process.
Status require_current_record(std::span<const ReservationRecord> records, const ReservationRecord& demand_record,
                              const ProcessIdentityObserver& identity);
// The observation of the growth from `current` to `target` (whole claims, no extra binding).
Result<AdmissionMemoryObservation> capture_preparation_resource_observation(const AdmissionState& state,
                                                                            const ReservationRecord& current,
                                                                            const ReservationRecord& target,
                                                                            std::uint64_t host_total_epoch_mebibytes,
                                                                            const MemoryTelemetryObserver& telemetry);
}  // namespace managed_families::preparation

// Proof that its holder set a demand's probe slot; dropping it clears the slot.
class ProbeSlot {
 public:
  explicit ProbeSlot(std::shared_ptr<std::atomic<bool>> busy) : busy_(std::move(busy)) {}
  ProbeSlot(ProbeSlot&&) noexcept = default;
  ProbeSlot& operator=(ProbeSlot&&) = delete;
  ~ProbeSlot() {
    if (busy_) busy_->store(false, std::memory_order_release);
  }

 private:
  std::shared_ptr<std::atomic<bool>> busy_;
};

using CancellationFlag = std::shared_ptr<const std::atomic<bool>>;

class ManagedPreparationDemand {
 public:
  // A demand only grows a claim: a target whose full claim is below the current one is
  // refused ("managed preparation memory demand cannot lower its claim from {} MiB to {}
  // MiB").
  static Result<std::shared_ptr<ManagedPreparationDemand>> create(ReservationRecord current_record,
                                                                  ReservationRecord target_record,
                                                                  ReservationRequest request,
                                                                  BuildMemoryAdmission admission,
                                                                  rt::Clock::time_point deadline, bool whole_claim);

  const ReservationRecord& current_record() const noexcept { return current_; }
  const ReservationRecord& target_record() const noexcept { return target_; }
  void revoke() noexcept { active_.store(false, std::memory_order_release); }

  // "managed preparation memory demand revoked or cancelled" when revoked or cancelled;
  // the deadline error when the deadline is not in the future.
  Status require_active(const std::atomic<bool>& cancelled) const;
  // "preparation memory demand belongs to another scheduler invocation" unless the caller's
  // admission, project root (by components), digest and deadline are the demand's own.
  Status require_scheduler_binding(const BuildMemoryAdmission& admission, const std::string& project_root,
                                   const std::string& profile_digest, rt::Clock::time_point deadline,
                                   const std::atomic<bool>& cancelled) const;
  // One non-waiting transaction: true when the record is current, false when a lock was busy.
  Result<bool> try_require_current_for_scheduler(const std::atomic<bool>& cancelled) const;
  // The probe slot, or nothing when another probe holds it.
  Result<std::optional<ProbeSlot>> try_slot(const std::atomic<bool>& cancelled) const;
  // One capacity probe (blocking); consumes the slot and frees it however it ends.
  Result<BuildMemoryForegroundCapacityAttempt> probe(const std::vector<std::string>& exclusions,
                                                     const std::atomic<bool>& cancelled, ProbeSlot slot) const;

  // At most one probe per demand, on the blocking pool: nothing at once when another probe
  // holds the slot; "managed preparation capacity worker failed: {}" when the worker ended
  // without a result; the demand's own error when it was revoked meanwhile (the worker's
  // result is then discarded).
  static Result<std::optional<BuildMemoryForegroundCapacityAttempt>> try_capacity_once_async(
      const std::shared_ptr<const ManagedPreparationDemand>& demand, const CancellationFlag& cancelled,
      const std::vector<std::string>& exclusions);

  // The probe raced against a stop request (the broker's preload stop), which is always
  // polled first: a stop that comes first, or together with the result, wins. A probe left
  // behind finishes on its own and frees the slot.
  enum class RaceWinner : std::uint8_t { StopRequested, Probe };
  struct RacedProbe {
    RaceWinner winner = RaceWinner::StopRequested;
    Result<std::optional<BuildMemoryForegroundCapacityAttempt>> result =
        std::optional<BuildMemoryForegroundCapacityAttempt>();
  };
  static RacedProbe race_capacity_probe(const std::shared_ptr<const ManagedPreparationDemand>& demand,
                                        const CancellationFlag& cancelled, const std::vector<std::string>& exclusions,
                                        std::stop_token preload_stop);

 private:
  ManagedPreparationDemand(ReservationRecord current_record, ReservationRecord target_record,
                           ReservationRequest request, BuildMemoryAdmission admission, rt::Clock::time_point deadline,
                           bool whole_claim);

  ReservationRecord current_;
  ReservationRecord target_;
  ReservationRequest request_;
  BuildMemoryAdmission admission_;
  rt::Clock::time_point deadline_;
  bool whole_claim_;
  std::shared_ptr<std::atomic<bool>> probe_busy_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> active_{true};
};

}  // namespace velmora::build_memory_admission
