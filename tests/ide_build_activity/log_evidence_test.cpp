/*
 * Checks how build activity is read from the IDE and JPS logs of a project. The tests write log
 * files into a temporary project, run the inspection at a fixed UTC offset and compare the marker
 * that decides, the resulting state and the process start estimates. Missing logs and lines
 * without a marker are tolerated, but a marker line that can't be read fails the inspection rather
 * than being passed over.
 */
#include "ide_build_activity/log_evidence.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace velmora::ide_build_activity {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kIdeaStart = "#c.i.c.i.CompileDriver - COMPILATION STARTED (BUILD PROCESS)";
// The tab before COMPILATION is part of the message, so a finish marker has to be found with it in
// place.
constexpr std::string_view kIdeaFinish = "#c.i.c.i.CompilerUtil - \tCOMPILATION FINISHED (BUILD PROCESS); errors: 0";
constexpr std::string_view kJpsStart = "#o.j.j.i.IncProjectBuilder - Building project; isRebuild:false";
constexpr std::string_view kJpsReady = "#o.j.j.c.BuildMain - Pre-loaded process ready";

// A log line at 2026-03-01 10:00:{second},000 UTC (offset 0) reporting `elapsed` ms.
std::string line(int second, std::string_view marker, std::string_view elapsed = "1000") {
  // Seconds are padded to two digits, so the argument must lie between 0 and 59. For second 5 the
  // line starts "2026-03-01 10:00:05,000 [ 1000]".
  return "2026-03-01 10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + ",000 [ " +
         std::string(elapsed) + "]   INFO - " + std::string(marker) + "\n";
}

constexpr std::uint64_t kBase = 1'772'359'200'000;  // 2026-03-01 10:00:00 UTC

// A temporary project with its two log directories. The member dir comes before root because root
// is taken from it, and the directory must outlive every use of the path.
struct Logs {
  TempDir dir;
  fs::path root = dir.path();
  fs::path idea(std::string_view name = "idea.log") const { return ide_log_directory(root) / name; }
  fs::path jps(std::string_view name = "build.log") const { return jps_log_directory(root) / name; }
  // Creates the log directory on first use. Tests call it again on the same path to replace the
  // earlier text.
  void put(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    write_file(path, text);
  }
  // Offset 0 makes the log times UTC, so expected values can be written as kBase plus milliseconds
  // whatever the machine's time zone is.
  ActivityInspection inspect() const { return resolve_project_ide_build_activity_with_offset(root, 0); }
};

TEST(IdeBuildActivityEvidence, NoLogsGiveAnIndeterminateActivity) {
  Logs logs;
  auto activity = logs.inspect();
  ASSERT_TRUE(activity) << activity.error();
  EXPECT_FALSE(activity->marker);
  EXPECT_EQ(activity->state, IdeBuildActivityKind::Indeterminate);
  EXPECT_EQ(activity->detail, "no project build lifecycle markers are available");
}

TEST(IdeBuildActivityEvidence, RotatedLogsAreOrderedByPositionAndOddNamesIgnored) {
  Logs logs;
  // Created out of order on purpose. Positions are read as numbers, so 01 and +2 count as 1 and 2,
  // and sorting by name would not give the expected order. 0 and 65 lie outside the accepted
  // range, which reaches 64.
  for (const char* name : {"idea.64.log", "idea.log", "idea.01.log", "idea.0.log", "idea.65.log", "idea.x.log",
                           "idea-1.log", "idea.+2.log"}) {
    logs.put(logs.idea(name), "");
  }
  auto paths = canonical_rotated_logs(ide_log_directory(logs.root), "idea");
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(*paths, (std::vector<fs::path>{logs.idea("idea.log"), logs.idea("idea.01.log"), logs.idea("idea.+2.log"),
                                           logs.idea("idea.64.log")}));
}

TEST(IdeBuildActivityEvidence, NewestLifecycleMarkerDecidesAcrossRotationsAndKeepsNewerReadyLines) {
  Logs logs;
  logs.put(logs.idea(), "noise\n");
  logs.put(logs.idea("idea.1.log"), line(1, kIdeaStart) + line(5, kIdeaFinish) + "tail without marker");
  // The ready line at second 7 is the newest of all, yet the finish at second 5 decides, because
  // ready lines only serve as baselines. The one at second 2 is older than the JPS start at second
  // 3 and is dropped.
  logs.put(logs.jps(), line(2, kJpsReady, "100") + line(3, kJpsStart, "500") + line(7, kJpsReady, "9000"));
  auto activity = logs.inspect();
  ASSERT_TRUE(activity) << activity.error();
  ASSERT_TRUE(activity->marker);
  EXPECT_EQ(activity->marker->stream, BuildLogStream::Idea);
  EXPECT_EQ(activity->marker->kind, BuildEventKind::Finished);
  EXPECT_EQ(activity->marker->timestamp_ms, kBase + 5000);
  EXPECT_EQ(activity->state, IdeBuildActivityKind::Idle);
  EXPECT_EQ(activity->detail, "idea:" + logs.idea("idea.1.log").string() + ":" + std::to_string(kBase + 5000));
  // Only the ready line newer than the JPS start is a baseline.
  ASSERT_EQ(activity->idle_baselines.size(), 1u);
  // A start estimate is the line's time minus its elapsed time: 7000 - 9000 puts this process 2
  // seconds before kBase. The JPS start gives 3000 - 500, or kBase + 2500, in the next check.
  EXPECT_EQ(activity->idle_baselines[0].process_start_estimate_ms, kBase + 7000 - 9000);
  EXPECT_EQ(jps_generation_evidence(*activity), (std::vector<std::uint64_t>{kBase - 2000, kBase + 2500}));
}

TEST(IdeBuildActivityEvidence, StartsOfBothStreamsMergeAndEqualTimesOfDifferentKindsConflict) {
  Logs logs;
  logs.put(logs.idea(), line(4, kIdeaStart));
  // Same second and same kind as the IDEA start, so the two agree and the JPS one is reported. Its
  // elapsed time is larger than the timestamp itself, and the estimate stops at 0 instead of
  // wrapping around.
  logs.put(logs.jps(), line(4, kJpsStart, "99999999999999"));
  auto merged = logs.inspect();
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->marker->stream, BuildLogStream::Jps);
  EXPECT_EQ(merged->state, IdeBuildActivityKind::Active);
  EXPECT_EQ(merged->marker->process_start_estimate_ms, 0u);  // elapsed beyond the timestamp

  // Now one stream says finished and the other started at the same millisecond. Neither is newer,
  // so the inspection fails instead of picking one.
  logs.put(logs.idea(), line(4, kIdeaFinish));
  auto conflict = logs.inspect();
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), "conflicting build lifecycle markers have the same timestamp");
}

TEST(IdeBuildActivityEvidence, BrokenMarkerLinesFailTheInspection) {
  Logs logs;
  // February 30 has the right shape but is no real date.
  logs.put(logs.idea(), "2026-02-30 10:00:00,000 [ 1]   INFO - " + std::string(kIdeaStart) + "\n");
  auto bad_date = logs.inspect();
  ASSERT_FALSE(bad_date);
  EXPECT_EQ(bad_date.error(), "build-state marker in `" + logs.idea().string() + "` has no valid timestamp");

  // Without this the broken IDEA line would still be there and could fail the inspection before
  // the JPS line is judged.
  fs::remove(logs.idea());
  logs.put(logs.jps(), "2026-03-01 10:00:00,000 INFO - " + std::string(kJpsReady) + "\n");
  auto no_elapsed = logs.inspect();
  ASSERT_FALSE(no_elapsed);
  EXPECT_EQ(no_elapsed.error(), "JPS ready marker in `" + logs.jps().string() + "` has no valid elapsed time");
}

TEST(IdeBuildActivityEvidence, OverlongLinesAreSkippedUnlessTheyCarryAMarker) {
  Logs logs;
  // 5 MiB in a single line, long enough to be treated as overlong.
  const std::string filler(5 * 1024 * 1024, 'x');
  logs.put(logs.idea(), line(1, kIdeaFinish) + filler + "\n");
  auto skipped = logs.inspect();
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->marker->timestamp_ms, kBase + 1000);

  // The marker sits across a chunk boundary in the middle of the long line.
  logs.put(logs.idea(), line(1, kIdeaFinish) + filler.substr(0, 3'000'000 - 10) + std::string(kIdeaStart) +
                            filler.substr(0, 2'000'000) + "\n" + line(2, "no marker"));
  // Skipping this line would lose a start marker and let the older finish decide, so the
  // inspection reports an error instead.
  auto rejected = logs.inspect();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(),
            "canonical build log `" + logs.idea().string() + "` contains an overlong idea build-state line");
}

}  // namespace
}  // namespace velmora::ide_build_activity
