/*
 * Hand-built launch histories go through `recommendation()` together with an Xms floor, and the
 * figures, confidence and reason text that come back are compared with exact values. The history
 * is wrapped in a profile by one helper, and nothing touches the disk. The cases follow the
 * calculation: launches supply a peak demand, 1 GiB of headroom is added, the floor may raise the
 * result, and the number of qualified launches decides confidence and whether the value may be
 * applied.
 */
#include "server_memory_tuning/recommendation.hpp"

#include <gtest/gtest.h>

#include "server_memory_tuning/launch_fixtures.hpp"
#include "support/outcome_text.hpp"

namespace velmora::server_memory_tuning {
namespace {

using testing::completed_launch;
using testing::profile_key;

// The fixture key is the same for each call, so two profiles built here differ in their launches
// alone.
LearnedServerMemoryProfile profile_of(std::vector<CompletedServerMemoryLaunch> launches) {
  return {profile_key(), std::move(launches)};
}

TEST(Recommendation, WithoutDemandLaunchesThereIsNothingToApply) {
  const auto empty = recommendation(profile_of({}), 0).value();
  EXPECT_EQ(empty.reason, "No qualified heap telemetry is available yet.");
  EXPECT_FALSE(empty.actionable);
  // One check covers three values: it fails as soon as one of them is present.
  EXPECT_FALSE(empty.observed_demand_bytes || empty.adaptive_candidate_xmx_bytes ||
               empty.effective_recommended_xmx_bytes);
  EXPECT_EQ(empty.retained_launch_count, 0U);
  EXPECT_EQ(empty.confidence, RecommendationConfidence::insufficient);
  // The headroom is reported even without demand: 1'073'741'824 is 2^30, exactly 1 GiB.
  EXPECT_EQ(empty.headroom_bytes, 1'073'741'824U);

  // Launches that lost their telemetry are still counted as retained but give no demand, so their
  // 5 bytes must not show up. The floor of 7 is handed back unchanged.
  const auto lost =
      recommendation(profile_of({completed_launch("a", 100'000, 5, LaunchOutcome::telemetry_unavailable),
                                 completed_launch("b", 200'000, 5, LaunchOutcome::process_identity_lost)}),
                     7)
          .value();
  EXPECT_EQ(lost.reason, "No qualified heap telemetry is available yet.");
  EXPECT_EQ(lost.retained_launch_count, 2U);
  EXPECT_EQ(lost.xms_floor_bytes, 7U);
}

TEST(Recommendation, TwoQualifiedLaunchesAreNotYetActionable) {
  const auto r =
      recommendation(
          profile_of({completed_launch("a", 100'000, 2'000'000'000), completed_launch("b", 200'000, 2'500'000'000)}), 0)
          .value();
  EXPECT_EQ(r.observed_demand_bytes, 2'500'000'000U);
  // The larger peak wins, not the latest sum or a mean: 2'500'000'000 + 1'073'741'824 =
  // 3'573'741'824.
  EXPECT_EQ(r.adaptive_candidate_xmx_bytes, 3'573'741'824U);
  EXPECT_EQ(r.effective_recommended_xmx_bytes, 3'573'741'824U);
  EXPECT_FALSE(r.actionable);
  EXPECT_EQ(r.reason, "Need 3 qualified launches before automatic application; currently have 2.");
}

TEST(Recommendation, OutOfMemoryLaunchCountsForDemandButDoesNotQualify) {
  // A single sample with a span of 0 is too little to qualify, yet the 4 GiB peak still sets the
  // demand, giving a 5 GiB candidate.
  const auto r =
      recommendation(profile_of({completed_launch("oom", 100'000, 4ULL << 30, LaunchOutcome::out_of_memory, 1, 0)}), 0)
          .value();
  EXPECT_EQ(r.observed_demand_bytes, 4ULL << 30);
  EXPECT_EQ(r.adaptive_candidate_xmx_bytes, 5ULL << 30);
  EXPECT_EQ(r.qualifying_launch_count, 0U);
  EXPECT_FALSE(r.actionable);
}

TEST(Recommendation, QualificationNeedsSixSamplesOverThirtySeconds) {
  struct Case {
    std::uint32_t samples;
    std::uint64_t span;
    std::uint64_t qualified;
  };
  // The first case sits exactly on both limits, and the other two each miss one limit by a single
  // unit. The outcome is `cancelled`, so a launch need not succeed to qualify.
  for (const Case c : {Case{6, 30'000, 1}, Case{5, 30'000, 0}, Case{6, 29'999, 0}}) {
    const auto r =
        recommendation(profile_of({completed_launch("a", 100'000, 1000, LaunchOutcome::cancelled, c.samples, c.span)}),
                       0)
            .value();
    EXPECT_EQ(r.qualifying_launch_count, c.qualified) << c.samples << " " << c.span;
  }
}

TEST(Recommendation, PostFullGcPeakAndFloorDecideTheEffectiveValue) {
  auto first = completed_launch("a", 100'000, 2ULL << 30);
  first.peak_post_full_gc_heap_used_bytes = 2ULL << 30;
  const std::vector three = {first, completed_launch("b", 200'000, 1ULL << 30),
                             completed_launch("c", 300'000, 1ULL << 30)};
  // Demand is 2 GiB, so the candidate is 3 GiB and a floor of 4 GiB lifts the effective value
  // without changing the candidate.
  const auto raised = recommendation(profile_of(three), 4ULL << 30).value();
  EXPECT_EQ(raised.adaptive_candidate_xmx_bytes, 3ULL << 30);
  EXPECT_EQ(raised.effective_recommended_xmx_bytes, 4ULL << 30);
  EXPECT_TRUE(raised.actionable);
  EXPECT_EQ(raised.reason, "Adaptive demand plus 1 GiB was raised only to the selected Application Xms floor.");
  EXPECT_EQ(raised.confidence, RecommendationConfidence::low);

  // A floor equal to the candidate raises nothing, so the reason is the plain one.
  const auto bounded = recommendation(profile_of(three), 3ULL << 30).value();
  EXPECT_EQ(bounded.effective_recommended_xmx_bytes, 3ULL << 30);
  EXPECT_EQ(bounded.reason, "Bounded launch evidence supports observed demand plus exactly 1 GiB.");
}

TEST(Recommendation, ConfidenceFollowsTheQualifiedCount) {
  // The counts straddle each step: confidence changes at 3, 5 and 8 qualified launches.
  const std::pair<std::size_t, RecommendationConfidence> cases[] = {
      {2, RecommendationConfidence::insufficient}, {3, RecommendationConfidence::low},
      {4, RecommendationConfidence::low},          {5, RecommendationConfidence::medium},
      {7, RecommendationConfidence::medium},       {8, RecommendationConfidence::high},
      {12, RecommendationConfidence::high}};
  for (const auto& [count, confidence] : cases) {
    std::vector<CompletedServerMemoryLaunch> launches;
    for (std::size_t i = 0; i < count; ++i) launches.push_back(completed_launch(std::to_string(i), 100'000 + i));
    EXPECT_EQ(recommendation(profile_of(launches), 0).value().confidence, confidence) << count;
  }
}

TEST(Recommendation, DemandThatWouldOverflowWithHeadroomIsRefused) {
  // This peak is 2^64 - 2^30, so adding 1 GiB gives 2^64, one more than 64 bits hold. One byte
  // less gives the largest representable value and is accepted.
  auto launch = completed_launch("big", 100'000, 18'446'744'072'635'809'792ULL);
  launch.peak_heap_capacity_bytes = launch.peak_heap_used_bytes;
  EXPECT_EQ(testing::outcome_text(recommendation(profile_of({launch}), 0)),
            "adaptive server-memory recommendation overflowed");
  launch.peak_heap_used_bytes -= 1;
  EXPECT_TRUE(recommendation(profile_of({launch}), 0));
}

}  // namespace
}  // namespace velmora::server_memory_tuning
