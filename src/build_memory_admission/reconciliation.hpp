#pragma once
// Stale record reconciliation: records whose processes are proven gone are dropped or
// reverted, records whose processes are proven alive stay, and a record whose processes can
// be proven neither way blocks with a message naming it (its id and pid). A reused pid
// blocks rather than drops: another process on the pid is no proof the bound one ended.
//
// And the reclamation candidates of a foreground build that does not fit: which projects'
// request-free brokers would have to yield their memory for it to fit.

#include <cstdint>
#include <string>
#include <vector>

#include "build_memory_admission/capacity.hpp"
#include "build_memory_admission/records.hpp"
#include "build_memory_admission/request.hpp"
#include "build_memory_admission/telemetry.hpp"
#include "error/result.hpp"

namespace velmora::build_memory_admission {

// Rewrites `state` in place; true when a record was dropped, reverted or unbound. On an
// error `state` may be partly rebuilt: the caller writes nothing after an error.
Result<bool> reconcile_stale_records(AdmissionState& state, const ProcessIdentityObserver& identity);

struct BuildMemoryReclamationCandidate {
  std::string project_root;
  std::uint64_t claim_mebibytes = 0;  // the largest claim a record of the project holds
  friend bool operator==(const BuildMemoryReclamationCandidate&, const BuildMemoryReclamationCandidate&) = default;
};

// Candidates of other projects (never the request's own, never an excluded root, compared by
// path components), largest claim first; those that suffice alone, else the shortest prefix
// that suffices together, else none.
Result<std::vector<BuildMemoryReclamationCandidate>> reclamation_candidates(
    const AdmissionState& state, const ReservationRequest& request, const AdmissionMemoryObservation& observation,
    const std::vector<std::string>& exclusions, const ClaimFigures& figures);

}  // namespace velmora::build_memory_admission
