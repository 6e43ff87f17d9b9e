/*
 * Runs a single admission attempt against the shared reservation registry and hands the answer to
 * a waiting caller. A claim-aware attempt first measures memory without the locks, then takes
 * them, reconciles stale records and decides only if the registry still equals the state it
 * measured against. A record with the same project root and profile digest is updated in place;
 * otherwise a new one is appended. The change is written before it is published, and the worker
 * waits for an acknowledgement with the locks still held. Without one, the receipt of the change
 * lets it put the registry back.
 */
#include "build_memory_admission/attempt.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "build_memory_admission/admission_window.hpp"
#include "build_memory_admission/capacity.hpp"
#include "build_memory_admission/engine_preparation.hpp"
#include "build_memory_admission/family_lifetime.hpp"
#include "build_memory_admission/locked_registry.hpp"
#include "build_memory_admission/reconciliation.hpp"
#include "build_memory_admission/transactions.hpp"
#include "build_memory_admission/validation.hpp"

namespace velmora::build_memory_admission {

namespace {

VelmoraError refused(std::string text) { return VelmoraError::message(std::move(text)); }

VelmoraError different_supervisor(const ReservationRecord& r) {
  return refused(fmt::format(
      "build-memory reservation `{}` for this exact project/profile belongs to a different supervisor process "
      "instance; it was preserved and admission is blocked",
      r.id));
}

std::string legacy_budget_text(std::uint64_t required, std::uint64_t available) {
  return fmt::format("legacy reservation budget: required {} MiB, available {} MiB", required, available);
}

// The plain target is not part of the snapshot, which is why a preparation saves it separately as
// the fallback target.
ReservationClaimSnapshot claim_snapshot(const ReservationRecord& r) {
  return {r.admission_budget_mebibytes, r.heap_target_mebibytes, r.predicted_physical_claim_mebibytes,
          r.operating_physical_claim_mebibytes, r.predicted_windows_commit_claim_mebibytes};
}

// The admission window and the control, as steps 1/2, 4 and 6 test them.
Status window_and_control(const std::optional<std::filesystem::path>& marker,
                          std::optional<rt::Clock::time_point> deadline, const AdmissionAttemptControl& control) {
  TRY(require_active_admission_window(marker, deadline));
  // A control that is retired before anything was published ends the attempt here, before the
  // registry is changed.
  if (control.state() == AdmissionAttemptControl::State::Retired) return attempt_retired_error();
  return ok();
}

// Holds the record exactly as stored and as it was before, so the commit can tell whether anything
// changed and the rollback can restore it.
struct MutationReceipt {
  ReservationRecord admitted;
  std::optional<ReservationRecord> previous;  // none: the record is new
};

// The decision on the locked registry (steps 12 to 14); fills `receipt` when it admits.
struct Decision {
  TryAdmission answer;
  std::optional<MutationReceipt> receipt;
};

// Mostly references into the running attempt, so it must not outlive the call that built it.
struct AttemptContext {
  const ReservationRequest& request;
  AttemptSwitches switches;
  const std::optional<AdmissionMemoryObservation>& observation;
  const std::optional<std::filesystem::path>& marker;
  std::optional<rt::Clock::time_point> deadline;
  const AdmissionAttemptControl& control;

  Status guard() const { return admit_guard(marker, deadline, &control); }
};

// The capacity check of a claim-aware growth.
Result<std::optional<TryAdmission>> claim_capacity(const AttemptContext& c, std::span<const ReservationRecord> records,
                                                   const ClaimFigures& figures, std::string_view lost_observation) {
  // Without a measurement there is nothing to weigh the claim against, so this is an error and not
  // a capacity refusal that a caller would retry.
  if (!c.switches.claim_aware || !c.observation) return refused(std::string(lost_observation));
  const CapacityOutcome outcome = TRY(dynamic_capacity_outcome(records, c.request, *c.observation, figures));
  // An empty optional means the capacity suffices and the caller goes on; a filled one is the
  // refusal to return as the answer.
  if (outcome.admitted()) return std::optional<TryAdmission>();
  return std::optional<TryAdmission>(
      TryAdmission::capacity_unavailable(capacity_rejection_description(*outcome.rejection)));
}

// Refusals and capacity answers come before the record is touched. After the guard further down
// there is no early return, so the record is either unchanged or fully updated.
Result<Decision> decide_existing(const AttemptContext& c, std::vector<ReservationRecord>& records, std::size_t index) {
  const ReservationRequest& request = c.request;
  ReservationRecord& record = records[index];
  if (request.kind == RequestKind::EnginePreparation) {
    return refused("Engine preparation is already admitted; a second owner cannot adopt its claim");
  }
  TRY(family_lifetime::require_no_supervised_group(record));
  if (record.owner != request.owner) return different_supervisor(record);
  // A request without a compiler may join a preparation only as its current owner. One that brings
  // a compiler passes, because binding ends the preparation.
  if (!request.compiler && record.preparation_owner && *record.preparation_owner != request.preparation_owner) {
    return Decision{TryAdmission::held_by_other_owner(), std::nullopt};
  }
  const bool bound = record.phase == ReservationPhase::Bound;
  // Bound and having a compiler must go together; the steps below rely on the phase alone to tell
  // whether a compiler is present.
  if (bound != record.compiler.has_value()) {
    return refused(
        fmt::format("build-memory reservation `{}` has an invalid phase shape; it was preserved", record.id));
  }
  if (bound && request.compiler && *record.compiler != *request.compiler) {
    return Decision{TryAdmission::held_by_other_owner(), std::nullopt};
  }

  // Steps 6 and 7: target and budget.
  const bool own_preparation = record.preparation_owner && *record.preparation_owner == request.preparation_owner;
  // The request's target stands unless a case below keeps a larger one already recorded.
  std::uint64_t target = request.target_mebibytes;
  if (bound) {
    // With 6144 recorded and 4096 requested, a bound record stays at 6144; only a compiler request
    // with a fixed target brings it down to 4096.
    if (!(request.compiler && request.fixed_compiler_target)) target = std::max(record.target_mebibytes, target);
  } else if (request.full_budget_target && own_preparation) {
    target = std::max(record.target_mebibytes, target);
  }
  const bool claim_aware_request = request.predicted_physical_claim_mebibytes.has_value();
  // A target-only request cannot raise the recorded budget: 16384 requested over 8192 recorded
  // gives 8192. A claim-aware request replaces it and gets 16384.
  const std::uint64_t budget = claim_aware_request
                                   ? request.admission_budget_mebibytes
                                   : std::min(request.admission_budget_mebibytes, record.admission_budget_mebibytes);
  if (budget < target) {
    return refused(
        fmt::format("build-memory reservation `{}` cannot retarget to {} MiB because its durable host budget is capped "
                    "at {} MiB; it "
                    "was preserved",
                    record.id, target, budget));
  }

  // Step 8: the merged claims of a claim-aware request, and their capacity.
  const bool merge = !request.compiler && request.full_budget_target &&
                     ((!record.preparation_owner && bound) ||
                      (own_preparation && ((!bound && !record.preparation_fallback_target_mebibytes) ||
                                           (bound && record.preparation_fallback_target_mebibytes))));
  const std::uint64_t record_physical = record.full_claim_mebibytes();
  // A missing operating claim counts as the full physical claim, for the record here and for the
  // request below.
  const std::uint64_t record_operating = record.operating_physical_claim_mebibytes.value_or(record_physical);
  std::optional<std::uint64_t> record_commit = record.predicted_windows_commit_claim_mebibytes;
  // A record with neither a commit nor a physical claim is target-only, so its target stands in as
  // its commit. A claim-aware record without a commit claim stays empty.
  if (!record_commit && !record.predicted_physical_claim_mebibytes) record_commit = record.target_mebibytes;
  std::uint64_t merged_physical = 0;
  std::uint64_t merged_operating = 0;
  std::optional<std::uint64_t> merged_commit;
  if (claim_aware_request) {
    const std::uint64_t physical = *request.predicted_physical_claim_mebibytes;
    const std::uint64_t operating = request.operating_physical_claim_mebibytes.value_or(physical);
    // Merging applies to a full-budget request without a compiler that starts preparing on a bound
    // record or extends its own preparation; it must not lower what is already claimed. Other
    // claim-aware requests replace the figures, which may shrink them.
    merged_physical = merge ? std::max(physical, record_physical) : physical;
    merged_operating = merge ? std::max(operating, record_operating) : operating;
    merged_commit = request.predicted_windows_commit_claim_mebibytes;
    if (merge && record_commit) merged_commit = std::max(merged_commit.value_or(0), *record_commit);
    // An absent commit claim counts as 0 and so can never exceed the record's, which makes it
    // valid to dereference merged_commit below whenever this is true.
    const bool commit_grows = merged_commit.value_or(0) > record_commit.value_or(0);
    const bool grows = merged_physical > record_physical || merged_operating > record_operating || commit_grows;
    // Only growth is weighed against the host. A compiler request outside a dormant reacquire
    // skips this check.
    if (grows && c.switches.capacity_enforcement && (c.switches.dormant_reacquire || !request.compiler)) {
      // Each total is paired with its growth over the record. A full claim of 4096 without an
      // operating figure, merged with a request of 6144 physical and 3072 operating, gives 6144
      // with growth 2048 and operating 4096 with growth 0.
      const ClaimFigures figures{
          merged_physical,  merged_physical > record_physical ? merged_physical - record_physical : 0,
          merged_operating, merged_operating > record_operating ? merged_operating - record_operating : 0,
          commit_grows,     commit_grows ? *merged_commit - record_commit.value_or(0) : 0};
      if (auto unavailable =
              TRY(claim_capacity(c, records, figures, "claim-aware build-memory retarget lost its host observation"))) {
        return Decision{std::move(*unavailable), std::nullopt};
      }
    }
  } else if (c.switches.capacity_enforcement) {
    // Step 9: a target-only request is accounted against the smallest durable budget.
    const std::uint64_t total = TRY(total_reserved_capacity_mebibytes(records));
    // The total includes this record's own claim, which is taken out before the new target goes
    // in; this test keeps the unsigned subtraction from wrapping.
    if (total < record_physical) return refused("build-memory reservation total underflowed");
    std::uint64_t required = 0;
    // With 12288 reserved in total, 4096 of it by this record, and a target of 6144, the
    // requirement is 14336. A smallest budget of 12288 then refuses the request.
    if (__builtin_add_overflow(total - record_physical, target, &required)) {
      return refused("build-memory reservation total overflowed");
    }
    std::uint64_t available = std::min(request.admission_budget_mebibytes, budget);
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i != index) available = std::min(available, records[i].admission_budget_mebibytes);
    }
    if (available < required) {
      return Decision{TryAdmission::capacity_unavailable(legacy_budget_text(required, available)), std::nullopt};
    }
  }

  // Steps 10 and 11: the update.
  TRY(c.guard());
  // The copy is taken before the first write because the merge below still needs the old values
  // and the rollback restores them.
  const ReservationRecord previous = record;
  record.target_mebibytes = target;
  record.admission_budget_mebibytes = budget;
  if (claim_aware_request) {
    record.heap_target_mebibytes = request.heap_target_mebibytes;
    if (merge) {
      record.predicted_physical_claim_mebibytes = merged_physical;
      // The operating claim is stored only if one side stated it; otherwise it stays empty and
      // keeps counting as the physical claim.
      record.operating_physical_claim_mebibytes.reset();
      if (previous.operating_physical_claim_mebibytes || request.operating_physical_claim_mebibytes) {
        record.operating_physical_claim_mebibytes = merged_operating;
      }
      // An earlier claim-aware record without a commit claim has no figure to keep, so the
      // request's is taken as it is, even if empty.
      if (previous.predicted_physical_claim_mebibytes && !previous.predicted_windows_commit_claim_mebibytes) {
        record.predicted_windows_commit_claim_mebibytes = request.predicted_windows_commit_claim_mebibytes;
      } else {
        // This reads the old target from the copy, since the record's own was overwritten above. A
        // target-only record of 4096 merged with a commit claim of 3072 keeps 4096, the same
        // figure the capacity check used.
        record.predicted_windows_commit_claim_mebibytes =
            std::max(previous.predicted_windows_commit_claim_mebibytes.value_or(previous.target_mebibytes),
                     request.predicted_windows_commit_claim_mebibytes.value_or(0));
      }
    } else {
      record.predicted_physical_claim_mebibytes = request.predicted_physical_claim_mebibytes;
      record.operating_physical_claim_mebibytes = request.operating_physical_claim_mebibytes;
      record.predicted_windows_commit_claim_mebibytes = request.predicted_windows_commit_claim_mebibytes;
    }
  }
  if (bound && !request.compiler && request.full_budget_target) {
    // The fallback is saved only when a preparation first takes over a bound record. A repeat by
    // the same owner keeps that first snapshot, so the already raised figures do not replace it.
    if (!previous.preparation_owner) {
      record.preparation_fallback_target_mebibytes = previous.target_mebibytes;
      record.preparation_fallback_claim = claim_snapshot(previous);
    }
    record.preparation_owner = request.preparation_owner;
  } else if (request.compiler) {
    // Binding a compiler ends any preparation on the record, so its owner and both fallback fields
    // are cleared together.
    record.phase = ReservationPhase::Bound;
    record.compiler = request.compiler;
    record.preparation_owner.reset();
    record.preparation_fallback_target_mebibytes.reset();
    record.preparation_fallback_claim.reset();
  }
  // This runs before the receipt is built, so whatever it sets on the record is also in the copy
  // that the rollback compares with the registry.
  request.arm_broker_replacement_pin(record);
  MutationReceipt receipt{record, previous};
  // An update of an existing record is answered as borrowed whatever the request says; only a new
  // record follows the request's own flag.
  return Decision{TryAdmission::admitted(record, true), std::move(receipt)};
}

Result<Decision> decide_new(const AttemptContext& c, std::vector<ReservationRecord>& records) {
  const ReservationRequest& request = c.request;
  // The rollback finds its record by id alone, so ids must be unique across projects and profiles.
  if (std::any_of(records.begin(), records.end(), [&](const ReservationRecord& r) { return r.id == request.id; })) {
    return refused("build-memory reservation id collided with an active record; every record was preserved");
  }
  const bool claim_aware_request = request.predicted_physical_claim_mebibytes.has_value();
  if (c.switches.capacity_enforcement && !claim_aware_request) {
    const std::uint64_t total = TRY(total_reserved_capacity_mebibytes(records));
    std::uint64_t required = 0;
    // With 8192 already reserved and a target of 4096, the requirement is 12288. If one record's
    // budget is 10240, that smallest budget refuses the request even when its own budget is 16384.
    if (__builtin_add_overflow(total, request.target_mebibytes, &required)) {
      return refused("build-memory reservation total overflowed");
    }
    std::uint64_t available = request.admission_budget_mebibytes;
    for (const ReservationRecord& r : records) available = std::min(available, r.admission_budget_mebibytes);
    if (available < required) {
      return Decision{TryAdmission::capacity_unavailable(legacy_budget_text(required, available)), std::nullopt};
    }
  } else if (c.switches.capacity_enforcement && (c.switches.dormant_reacquire || !request.compiler)) {
    // The branch above took the target-only requests, so the physical claim is present here.
    const std::uint64_t physical = *request.predicted_physical_claim_mebibytes;
    const std::uint64_t operating = request.operating_physical_claim_mebibytes.value_or(physical);
    // Nothing is held yet under this project and profile, so each total is also its full growth.
    const ClaimFigures figures{physical,
                               physical,
                               operating,
                               operating,
                               request.predicted_windows_commit_claim_mebibytes.has_value(),
                               request.predicted_windows_commit_claim_mebibytes.value_or(0)};
    if (auto unavailable =
            TRY(claim_capacity(c, records, figures, "claim-aware build-memory admission lost its host observation"))) {
      return Decision{std::move(*unavailable), std::nullopt};
    }
  }
  // Testing before the append keeps the registry at no more than the maximum number of records.
  if (records.size() >= kMaximumRecords) return refused("build-memory reservation registry reached its safety bound");
  TRY(c.guard());
  ReservationRecord record = request.to_record();
  records.push_back(record);
  // Braced initialisers run from left to right, so the answer reads the record before it is moved
  // into the receipt.
  return Decision{TryAdmission::admitted(record, request.borrowed), MutationReceipt{std::move(record), std::nullopt}};
}

// Step 16's rollback of an admission nobody took over: restore the registry, under the same
// locks, unless the record changed since.
Status roll_back(LockedRegistry& locked, const MutationReceipt& receipt) {
  // The registry is read again because the decision is based on what is stored now, not on the
  // state this attempt wrote earlier.
  TRY(locked.reread());
  auto& records = locked.state().records;
  const auto found = std::find_if(records.begin(), records.end(),
                                  [&](const ReservationRecord& r) { return r.id == receipt.admitted.id; });
  // A record that is gone or no longer equals the admitted one has been changed since, and undoing
  // it would lose that change.
  if (found == records.end() || *found != receipt.admitted) return ok();
  if (!receipt.previous) {
    records.erase(found);
  } else if (*receipt.previous != *found) {
    *found = *receipt.previous;
  } else {
    return ok();
  }
  return locked.write();
}

}  // namespace

// Can send once: the sender is taken out before use, so a second call returns false.
bool AdmissionResultHandoff::publish(AttemptResult result) {
  if (!sender_) return false;
  auto sender = std::move(*sender_);
  sender_.reset();
  return std::move(sender).send(std::move(result));
}

// Whether the wake came or the window ran out is ignored, because the caller reads the control's
// state afterwards.
void AdmissionResultHandoff::await_wake() { (void)wake_->pop(rt::Deadline::after(window_), rt::Interrupt::none()); }

// Finds a record under another project or profile that already uses this owner or this compiler.
// The pointer refers into the given records and is valid only as long as they are.
const ReservationRecord* dormant_cross_key_binding(std::span<const ReservationRecord> records,
                                                   const std::string& project_root, const std::string& profile_digest,
                                                   const ProcessBinding& owner, const ProcessBinding& compiler) {
  for (const ReservationRecord& r : records) {
    if (r.project_root == project_root && r.profile_digest == profile_digest) continue;
    // A record without a compiler never matches on the second test, since an empty optional is
    // unequal to any binding.
    if (r.owner == owner || r.compiler == compiler) return &r;
  }
  return nullptr;
}

Status require_clean_dormant_reacquire_shape(std::span<const ReservationRecord> records,
                                             const ReservationRequest& request) {
  if (request.kind == RequestKind::BrokerReplacement &&
      (request.owner != request.preparation_owner || !request.fixed_compiler_target ||
       !request.predicted_physical_claim_mebibytes)) {
    return refused("replacement-pinned admission lost its exact broker-owned claim");
  }
  if (!request.compiler) return refused("exact dormant-compiler admission lost its compiler binding");
  if (const ReservationRecord* other = dormant_cross_key_binding(records, request.project_root, request.profile_digest,
                                                                 request.owner, *request.compiler)) {
    return refused(fmt::format(
        "exact dormant broker/compiler is already associated with build-memory reservation `{}` under a different "
        "project/profile; it was preserved",
        other->id));
  }
  const auto exact = std::find_if(records.begin(), records.end(), [&](const ReservationRecord& r) {
    return r.project_root == request.project_root && r.profile_digest == request.profile_digest;
  });
  // Having no record under this key is acceptable; the attempt then creates one.
  if (exact == records.end()) return ok();
  const ReservationRecord& r = *exact;
  if (r.owner != request.owner) return different_supervisor(r);
  const bool unpinned =
      !r.preparation_owner && !r.preparation_fallback_target_mebibytes && !r.preparation_fallback_claim;
  // Going through to_record gives the request the same shape as a stored record, so the claims can
  // be compared field by field.
  const ReservationClaimSnapshot requested = claim_snapshot(request.to_record());
  // A broker replacement may meet a pin it set itself. That counts only if the pin's owner is the
  // broker, and the fallback target and claims equal both the record's current figures and the
  // requested ones.
  const bool pinned_by_request =
      request.kind == RequestKind::BrokerReplacement && r.preparation_owner == request.owner &&
      r.preparation_fallback_target_mebibytes == r.target_mebibytes &&
      r.preparation_fallback_target_mebibytes == request.target_mebibytes && r.preparation_fallback_claim &&
      *r.preparation_fallback_claim == claim_snapshot(r) && *r.preparation_fallback_claim == requested;
  const bool clean = r.phase == ReservationPhase::Bound && !r.supervised_process_group &&
                     r.compiler == request.compiler && (unpinned || pinned_by_request);
  if (!clean) {
    return refused(fmt::format(
        "build-memory reservation `{}` is not the clean exact READY broker/compiler claim required for one-shot reuse; "
        "it was preserved",
        r.id));
  }
  return ok();
}

AttemptResult try_admission_attempt(const AdmissionStore& store, const ReservationRequest& request,
                                    AttemptSwitches switches, const std::optional<std::filesystem::path>& marker,
                                    std::optional<rt::Clock::time_point> deadline,
                                    const ProcessIdentityObserver& identity, const MemoryTelemetryObserver& telemetry,
                                    AdmissionResultHandoff& handoff) {
  const AdmissionAttemptControl& control = handoff.control();
  // Steps 1 to 3: the window, then the memory observation outside the locks.
  TRY(window_and_control(marker, deadline, control));
  std::optional<AdmissionMemoryObservation> observation;
  if (switches.claim_aware) {
    // No plan means the registry could not be read for now, which is answered as busy and not as
    // an error.
    auto plan = TRY(try_memory_observation_plan(store, identity));
    if (!plan) return TryAdmission::busy();
    // Checking the shape here spares a measurement for a request that would be refused anyway. It
    // is repeated under the locks, where the records may have changed.
    if (switches.dormant_reacquire) TRY(require_clean_dormant_reacquire_shape(plan->records, request));
    std::optional<ExtraBinding> extra;
    const ReservationRequest* observed = &request;
    // Declared outside the branch because the observed pointer may refer to it until the capture
    // has finished.
    ReservationRequest without_compiler;
    if (switches.dormant_reacquire && request.compiler) {
      without_compiler = request;
      without_compiler.compiler.reset();
      observed = &without_compiler;
      // The dormant compiler is passed separately, tied to the request's id, while the observed
      // copy of the request carries no compiler.
      extra = ExtraBinding{request.id, *request.compiler};
    }
    observation = TRY(capture_memory_observation_for_request(*plan, *observed, telemetry, extra));
  }
  TRY(window_and_control(marker, deadline, control));

  // Steps 5 to 11 under both locks.
  auto maybe_locked = TRY(LockedRegistry::try_begin(store));
  if (!maybe_locked) return TryAdmission::busy();
  LockedRegistry& locked = *maybe_locked;
  TRY(window_and_control(marker, deadline, control));
  TRY(engine_preparation::validate_request(request));
  // The state is copied before reconciliation changes it, since the comparison with the measured
  // state below needs it as it was read.
  const AdmissionState decoded = locked.state();
  const bool reconciled = TRY(reconcile_stale_records(locked.state(), identity));
  // The processes may have exited while memory was measured or the locks were awaited, so each
  // binding is tested again before the decision.
  TRY(require_exact_binding_current(identity, request.owner));
  TRY(require_exact_binding_current(identity, request.preparation_owner));
  if (request.compiler) TRY(require_exact_binding_current(identity, *request.compiler));

  const AttemptContext context{request, switches, observation, marker, deadline, control};
  auto& records = locked.state().records;
  // This answer stands if the registry changed since the measurement, because the capacity figures
  // hold only for the state they were taken with.
  Decision decision{TryAdmission::observation_outdated(), std::nullopt};
  if (!observation || decoded == observation->state) {
    if (switches.dormant_reacquire) TRY(require_clean_dormant_reacquire_shape(records, request));
    const auto exact = std::find_if(records.begin(), records.end(), [&](const ReservationRecord& r) {
      return r.project_root == request.project_root && r.profile_digest == request.profile_digest;
    });
    decision = exact != records.end()
                   ? TRY(decide_existing(context, records, static_cast<std::size_t>(exact - records.begin())))
                   : TRY(decide_new(context, records));
  }

  // Step 15: commit what changed.
  const bool changed =
      reconciled ||
      (decision.receipt && (!decision.receipt->previous || *decision.receipt->previous != decision.receipt->admitted));
  // Reconciled records are saved even when the answer is a refusal for capacity or an outdated
  // observation. An update that leaves the record equal to its old self writes nothing by itself.
  if (changed) {
    TRY(validate_state(locked.state()));
    TRY(context.guard());
    TRY(locked.write());
  }
  TRY(locked.validate_lock());
  // Only an admission needs the handoff. Both deciding functions attach a receipt to an admitted
  // answer, which the rollback below relies on.
  if (decision.answer.kind != TryAdmission::Kind::Admitted) return decision.answer;

  // Step 16: hand the admission over; without an acknowledgement it is rolled back.
  AdmissionResultHandoff& out = handoff;
  if (out.publish(decision.answer)) out.await_wake();
  (void)out.control().retire();
  // Reading the state after retiring settles a late acknowledgement: if it came first the
  // admission stands, otherwise it is undone. This also covers a publish that reached nobody.
  if (out.control().state() != AdmissionAttemptControl::State::Acknowledged) {
    TRY(roll_back(locked, *decision.receipt));
  }
  // The value still says admitted after a rollback, so the acknowledgement, not this return, tells
  // whether the reservation exists.
  return decision.answer;
}

}  // namespace velmora::build_memory_admission
