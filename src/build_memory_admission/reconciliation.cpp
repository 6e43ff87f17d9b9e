/*
 * Clears reservation records whose processes have ended, and picks the projects whose records
 * would have to go for a refused request to fit. Reconciliation tests the process bindings of each
 * record and then keeps, rewrites or drops it; an owner or compiler identity that cannot be
 * verified ends the pass with an error instead of freeing the claim. Candidate selection leaves
 * the state alone: it replays the capacity rule on copies of the records with projects left out,
 * using the caller's single observation and figures throughout.
 */
#include "build_memory_admission/reconciliation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "build_memory_admission/family_lifetime.hpp"
#include "paths/paths.hpp"

namespace velmora::build_memory_admission {

namespace {

enum class Liveness { alive, gone, reused, unverifiable };
// A changed record was edited in place and stays in the registry; keep means it was not touched.
enum class Action { keep, drop, changed };

Liveness liveness(const ProcessIdentityObserver& identity, const ProcessBinding& binding) {
  switch (exact_binding_state(identity, binding)) {
    case ExactBindingState::Current:
      return Liveness::alive;
    case ExactBindingState::Absent:
      return Liveness::gone;
    case ExactBindingState::Replaced:
      return Liveness::reused;
    case ExactBindingState::Unverifiable:
      break;
  }
  return Liveness::unverifiable;
}

VelmoraError blocked(std::string text) { return VelmoraError::message(std::move(text)); }

VelmoraError invalid_phase_shape(const ReservationRecord& r) {
  return blocked(
      fmt::format("build-memory reservation `{}` has an invalid phase shape; every record was preserved", r.id));
}

// A compiler or preparation record: the table of the ordinary shapes.
Result<Action> reconcile_compiler_record(ReservationRecord& r, const ProcessIdentityObserver& identity) {
  if (r.phase == ReservationPhase::Prepared) {
    if (r.compiler) return invalid_phase_shape(r);
    if (!r.preparation_owner) return Action::drop;
    switch (liveness(identity, *r.preparation_owner)) {
      case Liveness::alive:
        return Action::keep;
      case Liveness::gone:
      // A reused PID proves that the owner has ended, so a prepared record is dropped. A reused
      // compiler PID further down blocks admission instead.
      case Liveness::reused:
        return Action::drop;
      case Liveness::unverifiable:
        break;
    }
    return blocked(fmt::format(
        "exact preparation-owner identity for build-memory reservation `{}` (PID {}) is unavailable; the reservation "
        "was preserved and admission is blocked",
        r.id, r.preparation_owner->pid));
  }
  if (!r.compiler) return invalid_phase_shape(r);
  const Liveness compiler = liveness(identity, *r.compiler);
  if (compiler == Liveness::reused) {
    return blocked(fmt::format(
        "build-memory reservation `{}` observed compiler PID {} reused by another process instance; the reservation "
        "was preserved and admission is blocked",
        r.id, r.compiler->pid));
  }
  if (compiler == Liveness::unverifiable) {
    return blocked(fmt::format(
        "exact compiler identity for build-memory reservation `{}` (PID {}) is unavailable; the reservation was "
        "preserved and admission is blocked",
        r.id, r.compiler->pid));
  }
  if (!r.preparation_owner) return compiler == Liveness::alive ? Action::keep : Action::drop;
  const Liveness preparer = liveness(identity, *r.preparation_owner);
  if (preparer == Liveness::unverifiable) {
    return blocked(fmt::format(
        "exact replacement preparation-owner identity for build-memory reservation `{}` (PID {}) is unavailable{}; the "
        "reservation was preserved and admission is blocked",
        r.id, r.preparation_owner->pid, compiler == Liveness::gone ? " after the prior compiler exited" : ""));
  }
  // From here the compiler is either alive or gone. If it is gone and the preparer lives, the
  // record passes to the preparer at its present target, and the fallback is cleared because no
  // compiler is left to return to.
  if (compiler == Liveness::gone) {
    if (preparer != Liveness::alive) return Action::drop;
    r.phase = ReservationPhase::Prepared;
    r.compiler.reset();
    r.preparation_fallback_target_mebibytes.reset();
    r.preparation_fallback_claim.reset();
    return Action::changed;
  }
  if (preparer == Liveness::alive) return Action::keep;
  if (!r.preparation_fallback_target_mebibytes) {
    return blocked(fmt::format(
        "build-memory reservation `{}` has a replacement preparation owner without a fallback target; it was preserved",
        r.id));
  }
  // Revert the broker replacement pin to the claim it held when the pin was armed.
  r.target_mebibytes = *r.preparation_fallback_target_mebibytes;
  if (r.preparation_fallback_claim) {
    const ReservationClaimSnapshot& claim = *r.preparation_fallback_claim;
    r.admission_budget_mebibytes = claim.admission_budget_mebibytes;
    r.heap_target_mebibytes = claim.heap_target_mebibytes;
    r.predicted_physical_claim_mebibytes = claim.predicted_physical_claim_mebibytes;
    r.operating_physical_claim_mebibytes = claim.operating_physical_claim_mebibytes;
    r.predicted_windows_commit_claim_mebibytes = claim.predicted_windows_commit_claim_mebibytes;
  }
  r.preparation_owner.reset();
  r.preparation_fallback_target_mebibytes.reset();
  r.preparation_fallback_claim.reset();
  return Action::changed;
}

Result<Action> reconcile_record(ReservationRecord& r, const ProcessIdentityObserver& identity) {
  // A living creator keeps the claim without a look at its families. Once the creator has ended,
  // one non-terminal family that is not proven absent still keeps it, since helpers can outlive
  // their creator.
  if (r.managed_families) {
    switch (liveness(identity, r.owner)) {
      case Liveness::alive:
        return Action::keep;
      case Liveness::unverifiable:
        return blocked("managed build-memory creator identity is unavailable; the claim was preserved");
      case Liveness::gone:
      case Liveness::reused:
        break;
    }
    for (const auto& family : r.managed_families->entries) {
      if (family.terminal) continue;
      if (!TRY(family_lifetime::supervised_family_is_absent(family.group, identity))) return Action::keep;
    }
    return Action::drop;
  }
  if (r.supervised_process_group) {
    return TRY(family_lifetime::supervised_family_is_absent(*r.supervised_process_group, identity)) ? Action::drop
                                                                                                    : Action::keep;
  }
  return reconcile_compiler_record(r, identity);
}

// Path order by components (root, ".", "..", then names by their bytes).
bool path_less(const std::string& a, const std::string& b) {
  const auto left = paths::components(a);
  const auto right = paths::components(b);
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                      [](const paths::Component& x, const paths::Component& y) {
                                        if (x.kind != y.kind) return x.kind < y.kind;
                                        return x.bytes < y.bytes;
                                      });
}
bool path_equal(const std::string& a, const std::string& b) { return paths::components(a) == paths::components(b); }

std::uint64_t reclaimable_claim(const ReservationRecord& r) {
  return r.operating_physical_claim_mebibytes.value_or(r.full_claim_mebibytes());
}

}  // namespace

// Records are moved out one by one, so after an error the state is partly emptied and must not be
// written back. The result tells the caller whether there is anything to write.
Result<bool> reconcile_stale_records(AdmissionState& state, const ProcessIdentityObserver& identity) {
  bool changed = false;
  std::vector<ReservationRecord> kept;
  kept.reserve(state.records.size());
  for (ReservationRecord& record : state.records) {
    const Action action = TRY(reconcile_record(record, identity));
    if (action != Action::keep) changed = true;
    if (action != Action::drop) kept.push_back(std::move(record));
  }
  state.records = std::move(kept);
  return changed;
}

Result<std::vector<BuildMemoryReclamationCandidate>> reclamation_candidates(
    const AdmissionState& state, const ReservationRequest& request, const AdmissionMemoryObservation& observation,
    const std::vector<std::string>& exclusions, const ClaimFigures& figures) {
  std::vector<BuildMemoryReclamationCandidate> candidates;
  // Without a host measurement, or with an opening-only observation, no projects are named.
  if (observation.opening_only || !observation.host) return candidates;
  for (const ReservationRecord& record : state.records) {
    if (record.project_root == request.project_root) continue;
    if (std::any_of(exclusions.begin(), exclusions.end(),
                    [&](const std::string& excluded) { return path_equal(excluded, record.project_root); })) {
      continue;
    }
    const auto existing =
        std::find_if(candidates.begin(), candidates.end(),
                     [&](const BuildMemoryReclamationCandidate& c) { return c.project_root == record.project_root; });
    if (existing == candidates.end()) {
      candidates.push_back({record.project_root, reclaimable_claim(record)});
    } else {
      // A project is listed once with its largest single claim, not the sum: records of 2048 and
      // 3072 give 3072. This figure only sets the order, because the trials below remove every
      // record of the project.
      existing->claim_mebibytes = std::max(existing->claim_mebibytes, reclaimable_claim(record));
    }
  }
  // Larger claims come first, so the cumulative search below tends to need fewer projects. The
  // path order makes ties independent of record order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.claim_mebibytes != b.claim_mebibytes) return a.claim_mebibytes > b.claim_mebibytes;
    return path_less(a.project_root, b.project_root);
  });

  const auto without = [](std::vector<ReservationRecord> records, const std::string& root) {
    std::erase_if(records, [&](const ReservationRecord& r) { return r.project_root == root; });
    return records;
  };
  // Projects that would each be enough alone are preferred, and all of them are returned as
  // alternatives.
  std::vector<BuildMemoryReclamationCandidate> alone;
  for (const auto& candidate : candidates) {
    const auto records = without(state.records, candidate.project_root);
    if (TRY(dynamic_capacity_outcome(records, request, observation, figures)).admitted()) alone.push_back(candidate);
  }
  if (!alone.empty()) return alone;
  std::vector<ReservationRecord> remaining = state.records;
  // Otherwise projects are removed cumulatively, largest first. With claims of 4096, 3072 and
  // 1024, if the first is not enough but the first two are, those two are returned and are needed
  // together.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    remaining = without(std::move(remaining), candidates[i].project_root);
    if (TRY(dynamic_capacity_outcome(remaining, request, observation, figures)).admitted()) {
      return std::vector<BuildMemoryReclamationCandidate>(candidates.begin(), candidates.begin() + i + 1);
    }
  }
  // Even with every candidate removed the request does not fit, so none is named.
  return std::vector<BuildMemoryReclamationCandidate>();
}

}  // namespace velmora::build_memory_admission
