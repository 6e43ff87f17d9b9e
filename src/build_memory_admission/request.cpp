/*
 * Works out the memory figures of a build reservation and carries them from template to request to
 * registry record. reservation_request_template picks the target, checks it against the budget and
 * raises the workload's claims where the compiler's own target is unknown. to_request then stamps
 * a copy with an id and a time, and to_record shapes the stored record according to the compiler
 * binding and the request kind. arm_broker_replacement_pin applies the replacement part of that
 * shaping to a record that already exists.
 */
#include "build_memory_admission/request.hpp"

#include <algorithm>

#include "build_memory_admission/store.hpp"
#include "build_memory_admission/validation.hpp"

namespace velmora::build_memory_admission {

namespace {

std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) {
  // Adds the remainder's unit after dividing, since the usual value + divisor - 1 could overflow
  // for large values.
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}
// An eighth of the heap, rounded up, but at least 512. A heap of 4096 or less gives 512, 4097
// gives 513 and 8192 gives 1024.
std::uint64_t native_overhead(std::uint64_t heap) { return std::max<std::uint64_t>(ceil_div(heap, 8), 512); }
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Fails with the given text instead of wrapping, as a wrapped sum would turn a huge claim into a
// tiny one.
Result<std::uint64_t> grown(std::uint64_t value, std::uint64_t growth, std::string_view overflow) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(value, growth, &sum)) return VelmoraError::message(std::string(overflow));
  return sum;
}

}  // namespace

Result<ReservationRequestTemplate> reservation_request_template(std::uint64_t budget, std::uint64_t target,
                                                                std::string profile_digest, std::string project_root,
                                                                ProcessBinding owner, ProcessBinding preparation_owner,
                                                                const std::optional<CompilerTarget>& compiler_target,
                                                                TemplateFlags flags,
                                                                const std::optional<WorkloadClaim>& claim) {
  // A compiler target overrides both the target argument and the full_budget flag. If it has no
  // fixed figure, the whole budget is assumed.
  if (compiler_target) {
    target = compiler_target->fixed_target_mebibytes.value_or(budget);
  } else if (flags.full_budget) {
    target = budget;
  }
  // Must follow the choice above, so that the target checked is the one stored and not the
  // argument it may have replaced.
  TRY(validate_capacity_request(budget, target));

  ReservationRequestTemplate out;
  if (claim) {
    std::uint64_t growth = 0;
    // The claim was made for its own heap, while this compiler is assumed to use the full budget.
    // With a budget of 8192 and a claimed heap of 4096, the heap grows by 4096 and the overhead by
    // 1024 - 512 = 512, so 4608 is added to each claim present. A claimed heap above the target
    // adds nothing.
    if (compiler_target && !compiler_target->fixed_target_mebibytes) {
      const std::uint64_t heap_growth = saturating_sub(target, claim->heap_mebibytes);
      const std::uint64_t overhead_growth =
          saturating_sub(native_overhead(target), native_overhead(claim->heap_mebibytes));
      growth = TRY(
          grown(heap_growth, overhead_growth, "build-memory conservative heap and native-overhead growth overflowed"));
    }
    out.predicted_physical_claim_mebibytes = TRY(grown(claim->predicted_physical_claim_mebibytes, growth,
                                                       "build-memory conservative physical claim overflowed"));
    if (claim->operating_physical_claim_mebibytes) {
      out.operating_physical_claim_mebibytes = TRY(grown(*claim->operating_physical_claim_mebibytes, growth,
                                                         "build-memory conservative operating claim overflowed"));
    }
    if (claim->predicted_windows_commit_claim_mebibytes) {
      out.predicted_windows_commit_claim_mebibytes =
          TRY(grown(*claim->predicted_windows_commit_claim_mebibytes, growth,
                    "build-memory conservative Windows commit claim overflowed"));
    }
    // Keeps the heap as claimed, without the growth, so it can be lower than target_mebibytes.
    out.heap_target_mebibytes = claim->heap_mebibytes;
    out.host_total_epoch_mebibytes = claim->host_total_mebibytes;
  }
  out.profile_digest = std::move(profile_digest);
  out.project_root = std::move(project_root);
  out.owner = std::move(owner);
  out.preparation_owner = std::move(preparation_owner);
  if (compiler_target) out.compiler = compiler_target->compiler;
  out.target_mebibytes = target;
  out.admission_budget_mebibytes = budget;
  out.full_budget_target = flags.full_budget && !compiler_target;
  out.fixed_compiler_target = compiler_target && compiler_target->fixed_target_mebibytes;
  out.borrowed = flags.borrowed;
  out.kind = RequestKind::Ordinary;
  return out;
}

Result<ReservationRequest> ReservationRequestTemplate::to_request() const {
  ReservationRequest request;
  // Assigns just the template part of the request. The id and time are set afterwards, so each
  // call on one template yields a request with its own id.
  static_cast<ReservationRequestTemplate&>(request) = *this;
  request.id = TRY(random_uuid());
  request.created_at_unix_ms = unix_time_millis();
  return request;
}

ReservationRecord ReservationRequest::to_record() const {
  ReservationRecord record;
  record.id = id;
  record.target_mebibytes = target_mebibytes;
  record.admission_budget_mebibytes = admission_budget_mebibytes;
  record.heap_target_mebibytes = heap_target_mebibytes;
  record.predicted_physical_claim_mebibytes = predicted_physical_claim_mebibytes;
  record.operating_physical_claim_mebibytes = operating_physical_claim_mebibytes;
  record.predicted_windows_commit_claim_mebibytes = predicted_windows_commit_claim_mebibytes;
  record.profile_digest = profile_digest;
  record.project_root = project_root;
  record.owner = owner;
  record.created_at_unix_ms = created_at_unix_ms;
  // A known compiler makes the record Bound at once and leaves out the preparation owner, except
  // where the replacement case below sets it again.
  if (compiler) {
    record.compiler = compiler;
    record.phase = ReservationPhase::Bound;
  } else {
    record.preparation_owner = preparation_owner;
    record.phase = ReservationPhase::Prepared;
  }
  // With the four figures cleared, is_legacy holds for the record and full_claim_mebibytes falls
  // back to the target.
  if (kind == RequestKind::EnginePreparation) {
    record.heap_target_mebibytes.reset();
    record.predicted_physical_claim_mebibytes.reset();
    record.operating_physical_claim_mebibytes.reset();
    record.predicted_windows_commit_claim_mebibytes.reset();
  }
  if (kind == RequestKind::BrokerReplacement) {
    record.preparation_owner = owner;
    record.preparation_fallback_target_mebibytes = target_mebibytes;
    // The initializers are positional and the last four share a type, so swapping two would still
    // compile and store the wrong figures.
    record.preparation_fallback_claim =
        ReservationClaimSnapshot{admission_budget_mebibytes, heap_target_mebibytes, predicted_physical_claim_mebibytes,
                                 operating_physical_claim_mebibytes, predicted_windows_commit_claim_mebibytes};
  }
  return record;
}

// Unlike to_record, this takes the fallback from the record's current figures, not the request's.
// Call it before changing those figures if the old ones are to be kept, as a second call
// overwrites the earlier fallback. Phase and compiler stay untouched.
void ReservationRequest::arm_broker_replacement_pin(ReservationRecord& record) const {
  if (kind != RequestKind::BrokerReplacement) return;
  record.preparation_owner = owner;
  record.preparation_fallback_target_mebibytes = record.target_mebibytes;
  record.preparation_fallback_claim = ReservationClaimSnapshot{
      record.admission_budget_mebibytes, record.heap_target_mebibytes, record.predicted_physical_claim_mebibytes,
      record.operating_physical_claim_mebibytes, record.predicted_windows_commit_claim_mebibytes};
}

}  // namespace velmora::build_memory_admission
