/*
 * Checks how the text added to the IDE's logs during a build is picked out. A cursor records where
 * a log ended together with a window of bytes before that point, and a later read returns what
 * came after it. The tests change the logs between the two steps, first by plain appending and
 * then in ways that make the new text doubtful, where the read must give no text at all.
 */
#include "ide_runtime/native_build_logs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;

// Opens in append mode, so the bytes already present and the file's identity stay as they are, as
// with a log that is still being written.
void append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

class NativeBuildLogsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // The root must be free of links, because a root reached through one gives no cursors. The
  // members are initialised in declaration order, so dir has to come before root, and root before
  // log.
  fs::path root = fs::canonical(dir.path());
  fs::path log = root / ".idea/settings/system/log";
  void SetUp() override {
    fs::create_directories(log / "build-log");
    testing::write_file(log / "idea.log", std::string(5000, 'i'));
    testing::write_file(log / "build-log/build.log", "");
  }
};

TEST_F(NativeBuildLogsTest, ReadsWhatEachLogGainedSinceItsCursor) {
  const auto cursors = capture_native_build_log_cursors(root);
  ASSERT_TRUE(cursors);
  EXPECT_EQ(cursors->idea_log.end, 5000u);
  // The window covers the last 4096 bytes before the cursor: 5000 - 4096 = 904.
  EXPECT_EQ(cursors->idea_log.window_start, 904u);
  EXPECT_EQ(cursors->build_log.end, 0u);
  // No growth gives an empty string, which differs from the absent result used for doubt.
  EXPECT_EQ(read_native_build_log_append(*cursors)->idea_log, "");
  append(log / "idea.log", "COMPILATION STARTED (BUILD PROCESS)\n");
  append(log / "build-log/build.log", "Building project; isRebuild:false\n");
  const auto appended = read_native_build_log_append(*cursors);
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->idea_log, "COMPILATION STARTED (BUILD PROCESS)\n");
  EXPECT_EQ(appended->build_log, "Building project; isRebuild:false\n");
}

TEST_F(NativeBuildLogsTest, AnyDoubtIsNoText) {
  const auto cursor = capture_native_build_log_cursor(log / "idea.log");
  ASSERT_TRUE(cursor);
  // A cut multi-byte character.
  append(log / "idea.log", "\xC3");
  EXPECT_FALSE(read_native_build_log_cursor_append(*cursor));
  // Rewritten inside the window.
  testing::write_file(log / "idea.log", std::string(4999, 'i') + "jmore");
  EXPECT_FALSE(read_native_build_log_cursor_append(*cursor));
  // Rotated: a new file at the same path.
  fs::rename(log / "idea.log", log / "idea.1.log");
  // The new file has the same bytes in the window and is longer than the cursor's end, so only its
  // identity differs. Renaming keeps the old file alive, so its inode number cannot be reused.
  testing::write_file(log / "idea.log", std::string(6000, 'i'));
  EXPECT_FALSE(read_native_build_log_cursor_append(*cursor));
  // Grown by more than 8 MiB.
  const auto fresh = capture_native_build_log_cursor(log / "idea.log");
  append(log / "idea.log", std::string(8'388'608, 'a'));
  // Exactly 8 MiB is still returned. The read does not move the cursor, so one more byte takes the
  // same cursor over the limit.
  EXPECT_EQ(read_native_build_log_cursor_append(*fresh)->size(), 8'388'608u);
  append(log / "idea.log", "a");
  EXPECT_FALSE(read_native_build_log_cursor_append(*fresh));
  // A root reached through a link, or a missing build log, gives no cursors.
  fs::create_directory_symlink(root, root.parent_path() / (root.filename().string() + "-link"));
  EXPECT_FALSE(capture_native_build_log_cursors(root.parent_path() / (root.filename().string() + "-link")));
  // The link was made beside the temporary directory, not in it, so it has to be removed by hand.
  fs::remove(root.parent_path() / (root.filename().string() + "-link"));
  fs::remove(log / "build-log/build.log");
  EXPECT_FALSE(capture_native_build_log_cursors(root));
}

}  // namespace
}  // namespace velmora::ide_runtime
