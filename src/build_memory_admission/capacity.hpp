#pragma once
// Whether the host can carry a workload beside everything already reserved: one memory
// observation (an opening and a closing host reading folded conservatively, the memory of
// the processes behind existing reservations, optional broker probes), and the capacity
// outcome the calculator derives from it. Also the budget arithmetic a claim is accounted
// with.
//
// Only a process reading confirmed by a compiler probe counts as measured resident memory;
// every other reading only has to exist. Telemetry failures never fail an observation (a
// failed reading is no reading); a changed host total fails with the epoch messages, so the
// caller re-resolves its plan. Runs on the attempt's worker, outside the registry locks.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "build_memory_admission/records.hpp"
#include "build_memory_admission/request.hpp"
#include "build_memory_admission/telemetry.hpp"
#include "build_memory_calculator/calculator.hpp"
#include "error/result.hpp"

namespace velmora::build_memory_admission {

using build_memory_calculator::AdmissionRejection;
using build_memory_calculator::AdmissionRejectionKind;

// The longest one observation may spend on probes.
inline constexpr std::chrono::milliseconds kObservationWindow{750};

struct AdmissionMemoryObservation {
  bool swap_qualified = false;
  std::uint64_t qualified_unused_swap_mebibytes = 0;             // read only when swap_qualified
  std::optional<HostMemorySnapshot> host;                        // the conservative combination
  AdmissionState state;                                          // what the observation was taken against
  std::map<std::string, AdmissionProcessMemory> process_memory;  // by record id (or a caller's key)
  bool opening_only = false;
};

// What a request adds on top of its exact record (all MiB).
struct ClaimFigures {
  std::uint64_t physical_claim_mebibytes = 0;
  std::uint64_t physical_growth_mebibytes = 0;
  std::uint64_t operating_claim_mebibytes = 0;
  std::uint64_t operating_growth_mebibytes = 0;
  bool commit_grows = false;
  std::uint64_t commit_growth_mebibytes = 0;
  friend bool operator==(const ClaimFigures&, const ClaimFigures&) = default;
};
struct RequestedClaimGrowth : ClaimFigures {
  std::optional<std::uint64_t> host_total_epoch_mebibytes;
  bool grows() const noexcept {
    return physical_growth_mebibytes != 0 || operating_growth_mebibytes != 0 || commit_grows;
  }
};

// Admitted, or one rejection.
struct CapacityOutcome {
  std::optional<AdmissionRejection> rejection;
  bool admitted() const noexcept { return !rejection.has_value(); }
  friend bool operator==(const CapacityOutcome&, const CapacityOutcome&) = default;
};

// An extra process to observe under the caller's key (a dormant re-acquire's compiler).
struct ExtraBinding {
  std::string key;
  ProcessBinding binding;
};

Result<AdmissionMemoryObservation> capture_memory_observation_for_request(
    const AdmissionState& state, const ReservationRequest& request, const MemoryTelemetryObserver& telemetry,
    const std::optional<ExtraBinding>& extra_binding);
Result<AdmissionMemoryObservation> capture_memory_observation_inner(const AdmissionState& state,
                                                                    const MemoryTelemetryObserver& telemetry,
                                                                    const std::optional<RequestedClaimGrowth>& growth,
                                                                    const std::optional<ExtraBinding>& extra_binding,
                                                                    const ReservationRequest* request);

// None when the request names a compiler or is not claim-aware.
std::optional<RequestedClaimGrowth> requested_claim_growth(std::span<const ReservationRecord> records,
                                                           const ReservationRequest& request);
Result<CapacityOutcome> opening_snapshot_headroom_rejection(const HostMemorySnapshot& snapshot,
                                                            const RequestedClaimGrowth& growth);
// The outcome for `records` (the live registry or an edited copy).
Result<CapacityOutcome> dynamic_capacity_outcome(std::span<const ReservationRecord> records,
                                                 const ReservationRequest& request,
                                                 const AdmissionMemoryObservation& observation,
                                                 const ClaimFigures& figures);

// "live RAM: required at least {required} MiB, available {available} MiB" and its kin.
std::string capacity_rejection_description(const AdmissionRejection& rejection);

// 131072 without capacity enforcement, else the structural ceiling of the claim's host.
std::uint64_t claim_accounting_budget(const WorkloadClaim& claim, bool capacity_enforcement);
// The sum of the records' full claims; "durable build-memory predicted reservation total
// overflowed".
Result<std::uint64_t> total_reserved_capacity_mebibytes(std::span<const ReservationRecord> records);
Status validate_candidate_claim_with_capacity_enforcement(const WorkloadClaim& claim, bool capacity_enforcement);

}  // namespace velmora::build_memory_admission
