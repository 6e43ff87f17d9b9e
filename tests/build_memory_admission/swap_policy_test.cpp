#include "build_memory_admission/swap_policy.hpp"

#include <chrono>

namespace velmora::build_memory_admission {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A 16384 MiB host with 4096 MiB of swap (3000 MiB free) on a volume with 10000 MiB free.
HostMemorySnapshot reading(rt::Clock::time_point at, std::uint64_t swapped_in = 0, std::uint64_t swapped_out = 0) {
  HostMemorySnapshot s;
  s.total_physical_bytes = 16384 * kMiB;
  s.available_physical_bytes = 8000 * kMiB;
  s.swap = host_memory::HostSwapUsage{4096 * kMiB, 1096 * kMiB, 3000 * kMiB};
  s.swap_growth = HostSwapGrowth{77, 10000 * kMiB, 50000 * kMiB};
  s.swap_activity = HostSwapActivitySnapshot{at, swapped_in, swapped_out};
  s.pressure = HostMemoryPressure::Normal;
  return s;
}

TEST(ConservativeHostEpoch, FoldsTwoReadings) {
  const auto t0 = rt::Clock::now();
  auto opening = reading(t0, 10, 10);
  auto closing = reading(t0 + 1s, 12, 11);
  closing.available_physical_bytes = 7000 * kMiB;
  closing.pressure = HostMemoryPressure::Unknown;
  closing.swap_growth->available_bytes = 9000 * kMiB;
  auto combined = conservative_host_epoch(opening, closing).value();
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined->available_physical_bytes, 7000 * kMiB);
  EXPECT_EQ(combined->pressure, HostMemoryPressure::Unknown);
  EXPECT_EQ(combined->swap_growth->available_bytes, 9000 * kMiB);
  EXPECT_EQ(combined->swap_activity, closing.swap_activity);

  EXPECT_FALSE(conservative_host_epoch(opening, std::nullopt).value());
  closing.total_physical_bytes = 16383 * kMiB;
  EXPECT_EQ(conservative_host_epoch(opening, closing).error().text(),
            "build-memory host-total epoch changed from 16384 MiB to 16383 MiB while telemetry was collected; the "
            "memory plan must be re-resolved");
}

TEST(ConservativeHostEpoch, DisagreementsWeakenTheReading) {
  const auto t0 = rt::Clock::now();
  auto opening = reading(t0);
  auto closing = reading(t0 + 1s);
  opening.available_commit_bytes = 5 * kMiB;
  EXPECT_FALSE(conservative_host_epoch(opening, closing).value());  // commit on one side only
  opening.available_commit_bytes.reset();

  // Swap totals 2048 and 3072 MiB on the same volume: kept, larger used, smaller free.
  opening.swap = host_memory::HostSwapUsage{2048 * kMiB, 1000 * kMiB, 1048 * kMiB};
  closing.swap = host_memory::HostSwapUsage{3072 * kMiB, 900 * kMiB, 2172 * kMiB};
  auto combined = conservative_host_epoch(opening, closing).value();
  EXPECT_EQ(combined->swap, (host_memory::HostSwapUsage{2048 * kMiB, 1000 * kMiB, 1048 * kMiB}));
  // On different volumes the differing totals leave no swap.
  closing.swap_growth->volume_id = 78;
  combined = conservative_host_epoch(opening, closing).value();
  EXPECT_FALSE(combined->swap);
  EXPECT_FALSE(combined->swap_growth);

  // A swap counter that went backwards leaves no activity instant; qualification refuses it.
  closing = reading(t0 + 1s, 0, 0);
  opening = reading(t0, 5, 0);
  combined = conservative_host_epoch(opening, closing).value();
  ASSERT_TRUE(combined->swap_activity);
  EXPECT_FALSE(combined->swap_activity->observed_at);
  swap_policy::SwapQualificationTracker tracker;
  EXPECT_FALSE(tracker.qualify(*combined, t0 + 1s).qualified);
}

TEST(SwapQualification, NeedsQuietMeasuredWindows) {
  swap_policy::SwapQualificationTracker tracker;
  const auto t0 = rt::Clock::now();
  // The first qualification only starts tracking.
  EXPECT_EQ(tracker.qualify(reading(t0), t0), (swap_policy::SwapQualification{}));
  // Shorter than 2 s: not measured, no earlier decision.
  EXPECT_FALSE(tracker.qualify(reading(t0 + 1s), t0 + 1s).qualified);
  // A quiet 2 s window qualifies, with room min(16384 - 4096, 10000 - 1536) = 8464 MiB.
  EXPECT_EQ(tracker.qualify(reading(t0 + 2s), t0 + 2s), (swap_policy::SwapQualification{true, 8464}));
  // A short window right after keeps the recent decision.
  EXPECT_TRUE(tracker.qualify(reading(t0 + 3s), t0 + 3s).qualified);

  // Both counters faster than 1 % of RAM per second (> 163.84 MiB/s) for two windows.
  const std::uint64_t fast = 400 * kMiB;
  EXPECT_TRUE(tracker.qualify(reading(t0 + 4s, fast, fast), t0 + 4s).qualified);  // one active window
  EXPECT_FALSE(tracker.qualify(reading(t0 + 6s, 2 * fast, 2 * fast), t0 + 6s).qualified);
  // Only one counter fast: quiet, the count resets.
  EXPECT_TRUE(tracker.qualify(reading(t0 + 8s, 3 * fast, 2 * fast), t0 + 8s).qualified);

  // A changed swap volume restarts tracking.
  auto moved = reading(t0 + 9s, 3 * fast, 2 * fast);
  moved.swap_growth->volume_id = 99;
  EXPECT_FALSE(tracker.qualify(moved, t0 + 9s).qualified);
}

TEST(SwapQualification, RefusesDoubtfulReadings) {
  const auto t0 = rt::Clock::now();
  const auto refused = [&](auto edit, rt::Clock::time_point now) {
    swap_policy::SwapQualificationTracker tracker;
    (void)tracker.qualify(reading(t0), t0);
    auto s = reading(t0 + 2s);
    edit(s);
    return !tracker.qualify(s, now).qualified;
  };
  EXPECT_TRUE(refused([](auto& s) { s.pressure = HostMemoryPressure::Unknown; }, t0 + 2s));
  EXPECT_TRUE(refused([](auto& s) { s.swap_growth.reset(); }, t0 + 2s));
  EXPECT_TRUE(refused([](auto& s) { s.swap->free_bytes += 1; }, t0 + 2s));
  EXPECT_TRUE(refused([](auto& s) { s.swap_activity->observed_at.reset(); }, t0 + 2s));
  EXPECT_TRUE(refused([](auto&) {}, t0 + 12s + 1ns));  // a sample older than 10 s
  EXPECT_TRUE(refused(
      [](auto& s) {
        s.swap_growth->available_bytes = 1536 * kMiB;  // no room beyond the burst reserve
        s.swap->free_bytes = 0;
        s.swap->used_bytes = s.swap->total_bytes;
      },
      t0 + 2s));
  EXPECT_FALSE(refused([](auto&) {}, t0 + 2s));
}

TEST(SwapQualification, LinuxReadingsNeverQualify) {
  auto s = reading(rt::Clock::now());
  s.swap_growth.reset();
  EXPECT_EQ(swap_policy::qualify_swap_admission(s), (swap_policy::SwapQualification{}));
}

}  // namespace
}  // namespace velmora::build_memory_admission
