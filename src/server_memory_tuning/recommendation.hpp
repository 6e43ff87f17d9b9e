#pragma once
// The maximum heap the next start of a server should get, from the launches its profile
// retains: the highest observed heap demand plus exactly 1 GiB, never below the Application's
// Xms, applied automatically only after three qualified launches. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "server_memory_tuning/records.hpp"

namespace velmora::server_memory_tuning {

inline constexpr std::uint64_t kRecommendationHeadroomBytes = 1'073'741'824;
inline constexpr std::uint64_t kQualifiedLaunchesForApplication = 3;
inline constexpr std::uint32_t kQualifiedLaunchMinSamples = 6;
inline constexpr std::uint64_t kQualifiedLaunchMinSpanMs = 30'000;

enum class RecommendationConfidence : std::uint8_t { insufficient, low, medium, high };
std::string_view confidence_name(RecommendationConfidence confidence) noexcept;

struct ServerMemoryRecommendation {
  ServerMemoryProfileKey key;
  std::optional<std::uint64_t> observed_demand_bytes;
  std::optional<std::uint64_t> adaptive_candidate_xmx_bytes;
  std::optional<std::uint64_t> effective_recommended_xmx_bytes;
  std::string reason;
  std::uint64_t qualifying_launch_count = 0;
  std::uint64_t retained_launch_count = 0;
  std::uint64_t headroom_bytes = kRecommendationHeadroomBytes;
  std::uint64_t xms_floor_bytes = 0;
  bool actionable = false;
  RecommendationConfidence confidence = RecommendationConfidence::insufficient;

  friend bool operator==(const ServerMemoryRecommendation&, const ServerMemoryRecommendation&) = default;
};

// Fails only with "adaptive server-memory recommendation overflowed".
Result<ServerMemoryRecommendation> recommendation(const LearnedServerMemoryProfile& profile,
                                                  std::uint64_t xms_floor_bytes);

}  // namespace velmora::server_memory_tuning
