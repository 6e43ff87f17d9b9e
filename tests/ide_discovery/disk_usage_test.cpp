// Disk usage of a classified project: measured, reused from the cache, or cancelled.

#include "ide_discovery/disk_usage.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::ide_discovery {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Checks how a project's disk usage is resolved along its possible paths: reuse of a cached size,
// a fresh measurement with or without a session, cancellation, and failure. The result is an
// optional, and the evidence entries tell how it was obtained or why it is absent. One evidence
// vector is passed to successive calls within a test, so a check on its contents relies on it
// having been empty or cleared beforehand.
TEST(ProjectDiskUsageResolution, PreferCachedReusesTheSizeWithFreshVolumeFigures) {
  TempDir tmp;
  std::vector<IdeDiscoveryEvidence> evidence;
  EXPECT_EQ(resolve_project_disk_usage(tmp.path(), std::nullopt, true, evidence, nullptr), std::nullopt);
  EXPECT_TRUE(evidence.empty());

  // The figures after the size are 1, 1 and 100, which no real volume would report, so the total
  // above 1 checked below must come from a fresh read.
  const storage::ProjectDiskUsage cached{123456, 1, 1, 100};
  auto usage = resolve_project_disk_usage(tmp.path(), cached, true, evidence, nullptr);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->used_bytes, 123456u);
  EXPECT_GT(usage->total_bytes, 1u);
  EXPECT_EQ(usage->used_percent, storage::used_percent(123456, usage->total_bytes));
  EXPECT_EQ(
      evidence,
      (std::vector<IdeDiscoveryEvidence>{{"disk_usage_cached_size", "used_bytes reused from IDE discovery cache"}}));

  evidence.clear();
  // When the volume cannot be read, the cached record comes back unchanged, old volume figures
  // included, and the evidence is the only sign of the failure.
  EXPECT_EQ(refresh_cached_project_disk_usage(tmp / "gone", cached, evidence), cached);
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(evidence[0].marker, "disk_usage_cached_size_refresh_error");
  EXPECT_NE(evidence[0].source.find("failed to read filesystem total space for"), std::string::npos);
}

TEST(ProjectDiskUsageResolution, MeasuredWithOrWithoutASession) {
  TempDir tmp;
  testing::write_file(tmp / "f", std::string(300, 'x'));
  std::vector<IdeDiscoveryEvidence> evidence;
  EXPECT_EQ(resolve_project_disk_usage(tmp.path(), std::nullopt, false, evidence, nullptr)->used_bytes, 300u);

  auto session = IdeDiscoverySession::new_with_deadline([] { return true; }, std::nullopt);
  EXPECT_EQ(resolve_project_disk_usage(tmp.path(), std::nullopt, false, evidence, &session)->used_bytes, 300u);
  EXPECT_TRUE(evidence.empty());

  // A cancelled session leaves no usage and no evidence.
  session.cancel();
  EXPECT_EQ(resolve_project_disk_usage(tmp.path(), std::nullopt, false, evidence, &session), std::nullopt);
  EXPECT_TRUE(evidence.empty());

  // A failure becomes evidence.
  EXPECT_EQ(resolve_project_disk_usage(tmp / "gone", std::nullopt, false, evidence, nullptr), std::nullopt);
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(evidence[0].marker, "disk_usage_error");
  EXPECT_NE(evidence[0].source.find("failed to inspect project size under"), std::string::npos);
}

}  // namespace
}  // namespace velmora::ide_discovery
