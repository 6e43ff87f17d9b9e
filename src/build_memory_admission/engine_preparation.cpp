/*
 * Judges an Engine preparation request from its own fields alone, without reading the registry or
 * observing the host. The budget and target are checked first, so an invalid number gets its own
 * error before the general shape message can hide it.
 */
#include "build_memory_admission/engine_preparation.hpp"

#include "build_memory_admission/validation.hpp"
#include "build_memory_calculator/calculator.hpp"

namespace velmora::build_memory_admission::engine_preparation {

Status validate_request(const ReservationRequest& request) {
  if (request.kind != RequestKind::EnginePreparation) return ok();
  TRY(validate_capacity_request(request.admission_budget_mebibytes, request.target_mebibytes));
  const std::uint64_t target = request.target_mebibytes;
  // For a target of 4096, the physical and the commit claim must both be 4096; 4095 in either
  // fails. The non-zero test on the host total has to stay ahead of the dereference in the last
  // operand, because short-circuiting is what keeps an absent total from being read.
  const bool exact = !request.compiler && request.preparation_owner == request.owner && !request.full_budget_target &&
                     !request.fixed_compiler_target && !request.borrowed && !request.heap_target_mebibytes &&
                     request.predicted_physical_claim_mebibytes == target &&
                     !request.operating_physical_claim_mebibytes &&
                     request.predicted_windows_commit_claim_mebibytes == target &&
                     request.host_total_epoch_mebibytes.value_or(0) != 0 &&
                     request.admission_budget_mebibytes ==
                         build_memory_calculator::structural_memory_limits(*request.host_total_epoch_mebibytes)
                             .hard_heap_ceiling_mebibytes;
  if (!exact)
    return VelmoraError::message("Engine preparation must retain one exact, full physical, compiler-free claim");
  return ok();
}

}  // namespace velmora::build_memory_admission::engine_preparation
