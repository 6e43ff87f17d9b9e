#pragma once
// The registry transactions of the admission store: every read and every change of the
// registry is one transaction under both locks (locked_registry.hpp). Non-waiting forms
// answer Busy (nothing) when a lock is held; waiting forms wait, bounded. A refusal that
// names a reservation leaves its record in place ("it was preserved"); a transaction leaves
// the registry unchanged or replaced by one validated registry.

#include <cstdint>
#include <optional>
#include <string>

#include "build_memory_admission/guards.hpp"
#include "build_memory_admission/locked_registry.hpp"
#include "build_memory_admission/records.hpp"
#include "build_memory_admission/store.hpp"
#include "build_memory_admission/telemetry.hpp"
#include "error/result.hpp"

namespace velmora::build_memory_admission {

// Runs `body(const AdmissionState&) -> Result<R>` on the decoded registry without writing
// anything; nothing when a lock was busy.
template <class F>
auto try_transaction(const AdmissionStore& store, F&& body)
    -> Result<std::optional<typename std::invoke_result_t<F, const AdmissionState&>::value_type>> {
  using R = typename std::invoke_result_t<F, const AdmissionState&>::value_type;
  auto locked = TRY(LockedRegistry::try_begin(store));
  if (!locked) return std::optional<R>();
  R answer = TRY(body(std::as_const(locked->state())));
  TRY(locked->finish());
  return std::optional<R>(std::move(answer));
}

// The registry after stale reconciliation (written when it removed or changed records), as
// the plan an observation is taken against; nothing when a lock was busy.
Result<std::optional<AdmissionState>> try_memory_observation_plan(const AdmissionStore& store,
                                                                  const ProcessIdentityObserver& identity);

// Releases one admitted reservation by its exact handle record. A record no longer there is
// no error; one that changed, carries managed families, or whose family or compiler is not
// proven gone is refused and kept.
Status release(const AdmissionStore& store, const ReservationRecord& handle_record,
               const ProcessIdentityObserver& identity);

// The terminal settlement of a preparation that ended without a replacement compiler (the
// caller has validated its inputs): removes the prepared record, or returns a bound record to
// its fallback claim, with the budget lowered to the host budget.
Status settle_without_replacement(const AdmissionStore& store, std::uint64_t host_budget, std::uint64_t terminal_target,
                                  const std::string& profile_digest, const std::string& project_root,
                                  const ProcessBinding& owner, const ProcessBinding& supervisor,
                                  const std::optional<ValidatedCompilerBinding>& compiler,
                                  const ProcessIdentityObserver& identity);

// Gives up the durable claim of one exact bound broker compiler generation.
Status suspend_bound_supervisor_claim(const AdmissionStore& store, const std::string& profile_digest,
                                      const std::string& project_root, const ProcessBinding& supervisor,
                                      const ValidatedCompilerBinding& compiler,
                                      const ProcessIdentityObserver& identity);

}  // namespace velmora::build_memory_admission
