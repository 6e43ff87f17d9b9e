/*
 * Decides whether a claim would fit by pairing a memory observation taken before the transaction
 * with the registry state read under its locks. The observation counts only while that state still
 * equals the plan it was made for. Both functions keep the locks through reconciliation, owner
 * checks, the optional write and the finish. An early error return releases them through the
 * destructor and writes nothing.
 */
#include "build_memory_admission/foreground.hpp"

#include "build_memory_admission/admission_window.hpp"
#include "build_memory_admission/capacity.hpp"
#include "build_memory_admission/locked_registry.hpp"
#include "build_memory_admission/transactions.hpp"
#include "build_memory_admission/validation.hpp"

namespace velmora::build_memory_admission {

Result<BuildMemoryForegroundCapacityAttempt> try_foreground_capacity_attempt(
    const AdmissionStore& store, const ReservationRequest& request, const std::optional<std::filesystem::path>& marker,
    const std::vector<std::string>& exclusions, const ProcessIdentityObserver& identity,
    const MemoryTelemetryObserver& telemetry) {
  using Attempt = BuildMemoryForegroundCapacityAttempt;
  // Steps 1 to 3: the observation outside the locks.
  auto plan = TRY(try_memory_observation_plan(store, identity));
  if (!plan) return Attempt::busy();
  const auto planned = requested_claim_growth(plan->records, request);
  if (!planned) return VelmoraError::message("foreground build-memory probe lost its requested claim projection");
  // Growth is measured against the planned records. A claim that adds nothing needs no telemetry,
  // and this return comes before the marker is looked at.
  if (!planned->grows()) return Attempt::available();
  if (!request.host_total_epoch_mebibytes) {
    return VelmoraError::message("foreground build-memory observation lost its host-total epoch");
  }
  const AdmissionMemoryObservation observation =
      TRY(capture_memory_observation_inner(*plan, telemetry, planned, std::nullopt, &request));

  // Steps 4 to 10 under both locks.
  auto locked = TRY(LockedRegistry::try_begin(store));
  if (!locked) return Attempt::busy();
  TRY(fail_if_cancelled(marker));
  // Copied before reconciliation can edit the state in place. The comparison with the plan thus
  // uses the registry as it was read, and records dropped just below do not count as a registry
  // change.
  const AdmissionState decoded = locked->state();
  const bool reconciled = TRY(reconcile_stale_records(locked->state(), identity));
  TRY(require_exact_binding_current(identity, request.owner));
  TRY(require_exact_binding_current(identity, request.preparation_owner));
  // This answer stands when the states differ, since the observation then describes another set of
  // records and proves nothing about this one.
  Attempt answer = Attempt::registry_changed();
  if (decoded == *plan) {
    // Recomputed because reconciliation may have altered the records since the first projection.
    const auto growth = requested_claim_growth(locked->state().records, request);
    if (!growth)
      return VelmoraError::message("foreground build-memory transaction lost its requested claim projection");
    answer = Attempt::available();
    if (growth->grows()) {
      const auto& records = locked->state().records;
      const CapacityOutcome outcome = TRY(dynamic_capacity_outcome(records, request, observation, *growth));
      if (!outcome.admitted()) {
        answer = Attempt::unavailable(BuildMemoryForegroundCapacity{
            capacity_rejection_description(*outcome.rejection),
            TRY(reclamation_candidates(locked->state(), request, observation, exclusions, *growth))});
      }
    }
  }
  // Runs for every answer, including a shortfall or a changed registry, so the stale cleanup is
  // kept. It must come before the finish, which gives up the locks.
  if (reconciled) TRY(locked->write());
  TRY(locked->finish());
  return answer;
}

Result<BuildMemoryForegroundCapacityAttempt> try_foreground_capacity_without_enforcement(
    const AdmissionStore& store, const ReservationRequest& request, const std::optional<std::filesystem::path>& marker,
    const ProcessIdentityObserver& identity) {
  // The same order as above without telemetry or claim arithmetic: the marker and the owners are
  // checked once the locks are held, and a failure there returns before anything is written.
  auto locked = TRY(LockedRegistry::try_begin(store));
  if (!locked) return BuildMemoryForegroundCapacityAttempt::busy();
  TRY(fail_if_cancelled(marker));
  const bool reconciled = TRY(reconcile_stale_records(locked->state(), identity));
  TRY(require_exact_binding_current(identity, request.owner));
  TRY(require_exact_binding_current(identity, request.preparation_owner));
  if (reconciled) TRY(locked->write());
  TRY(locked->finish());
  return BuildMemoryForegroundCapacityAttempt::available();
}

}  // namespace velmora::build_memory_admission
