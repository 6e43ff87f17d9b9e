/*
 * Carries a build-memory claim to the end of its life, either through the handle that admission
 * returned or through calls that identify the claim by project and supervisor. The registry edits
 * made here follow one order: take the waiting lock, find the record, compare it with what is
 * expected, check process identities, then change, write and finish. A refusal returns before the
 * write. The handle keeps its own copy of the record, and handoff and borrowed settlement compare
 * that whole copy with the stored one, so both must change together. Two of the admission calls
 * only check their arguments and pass them to the namespace functions of the same name.
 */
#include "build_memory_admission/reservation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "build_memory_admission/admission.hpp"
#include "build_memory_admission/capacity.hpp"
#include "build_memory_admission/locked_registry.hpp"
#include "build_memory_admission/transactions.hpp"
#include "build_memory_admission/validation.hpp"
#include "build_memory_calculator/calculator.hpp"

namespace velmora::build_memory_admission {

namespace {

VelmoraError refused(std::string text) { return VelmoraError::message(std::move(text)); }

VelmoraError no_longer_matches(const std::string& id) {
  return refused(fmt::format(
      "build-memory reservation `{}` no longer matches its exact handle; the durable record was preserved", id));
}

VelmoraError managed_families_refused() {
  return refused("managed build-memory families require their exact workload owner; the claim was preserved");
}

// Phase prepared, no compiler, preparation owner equal to owner.
bool directly_supervised_prepared(const ReservationRecord& r) {
  return r.phase == ReservationPhase::Prepared && !r.compiler && r.preparation_owner == r.owner;
}

// Gives end() when the id is absent. The iterator points into the locked state itself, so
// assignments through it edit what locked.write() stores, and an erase invalidates it.
std::vector<ReservationRecord>::iterator find_id(std::vector<ReservationRecord>& records, const std::string& id) {
  return std::find_if(records.begin(), records.end(), [&](const ReservationRecord& r) { return r.id == id; });
}

}  // namespace

BuildMemoryReservation::BuildMemoryReservation(BuildMemoryReservation&& other) noexcept
    : record_(std::move(other.record_)),
      store_(std::move(other.store_)),
      identity_(std::move(other.identity_)),
      borrowed_(other.borrowed_),
      released_(other.released_) {
  // The move empties store_ and identity_, so the source must count as released: its settlement
  // then returns ok and its handoff is refused before either pointer is dereferenced.
  other.released_ = true;
}

BuildMemoryReservation::~BuildMemoryReservation() {
  // A borrowed handle leaves the record alone because the workload it pays for may still be
  // running. Settlement has to remove it explicitly.
  if (borrowed_ || released_ || !store_) return;
  if (release(*store_, record_, *identity_)) released_ = true;
}

Status BuildMemoryReservation::handoff_supervised_owner(std::uint32_t leader_pid, const std::string& leader_instance,
                                                        std::int32_t session_id, std::int32_t process_group_id) {
  const SupervisedProcessGroupBinding group{{leader_pid, leader_instance}, session_id, process_group_id};
  TRY(validate_supervised_process_group_binding(group));
  // These two checks need no registry access. A handle that has already handed off is borrowed, so
  // a second handoff through it is refused here.
  if (released_) return refused("cannot hand off a released build-memory reservation");
  if (borrowed_) return refused("borrowed build-memory reservations cannot transfer durable ownership");
  const ProcessBinding& leader = group.leader;
  TRY(validate_process_binding(leader));
  TRY(require_exact_binding_current(*identity_, leader));

  // The wait for the lock can be long, so what was checked before it may no longer hold. The
  // leader's identity is therefore checked again once the lock is held.
  auto locked = TRY(LockedRegistry::begin_waiting(*store_));
  auto& records = locked.state().records;
  const auto found = find_id(records, record_.id);
  if (found == records.end()) return refused("build-memory reservation disappeared before supervisor handoff");
  // The id alone is not enough: a difference anywhere in the compared record means another
  // transaction changed it, and this handle must not overwrite that change.
  if (*found != record_) return no_longer_matches(record_.id);
  if (found->managed_families) return managed_families_refused();
  TRY(require_exact_binding_current(*identity_, found->owner));
  TRY(require_exact_binding_current(*identity_, leader));
  // The stored record may already name this leader and group. Then nothing is written, and the
  // handle still becomes borrowed below.
  if (found->owner == leader && found->supervised_process_group == group) {
    TRY(locked.finish());
  } else {
    if (!directly_supervised_prepared(*found)) {
      return refused("only an exact directly supervised prepared reservation may bind a process group");
    }
    // Owner and preparation owner change together. If they differed, directly_supervised_prepared
    // would fail later and the borrowed settlement would refuse the record.
    found->owner = leader;
    found->preparation_owner = leader;
    found->supervised_process_group = group;
    // The edit was made in place, so the whole state is validated before it can reach the disk.
    TRY(validate_state(locked.state()));
    TRY(locked.write());
    TRY(locked.finish());
  }
  // Reached only once the transaction has finished; an earlier failure leaves the handle's copy
  // and its ownership unchanged. Without this update the exact comparison at settlement would
  // refuse the record. Setting borrowed_ also stops the destructor from releasing a claim the
  // group now owns.
  record_.owner = leader;
  record_.preparation_owner = leader;
  record_.supervised_process_group = group;
  borrowed_ = true;
  return ok();
}

Status BuildMemoryReservation::settle_after_supervisor_terminal() {
  // Makes settlement repeatable: a second call after success does nothing.
  if (released_) return ok();
  if (!borrowed_) {
    // If the release fails, released_ stays false, so a later call or the destructor tries again.
    TRY(release(*store_, record_, *identity_));
    released_ = true;
    return ok();
  }
  auto locked = TRY(LockedRegistry::begin_waiting(*store_));
  auto& records = locked.state().records;
  const auto found = find_id(records, record_.id);
  // A record that is already gone counts as settled: the transaction finishes without a write and
  // the handle becomes released.
  if (found != records.end()) {
    if (*found != record_) return no_longer_matches(record_.id);
    if (found->managed_families) return managed_families_refused();
    if (!directly_supervised_prepared(*found)) {
      return refused(fmt::format(
          "build-memory reservation `{}` is not the exact directly supervised prepared generation; it was preserved",
          record_.id));
    }
    const std::uint32_t pid = found->owner.pid;
    // Only proof that the owner is gone allows removal. Replaced is such proof, since the pid now
    // belongs to a different process instance. Unverifiable is not, so the claim stays.
    switch (exact_binding_state(*identity_, found->owner)) {
      case ExactBindingState::Current:
        return refused(
            fmt::format("build-memory reservation `{}` still belongs to live supervised owner PID {}; it was preserved",
                        record_.id, pid));
      case ExactBindingState::Unverifiable:
        return refused(fmt::format(
            "exact supervised-owner identity for build-memory reservation `{}` (PID {}) is unavailable; the "
            "reservation was preserved",
            record_.id, pid));
      case ExactBindingState::Absent:
      case ExactBindingState::Replaced:
        break;
    }
    records.erase(found);
    TRY(locked.write());
  }
  TRY(locked.finish());
  released_ = true;
  return ok();
}

Status BuildMemoryAdmission::settle_without_replacement(
    std::uint64_t budget, std::uint64_t target, const std::string& profile_digest,
    const std::filesystem::path& project_root, std::uint32_t owner_pid, const std::string& owner_instance,
    const std::optional<BuildMemoryCompilerBinding>& compiler) const {
  // Without capacity enforcement the caller's budget is ignored, and the calculator's maximum heap
  // takes its place both in the check below and in the transaction.
  if (!capacity_enforcement_) budget = build_memory_calculator::kMaximumHeapMebibytes;
  TRY(validate_capacity_request(budget, target));
  TRY(validate_sha256_digest("build-memory profile digest", profile_digest));
  const std::string root = TRY(checked_project_root(project_root));
  const ProcessBinding owner{owner_pid, owner_instance};
  TRY(validate_process_binding(owner));
  TRY(require_exact_binding_current(*identity_, owner));
  // The supervisor is the process this admission object was set up with, looked up with its
  // current instance. It is separate from the owner passed by the caller.
  const ProcessBinding supervisor = TRY(current_exact_binding(*identity_, owner_pid_));
  std::optional<ValidatedCompilerBinding> validated;
  if (compiler) {
    validated = TRY(ValidatedCompilerBinding::try_from(*compiler));
    // Equality is allowed: with a target of 3072 MiB, a maximum heap of 3072 passes and 4096 is
    // refused. A compiler that states no maximum skips this check.
    if (validated->maximum_heap_mebibytes && *validated->maximum_heap_mebibytes > target) {
      return refused(
          fmt::format("pre-forward compiler maximum heap of {} MiB exceeds the terminal project target of {} MiB",
                      *validated->maximum_heap_mebibytes, target));
    }
  }
  // The namespace qualification is needed: inside the class, the plain name would find this member
  // function instead of the free one.
  return build_memory_admission::settle_without_replacement(*store_, budget, target, profile_digest, root, owner,
                                                            supervisor, validated, *identity_);
}

Status BuildMemoryAdmission::suspend_bound_supervisor_claim(const std::string& profile_digest,
                                                            const std::filesystem::path& project_root,
                                                            std::uint32_t supervisor_pid,
                                                            const std::string& supervisor_instance,
                                                            const BuildMemoryCompilerBinding& compiler) const {
  TRY(validate_sha256_digest("build-memory profile digest", profile_digest));
  const std::string root = TRY(checked_project_root(project_root));
  const ProcessBinding supervisor{supervisor_pid, supervisor_instance};
  TRY(validate_process_binding(supervisor));
  const ValidatedCompilerBinding validated = TRY(ValidatedCompilerBinding::try_from(compiler));
  // Supervisor and compiler must both still be the exact processes named when the claim is
  // suspended.
  TRY(require_exact_binding_current(*identity_, supervisor));
  TRY(require_exact_binding_current(*identity_, validated.binding));
  return build_memory_admission::suspend_bound_supervisor_claim(*store_, profile_digest, root, supervisor, validated,
                                                                *identity_);
}

Status BuildMemoryAdmission::settle_supervisor_after_children_terminal(const std::string& profile_digest,
                                                                       const std::filesystem::path& project_root,
                                                                       std::uint32_t supervisor_pid,
                                                                       const std::string& supervisor_instance) const {
  TRY(validate_sha256_digest("build-memory profile digest", profile_digest));
  const std::string root = TRY(checked_project_root(project_root));
  const ProcessBinding supervisor{supervisor_pid, supervisor_instance};
  TRY(validate_process_binding(supervisor));
  TRY(require_exact_binding_current(*identity_, supervisor));

  auto locked = TRY(LockedRegistry::begin_waiting(*store_));
  auto& records = locked.state().records;
  // There is no handle and so no id here; the record is found by project root and profile digest
  // together, and the first match is taken.
  const auto found = std::find_if(records.begin(), records.end(), [&](const ReservationRecord& r) {
    return r.project_root == root && r.profile_digest == profile_digest;
  });
  // Nothing is claimed for this project and profile, so there is nothing to settle and only the
  // transaction is closed.
  if (found == records.end()) return locked.finish();
  const ReservationRecord& r = *found;
  if (r.owner != supervisor) {
    return refused(fmt::format(
        "build-memory reservation `{}` belongs to a different supervisor at compiler-terminal settlement; it was "
        "preserved",
        r.id));
  }
  // Repeats the check made before the lock, because the supervisor may have ended during the wait.
  TRY(require_exact_binding_current(*identity_, supervisor));
  // A bound record qualifies in two shapes: the supervisor is still preparation owner and a
  // fallback target is pinned, or both fields are empty. One without the other is refused. A
  // prepared record qualifies only without compiler and fallback, with the supervisor as
  // preparation owner.
  const bool own_preparation = r.preparation_owner == supervisor;
  const bool settled_bound = r.phase == ReservationPhase::Bound && r.compiler &&
                             ((own_preparation && r.preparation_fallback_target_mebibytes) ||
                              (!r.preparation_owner && !r.preparation_fallback_target_mebibytes));
  const bool settled_prepared = r.phase == ReservationPhase::Prepared && !r.compiler && own_preparation &&
                                !r.preparation_fallback_target_mebibytes;
  if (!settled_bound && !settled_prepared) {
    return refused(fmt::format(
        "build-memory reservation `{}` is not one settled bound compiler generation; it was preserved", r.id));
  }
  // Only the bound shape has a compiler to prove gone. The prepared shape has none and goes
  // straight to removal.
  if (settled_bound) {
    const std::uint32_t pid = r.compiler->pid;
    switch (exact_binding_state(*identity_, *r.compiler)) {
      case ExactBindingState::Current:
        return refused(fmt::format(
            "build-memory reservation `{}` remains bound to live compiler PID {}; it was preserved", r.id, pid));
      case ExactBindingState::Unverifiable:
        return refused(fmt::format(
            "exact compiler identity for build-memory reservation `{}` (PID {}) is unavailable at supervisor "
            "settlement; it was preserved",
            r.id, pid));
      case ExactBindingState::Absent:
      case ExactBindingState::Replaced:
        break;
    }
  }
  // r refers to the erased element, so it must not be read after this line.
  records.erase(found);
  TRY(locked.write());
  return locked.finish();
}

}  // namespace velmora::build_memory_admission
