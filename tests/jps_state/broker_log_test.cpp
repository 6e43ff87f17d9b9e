/*
 * Exercises the broker log on a real file in a temporary directory: compaction when a run starts,
 * the lock between two spawns, and the diagnostic read back for one run. A run starts by opening
 * the file and publishing a boundary in it. The boundary position and the open descriptor are then
 * kept together, because the diagnostic compares the file now at the path with that descriptor.
 */
#include "jps_state/broker_log.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

struct LogFixture {
  testing::TempDir dir;
  fs::path path = dir / "p.log";
  // The descriptor moves into the result, so the caller decides how long the run stays open. A
  // caller that drops the result closes it at once.
  RetainedBrokerLog begin() {
    auto file = open_private_broker_log(path);
    EXPECT_TRUE(file) << file.error().text();
    auto boundary = begin_broker_log_run(*file, path);
    EXPECT_TRUE(boundary) << boundary.error().text();
    return {*boundary, std::move(*file)};
  }
  void append(std::string_view bytes) const {
    auto file = open_private_broker_log(path);
    ASSERT_TRUE(file && ::write(file->get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  }
};

TEST(HeadlessJpsBrokerLog, CompactsOnlyPastEightMebibytesToALineStart) {
  const std::string boundary(kBrokerLogRunBoundary);
  const std::string marker(kBrokerLogRotationMarker);
  {  // Exactly at the threshold: untouched, the boundary appended.
    LogFixture f;
    testing::write_file(f.path, std::string(kBrokerLogCompactionThreshold, 'a'), 0600);
    f.begin();
    EXPECT_EQ(fs::file_size(f.path), kBrokerLogCompactionThreshold + boundary.size());
  }
  {  // One byte more: the marker, then the tail from its first line start.
    LogFixture f;
    // Sizes, with T as the threshold: T-100 bytes of 'a', 11 bytes of "\nkept line\n", then 90 of
    // 'b' give T+1. The retained tail begins inside the 'a' run, so its first line is partial and
    // is cut, which leaves "kept line" and the 'b' bytes.
    std::string text(kBrokerLogCompactionThreshold - 100, 'a');
    text += "\nkept line\n";
    text.resize(kBrokerLogCompactionThreshold + 1, 'b');
    testing::write_file(f.path, text, 0600);
    f.begin();
    const std::string after = testing::read_file(f.path);
    const std::string tail = text.substr(text.size() - kBrokerLogRetainedTail);
    EXPECT_EQ(after, marker + tail.substr(tail.find('\n') + 1) + boundary);
  }
  {  // A tail without any line feed is dropped whole.
    LogFixture f;
    testing::write_file(f.path, std::string(kBrokerLogCompactionThreshold + 1, 'a'), 0600);
    f.begin();
    EXPECT_EQ(testing::read_file(f.path), marker + boundary);
  }
}

TEST(HeadlessJpsBrokerLog, ASecondSpawnMeetsTheRunLock) {
  LogFixture f;
  // Has to stay alive to the end of the test, since the second spawn is refused only while this
  // run is held.
  RetainedBrokerLog first = f.begin();
  auto second = open_private_broker_log(f.path);
  ASSERT_TRUE(second);
  EXPECT_EQ(begin_broker_log_run(*second, f.path).error().text(), "another broker log run boundary is being published");
  EXPECT_FALSE(*second);  // closed on failure
  // One boundary in size: the refused spawn wrote nothing.
  EXPECT_EQ(fs::file_size(f.path), kBrokerLogRunBoundary.size());
}

TEST(HeadlessJpsBrokerLog, DiagnosticQuotesOnlyThisRunOrSaysWhyNot) {
  LogFixture f;
  // Written before the run starts, so it lies ahead of the boundary and must not show up in the
  // diagnostic.
  f.append("earlier run\n");
  RetainedBrokerLog run = f.begin();
  EXPECT_EQ(current_broker_log_diagnostic(f.path, run), "");
  // A lone 0xFF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
  f.append("started\n\xff\n");
  EXPECT_EQ(current_broker_log_diagnostic(f.path, run), "started\n\xEF\xBF\xBD\n");

  f.append(kBrokerLogRunBoundary);
  EXPECT_EQ(current_broker_log_diagnostic(f.path, run),
            "[current broker log unavailable: another broker spawn boundary intersects the current diagnostic run]");

  // Three bytes is less than the "earlier run" line alone, so the file now ends before the point
  // where this run began.
  ASSERT_EQ(::ftruncate(run.file.get(), 3), 0);
  EXPECT_EQ(current_broker_log_diagnostic(f.path, run),
            "[current broker log unavailable: current broker log was truncated after spawn]");

  // Another file at the path: the retained descriptor no longer is the log.
  testing::write_file(f.dir / "new.log", "x", 0600);
  fs::rename(f.dir / "new.log", f.path);
  EXPECT_TRUE(current_broker_log_diagnostic(f.path, run)
                  .starts_with("[current broker log unavailable: headless JPS broker log `"));
}

}  // namespace
}  // namespace velmora::headless_jps
