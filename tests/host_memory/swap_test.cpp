/*
 * Exercises swap readings in two ways: against the live host, and with fixed numbers that reach
 * each rule. Counters must add up before they become a usage value, and the best-effort form turns
 * a failed, absent or inconsistent reading into no value. Growth readings come from a volume
 * record whose flags, block counts and identity decide between a volume, no volume and an error.
 */
#include "host_memory/host_memory.hpp"

namespace velmora::host_memory {
namespace {

// Dereferences the Io alternative without a check, so pass only errors known to be of that kind.
std::string error_text(const VelmoraError& e) { return e.as<VelmoraError::Io>()->error.text(); }

TEST(SwapSnapshot, ReadsAConsistentHostReading) {
  auto reading = macos_swap_snapshot();
  ASSERT_TRUE(reading) << reading.error().text();
  ASSERT_TRUE(reading->has_value());
  const auto usage = **reading;
  EXPECT_EQ(usage.used_bytes + usage.free_bytes, usage.total_bytes);
  EXPECT_EQ(best_effort_swap_snapshot(reading), usage);
}

TEST(SwapSnapshot, CountersAreCheckedForConsistency) {
  // The arguments run total, free, used, while HostSwapUsage is written total, used, free; compare
  // the accepted (10, 4, 6) with {10, 6, 4} below.
  auto bad = host_swap_usage_from_counters(10, 4, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_text(bad.error()),
            "host swap usage is inconsistent: 5 used bytes plus 4 free bytes does not equal 10 total bytes");
  EXPECT_EQ(bad.error().as<VelmoraError::Io>()->error.kind, IoKind::invalid_data);

  // UINT64_MAX + 1 wraps to 0, which equals the given total of 0. Only a separate overflow check
  // keeps this from passing as consistent.
  auto overflow = host_swap_usage_from_counters(0, UINT64_MAX, 1);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(error_text(overflow.error()), "host swap usage overflows its total byte count");

  EXPECT_EQ(host_swap_usage_from_counters(10, 4, 6).value(), (HostSwapUsage{10, 6, 4}));
}

TEST(SwapSnapshot, BestEffortDropsErrorsNoneAndInconsistentReadings) {
  EXPECT_FALSE(best_effort_swap_snapshot(IoError::custom(IoKind::other, "unreadable")).has_value());
  EXPECT_FALSE(best_effort_swap_snapshot(std::optional<HostSwapUsage>()).has_value());
  EXPECT_FALSE(best_effort_swap_snapshot(std::optional<HostSwapUsage>(HostSwapUsage{10, 5, 4})).has_value());
  EXPECT_EQ(best_effort_swap_snapshot(std::optional<HostSwapUsage>(HostSwapUsage{10, 6, 4})),
            (HostSwapUsage{10, 6, 4}));
}

TEST(SwapGrowth, NoGrowthVolumeOnThisPlatform) {
  auto growth = macos_swap_growth_snapshot();
  ASSERT_TRUE(growth);
  EXPECT_FALSE(growth->has_value());
}

TEST(SwapGrowth, VolumeRecordRules) {
  constexpr auto local = SwapVolumeStatfs::mnt_local;
  constexpr auto read_only = SwapVolumeStatfs::mnt_rdonly;
  struct Case {
    SwapVolumeStatfs volume;
    std::string error;  // empty: no error
    std::optional<SwapBackingVolume> expected;
  };
  const std::string blocks = "macOS swap backing volume had invalid block counts";
  // The first row gives 40 * 4096 = 163840 available bytes out of 409600. A read-only or non-local
  // volume is no error, just no volume. In the overflow row 2^40 times 2^30 is 2^70, beyond 64
  // bits.
  const Case cases[] = {
      {{4096, 100, 40, 7, local}, "", SwapBackingVolume{7, 40 * 4096, 100 * 4096}},
      {{4096, 100, 40, 7, local | read_only}, "", std::nullopt},
      {{4096, 100, 40, 7, 0}, "", std::nullopt},
      {{4096, 100, 101, 7, local}, blocks, std::nullopt},
      {{4096, 0, 0, 7, local}, blocks, std::nullopt},
      {{0, 100, 40, 7, local}, blocks, std::nullopt},
      {{1ull << 40, 1ull << 30, 1, 7, local},
       "swap backing volume total from the operating system overflows a byte count",
       std::nullopt},
      {{4096, 100, 40, 0, local}, "macOS swap backing volume had no filesystem identity", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto result = macos_swap_growth_from_volume(c.volume);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(error_text(result.error()), c.error);
      continue;
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.expected);
  }
}

}  // namespace
}  // namespace velmora::host_memory
