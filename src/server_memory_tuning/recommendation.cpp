/*
 * Derives the maximum heap suggestion for one profile from its retained launches, using only the
 * arguments. One pass counts the launches with enough telemetry and finds the highest heap demand.
 * Headroom and the Xms floor are then applied to that demand, while the count sets the confidence
 * and decides whether the result is actionable.
 */
#include "server_memory_tuning/recommendation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace velmora::server_memory_tuning {

namespace {

bool qualified(const CompletedServerMemoryLaunch& launch) {
  if (launch.outcome != LaunchOutcome::succeeded && launch.outcome != LaunchOutcome::cancelled) return false;
  if (launch.sample_count < kQualifiedLaunchMinSamples || launch.peak_heap_used_bytes == 0) return false;
  if (!launch.first_sample_at_unix_ms || !launch.last_sample_at_unix_ms) return false;
  const std::uint64_t first = *launch.first_sample_at_unix_ms;
  const std::uint64_t last = *launch.last_sample_at_unix_ms;
  // The guard keeps reversed timestamps from wrapping the unsigned difference into a huge span.
  // Samples at 10,000 and 40,000 ms just qualify; at 10,000 and 39,999 ms they do not.
  return (last > first ? last - first : 0) >= kQualifiedLaunchMinSpanMs;
}

RecommendationConfidence confidence_of(std::uint64_t qualified_count) {
  if (qualified_count >= 8) return RecommendationConfidence::high;
  if (qualified_count >= 5) return RecommendationConfidence::medium;
  if (qualified_count >= 3) return RecommendationConfidence::low;
  return RecommendationConfidence::insufficient;
}

}  // namespace

std::string_view confidence_name(RecommendationConfidence confidence) noexcept {
  // Indexed by the enum value, so the order must match RecommendationConfidence.
  static constexpr std::array<std::string_view, 4> kNames = {"insufficient", "low", "medium", "high"};
  return kNames[static_cast<std::size_t>(confidence)];
}

Result<ServerMemoryRecommendation> recommendation(const LearnedServerMemoryProfile& profile,
                                                  std::uint64_t xms_floor_bytes) {
  ServerMemoryRecommendation out;
  out.key = profile.key;
  out.retained_launch_count = profile.launches.size();
  out.xms_floor_bytes = xms_floor_bytes;
  std::optional<std::uint64_t> demand;
  for (const CompletedServerMemoryLaunch& launch : profile.launches) {
    const bool is_qualified = qualified(launch);
    if (is_qualified) ++out.qualifying_launch_count;
    // An out-of-memory launch raises the demand even when it has too few samples to qualify, but
    // it does not add to the count.
    if (launch.peak_heap_used_bytes != 0 && (is_qualified || launch.outcome == LaunchOutcome::out_of_memory)) {
      demand = std::max({demand.value_or(0), launch.peak_heap_used_bytes, launch.peak_post_full_gc_heap_used_bytes});
    }
  }
  out.confidence = confidence_of(out.qualifying_launch_count);
  // A qualified launch has a nonzero peak, so no demand also means a count of zero.
  if (!demand) {
    out.reason = "No qualified heap telemetry is available yet.";
    out.confidence = RecommendationConfidence::insufficient;
    return out;
  }
  // Compared before adding, because the unsigned sum would wrap to a small heap.
  if (*demand > std::numeric_limits<std::uint64_t>::max() - kRecommendationHeadroomBytes) {
    return VelmoraError::message("adaptive server-memory recommendation overflowed");
  }
  const std::uint64_t candidate = *demand + kRecommendationHeadroomBytes;
  out.observed_demand_bytes = demand;
  out.adaptive_candidate_xmx_bytes = candidate;
  // With 3 GiB of demand the candidate is 4 GiB; a 6 GiB floor makes the effective value 6 GiB and
  // leaves the candidate at 4.
  out.effective_recommended_xmx_bytes = std::max(candidate, xms_floor_bytes);
  if (out.qualifying_launch_count < kQualifiedLaunchesForApplication) {
    out.reason = fmt::format("Need {} qualified launches before automatic application; currently have {}.",
                             kQualifiedLaunchesForApplication, out.qualifying_launch_count);
  } else if (candidate < xms_floor_bytes) {
    out.reason = "Adaptive demand plus 1 GiB was raised only to the selected Application Xms floor.";
    out.actionable = true;
  } else {
    out.reason = "Bounded launch evidence supports observed demand plus exactly 1 GiB.";
    out.actionable = true;
  }
  return out;
}

}  // namespace velmora::server_memory_tuning
