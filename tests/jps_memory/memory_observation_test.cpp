/*
 * Checks how the memory use of a build is measured, learned for later builds and reported. Process
 * samples are reduced to a peak that belongs to one request, the peak is rounded up to MiB, and a
 * history keyed by project, scope and size of change turns it into an estimate for the next warm
 * build. Further tests cover the report line, the time window in which source writes count as the
 * build's own, and the stop flag for an idle broker. Input that is missing, inconsistent or
 * overflowing must give no value instead of a wrong one.
 */
#include "jps_memory/memory_observation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/joined_threads.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

using build_memory_tuning::BuildMemoryTuningRepository;
using build_memory_tuning::BuildOperatingPeakChangeBucket;
using build_memory_tuning::BuildOperatingPeakHistory;
using Kind = HeadlessJpsBuildOutcome::Kind;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The cases sit on both edges of the bounded buckets, so moving a limit by one fails here. The
// last bucket is open and has just a lower edge.
TEST(MemoryObservation, ChangeBuckets) {
  const std::pair<std::uint64_t, BuildOperatingPeakChangeBucket> cases[] = {
      {0, BuildOperatingPeakChangeBucket::Zero},
      {1, BuildOperatingPeakChangeBucket::OneToEight},
      {8, BuildOperatingPeakChangeBucket::OneToEight},
      {9, BuildOperatingPeakChangeBucket::NineToThirtyTwo},
      {32, BuildOperatingPeakChangeBucket::NineToThirtyTwo},
      {33, BuildOperatingPeakChangeBucket::ThirtyThreeToOneHundredTwentyEight},
      {128, BuildOperatingPeakChangeBucket::ThirtyThreeToOneHundredTwentyEight},
      {129, BuildOperatingPeakChangeBucket::OneHundredTwentyNineToFiveHundredTwelve},
      {512, BuildOperatingPeakChangeBucket::OneHundredTwentyNineToFiveHundredTwelve},
      {513, BuildOperatingPeakChangeBucket::MoreThanFiveHundredTwelve},
  };
  for (const auto& [n, bucket] : cases) EXPECT_EQ(operating_peak_change_bucket(n), bucket) << n;
}

// A warm Build's inputs: 8 changed and 1 deleted path.
WarmBuildPeakInputs warm_inputs(const std::string& root) {
  // The fingerprints are 64 lowercase characters, which a valid key needs. Changed and deleted
  // paths are counted together, so 8 + 1 = 9 falls into the bucket from 9 to 32.
  return {.profile = {root, "Server", std::string(64, 'a'), std::string(64, 'b')},
          .generation_fingerprint = std::string(64, 'c'),
          .scope_kind = "application",
          .scope_parameter_fingerprint = std::string(64, 'd'),
          .full_claim_mebibytes = 3328,
          .changed_paths = 8,
          .deleted_paths = 1};
}

// Records a peak through the history's worker and waits until the history has learned it.
std::optional<std::uint64_t> learn(BuildOperatingPeakHistory& history, const WarmBuildPeakInputs& inputs,
                                   std::uint64_t observed) {
  // Planning comes first because it supplies the key under which the peak is stored. It also
  // invalidates the history for a cold build, so pass warm inputs.
  const auto plan = plan_warm_build_operating_peak(history, inputs);
  if (!plan) return std::nullopt;
  settle_clean_build_operating_peak(history, plan->key, true, observed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The worker stores the peak in the background, hence the polling with a limit of ten seconds.
  // The loop returns the first estimate it finds, so if the key already had one, that may be the
  // older value.
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto estimate = history.operating_peak(plan->key)) return estimate->operating_peak_mebibytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST(MemoryObservation, WarmPlanLearnsAndInvalidates) {
  velmora::testing::TempDir tmp;
  velmora::testing::JoinedThreads worker;
  // The history writes through the worker into a repository below the temp directory, so `tmp` and
  // `worker` are declared first and outlive it.
  auto history = BuildOperatingPeakHistory::with_worker(
      BuildOperatingPeakHistory::with_repository(BuildMemoryTuningRepository(tmp / "state" / "tuning.json")),
      worker.starter());
  const WarmBuildPeakInputs inputs = warm_inputs((tmp / "p").string());

  const auto first = plan_warm_build_operating_peak(history, inputs);
  ASSERT_TRUE(first);
  // With 8 changed paths alone the bucket would be OneToEight, so this shows that the deleted path
  // is counted.
  EXPECT_EQ(first->key.changed_path_bucket, BuildOperatingPeakChangeBucket::NineToThirtyTwo);
  EXPECT_EQ(first->key.full_peak_mebibytes, 3328u);
  EXPECT_FALSE(first->learned_operating_peak_mebibytes);

  // min(full claim, max(observed, 2048) + max(ceil(observed / 4), 1024))
  ASSERT_EQ(learn(history, inputs, 1500), std::optional<std::uint64_t>{3072});
  EXPECT_EQ(plan_warm_build_operating_peak(history, inputs)->learned_operating_peak_mebibytes,
            std::optional<std::uint64_t>{3072});

  // Builds that cannot teach an incremental peak invalidate the history and plan nothing.
  for (const auto change : {+[](WarmBuildPeakInputs& i) { i.scope_kind = "project_rebuild"; },
                            +[](WarmBuildPeakInputs& i) { i.fs_needs_rescan = true; },
                            +[](WarmBuildPeakInputs& i) { i.delta_requires_full_rescan = true; }}) {
    // The previous round dropped the estimate, so it has to be learned again, or the check at the
    // end of the round would pass without proving anything.
    ASSERT_EQ(learn(history, inputs, 1500), std::optional<std::uint64_t>{3072});
    WarmBuildPeakInputs cold = inputs;
    change(cold);
    EXPECT_FALSE(plan_warm_build_operating_peak(history, cold));
    // The warm inputs still get a plan, but the estimate is gone: planning the cold build was
    // enough to drop it.
    EXPECT_FALSE(plan_warm_build_operating_peak(history, inputs)->learned_operating_peak_mebibytes);
  }

  // An invalid key plans nothing and invalidates nothing, even for a rebuild.
  ASSERT_EQ(learn(history, inputs, 1500), std::optional<std::uint64_t>{3072});
  WarmBuildPeakInputs invalid = inputs;
  invalid.scope_kind = "project_rebuild";
  // The length is still 64; the uppercase letter alone makes the fingerprint invalid.
  invalid.generation_fingerprint = std::string(64, 'C');
  EXPECT_FALSE(plan_warm_build_operating_peak(history, invalid));
  EXPECT_EQ(plan_warm_build_operating_peak(history, inputs)->learned_operating_peak_mebibytes,
            std::optional<std::uint64_t>{3072});

  // Recording without an observed peak leaves the estimate; invalidation drops it.
  const auto key = plan_warm_build_operating_peak(history, inputs)->key;
  settle_clean_build_operating_peak(history, key, false, 9999);
  EXPECT_TRUE(history.operating_peak(key));
  invalidate_build_operating_peak_history(history, key);
  EXPECT_FALSE(history.operating_peak(key));
}

// Leaves the other fields at their defaults, including the ordinary metric that the helper below
// switches off.
ProcessPeakSample sample(std::uint64_t peak, std::uint64_t current) {
  ProcessPeakSample s;
  s.lifetime_peak_bytes = peak;
  s.current_bytes = current;
  return s;
}

// Leaves the lifetime peak unset, as opposed to a peak of zero.
ProcessPeakSample sample_without_lifetime_peak() {
  ProcessPeakSample s;
  s.current_bytes = 1;
  return s;
}

ProcessPeakSample extraordinary_metric() {
  ProcessPeakSample s = sample(100, 50);
  s.ordinary_metric = false;
  return s;
}

TEST(MemoryObservation, RequestScopedPeak) {
  // The samples are listed in the order they are passed: the baseline, the broker alone, the whole
  // process group, and the broker again.
  struct Case {
    std::optional<ProcessPeakSample> baseline, first, group, second;
    RequestScopedPeak expected;
  };
  const auto ok = sample(100, 50);
  // The broker's peak must be the same before and after the group sample, at least as high as the
  // baseline and no higher than the group's peak. The result is then the group's peak, 400 in the
  // first row. The second row shows that equal values are allowed.
  const Case cases[] = {
      {sample(90, 10), ok, sample(400, 300), ok, {true, 400}},
      {ok, ok, ok, ok, {true, 100}},
      {sample(101, 10), ok, sample(400, 300), ok, {}},  // baseline above the broker's peak
      {ok, ok, sample(400, 300), sample(120, 50), {}},  // peak changed between the exact samples
      {ok, ok, sample(99, 50), ok, {}},                 // group below the broker
      {ok, ok, sample(400, 401), ok, {}},               // current above lifetime peak
      {ok, std::nullopt, sample(400, 300), ok, {}},     // gone or failed
      {ok, ok, sample_without_lifetime_peak(), ok, {}},
      {ok, ok, ok, extraordinary_metric(), {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto got = isolate_request_scoped_macos_peak_bytes(c.baseline, c.first, c.group, c.second);
    EXPECT_EQ(got.usable, c.expected.usable) << i;
    EXPECT_EQ(got.peak_bytes, c.expected.peak_bytes) << i;
  }
}

TEST(MemoryObservation, PeakRoundsUpToMebibytes) {
  // The last two rows surround the overflow limit. 2^64 - 2^20 is a whole number of MiB, and
  // adding 2^20 - 1 to round up just fits in 64 bits; one byte more would overflow, so there is no
  // result. A zero peak or an unusable sample gives none either.
  const std::pair<RequestScopedPeak, std::optional<std::uint64_t>> cases[] = {
      {{true, 1}, 1},
      {{true, kMiB}, 1},
      {{true, kMiB + 1}, 2},
      {{true, 0}, std::nullopt},
      {{false, kMiB}, std::nullopt},
      {{true, ~std::uint64_t{0} - kMiB + 1}, (~std::uint64_t{0} >> 20)},
      {{true, ~std::uint64_t{0} - kMiB + 2}, std::nullopt},
  };
  for (const auto& [peak, mib] : cases) EXPECT_EQ(observed_peak_mebibytes(peak), mib) << peak.peak_bytes;
}

TEST(MemoryObservation, ReportLine) {
  const std::string line_2048 =
      "\nVelmora JPS memory: observed=812 MiB (process-family lifetime-peak upper bound); compiler Xmx=2048 MiB; full "
      "admission claim=3328 MiB; source rescan=false. Report only; rescan does not prove a full rebuild.\n";
  // Cancelled and failed builds get the line as well; what counts is that the request was
  // delivered.
  for (const Kind kind : {Kind::Completed, Kind::Cancelled, Kind::Failed}) {
    HeadlessJpsBuildOutcome outcome;
    outcome.kind = kind;
    outcome.request_delivered = true;
    outcome.stdout_text = "compiled";
    EXPECT_EQ(memory_observation::append(outcome, 812, 2048, 3328, false).stdout_text, "compiled" + line_2048);
  }
  HeadlessJpsBuildOutcome completed;
  completed.kind = Kind::Completed;
  completed.request_delivered = true;
  // A measured zero is reported as unavailable, exactly like a missing value.
  for (const std::optional<std::uint64_t> none : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    EXPECT_EQ(memory_observation::append(completed, none, 512, 1280, true).stdout_text,
              "\nVelmora JPS memory: observed=unavailable; compiler Xmx=512 MiB; full admission claim=1280 MiB; source "
              "rescan=true. Report only; rescan does not prove a full rebuild.\n");
  }
  HeadlessJpsBuildOutcome undelivered = completed;
  undelivered.request_delivered = false;
  // Without delivery the outcome comes back unchanged, compared here as a whole and not just by
  // its text.
  EXPECT_EQ(memory_observation::append(undelivered, 812, 2048, 3328, false), undelivered);
  const auto unavailable = HeadlessJpsBuildOutcome::unavailable("gone", true);
  EXPECT_EQ(memory_observation::append(unavailable, 812, 2048, 3328, false), unavailable);
}

TEST(MemoryObservation, SuccessfulBuildWindow) {
  using std::chrono::nanoseconds;
  const WallInstant start{std::chrono::seconds(1'700'000'000)};
  const WallInstant end = start + std::chrono::milliseconds(40);
  // The quiet instant lies 300 ms after the end, which leaves room to show that it does not extend
  // the window.
  const WallInstant quiet = end + std::chrono::milliseconds(300);
  const auto window = successful_build_window_from_worker_samples(start, end, quiet);
  ASSERT_TRUE(window) << window.error().text();
  // Both ends belong to the window; one nanosecond outside either end does not.
  EXPECT_TRUE(window->contains_build_write(start));
  EXPECT_TRUE(window->contains_build_write(end));
  EXPECT_FALSE(window->contains_build_write(end + nanoseconds(1)));  // though before the quiet instant
  EXPECT_FALSE(window->contains_build_write(start - nanoseconds(1)));

  // Three equal instants form a valid window that contains exactly that instant.
  const auto empty = successful_build_window_from_worker_samples(start, start, start);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->contains_build_write(start));

  const std::string lost = "successful JPS build lost its exact child-settlement source-journal window";
  // A missing start or end has its own message, separate from the one for instants in the wrong
  // order.
  EXPECT_EQ(successful_build_window_from_worker_samples(std::nullopt, end, quiet).error().text(), lost);
  EXPECT_EQ(successful_build_window_from_worker_samples(start, std::nullopt, quiet).error().text(), lost);
  EXPECT_EQ(successful_build_window_from_worker_samples(end, start, quiet).error().text(),
            "successful JPS build window is invalid");
  // The quiet instant may equal the end, as in the empty window above, but must not come before
  // it.
  EXPECT_EQ(successful_build_window_from_worker_samples(start, end, end - nanoseconds(1)).error().text(),
            "successful JPS build window is invalid");
}

TEST(MemoryObservation, IdleYieldRaisesTheStopFlag) {
  std::atomic<bool> stop{false};
  signal_broker_idle_memory_yield(stop);
  // Everything runs on one thread, so this proves that the flag is set but says nothing about
  // memory ordering between threads.
  EXPECT_TRUE(stop.load(std::memory_order_acquire));
}

}  // namespace
}  // namespace velmora::headless_jps
