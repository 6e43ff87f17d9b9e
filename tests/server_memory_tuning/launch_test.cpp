/*
 * Drives a launch record through its life: create checks the bounds and identity, record_sample
 * takes heap samples in time order, and snapshot gives the finished summary. The tests cover the
 * refusals at each stage, and how running peaks and GC counts are derived from successive samples.
 * A refused sample must leave no trace in a later snapshot.
 */
#include "server_memory_tuning/launch.hpp"

#include <gtest/gtest.h>

#include "server_memory_tuning/launch_fixtures.hpp"
#include "support/outcome_text.hpp"

namespace velmora::server_memory_tuning {
namespace {

using testing::outcome_text;

constexpr std::uint64_t kStart = 1'000'000;
constexpr std::uint64_t kXmx = 1ULL << 30;

// The value() call relies on these arguments being valid; the last two are an Xmx of 1 GiB and an
// Xms of 256 MiB.
ServerMemoryLaunch new_launch() {
  return ServerMemoryLaunch::create(testing::profile_key(), "launch-1", {77, "instance"}, kStart, kXmx, 256 << 20)
      .value();
}

GcSample sample(std::uint64_t used, std::uint64_t committed, std::optional<std::uint64_t> young = std::nullopt,
                std::optional<std::uint64_t> full = std::nullopt) {
  GcSample s;
  s.young_gc_count = young;
  s.full_gc_count = full;
  s.heap_used_bytes = used;
  s.heap_committed_bytes = committed;
  // The whole heap is placed in eden, so the generation parts add up to the totals, which
  // record_sample requires.
  s.eden_used_bytes = used;
  s.eden_committed_bytes = committed;
  return s;
}

TEST(ServerMemoryLaunch, CreationRefusesBadBounds) {
  const auto make = [](std::uint64_t xmx, std::uint64_t xms) {
    return outcome_text(ServerMemoryLaunch::create(testing::profile_key(), "l", {1, "i"}, 0, xmx, xms));
  };
  EXPECT_EQ(make(0, 0), "server-memory launch Xmx must be greater than zero");
  EXPECT_EQ(make(10, 11), "server-memory launch Xmx (10) cannot be below Xms (11)");
  // A blank id counts as empty, so whitespace alone is refused.
  EXPECT_EQ(outcome_text(ServerMemoryLaunch::create(testing::profile_key(), " ", {1, "i"}, 0, 1, 0)),
            "server-memory profile launch id must be non-empty exact text");
  EXPECT_EQ(outcome_text(ServerMemoryLaunch::create(testing::profile_key(), "l", {0, "i"}, 0, 1, 0)),
            "server-memory monitor PID must be positive");
}

TEST(ServerMemoryLaunch, RefusedSamplesLeaveTheLaunchUnchanged) {
  auto launch = new_launch();
  ASSERT_TRUE(launch.record_sample(kStart, sample(100, 200)));
  ASSERT_TRUE(launch.record_sample(kStart, sample(100, 200)));  // same time as the last one
  // Taking a snapshot doesn't close the launch: samples are still recorded after it, and this one
  // is the baseline for the count below.
  const auto before = launch.snapshot(kStart, LaunchOutcome::succeeded).value();

  EXPECT_EQ(outcome_text(launch.record_sample(kStart - 1, sample(1, 2))), "server-memory sample predates its launch");
  ASSERT_TRUE(launch.record_sample(kStart + 10, sample(100, 200)));
  EXPECT_EQ(outcome_text(launch.record_sample(kStart + 9, sample(1, 2))),
            "server-memory samples must be recorded in timestamp order");
  EXPECT_EQ(outcome_text(launch.record_sample(kStart + 20, sample(3, 2))),
            "server-memory sample used heap exceeds committed capacity");
  // Committed heap may equal Xmx; one byte more is refused.
  EXPECT_TRUE(launch.record_sample(kStart + 20, sample(3, kXmx)));
  EXPECT_EQ(outcome_text(launch.record_sample(kStart + 20, sample(3, kXmx + 1))),
            "server-memory sample committed heap exceeds the exact launch Xmx");
  GcSample mismatched = sample(100, 200);
  // The parts now add up to 101 used bytes against a total of 100.
  mismatched.old_used_bytes = 1;
  EXPECT_EQ(outcome_text(launch.record_sample(kStart + 20, mismatched)),
            "server-memory sample generation components do not match heap totals");
  GcSample overflowing = sample(100, 200);
  // 2^64 - 1 plus 201 wraps round to 200, exactly the committed total, so a plain 64-bit sum would
  // accept this sample. The addition has to notice the overflow.
  overflowing.eden_committed_bytes = ~0ULL;
  overflowing.old_committed_bytes = 201;
  EXPECT_EQ(outcome_text(launch.record_sample(kStart + 20, overflowing)),
            "server-memory sample generation components do not match heap totals");

  const auto after = launch.snapshot(kStart + 20, LaunchOutcome::succeeded).value();
  // Only the samples at +10 and +20 were accepted since the baseline, and the peak capacity below
  // stays at Xmx, untouched by the refused sample one byte above it.
  EXPECT_EQ(after.sample_count, before.sample_count + 2);
  EXPECT_EQ(after.peak_heap_capacity_bytes, kXmx);
}

TEST(ServerMemoryLaunch, CountersTrackEventsDiscontinuitiesAndPostFullGcPeak) {
  auto launch = new_launch();
  ASSERT_TRUE(launch.record_sample(kStart, sample(500, 1000, 10, 3)));     // first counts: no events
  ASSERT_TRUE(launch.record_sample(kStart + 1, sample(600, 1000, 7, 3)));  // young backwards
  ASSERT_TRUE(launch.record_sample(kStart + 2, sample(400, 1000, 12, 4)));
  ASSERT_TRUE(launch.record_sample(kStart + 3, sample(900, 1000, 12, 4)));
  const auto done = launch.snapshot(kStart + 5, LaunchOutcome::cancelled).value();
  // Going from 10 back to 7 counts as one discontinuity and no events, and 7 becomes the new base,
  // so the step to 12 adds 5.
  EXPECT_EQ(done.young_gc_events_observed, 5U);
  EXPECT_EQ(done.full_gc_events_observed, 1U);
  EXPECT_EQ(done.gc_counter_discontinuities, 1U);
  // Only the sample in which the full count rose, from 3 to 4, counts here, with 400 bytes used.
  // The later 900 comes with an unchanged count and raises just the overall peak.
  EXPECT_EQ(done.peak_post_full_gc_heap_used_bytes, 400U);
  EXPECT_EQ(done.peak_heap_used_bytes, 900U);
  // 900 of 1000 committed bytes, in thousandths.
  EXPECT_EQ(done.peak_heap_utilization_per_mille, 900U);
  EXPECT_EQ(done.first_sample_at_unix_ms, kStart);
  EXPECT_EQ(done.last_sample_at_unix_ms, kStart + 3);
  EXPECT_EQ(done.sample_count, 4U);
}

TEST(ServerMemoryLaunch, SnapshotRefusesOutOfOrderAndZeroCapacityLaunches) {
  auto launch = new_launch();
  ASSERT_TRUE(launch.record_sample(kStart + 50, sample(0, 0)));
  EXPECT_EQ(outcome_text(launch.snapshot(kStart + 49, LaunchOutcome::succeeded)),
            "server-memory launch completion timestamp is out of order");
  // The sample with zero committed heap was accepted when recorded; it is the snapshot that
  // refuses it, as the summary is validated as a whole.
  EXPECT_EQ(outcome_text(launch.snapshot(kStart + 60, LaunchOutcome::succeeded)),
            "stored server-memory launch `launch-1` has invalid heap telemetry");
  // A launch with no samples that ends at its own start time is still valid.
  EXPECT_TRUE(new_launch().snapshot(kStart, LaunchOutcome::cancelled));
}

}  // namespace
}  // namespace velmora::server_memory_tuning
