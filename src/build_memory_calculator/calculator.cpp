/*
 * Decides whether a build or a preparation step may claim memory on a host, using nothing but the
 * figures passed in. The two public wrappers turn their inputs into one ResourceAdmissionInput,
 * where a candidate heap marks a build and its absence a preparation, and
 * calculate_resource_admission takes it through numbered steps. The steps check the input, then
 * derive reserves and demands, then compare those with Windows commit, physical memory and
 * backing. The first failing step sets the rejection, so the order of the steps decides which
 * reason a caller sees. Sums that could wrap go through checked_add and end in an overflow
 * rejection.
 */
#include "build_memory_calculator/calculator.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::build_memory_calculator {

namespace {

// Rounds up without adding to the value first, so it can't overflow near the 64-bit limit: 1001
// divided by 20 gives 50 plus 1, so 51. The divisor must not be zero.
std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) noexcept {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// Used for growth still to come, claim minus memory already in use. A process that has gone past
// its claim, say 2500 against 2048, adds zero instead of wrapping to a huge number.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// a + b, or nothing on overflow.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// Each text names the sum that overflowed and becomes the message of the ArithmeticOverflow
// rejection.
constexpr std::string_view kOverflowExistingGrowth = "existing physical-memory outstanding growth";
constexpr std::string_view kOverflowFullBacking = "required full backing headroom";
constexpr std::string_view kOverflowCommitGrowth = "existing Windows commit outstanding growth";
constexpr std::string_view kOverflowCommitHeadroom = "required Windows commit headroom";
constexpr std::string_view kOverflowPhysicalHeadroom = "required physical-memory headroom";

// Takes the outcome by value and adds the rejection, so figures computed before the failing step
// still reach the caller.
ResourceAdmissionOutcome reject(ResourceAdmissionOutcome outcome, AdmissionRejection rejection) {
  outcome.rejection = rejection;
  return outcome;
}

// The first failing shape check of steps 2 and 4, in order.
std::optional<std::string_view> invalid_shape(const ResourceAdmissionInput& in) {
  // The presence of a heap is what tells a build from a preparation, here and in the functions
  // below.
  const bool build = in.candidate_heap_mebibytes.has_value();
  if (in.total_physical_mebibytes == 0) return "total physical memory must be non-zero";
  if (build && *in.candidate_heap_mebibytes == 0) return "candidate heap must be non-zero";
  if (in.candidate_predicted_claim_mebibytes == 0) return "candidate predicted claim must be non-zero";
  // A preparation has one demand figure, so its commit claim must repeat it exactly. For a build
  // the two may differ.
  if (!build && in.windows_commit &&
      in.windows_commit->candidate_claim_mebibytes != in.candidate_predicted_claim_mebibytes) {
    return "preparation commit must match its complete physical demand";
  }
  if (in.candidate_operating_growth_mebibytes > in.candidate_predicted_claim_mebibytes) {
    return "candidate operating growth must be no larger than its operating peak";
  }
  for (const auto& claim : in.existing_claims) {
    if (claim.predicted_claim_mebibytes == 0) return "existing predicted claims must be non-zero";
  }
  return std::nullopt;
}

// Runs after invalid_shape and the heap ceiling. It also establishes the index rules that the
// calculation relies on when it reads the claim lists.
std::optional<std::string_view> invalid_backing(const ResourceAdmissionInput& in) {
  const bool build = in.candidate_heap_mebibytes.has_value();
  const std::uint64_t p = in.candidate_predicted_claim_mebibytes;
  if (!in.full_backing) {
    // Without a backing block the predicted claim is also the full peak, so it has to cover the
    // heap. With a block that duty moves to the full peak: a heap of 4096 with an operating peak
    // of 3000 and a full peak of 5000 is accepted.
    if (build && p < *in.candidate_heap_mebibytes) return "candidate predicted claim must include its largest JVM heap";
    return std::nullopt;
  }
  const FullPeakBacking& block = *in.full_backing;
  // A preparation can't replace an existing claim, and its full peak and growth must equal its
  // operating figures.
  if (!build && (block.replaced_existing_index || block.candidate_full_peak_mebibytes != p ||
                 block.candidate_full_growth_mebibytes != in.candidate_operating_growth_mebibytes)) {
    return "preparation backing must match its complete physical demand";
  }
  // The two lists are parallel: entry i describes the same claim in both. Equal length has to be
  // settled before the loop below and step 7 index one with the other's position.
  if (block.existing_full_peaks_mebibytes.size() != in.existing_claims.size()) {
    return "full and operating existing-claim sets must have equal length";
  }
  // Step 6 reads existing_claims at this index without a further test.
  if (block.replaced_existing_index && *block.replaced_existing_index >= in.existing_claims.size()) {
    return "replaced existing full backing claim index is out of bounds";
  }
  for (const std::uint64_t full : block.existing_full_peaks_mebibytes) {
    if (full == 0) return "existing full backing claims must be non-zero";
  }
  for (std::size_t i = 0; i < in.existing_claims.size(); ++i) {
    if (block.existing_full_peaks_mebibytes[i] < in.existing_claims[i].predicted_claim_mebibytes) {
      return "existing operating peaks must not exceed their full peaks";
    }
  }
  if (build && block.candidate_full_peak_mebibytes < *in.candidate_heap_mebibytes) {
    return "candidate full peak must include its largest JVM heap";
  }
  // Operating figures are the lower tier and full figures the upper one. The loop above enforces
  // this for existing claims, and this line for the candidate.
  if (p > block.candidate_full_peak_mebibytes) return "candidate operating peak must not exceed its full peak";
  if (block.candidate_full_growth_mebibytes > block.candidate_full_peak_mebibytes) {
    return "candidate full growth must be no larger than its full peak";
  }
  return std::nullopt;
}

}  // namespace

std::string_view host_memory_pressure_name(HostMemoryPressure pressure) noexcept {
  switch (pressure) {
    case HostMemoryPressure::Normal:
      return "Normal";
    case HostMemoryPressure::Warning:
      return "Warning";
    case HostMemoryPressure::Critical:
      return "Critical";
    case HostMemoryPressure::Unknown:
      break;
  }
  // Reached for Unknown and for a value outside the enumeration.
  return "Unknown";
}

// The factories set the fields that belong to their kind, and text() reads just those, so a new
// kind needs both a factory and a case there.
AdmissionRejection AdmissionRejection::invalid_input(std::string_view message) {
  AdmissionRejection r;
  r.kind = AdmissionRejectionKind::InvalidInput;
  r.message = message;
  return r;
}
AdmissionRejection AdmissionRejection::arithmetic_overflow(std::string_view message) {
  AdmissionRejection r;
  r.kind = AdmissionRejectionKind::ArithmeticOverflow;
  r.message = message;
  return r;
}
AdmissionRejection AdmissionRejection::exceeds_structural_heap_ceiling(std::uint64_t heap, std::uint64_t ceiling) {
  AdmissionRejection r;
  r.kind = AdmissionRejectionKind::CandidateExceedsStructuralHeapCeiling;
  r.candidate_heap_mebibytes = heap;
  r.hard_heap_ceiling_mebibytes = ceiling;
  return r;
}
AdmissionRejection AdmissionRejection::host_memory_pressure(HostMemoryPressure level) {
  AdmissionRejection r;
  r.kind = AdmissionRejectionKind::HostMemoryPressure;
  r.pressure = level;
  return r;
}
AdmissionRejection AdmissionRejection::insufficient_physical_headroom(std::uint64_t available, std::uint64_t required) {
  AdmissionRejection r;
  r.kind = AdmissionRejectionKind::InsufficientPhysicalHeadroom;
  r.available_mebibytes = available;
  r.required_mebibytes = required;
  return r;
}
AdmissionRejection AdmissionRejection::host_telemetry_unavailable() {
  AdmissionRejection r;
  r.kind = AdmissionRejectionKind::HostTelemetryUnavailable;
  return r;
}
AdmissionRejection AdmissionRejection::insufficient_burst_backing_headroom(std::uint64_t available,
                                                                           std::uint64_t required) {
  // Borrows the available and required figures from the physical variant, then overwrites the
  // kind.
  AdmissionRejection r = insufficient_physical_headroom(available, required);
  r.kind = AdmissionRejectionKind::InsufficientBurstBackingHeadroom;
  return r;
}
AdmissionRejection AdmissionRejection::insufficient_windows_commit_headroom(std::uint64_t available,
                                                                            std::uint64_t required) {
  AdmissionRejection r = insufficient_physical_headroom(available, required);
  r.kind = AdmissionRejectionKind::InsufficientWindowsCommitHeadroom;
  return r;
}

// Doubled braces are fmt's escape for a literal brace, so a headroom rejection reads
// InsufficientPhysicalHeadroom { available_mebibytes: 1000, required_mebibytes: 1500 }.
std::string AdmissionRejection::text() const {
  const auto headroom = [&](std::string_view name) {
    return fmt::format("{} {{ available_mebibytes: {}, required_mebibytes: {} }}", name, available_mebibytes,
                       required_mebibytes);
  };
  switch (kind) {
    case AdmissionRejectionKind::InvalidInput:
      return fmt::format("InvalidInput(\"{}\")", message);
    case AdmissionRejectionKind::ArithmeticOverflow:
      return fmt::format("ArithmeticOverflow(\"{}\")", message);
    case AdmissionRejectionKind::CandidateExceedsStructuralHeapCeiling:
      return fmt::format(
          "CandidateExceedsStructuralHeapCeiling {{ candidate_heap_mebibytes: {}, hard_heap_ceiling_mebibytes: {} }}",
          candidate_heap_mebibytes, hard_heap_ceiling_mebibytes);
    case AdmissionRejectionKind::HostMemoryPressure:
      return fmt::format("HostMemoryPressure({})", host_memory_pressure_name(pressure));
    case AdmissionRejectionKind::InsufficientPhysicalHeadroom:
      return headroom("InsufficientPhysicalHeadroom");
    case AdmissionRejectionKind::HostTelemetryUnavailable:
      return "HostTelemetryUnavailable";
    case AdmissionRejectionKind::InsufficientBurstBackingHeadroom:
      return headroom("InsufficientBurstBackingHeadroom");
    case AdmissionRejectionKind::InsufficientWindowsCommitHeadroom:
      return headroom("InsufficientWindowsCommitHeadroom");
  }
  return "InvalidInput";
}

// Derives the limits from total memory alone. For 65536 MiB the physical reserve is 3277, the
// burst reserve 3277 + 1311 = 4588, and the heap ceiling 65536 - 5243 = 60293 before the cap. For
// 16384 MiB the minimums apply: 1024, 1024 + 512 = 1536, and 16384 - 2048 = 14336 before the cap.
StructuralMemoryLimits structural_memory_limits(std::uint64_t total) noexcept {
  StructuralMemoryLimits limits;
  limits.physical_reserve_mebibytes = std::max<std::uint64_t>(ceil_div(total, 20), 1024);
  limits.burst_reserve_mebibytes =
      limits.physical_reserve_mebibytes + std::max<std::uint64_t>(ceil_div(total, 50), 512);
  // ceil(8T / 100) = ceil(2T / 25) without forming 8T: with T = 25q + r it is 2q + ceil(2r / 25).
  const std::uint64_t eight_percent = 2 * (total / 25) + ceil_div(2 * (total % 25), 25);
  const std::uint64_t held_back = std::max<std::uint64_t>(eight_percent, 2048);
  // With a total of 2048 MiB or less the ceiling is zero, so a build with a non-zero heap is then
  // refused as above the ceiling.
  limits.hard_heap_ceiling_mebibytes = std::min(saturating_sub(total, held_back), kMaximumHeapMebibytes);
  return limits;
}

ResourceAdmissionOutcome calculate_resource_admission(const ResourceAdmissionInput& in) {
  ResourceAdmissionOutcome out;
  // Step 1.
  out.structural_limits = structural_memory_limits(in.total_physical_mebibytes);
  out.host_telemetry_unavailable = in.host_telemetry_unavailable;
  const std::uint64_t a = out.structural_limits.physical_reserve_mebibytes;
  const std::uint64_t b = out.structural_limits.burst_reserve_mebibytes;
  const std::uint64_t c = out.structural_limits.hard_heap_ceiling_mebibytes;
  const bool build = in.candidate_heap_mebibytes.has_value();

  // Steps 2 to 4.
  if (const auto message = invalid_shape(in)) return reject(out, AdmissionRejection::invalid_input(*message));
  // A heap equal to the ceiling passes. The test sits between the two input checks, so a heap that
  // is too large is reported ahead of a malformed backing block.
  if (build && *in.candidate_heap_mebibytes > c) {
    return reject(out, AdmissionRejection::exceeds_structural_heap_ceiling(*in.candidate_heap_mebibytes, c));
  }
  if (const auto message = invalid_backing(in)) return reject(out, AdmissionRejection::invalid_input(*message));

  // When the candidate takes the place of an existing claim, that claim is left out of the sums in
  // steps 5 and 7, or its memory would be counted twice.
  const bool replaces = in.full_backing && in.full_backing->replaced_existing_index.has_value();
  // The zero has no meaning without a replacement; excluded() and step 6 both test `replaces`
  // first.
  const std::size_t replaced_index = replaces ? *in.full_backing->replaced_existing_index : 0;
  const auto excluded = [&](std::size_t i) { return replaces && replaced_index == i; };
  const std::uint64_t g = in.candidate_operating_growth_mebibytes;
  const std::uint64_t p = in.candidate_predicted_claim_mebibytes;

  // Step 5: existing outstanding growth.
  std::uint64_t outstanding = 0;
  // Available memory is already reduced by what the claims hold, so just the part still to be used
  // is added. Claims of 4096 with 1000 resident and 2048 with 2500 resident give 3096 + 0.
  for (std::size_t i = 0; i < in.existing_claims.size(); ++i) {
    if (excluded(i)) continue;
    const auto& claim = in.existing_claims[i];
    const auto sum =
        checked_add(outstanding, saturating_sub(claim.predicted_claim_mebibytes, claim.resident_mebibytes));
    if (!sum) return reject(out, AdmissionRejection::arithmetic_overflow(kOverflowExistingGrowth));
    outstanding = *sum;
  }
  out.existing_outstanding_growth_mebibytes = outstanding;

  // Step 6: the candidate's operating contribution.
  const std::uint64_t replaced_resident = replaces ? in.existing_claims[replaced_index].resident_mebibytes : 0;
  // Memory resident under the replaced claim is taken off the new peak: a peak of 5000 replacing a
  // claim with 3000 resident adds 2000. Without a replacement the stated growth is used as given.
  const std::uint64_t operating_contribution = replaces ? saturating_sub(p, replaced_resident) : g;

  // Step 7: full backing.
  std::uint64_t full_contribution = g;
  std::uint64_t backing_available = in.available_physical_mebibytes;
  // With a backing block the candidate adds its whole full peak, less the resident part of a
  // replaced claim, and not its full growth. The available side also switches to the block's own
  // figure.
  if (in.full_backing) {
    const std::uint64_t fp = in.full_backing->candidate_full_peak_mebibytes;
    full_contribution = replaces ? saturating_sub(fp, replaced_resident) : fp;
    backing_available = in.full_backing->backing_available_mebibytes;
  }
  std::uint64_t full_required = full_contribution;
  for (std::size_t i = 0; i < in.existing_claims.size(); ++i) {
    if (excluded(i)) continue;
    // Without a block the operating claim stands in for the full peak.
    const std::uint64_t full = in.full_backing ? in.full_backing->existing_full_peaks_mebibytes[i]
                                               : in.existing_claims[i].predicted_claim_mebibytes;
    const auto sum = checked_add(full_required, saturating_sub(full, in.existing_claims[i].resident_mebibytes));
    if (!sum) return reject(out, AdmissionRejection::arithmetic_overflow(kOverflowFullBacking));
    full_required = *sum;
  }
  // The larger burst reserve goes on top. With a full peak of 6000, one existing claim of 5000
  // with 3000 resident, and a burst reserve of 1536, the requirement is 6000 + 2000 + 1536 = 9536.
  const auto with_burst_reserve = checked_add(full_required, b);
  if (!with_burst_reserve) return reject(out, AdmissionRejection::arithmetic_overflow(kOverflowFullBacking));
  full_required = *with_burst_reserve;
  // Stored now although step 13 does the comparing, so that outcomes rejected in between report it
  // as well.
  out.required_full_backing_headroom_mebibytes = full_required;

  // Step 8: commit.
  if (in.windows_commit) {
    // Commit is judged before the telemetry test, so a shortage here is reported even if the host
    // observation is unavailable.
    const WindowsCommitClaims& commit = *in.windows_commit;
    if (commit.candidate_claim_mebibytes == 0) {
      return reject(out, AdmissionRejection::invalid_input("Windows candidate commit claim must be non-zero"));
    }
    // A separate pass, so a zero claim anywhere in the list is reported before an overflow in the
    // sum.
    for (const auto& [claim, charged] : commit.existing_claims) {
      if (claim == 0)
        return reject(out, AdmissionRejection::invalid_input("existing Windows commit claims must be non-zero"));
    }
    std::uint64_t commit_outstanding = 0;
    // Sums what is claimed but not yet charged. excluded() is not applied here, so each listed
    // entry counts.
    for (const auto& [claim, charged] : commit.existing_claims) {
      const auto sum = checked_add(commit_outstanding, saturating_sub(claim, charged));
      if (!sum) return reject(out, AdmissionRejection::arithmetic_overflow(kOverflowCommitGrowth));
      commit_outstanding = *sum;
    }
    // An existing claim of 4000 with 1500 charged, a burst reserve of 1536 and a candidate of 3000
    // need 2500 + 1536 + 3000 = 7036. Exactly that much available commit passes.
    auto required = checked_add(commit_outstanding, b);
    if (required) required = checked_add(*required, commit.candidate_claim_mebibytes);
    if (!required) return reject(out, AdmissionRejection::arithmetic_overflow(kOverflowCommitHeadroom));
    out.required_windows_commit_headroom_mebibytes = *required;
    if (*required > commit.commit_available_mebibytes) {
      return reject(
          out, AdmissionRejection::insufficient_windows_commit_headroom(commit.commit_available_mebibytes, *required));
    }
  }

  // Step 9: no complete fresh observation.
  const std::uint64_t full_growth = in.full_backing ? in.full_backing->candidate_full_growth_mebibytes : g;
  // Growth in either tier counts. A candidate that grows in neither can pass without telemetry and
  // skips the backing test in step 13.
  const bool grows = g != 0 || full_growth != 0;
  // Without a fresh observation the available figures and the pressure can't be used, so the
  // function ends here either way. A candidate that needs no growth and has no commit claims is
  // admitted, with the physical headroom not computed.
  if (in.host_telemetry_unavailable) {
    if (in.windows_commit || grows) return reject(out, AdmissionRejection::host_telemetry_unavailable());
    return out;
  }

  // Steps 10 and 11.
  if (in.available_physical_mebibytes > in.total_physical_mebibytes) {
    return reject(out, AdmissionRejection::invalid_input("available physical memory exceeds total physical memory"));
  }
  // Unknown pressure isn't refused here; it costs the larger reserve in step 12.
  if (in.pressure == HostMemoryPressure::Warning || in.pressure == HostMemoryPressure::Critical) {
    return reject(out, AdmissionRejection::host_memory_pressure(in.pressure));
  }

  // Step 12: physical headroom.
  const std::uint64_t reserve = in.pressure == HostMemoryPressure::Normal ? a : b;
  // With a reserve of 1024, outstanding growth of 3096 and a contribution of 2000, the requirement
  // is 6120. A candidate without growth is tested too, since existing claims may still use up the
  // room.
  auto required = checked_add(reserve, outstanding);
  if (required) required = checked_add(*required, operating_contribution);
  if (!required) return reject(out, AdmissionRejection::arithmetic_overflow(kOverflowPhysicalHeadroom));
  out.required_physical_headroom_mebibytes = *required;
  if (*required > in.available_physical_mebibytes) {
    return reject(out, AdmissionRejection::insufficient_physical_headroom(in.available_physical_mebibytes, *required));
  }

  // Step 13: full-peak backing.
  if (grows && full_required > backing_available) {
    return reject(out, AdmissionRejection::insufficient_burst_backing_headroom(backing_available, full_required));
  }
  return out;
}

ResourceAdmissionOutcome calculate_build_memory_admission(const BuildMemoryAdmissionInput& input) {
  ResourceAdmissionInput in;
  // Copies the AdmissionContext part in one assignment; the fields specific to a build follow one
  // by one.
  static_cast<AdmissionContext&>(in) = input;
  in.candidate_heap_mebibytes = input.candidate_heap_mebibytes;
  in.candidate_predicted_claim_mebibytes = input.candidate_predicted_claim_mebibytes;
  in.candidate_operating_growth_mebibytes = input.candidate_operating_growth_mebibytes;
  return calculate_resource_admission(in);
}

// Leaves the heap unset, which selects the preparation rules. The one demand figure serves as both
// peak and growth, so a demand of 2000 is counted in full, with no part taken as already resident.
ResourceAdmissionOutcome calculate_preparation_memory_admission(const PreparationMemoryAdmissionInput& input) {
  ResourceAdmissionInput in;
  static_cast<AdmissionContext&>(in) = input;
  in.candidate_predicted_claim_mebibytes = input.complete_physical_demand_mebibytes;
  in.candidate_operating_growth_mebibytes = input.complete_physical_demand_mebibytes;
  return calculate_resource_admission(in);
}

}  // namespace velmora::build_memory_calculator
