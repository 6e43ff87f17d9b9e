// Project disk usage on real folders: the size scan, its limit and cancellation, and the
// file system figures.

#include "storage/disk_usage.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

const ScanCancelCheck kNever;

TEST(DiskUsage, ScanCountsRegularFilesAndNeverFollowsLinks) {
  TempDir tmp;
  const fs::path project = tmp / "project";
  fs::create_directories(project / "a" / "b" / "c");
  write_file(project / "one", std::string(1000, 'x'));
  write_file(project / "a" / "two", std::string(2000, 'x'));
  write_file(project / "a" / "b" / "c" / "three", std::string(2000, 'x'));
  fs::create_directories(tmp / "outside");
  write_file(tmp / "outside" / "big", std::string(100000, 'x'));
  fs::create_directory_symlink(tmp / "outside", project / "linked-dir");
  fs::create_symlink(tmp / "outside" / "big", project / "linked-file");
  fs::create_hard_link(project / "one", project / "a" / "one-again");

  auto scanned = directory_size_scan_cancellable(project, std::nullopt, kNever);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().text();
  EXPECT_EQ(scanned->state, DirectorySizeScanState::complete);
  EXPECT_EQ(scanned->bytes, 6000u);  // the hard link counts once per link

  auto limited = directory_size_scan_cancellable(project, 1000, kNever);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->state, DirectorySizeScanState::limit_exceeded);
  EXPECT_GT(limited->bytes, 1000u);
  EXPECT_LE(limited->bytes, 6000u);

  // Roots that are not directories.
  EXPECT_EQ(directory_size_scan_cancellable(project / "one", std::nullopt, kNever)->bytes, 1000u);
  EXPECT_EQ(directory_size_scan_cancellable(project / "linked-dir", std::nullopt, kNever)->bytes, 0u);
  EXPECT_EQ(directory_size_scan_cancellable(project / "one", 999, kNever)->state,
            DirectorySizeScanState::limit_exceeded);
}

TEST(DiskUsage, CancellationAndFailures) {
  TempDir tmp;
  fs::create_directories(tmp / "p" / "q");
  write_file(tmp / "p" / "q" / "f", "abc");

  auto at_once = directory_size_scan_cancellable(tmp / "p", std::nullopt, [] { return true; });
  ASSERT_TRUE(at_once.has_value());
  EXPECT_EQ(at_once->state, DirectorySizeScanState::cancelled);
  EXPECT_EQ(at_once->bytes, 0u);

  int calls = 0;
  auto later = directory_size_scan_cancellable(tmp / "p", std::nullopt, [&] { return ++calls > 3; });
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->state, DirectorySizeScanState::cancelled);

  auto missing = directory_size_scan_cancellable(tmp / "missing", std::nullopt, kNever);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "failed to inspect project size under `" + (tmp / "missing").string() +
                                        "`: No such file or directory (os error 2)");

  auto no_fs = filesystem_disk_usage(tmp / "missing", 1);
  ASSERT_FALSE(no_fs.has_value());
  EXPECT_EQ(no_fs.error().text(), "failed to read filesystem total space for `" + (tmp / "missing").string() +
                                      "`: No such file or directory (os error 2)");
}

TEST(DiskUsage, ProjectUsageCombinesSizeAndVolume) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  auto empty = project_disk_usage(tmp / "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->used_bytes, 0u);
  EXPECT_EQ(empty->used_percent, 0u);
  EXPECT_GT(empty->total_bytes, 0u);
  EXPECT_LE(empty->available_bytes, empty->total_bytes);

  fs::create_directories(tmp / "full");
  write_file(tmp / "full" / "f", std::string(4096, 'x'));
  EXPECT_EQ(project_disk_usage(tmp / "full")->used_bytes, 4096u);

  EXPECT_EQ(used_percent(5, 0), 0u);
  EXPECT_EQ(used_percent(50, 100), 50u);
  EXPECT_EQ(used_percent(199, 100), 100u);
  EXPECT_EQ(used_percent(UINT64_MAX, UINT64_MAX - 1), 100u);
  EXPECT_EQ(used_percent(UINT64_MAX / 2, UINT64_MAX), 49u);
}

}  // namespace
}  // namespace velmora::storage
