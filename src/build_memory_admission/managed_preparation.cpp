/*
 * Answers whether a prepared reservation may grow to its target claim, without changing the
 * registry. A demand hands out its single probe slot, and a pool worker then copies the registry
 * under the locks, measures memory with the locks free, and judges capacity in a second
 * transaction that accepts only an unchanged registry. The plain and the raced entry both go
 * through start_probe and finish_probe, so a taken slot, a lost worker and a revoked demand are
 * treated alike. Activity is checked again after each stage that can take time, because
 * revocation, cancellation or the deadline may arrive meanwhile.
 */
#include "build_memory_admission/managed_preparation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "build_memory_admission/admission_window.hpp"
#include "build_memory_admission/locked_registry.hpp"
#include "build_memory_admission/reconciliation.hpp"
#include "build_memory_admission/transactions.hpp"
#include "paths/paths.hpp"
#include "rt/runtime.hpp"

namespace velmora::build_memory_admission {

namespace managed_families::preparation {

// A closed attempt counts as started just like a bound one: closed_unbound 1 means attempt 0 was
// used, which freezes the claim even with no entries.
Status require_pre_exec(const ReservationRecord& record) {
  if (!record.managed_families) return VelmoraError::message("preparation growth needs a managed claim");
  TRY(record.managed_families->validate(record));
  if (!record.managed_families->entries.empty() || record.managed_families->closed_unbound != 0) {
    return VelmoraError::message("preparation memory is frozen after the first helper attempt");
  }
  return ok();
}

Status require_current_record(std::span<const ReservationRecord> records, const ReservationRecord& demand_record,
                              const ProcessIdentityObserver& identity) {
  const auto found = std::find_if(records.begin(), records.end(),
                                  [&](const ReservationRecord& r) { return r.id == demand_record.id; });
  if (found == records.end()) return VelmoraError::message("managed preparation memory claim disappeared");
  // The id alone is not enough: the record is compared as a whole, so a claim that was altered
  // under the same id is refused instead of being judged on outdated figures.
  if (*found != demand_record) {
    return VelmoraError::message(fmt::format(
        "build-memory reservation `{}` no longer matches its exact handle; the durable record was preserved",
        demand_record.id));
  }
  TRY(require_pre_exec(*found));
  return require_exact_binding_current(identity, found->owner);
}

Result<AdmissionMemoryObservation> capture_preparation_resource_observation(const AdmissionState& state,
                                                                            const ReservationRecord& current,
                                                                            const ReservationRecord& target,
                                                                            std::uint64_t host_total_epoch_mebibytes,
                                                                            const MemoryTelemetryObserver& telemetry) {
  const std::uint64_t target_full = target.full_claim_mebibytes();
  const std::uint64_t current_full = current.full_claim_mebibytes();
  const std::uint64_t target_operating = target.operating_physical_claim_mebibytes.value_or(target_full);
  // Physical growth is the difference between the full claims, while operating and commit growth
  // carry the whole target figure. With a current claim of 4096, a target of 6144 and an operating
  // claim of 5120, physical growth is 2048 and operating growth is 5120.
  RequestedClaimGrowth growth;
  growth.physical_claim_mebibytes = target_full;
  growth.physical_growth_mebibytes = target_full > current_full ? target_full - current_full : 0;
  growth.operating_claim_mebibytes = target_operating;
  growth.operating_growth_mebibytes = target_operating;
  growth.commit_grows = target.predicted_windows_commit_claim_mebibytes.has_value();
  growth.commit_growth_mebibytes = target.predicted_windows_commit_claim_mebibytes.value_or(0);
  growth.host_total_epoch_mebibytes = host_total_epoch_mebibytes;
  return capture_memory_observation_inner(state, telemetry, growth, std::nullopt, nullptr);
}

}  // namespace managed_families::preparation

namespace {

using Attempt = BuildMemoryForegroundCapacityAttempt;
using ProbeResult = Result<Attempt>;
namespace prep = managed_families::preparation;

// Starts the probe of steps 1 to 3 on the blocking pool; nothing at once when the slot is
// taken. The worker's result arrives on the receiver.
Result<std::optional<rt::OneShot<ProbeResult>::Receiver>> start_probe(
    const std::shared_ptr<const ManagedPreparationDemand>& demand, const CancellationFlag& cancelled,
    const std::vector<std::string>& exclusions) {
  // The slot is taken before any work is queued, so a second caller gets its empty answer at once
  // and occupies no pool thread.
  auto slot = TRY(demand->try_slot(*cancelled));
  if (!slot) return std::optional<rt::OneShot<ProbeResult>::Receiver>();
  auto receiver = rt::Runtime::current().blocking(
      [demand, cancelled, exclusions, slot = std::move(*slot)]() mutable -> ProbeResult {
        return demand->probe(exclusions, *cancelled, std::move(slot));
      });
  return std::optional<rt::OneShot<ProbeResult>::Receiver>(std::move(receiver));
}

// Steps 4 to 6 for a worker result (or its absence).
Result<std::optional<Attempt>> finish_probe(const ManagedPreparationDemand& demand, const std::atomic<bool>& cancelled,
                                            std::optional<ProbeResult> worker) {
  if (!worker) {
    return VelmoraError::message("managed preparation capacity worker failed: the worker ended without a result");
  }
  // This runs before the worker's result is unpacked, so a revoked or expired demand reports its
  // own error in place of either a grant or a failure from the worker.
  TRY(demand.require_active(cancelled));
  return std::optional<Attempt>(TRY(std::move(*worker)));
}

}  // namespace

Result<std::shared_ptr<ManagedPreparationDemand>> ManagedPreparationDemand::create(
    ReservationRecord current_record, ReservationRecord target_record, ReservationRequest request,
    BuildMemoryAdmission admission, rt::Clock::time_point deadline, bool whole_claim) {
  const std::uint64_t current = current_record.full_claim_mebibytes();
  const std::uint64_t target = target_record.full_claim_mebibytes();
  // Equal claims pass, since only the full claims are compared; a target may still differ from the
  // current record in other fields.
  if (target < current) {
    return VelmoraError::message(
        fmt::format("managed preparation memory demand cannot lower its claim from {} MiB to {} MiB", current, target));
  }
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<ManagedPreparationDemand>(
      new ManagedPreparationDemand(std::move(current_record), std::move(target_record), std::move(request),
                                   std::move(admission), deadline, whole_claim));
}

ManagedPreparationDemand::ManagedPreparationDemand(ReservationRecord current_record, ReservationRecord target_record,
                                                   ReservationRequest request, BuildMemoryAdmission admission,
                                                   rt::Clock::time_point deadline, bool whole_claim)
    : current_(std::move(current_record)),
      target_(std::move(target_record)),
      request_(std::move(request)),
      admission_(std::move(admission)),
      deadline_(deadline),
      whole_claim_(whole_claim) {}

Status ManagedPreparationDemand::require_active(const std::atomic<bool>& cancelled) const {
  // Revocation and cancellation are tested before the deadline, so a demand that is both revoked
  // and late reports the revocation. A deadline equal to the current time already counts as
  // passed.
  if (!active_.load(std::memory_order_acquire) || cancelled.load(std::memory_order_acquire)) {
    return VelmoraError::message("managed preparation memory demand revoked or cancelled");
  }
  if (rt::Clock::now() >= deadline_) return admission_deadline_error();
  return ok();
}

Status ManagedPreparationDemand::require_scheduler_binding(const BuildMemoryAdmission& admission,
                                                           const std::string& project_root,
                                                           const std::string& profile_digest,
                                                           rt::Clock::time_point deadline,
                                                           const std::atomic<bool>& cancelled) const {
  TRY(require_active(cancelled));
  const bool same = admission.store() == admission_.store() && admission.identity() == admission_.identity() &&
                    admission.telemetry() == admission_.telemetry() &&
                    admission.owner_pid() == admission_.owner_pid() &&
                    admission.capacity_enforcement() == admission_.capacity_enforcement() &&
                    paths::components(project_root) == paths::components(current_.project_root) &&
                    profile_digest == current_.profile_digest && deadline == deadline_;
  if (!same) return VelmoraError::message("preparation memory demand belongs to another scheduler invocation");
  return ok();
}

Result<bool> ManagedPreparationDemand::try_require_current_for_scheduler(const std::atomic<bool>& cancelled) const {
  TRY(require_active(cancelled));
  auto locked = TRY(LockedRegistry::try_begin(*admission_.store()));
  if (!locked) return false;
  // Opening the transaction takes time, so activity is checked again before the record is judged.
  TRY(require_active(cancelled));
  TRY(prep::require_current_record(locked->state().records, current_, *admission_.identity()));
  // Finishing explicitly lets a failed lock-file check surface as an error; leaving it to the
  // destructor would still return true.
  TRY(locked->finish());
  return true;
}

Result<std::optional<ProbeSlot>> ManagedPreparationDemand::try_slot(const std::atomic<bool>& cancelled) const {
  TRY(require_active(cancelled));
  bool expected = false;
  // The exchange lets a single caller turn false into true, and the others get nothing. Its
  // acquire side pairs with the release store in ~ProbeSlot, so the next holder sees what the last
  // one did.
  if (!probe_busy_->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return std::optional<ProbeSlot>();
  }
  return std::optional<ProbeSlot>(ProbeSlot(probe_busy_));
}

Result<Attempt> ManagedPreparationDemand::probe(const std::vector<std::string>& exclusions,
                                                const std::atomic<bool>& cancelled, ProbeSlot slot) const {
  // Declared first, this local is destroyed last, after the registry copy is gone. The moved-from
  // parameter holds a null pointer, so its destructor does not clear the flag a second time.
  const ProbeSlot held = std::move(slot);  // freed on every way out
  const ProcessIdentityObserver& identity = *admission_.identity();
  TRY(require_active(cancelled));
  AdmissionState copy;
  {
    auto locked = TRY(LockedRegistry::try_begin(*admission_.store()));
    if (!locked) return Attempt::busy();
    TRY(require_active(cancelled));
    TRY(prep::require_current_record(locked->state().records, current_, identity));
    copy = locked->state();
    TRY(locked->finish());
  }
  TRY(require_active(cancelled));
  // With enforcement off, the probe still proves that the record is current, but takes no
  // measurement and grants.
  if (!admission_.capacity_enforcement()) return Attempt::available();

  AdmissionMemoryObservation observation;
  // A whole-claim demand measures even when target and current are equal, and needs the host total
  // for it. Otherwise an unchanged target is granted here without measuring.
  if (whole_claim_) {
    if (!request_.host_total_epoch_mebibytes) return VelmoraError::message("preparation demand lost host total");
    observation = TRY(prep::capture_preparation_resource_observation(
        copy, current_, target_, *request_.host_total_epoch_mebibytes, *admission_.telemetry()));
  } else {
    if (target_ == current_) return Attempt::available();
    observation = TRY(capture_memory_observation_for_request(copy, request_, *admission_.telemetry(), std::nullopt));
  }
  TRY(require_active(cancelled));

  const std::uint64_t full_peak = target_.full_claim_mebibytes();
  const std::uint64_t operating_peak = target_.operating_physical_claim_mebibytes.value_or(full_peak);
  const std::uint64_t current_full = current_.full_claim_mebibytes();
  const std::uint64_t growth = full_peak > current_full ? full_peak - current_full : 0;
  const bool commit = target_.predicted_windows_commit_claim_mebibytes.has_value();
  // The two modes differ in the growth figures. For a current claim of 4096, a target of 6144 and
  // an operating claim of 5120, whole-claim mode passes 6144, 6144, 5120, 5120, and the other mode
  // passes 6144, 2048, 5120, 2048. Commit growth is 2048 in both when the target predicts a commit
  // claim, and 0 when it does not.
  const ClaimFigures figures{full_peak,      whole_claim_ ? full_peak : growth,
                             operating_peak, whole_claim_ ? operating_peak : growth,
                             commit,         commit ? growth : 0};

  auto answer = TRY(try_transaction(*admission_.store(), [&](const AdmissionState& state) -> Result<Attempt> {
    TRY(require_active(cancelled));
    TRY(prep::require_current_record(state.records, current_, identity));
    // The observation was made for the copied state. Any change to the registry since then would
    // pair it with records it does not describe, so the answer is busy and the caller may try
    // again.
    if (state != copy) return Attempt::busy();
    const CapacityOutcome outcome = TRY(dynamic_capacity_outcome(state.records, request_, observation, figures));
    Attempt out = Attempt::available();
    if (!outcome.admitted()) {
      // A refusal carries its reason and the projects that could make room, worked out from the
      // same state, observation and figures as the refusal itself.
      out = Attempt::unavailable(BuildMemoryForegroundCapacity{
          capacity_rejection_description(*outcome.rejection),
          TRY(reclamation_candidates(state, request_, observation, exclusions, figures))});
    }
    TRY(require_active(cancelled));
    return out;
  }));
  // An empty answer means the transaction did not run, which is reported as busy like a failed
  // first lock.
  if (!answer) return Attempt::busy();
  TRY(require_active(cancelled));
  return std::move(*answer);
}

Result<std::optional<Attempt>> ManagedPreparationDemand::try_capacity_once_async(
    const std::shared_ptr<const ManagedPreparationDemand>& demand, const CancellationFlag& cancelled,
    const std::vector<std::string>& exclusions) {
  TRY(demand->require_active(*cancelled));
  auto receiver = TRY(start_probe(demand, cancelled, exclusions));
  if (!receiver) return std::optional<Attempt>();
  // This wait has neither deadline nor interrupt, so a revocation is noticed by the worker's own
  // checks or by finish_probe afterwards. Any outcome other than a ProbeResult leaves worker
  // empty, which finish_probe turns into the worker error.
  auto waited = receiver->wait(rt::Deadline::never(), rt::Interrupt::none());
  std::optional<ProbeResult> worker;
  if (auto* value = std::get_if<ProbeResult>(&waited)) worker = std::move(*value);
  return finish_probe(*demand, *cancelled, std::move(worker));
}

ManagedPreparationDemand::RacedProbe ManagedPreparationDemand::race_capacity_probe(
    const std::shared_ptr<const ManagedPreparationDemand>& demand, const CancellationFlag& cancelled,
    const std::vector<std::string>& exclusions, std::stop_token preload_stop) {
  if (preload_stop.stop_requested()) return RacedProbe{RaceWinner::StopRequested, std::optional<Attempt>()};
  if (Status active = demand->require_active(*cancelled); !active) {
    return RacedProbe{RaceWinner::Probe, std::move(active).error()};
  }
  auto started = start_probe(demand, cancelled, exclusions);
  if (!started) return RacedProbe{RaceWinner::Probe, std::move(started).error()};
  // An empty result with Probe as winner means the slot was taken, which is different from a busy
  // registry: that arrives as an Attempt.
  if (!*started) return RacedProbe{RaceWinner::Probe, std::optional<Attempt>()};
  rt::Interrupt interrupt;
  interrupt.stop = preload_stop;
  std::optional<ProbeResult> arrived;
  bool closed = false;
  for (;;) {
    // Each poll looks at the stop first: it wins a tie with the probe's result.
    if (preload_stop.stop_requested()) return RacedProbe{RaceWinner::StopRequested, std::optional<Attempt>()};
    // A result stored by the previous turn is returned only here, after the stop was read once
    // more. Returning it straight from the wait would let the probe win a tie. A closed channel
    // takes the same path with arrived empty and becomes the worker error.
    if (arrived || closed) return RacedProbe{RaceWinner::Probe, finish_probe(*demand, *cancelled, std::move(arrived))};
    // A wait that ends by timeout or interrupt sets neither flag, so the loop simply goes round
    // and reads the stop again.
    auto waited = (*started)->wait(rt::Deadline::after(kAdmissionWaitSlice), interrupt);
    if (auto* value = std::get_if<ProbeResult>(&waited)) {
      arrived = std::move(*value);
    } else if (std::holds_alternative<rt::Closed>(waited)) {
      closed = true;
    }
  }
}

}  // namespace velmora::build_memory_admission
