/*
 * Removes, settles and reads durable build-memory reservations under the registry locks. The four
 * public functions each open a LockedRegistry, work on its decoded records in memory and end a
 * success in commit(), which writes if something changed. A refusal returns before commit(), so
 * edits made up to then, stale reconciliation included, are not written. The checks compare the
 * stored record with the bindings the caller passes and, where a process matters, ask the identity
 * observer, so a claim is not dropped on a PID alone.
 */
#include "build_memory_admission/transactions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "build_memory_admission/family_lifetime.hpp"
#include "build_memory_admission/reconciliation.hpp"

namespace velmora::build_memory_admission {

namespace {

VelmoraError refused(std::string text) { return VelmoraError::message(std::move(text)); }

VelmoraError invalid_phase_shape(const ReservationRecord& r) {
  return refused(fmt::format("build-memory reservation `{}` has an invalid phase shape; it was preserved", r.id));
}

// Returns the first match, which is also the sole one in a valid registry: validate_state refuses
// two records with the same project root and profile digest. The iterator stays usable until
// records are erased or added.
std::vector<ReservationRecord>::iterator find_key(std::vector<ReservationRecord>& records,
                                                  const std::string& project_root, const std::string& digest) {
  return std::find_if(records.begin(), records.end(), [&](const ReservationRecord& r) {
    return r.project_root == project_root && r.profile_digest == digest;
  });
}

// Writes when asked, then re-checks the lock file and releases both locks.
Status commit(LockedRegistry& locked, bool changed) {
  // A failed write returns here, before finish() runs, so the caller gets the write's own error.
  if (changed) TRY(locked.write());
  return locked.finish();
}

// Whether `release` may remove the exact record (its error, or a refusal, keeps it).
Status releasable(const ReservationRecord& record, const ProcessIdentityObserver& identity) {
  // Comes first so that a record with managed families is refused before any process is probed; no
  // state of the compiler or of a supervised group can make it releasable here.
  if (record.managed_families) {
    return refused("managed build-memory families require their exact workload owner; the claim was preserved");
  }
  // Has to precede the Prepared test. A supervised group is stored in a Prepared record without a
  // compiler, so the branch below would let it go without proof that the family has ended.
  if (record.supervised_process_group) {
    if (TRY(family_lifetime::supervised_family_is_absent(*record.supervised_process_group, identity))) return ok();
    return refused(
        fmt::format("supervised family for build-memory reservation `{}` is not proved absent; the claim was preserved",
                    record.id));
  }
  // A Prepared record has no compiler bound to it, so there is no process to prove gone and it may
  // be removed at once.
  if (record.phase == ReservationPhase::Prepared) {
    if (record.compiler) return invalid_phase_shape(record);
    return ok();
  }
  if (!record.compiler) return invalid_phase_shape(record);
  const std::uint32_t pid = record.compiler->pid;
  // Absent is the one state that permits removal. A PID now held by another process instance, or
  // an identity that can't be read, keeps the record, and Current falls out of the switch to the
  // last refusal.
  switch (exact_binding_state(identity, *record.compiler)) {
    case ExactBindingState::Absent:
      return ok();
    case ExactBindingState::Unverifiable:
      return refused(fmt::format(
          "exact compiler identity for build-memory reservation `{}` (PID {}) is unavailable; it was preserved",
          record.id, pid));
    case ExactBindingState::Replaced:
      return refused(fmt::format(
          "build-memory reservation `{}` observed compiler PID {} reused by another process instance; it was preserved",
          record.id, pid));
    case ExactBindingState::Current:
      break;
  }
  return refused(fmt::format("build-memory reservation `{}` remains bound to live compiler PID {}; it was preserved",
                             record.id, pid));
}

}  // namespace

Result<std::optional<AdmissionState>> try_memory_observation_plan(const AdmissionStore& store,
                                                                  const ProcessIdentityObserver& identity) {
  auto locked = TRY(LockedRegistry::try_begin(store));
  if (!locked) return std::optional<AdmissionState>();
  // Reconciliation comes before the copy, so the caller plans against the registry without the
  // stale claims.
  const bool changed = TRY(reconcile_stale_records(locked->state(), identity));
  // Copied while the locks are still held. If commit() then fails, the copy is dropped and the
  // error returned, so a caller doesn't plan on a registry state that failed to be written.
  AdmissionState plan = locked->state();
  TRY(commit(*locked, changed));
  return std::optional<AdmissionState>(std::move(plan));
}

Status release(const AdmissionStore& store, const ReservationRecord& handle_record,
               const ProcessIdentityObserver& identity) {
  auto locked = TRY(LockedRegistry::begin_waiting(store));
  auto& records = locked.state().records;
  // Looks up by id alone, then compares the records in full. That separates a reservation already
  // gone, which succeeds without a write, from one that changed after the handle was taken, for
  // example by having a compiler bound to it.
  const auto found = std::find_if(records.begin(), records.end(),
                                  [&](const ReservationRecord& r) { return r.id == handle_record.id; });
  if (found == records.end()) return commit(locked, false);
  if (*found != handle_record) {
    return refused(fmt::format(
        "build-memory reservation `{}` no longer matches its exact handle; the durable record was preserved",
        handle_record.id));
  }
  TRY(releasable(*found, identity));
  records.erase(found);
  return commit(locked, true);
}

Status settle_without_replacement(const AdmissionStore& store, std::uint64_t host_budget, std::uint64_t terminal_target,
                                  const std::string& profile_digest, const std::string& project_root,
                                  const ProcessBinding& owner, const ProcessBinding& supervisor,
                                  const std::optional<ValidatedCompilerBinding>& compiler,
                                  const ProcessIdentityObserver& identity) {
  auto locked = TRY(LockedRegistry::begin_waiting(store));
  // The flag is passed on to the later commits, so stale records removed here are written even if
  // the wanted record doesn't exist. Reconciliation also has to finish before find_key, since
  // erasing from the vector would invalidate the iterator.
  const bool reconciled = TRY(reconcile_stale_records(locked.state(), identity));
  TRY(require_exact_binding_current(identity, owner));
  auto& records = locked.state().records;
  const auto found = find_key(records, project_root, profile_digest);
  if (found == records.end()) return commit(locked, reconciled);
  ReservationRecord& record = *found;
  TRY(family_lifetime::require_no_supervised_group(record));
  if (record.owner != owner) {
    return refused(fmt::format(
        "build-memory reservation `{}` belongs to a different supervisor during terminal settlement; it was preserved",
        record.id));
  }
  // preparation_owner is optional, and an empty one differs from the supervisor. A bound record
  // that is not in preparation is therefore refused too, which includes one that an earlier
  // settlement has already returned to its fallback.
  if (record.preparation_owner != supervisor) {
    return refused(fmt::format(
        "build-memory reservation `{}` belongs to a different preparation request during terminal settlement; it was "
        "preserved",
        record.id));
  }
  if (record.phase == ReservationPhase::Prepared) {
    if (record.compiler) return invalid_phase_shape(record);
    // `record` refers to the erased element, so nothing may read it after this.
    records.erase(found);
    return commit(locked, true);
  }
  if (!record.compiler) return invalid_phase_shape(record);
  // The target changes only if the caller passes the bound compiler with a known maximum heap.
  // With a stored target of 4096, a terminal target of 3072 lowers it to 3072, while 6144 is
  // refused as growth.
  std::uint64_t new_target = record.target_mebibytes;
  if (compiler) {
    if (compiler->binding != *record.compiler) {
      return refused(fmt::format(
          "build-memory reservation `{}` is bound to a different pre-forward compiler generation; it was preserved",
          record.id));
    }
    if (compiler->maximum_heap_mebibytes) {
      if (record.target_mebibytes < terminal_target) {
        return refused(
            fmt::format("terminal no-compiler settlement cannot grow build-memory reservation `{}` from {} to {} MiB",
                        record.id, record.target_mebibytes, terminal_target));
      }
      new_target = terminal_target;
    }
  }
  // Settlement can lower the budget but not raise it: a host budget of 8192 against an admitted
  // 6144 leaves 6144. The test below keeps the target within the budget, as
  // validate_capacity_request demands of a stored record.
  const std::uint64_t new_budget = std::min(host_budget, record.admission_budget_mebibytes);
  if (new_budget < new_target) {
    return refused(fmt::format("terminal build-memory target of {} MiB exceeds durable host budget {} MiB", new_target,
                               new_budget));
  }
  // Taken before the first edit, so that the last line can tell whether the record differs and
  // needs writing.
  const ReservationRecord before = record;
  // Restores the four claim fields from before the preparation. The snapshot's own budget is not
  // copied back, because new_budget decides that. Without a snapshot, which validation allows just
  // for a legacy record, the claim fields stay as they are.
  if (record.preparation_fallback_claim) {
    const ReservationClaimSnapshot& claim = *record.preparation_fallback_claim;
    record.heap_target_mebibytes = claim.heap_target_mebibytes;
    record.predicted_physical_claim_mebibytes = claim.predicted_physical_claim_mebibytes;
    record.operating_physical_claim_mebibytes = claim.operating_physical_claim_mebibytes;
    record.predicted_windows_commit_claim_mebibytes = claim.predicted_windows_commit_claim_mebibytes;
  }
  record.target_mebibytes = new_target;
  record.admission_budget_mebibytes = new_budget;
  // These three go together: validate_record_shape refuses a bound record that has fallback fields
  // but no preparation owner.
  record.preparation_owner.reset();
  record.preparation_fallback_target_mebibytes.reset();
  record.preparation_fallback_claim.reset();
  return commit(locked, reconciled || record != before);
}

Status suspend_bound_supervisor_claim(const AdmissionStore& store, const std::string& profile_digest,
                                      const std::string& project_root, const ProcessBinding& supervisor,
                                      const ValidatedCompilerBinding& compiler,
                                      const ProcessIdentityObserver& identity) {
  auto locked = TRY(LockedRegistry::begin_waiting(store));
  auto& records = locked.state().records;
  // Runs before the lookup, so a supervisor or compiler tied to another project or profile is
  // refused even if the requested key has no record. A record without a compiler can't match on
  // the compiler side.
  for (const ReservationRecord& r : records) {
    const bool other_key = r.project_root != project_root || r.profile_digest != profile_digest;
    if (other_key && (r.owner == supervisor || r.compiler == compiler.binding)) {
      return refused(fmt::format(
          "exact dormant broker/compiler is already associated with build-memory reservation `{}` under a different "
          "project/profile; it was preserved",
          r.id));
    }
  }
  const auto found = find_key(records, project_root, profile_digest);
  // A claim that is already gone counts as success, so suspending twice does no harm. Stale
  // records are not reconciled in this transaction.
  if (found == records.end()) return commit(locked, false);
  const ReservationRecord& r = *found;
  if (r.owner != supervisor) {
    return refused(
        fmt::format("build-memory reservation `{}` belongs to a different supervisor during idle-claim suspension; it "
                    "was preserved",
                    r.id));
  }
  if (r.supervised_process_group || r.managed_families) {
    return refused(
        fmt::format("build-memory reservation `{}` is a directly supervised process-group claim, not a suspendable "
                    "broker claim; it "
                    "was preserved",
                    r.id));
  }
  if (!r.compiler || r.phase == ReservationPhase::Prepared) {
    return refused(fmt::format(
        "build-memory reservation `{}` is not one exact bound broker compiler generation; it was preserved", r.id));
  }
  if (*r.compiler != compiler.binding) {
    return refused(fmt::format(
        "build-memory reservation `{}` is bound to a different compiler during idle-claim suspension; it was preserved",
        r.id));
  }
  // One leftover preparation field is enough to refuse, since dropping the record would also drop
  // the fallback that settle_without_replacement restores.
  if (r.preparation_owner || r.preparation_fallback_target_mebibytes || r.preparation_fallback_claim) {
    return refused(fmt::format(
        "build-memory reservation `{}` is preparing a replacement compiler and cannot suspend its claim; it was "
        "preserved",
        r.id));
  }
  // Unlike release(), which wants the compiler gone, suspension requires supervisor and compiler
  // to be the exact live processes on record. Both are probed last, after the record checks have
  // passed and just before the erase.
  TRY(require_exact_binding_current(identity, r.owner));
  TRY(require_exact_binding_current(identity, *r.compiler));
  records.erase(found);
  return commit(locked, true);
}

}  // namespace velmora::build_memory_admission
