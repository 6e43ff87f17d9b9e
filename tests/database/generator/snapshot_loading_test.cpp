// The snapshot loader's file branch: the file is its source, read whole up to its bound.

#include "database/generator/snapshot_loading.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"

using namespace velmora;
using namespace velmora::database::generator;
using velmora::testing::TempDir;

// Checks how a snapshot request is resolved when it names a file: the file is read and its path
// becomes the source, unless a preloaded snapshot is supplied, which is then used without touching
// the disk. Content that is not UTF-8 and files above the size bound come back as Io errors, not
// as JSON errors.
TEST(SnapshotLoading, AFileIsItsSourceAndAnOversizedOrNonUtf8FileIsAnIoError) {
  TempDir tmp;
  CleanupSqlGeneratorRequest request;
  request.fk_snapshot = tmp / "empty.json";
  velmora::testing::write_file_creating_parents(*request.fk_snapshot, "{}");
  const auto empty = load_or_collect_snapshot(request, {});
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_EQ(empty->source, request.fk_snapshot->string());
  EXPECT_TRUE(empty->warnings.empty());
  EXPECT_TRUE(empty->snapshot().tables.empty());

  // The lone byte 0xE9 is not valid UTF-8, while the JSON around it is well formed, so the
  // encoding alone causes the refusal.
  velmora::testing::write_file_creating_parents(tmp / "latin1.json", "{\"tables\": [], \"x\": \"\xe9\"}");
  request.fk_snapshot = tmp / "latin1.json";
  const auto latin1 = load_or_collect_snapshot(request, {});
  ASSERT_FALSE(latin1.has_value());
  EXPECT_TRUE(latin1.error().is<VelmoraError::Io>()) << latin1.error().text();

  // One byte over the bound, without writing 256 MiB: a sparse file.
  const auto big = tmp / "big.json";
  velmora::testing::write_file_creating_parents(big, "{}");
  // The bound is inclusive: 256 * 1024 * 1024 = 268435456 bytes is the limit the message names,
  // and this file has one more.
  std::filesystem::resize_file(big, kMaxSnapshotBytes + 1);
  request.fk_snapshot = big;
  const auto oversized = load_or_collect_snapshot(request, {});
  ASSERT_FALSE(oversized.has_value());
  EXPECT_TRUE(oversized.error().is<VelmoraError::Io>());
  EXPECT_NE(oversized.error().text().find("larger than 268435456 bytes"), std::string::npos);
}

TEST(SnapshotLoading, APreloadedSnapshotIsSharedAndTheFileNamesItsSource) {
  TempDir tmp;
  CleanupSqlGeneratorRequest request;
  request.fk_snapshot = tmp / "gone.json";  // never written: the loader must not read it
  DatabaseSchemaSnapshot snapshot;
  snapshot.tables.push_back(SnapshotTable{"dbo", "pc_policy", 7, true});
  request.preloaded_fk_snapshot = std::make_shared<const DatabaseSchemaSnapshot>(snapshot);
  const auto loaded = load_or_collect_snapshot(request, {});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // Comparing the shared pointers proves that the loader passes on the same object and makes no
  // copy.
  EXPECT_EQ(loaded->shared, request.preloaded_fk_snapshot);
  EXPECT_EQ(loaded->source, request.fk_snapshot->string());
  EXPECT_TRUE(loaded->warnings.empty());
}
