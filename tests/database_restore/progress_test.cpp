/*
 * Pins down the JSON lines a restore writes as progress and the estimate of seconds left. Captured
 * supplies a sink that keeps the emitted lines, so they can be compared with exact text. A start
 * time set in the past makes an estimate appear without waiting, and a table then calls the
 * estimate function directly.
 */
#include "database_restore/progress.hpp"

#include <string>
#include <vector>

namespace velmora::database_restore {
namespace {

using Phase = DatabaseRestoreProgressPhase;
using Clock = DatabaseRestoreProgressReporter::Clock;

struct Captured {
  std::vector<std::string> lines;
  // The sink holds a pointer to this object, so a Captured must outlive its reporter and stay at
  // the same address.
  DatabaseRestoreProgressReporter reporter(bool enabled, Clock::time_point start = Clock::now()) {
    return DatabaseRestoreProgressReporter(
        enabled, [this](std::string_view line) { lines.emplace_back(line); }, start);
  }
};

TEST(RestoreProgress, PercentNeverFallsAndRepeatsAreDropped) {
  Captured out;
  auto reporter = out.reporter(true);
  reporter.emit(Phase::restoring, 40, "restoring");
  reporter.emit(Phase::validating, 5, "checking");
  reporter.emit(Phase::validating, 5, "checking");
  reporter.emit(Phase::completed, 120, "done");
  // Four emits give three lines: 5 after 40 is reported as 40, the repeat adds nothing, and 120 is
  // cut to 100.
  ASSERT_EQ(out.lines.size(), 3u);
  // Within the first second there is no estimate; at 100 there never is one.
  EXPECT_EQ(out.lines[0],
            R"({"schema_version":"database_restore_progress.v1","phase":"restoring","message":"restoring","percent":40})"
            "\n");
  EXPECT_EQ(out.lines[1],
            R"({"schema_version":"database_restore_progress.v1","phase":"validating","message":"checking","percent":40})"
            "\n");
  EXPECT_EQ(out.lines[2],
            R"({"schema_version":"database_restore_progress.v1","phase":"completed","message":"done","percent":100})"
            "\n");

  Captured off;
  auto disabled = off.reporter(false);
  disabled.emit(Phase::copying, 10, "copying");
  EXPECT_TRUE(off.lines.empty());
}

TEST(RestoreProgress, EstimateAfterTheFirstSecond) {
  Captured out;
  // With 10 s gone at 25 percent, the other 75 percent takes 10 * 75 / 25 = 30 s.
  auto reporter = out.reporter(true, Clock::now() - std::chrono::seconds(10));
  reporter.emit(Phase::copying, 25, "copying");
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_NE(out.lines[0].find(R"("percent":25,"estimated_remaining_seconds":30})"), std::string::npos) << out.lines[0];

  struct Case {
    std::uint32_t percent;
    double elapsed;
    std::optional<std::uint64_t> expected;
  };
  // The formula is elapsed * (100 - percent) / percent, so 75 percent after 6 s gives 6 * 25 / 75
  // = 2. At 0 percent it would divide by zero, and 1e300 * 1e300 overflows to infinity; both must
  // give no estimate.
  for (const auto& c : std::vector<Case>{{0, 10, std::nullopt},
                                         {1, 0.5, std::nullopt},
                                         {50, 1, 1},
                                         {99, 1, 1},  // 0.0101 s rounds up to the floor of 1
                                         {100, 50, std::nullopt},
                                         {50, 3, 3},
                                         {75, 6, 2},
                                         {50, 1e300 * 1e300, std::nullopt}}) {
    EXPECT_EQ(estimated_remaining_seconds(c.percent, c.elapsed), c.expected) << c.percent << " " << c.elapsed;
  }
}

}  // namespace
}  // namespace velmora::database_restore
