// The overview's resource totals and its display preferences.

#include <gtest/gtest.h>

#include "overview/overview_resource_totals.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using ScanKind = ProcessScanKind::Case;
using Totals = OverviewResourceTotals;

// Without `used` the disk usage stays unset, which the totals treat differently from a measured
// zero.
IdeDiscoveryEntry entry(std::string id, std::string root, std::optional<std::uint64_t> used) {
  auto fields = testing::ide(std::move(id), std::move(root), "Server", {"Server"}).fields();
  if (used) fields.diskUsage = IdeDiscoveryDiskUsage{*used, 0, 0, 0};
  return IdeDiscoveryEntry(fields);
}

// Without `instance` the process carries no "process_instance_id" evidence, so two reports of its
// pid can't be matched by it.
ProcessScanEntry measured(std::uint32_t pid, std::string hint, std::uint32_t cpu, std::uint64_t memory,
                          ScanKind kind = ScanKind::zedorizidServer,
                          std::optional<std::string> instance = std::nullopt) {
  auto p = testing::process(pid, kind, std::move(hint));
  p.cpuTenthsPercent = cpu;
  p.memoryBytes = memory;
  if (instance) p.evidence.push_back(testing::evidence("process_instance_id", *instance));
  return p;
}

TEST(OverviewTotals, SpaceCpuAndMemory) {
  // "/p" and "/p/" are one project with the same size, so it counts once: 100 + 50 = 150.
  const std::vector<IdeDiscoveryEntry> ides{entry("a", "/p", 100), entry("b", "/p/", 100), entry("c", "/q", 50)};
  const Totals noScan(ides, std::nullopt);
  EXPECT_EQ(noScan.spaceBytes, 150u);
  // No scan means the value is unknown, not zero, and the labels show a dash for it.
  EXPECT_FALSE(noScan.cpuTenthsPercent);
  EXPECT_EQ(noScan.cpuLabel(true), "\u2014");
  EXPECT_EQ(noScan.memoryLabel(false), "\u2014");
  // Two sizes for one project contradict each other, so the whole total is withheld instead of
  // picking one.
  EXPECT_FALSE(Totals({entry("a", "/p", 100), entry("b", "/p", 101)}, std::nullopt).spaceBytes);
  // One entry without a measurement is enough to make the total unknown.
  EXPECT_FALSE(Totals({entry("a", "/p", 100), entry("b", "/p", std::nullopt)}, std::nullopt).spaceBytes);
  // A blank root can't be assigned to a project, so its 5 bytes are not simply added.
  EXPECT_FALSE(Totals({entry("a", "/p", 100), entry("b", " ", 5)}, std::nullopt).spaceBytes);

  // A scan that finds nothing under the listed projects gives a real zero, unlike the missing scan
  // above.
  const auto none = Totals(ides, testing::snapshot({measured(1, "/elsewhere", 5, 5)}));
  EXPECT_EQ(none.cpuTenthsPercent, 0u);
  EXPECT_EQ(none.memoryBytes, 0u);
  EXPECT_EQ(none.cpuLabel(true), "0%");
  EXPECT_EQ(none.memoryLabel(true), "0 GB");

  // Shared by both reports of pid 1 below, which marks them as the same process.
  const std::string id(64, 'a');
  // One pid reported twice alike counts once; a helper of a listed project counts too.
  const auto twice = Totals(ides, testing::snapshot({measured(1, "/p", 10, 1000, ScanKind::zedorizidServer, id),
                                                     measured(1, "/p/", 10, 1000, ScanKind::zedorizidServer, id),
                                                     measured(2, "/q", 5, 24, ScanKind::serverHelper),
                                                     measured(3, "/q", 99, 99, ScanKind::unknown)}));
  // 10 + 5 tenths of a percent. The 99 of pid 3 stays out because its kind is unknown, though "/q"
  // is listed.
  EXPECT_EQ(twice.cpuTenthsPercent, 15u);
  EXPECT_EQ(twice.memoryBytes, 1024u);
  // One pid under two projects, with no instance id to settle it, makes the total unknown.
  EXPECT_FALSE(
      Totals(ides, testing::snapshot({measured(1, "/p", 10, 1000), measured(1, "/q", 10, 1000)})).cpuTenthsPercent);
  // The numbers agree, but only one report has an instance id, so the two do not count as alike.
  EXPECT_FALSE(Totals(ides, testing::snapshot({measured(1, "/p", 10, 1000, ScanKind::zedorizidServer, id),
                                               measured(1, "/p", 10, 1000)}))
                   .memoryBytes);
}

TEST(OverviewTotals, Labels) {
  // The labels are worked out from the fields on each call, so one object can be refilled for all
  // the cases.
  Totals t;
  const struct {
    std::uint64_t tenths;
    // The compact form rounds to whole percents with halves going up: 124 tenths give 12%, 125
    // give 13%. The full form keeps one decimal and drops it when it is zero.
    std::string compact, full;
  } cpu[] = {{0, "0%", "0%"}, {5, "1%", "0.5%"}, {125, "13%", "12.5%"}, {1000, "100%", "100%"}, {124, "12%", "12.4%"}};
  for (const auto& c : cpu) {
    t.cpuTenthsPercent = c.tenths;
    EXPECT_EQ(t.cpuLabel(true), c.compact);
    EXPECT_EQ(t.cpuLabel(false), c.full);
  }
  // From 1 GB on, the compact label rounds to whole decimal gigabytes, so one byte decides between
  // "1 GB" and "2 GB".
  t.memoryBytes = 1'499'999'999;
  EXPECT_EQ(t.memoryLabel(true), "1 GB");
  t.memoryBytes = 1'500'000'000;
  EXPECT_EQ(t.memoryLabel(true), "2 GB");
  EXPECT_EQ(t.memoryLabel(false), IdeDiscoveryDiskUsage::storageSizeLabel(1'500'000'000));
  // Below 1 GB two decimals are kept; rounding to whole gigabytes would show 0 here.
  t.memoryBytes = 312'000'000;
  EXPECT_EQ(t.memoryLabel(true), "0.31 GB");
  t.spaceBytes = 1'000'000'000'000;
  EXPECT_EQ(t.spaceLabel(true), IdeDiscoveryDiskUsage::storageSizeLabel(1'000'000'000'000));
}

TEST(OverviewTotals, Preferences) {
  // Declared before `defaults`, so the directory outlives the store whose file lies in it.
  testing::TempDir dir;
  UserDefaults defaults(dir.path() / "d.json");
  EXPECT_EQ(OverviewResourceTotalsPreference::load(defaults), OverviewResourceTotalsMode::overall);
  // The stored text is trimmed and compared without regard to case, so this reads as
  // "per-category".
  defaults.set(OverviewResourceTotalsPreference::storageKey, " PER-Category\n");
  EXPECT_EQ(OverviewResourceTotalsPreference::load(defaults), OverviewResourceTotalsMode::perCategory);
  // Without the hyphen the text matches no mode, and loading falls back to `overall`.
  defaults.set(OverviewResourceTotalsPreference::storageKey, "perCategory");
  EXPECT_EQ(OverviewResourceTotalsPreference::load(defaults), OverviewResourceTotalsMode::overall);
  OverviewResourceTotalsPreference::persist(OverviewResourceTotalsMode::none, defaults);
  EXPECT_EQ(defaults.object(OverviewResourceTotalsPreference::storageKey), UserDefaults::Value(std::string("none")));
  EXPECT_EQ(title(OverviewResourceTotalsMode::perCategory), "Per category");

  // The text "true" is not a boolean, so it loads as off; only a value written as a boolean turns
  // the setting on.
  defaults.set(OverviewDetailedMetricsPreference::storageKey, "true");
  EXPECT_FALSE(OverviewDetailedMetricsPreference::load(defaults));
  OverviewDetailedMetricsPreference::persist(true, defaults);
  EXPECT_TRUE(OverviewDetailedMetricsPreference::load(defaults));
  // Nothing was stored under this key, so the default, off, is returned.
  EXPECT_FALSE(OverviewLightningSwitchPreference::load(defaults));
}

}  // namespace
}  // namespace velmora::mac
