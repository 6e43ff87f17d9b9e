// The discovery collector: bounded warnings, saturating counters and the entry order.

#include "ide_discovery/collector.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace velmora::ide_discovery {
namespace {

// Feeds a collector by hand and checks what it hands over when it is finished. Warnings, counters
// and entries are set directly or through its methods, then finish() is called on the moved
// collector and the returned result is inspected. Entries are built with their root as the id, so
// a test that needs to tell two equal entries apart overwrites the id afterwards.
IdeDiscoveryEntry entry(std::string name, std::string root,
                        IdeDiscoveryConfidence confidence = IdeDiscoveryConfidence::high) {
  IdeDiscoveryEntry e;
  e.id = root;
  e.display_name = std::move(name);
  e.project_root = std::move(root);
  e.confidence = confidence;
  return e;
}

std::vector<std::string> roots(const std::vector<IdeDiscoveryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.project_root);
  return out;
}

TEST(DiscoveryCollector, The65thWarningIsDroppedButMarksTheResultTruncated) {
  DiscoveryCollector collector(256);
  // Fills the bound exactly, with "w0" to "w63". A full list is not yet a truncated one, so the
  // flag must still be false here.
  for (int i = 0; i < 64; ++i) collector.add_warning("w" + std::to_string(i));
  EXPECT_FALSE(collector.truncated);
  collector.raise_warning("dropped");
  auto result = std::move(collector).finish();
  EXPECT_EQ(result.warnings.size(), 64u);
  EXPECT_EQ(result.warnings.back(), "w63");
  EXPECT_TRUE(result.truncated);
}

TEST(DiscoveryCollector, CountersSaturate) {
  DiscoveryCollector collector(1);
  // Starting at the largest value makes one more count the edge case: a plain unsigned increment
  // would wrap to 0.
  collector.directories_seen = std::numeric_limits<std::uint64_t>::max();
  collector.count_directory();
  collector.count_candidate();
  EXPECT_EQ(collector.directories_seen, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(collector.candidates_seen, 1u);
}

TEST(DiscoveryCollector, EntriesComeOutInListingOrder) {
  DiscoveryCollector collector(256);
  collector.entries = {entry("beta", "/p/3"),        entry("low", "/p/0", IdeDiscoveryConfidence::low),
                       entry("Beta", "/p/2"),        entry("alpha", "/p/1"),
                       entry("\xC3\x89lan", "/p/6"),  // Élan sorts by its lower-case form
                       entry("same", "/p/5"),        entry("same", "/p/4"),
                       entry("same", "/p/4"),        entry("medium", "/p/7", IdeDiscoveryConfidence::medium)};
  // Positions 6 and 7 are the two entries named "same" at /p/4, which the order cannot tell apart.
  collector.entries[6].id = "first";
  collector.entries[7].id = "second";
  collector.cache_recovery_required = true;
  auto result = std::move(collector).finish();
  EXPECT_EQ(roots(result.entries),
            (std::vector<std::string>{"/p/1", "/p/2", "/p/3", "/p/4", "/p/4", "/p/5", "/p/6", "/p/7", "/p/0"}));
  EXPECT_EQ(result.entries[3].id, "first");  // equal keys keep the order taken
  EXPECT_EQ(result.entries[4].id, "second");
  EXPECT_TRUE(result.cache_recovery_required);
}

}  // namespace
}  // namespace velmora::ide_discovery
