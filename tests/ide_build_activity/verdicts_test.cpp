/*
 * Checks how build log evidence and the start times of live JPS processes combine into an active,
 * idle or indeterminate verdict. Small builders make events and merge both streams without
 * touching any files, and the current time is passed in, so age limits can be tested to the
 * millisecond. One resolver call answers for the whole project, the other for a single JPS process
 * among all the live ones.
 */
#include "ide_build_activity/verdicts.hpp"

#include <gtest/gtest.h>

namespace velmora::ide_build_activity {
namespace {

using Kind = IdeBuildActivityKind;
constexpr std::uint64_t kNow = 1'800'000'000'000;

// The log path follows from the stream, which is why the expected evidence texts can name
// /p/idea.log or /p/build.log.
BuildEvent event(BuildLogStream stream, BuildEventKind kind, std::uint64_t at, std::optional<std::uint64_t> start) {
  return BuildEvent{start, stream == BuildLogStream::Idea ? "/p/idea.log" : "/p/build.log", at, stream, kind};
}

// Ready events are attached to the JPS stream only; the IDEA side gets none.
ActivityInspection activity(std::optional<BuildEvent> idea, std::optional<BuildEvent> jps,
                            std::vector<BuildEvent> ready = {}) {
  return combine_stream_evidence(StreamEvidence{idea, {}}, StreamEvidence{jps, std::move(ready)});
}

// A window of 1 second to each side of s. The value must be at least 1000, or the unsigned
// subtraction wraps around.
std::optional<ProcessStartWindow> around(std::uint64_t s) { return ProcessStartWindow{s - 1000, s + 1000}; }

// Gives the evidence or the error text, so an assertion can print something useful for either
// outcome.
std::string text_of(const VerdictResult& result) { return result ? result->evidence : result.error(); }

TEST(IdeBuildActivityVerdicts, RecentStartsAreActiveAndExpiredOnesIndeterminate) {
  const auto idea_start = [](std::uint64_t age) {
    return activity(event(BuildLogStream::Idea, BuildEventKind::Started, kNow - age, std::nullopt), std::nullopt);
  };
  // 15,000 ms is the last age at which an IDEA start counts without a JPS process; 15,001 has
  // expired.
  auto fresh = resolve_for_project_guard(idea_start(15'000), {}, {}, kNow);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->kind, Kind::Active);
  EXPECT_TRUE(fresh->evidence.ends_with("; waiting for the corresponding JPS process to appear"));
  auto expired = resolve_for_project_guard(idea_start(15'001), {}, {}, kNow);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->kind, Kind::Indeterminate);
  EXPECT_TRUE(expired->evidence.ends_with("; IDEA-only start expired without a JPS generation"));

  const auto jps_start = [](std::uint64_t age) {
    return activity(std::nullopt, event(BuildLogStream::Jps, BuildEventKind::Started, kNow - age, kNow - age - 50));
  };
  // No live process is passed, so nothing owns this start and at 16 seconds it no longer counts.
  // The same call with a 10-second-old start is still active.
  EXPECT_EQ(resolve_for_project_guard(jps_start(16'000), {}, {}, kNow)->kind, Kind::Indeterminate);
  EXPECT_TRUE(text_of(resolve_for_project_guard(jps_start(16'000), {}, {}, kNow))
                  .ends_with("; owning JPS generation is no longer live"));
  EXPECT_EQ(resolve_for_project_guard(jps_start(10'000), {}, {}, kNow)->kind, Kind::Active);
}

TEST(IdeBuildActivityVerdicts, JpsStartIsMatchedToTheProcessWhoseWindowHoldsItsEstimate) {
  const std::uint64_t s = kNow - 60'000;
  // The window is s - 1000 to s + 1000, but estimates match up to s + 3000: 2 seconds of slack at
  // the upper end and none at the lower. The start is 30 seconds old, so it can be active only
  // through its match with the process and not through its age.
  for (const auto& [estimate, active] : std::vector<std::pair<std::uint64_t, bool>>{
           {s - 1000, true}, {s + 3000, true}, {s - 1001, false}, {s + 3001, false}}) {
    auto built = activity(std::nullopt, event(BuildLogStream::Jps, BuildEventKind::Started, kNow - 30'000, estimate));
    auto result = resolve_for_jps_process(built, around(s), {around(s)});
    // An error and any verdict other than active both count as not active here.
    EXPECT_EQ(result.has_value() && result->kind == Kind::Active, active) << estimate << ": " << text_of(result);
  }
  auto shared = activity(std::nullopt, event(BuildLogStream::Jps, BuildEventKind::Started, kNow - 30'000, s));
  // The second window runs from s - 500 to s + 1500, so the estimate s lies in both. Ownership
  // can't be decided, and the result is an error instead of a guess.
  auto ambiguous = resolve_for_project_guard(shared, {around(s), around(s + 500)}, {}, kNow);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error(), "JPS build start matches more than one live process generation");
}

TEST(IdeBuildActivityVerdicts, FinishMarkersAndIdleBaselines) {
  auto finished =
      activity(event(BuildLogStream::Idea, BuildEventKind::Finished, kNow - 5000, std::nullopt), std::nullopt);
  auto idle = resolve_for_project_guard(finished, {}, {}, kNow);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->kind, Kind::Idle);
  EXPECT_EQ(idle->evidence, "idea:/p/idea.log:" + std::to_string(kNow - 5000));
  // One live process with an unknown start time is enough to fail, even though the newest marker
  // says the build has finished.
  auto unknown = resolve_for_project_guard(finished, {std::nullopt}, {}, kNow);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "a live JPS process has no trustworthy start-time interval");

  // This process's newest baseline is newer than another generation's active start.
  const std::uint64_t mine = kNow - 100'000;
  const std::uint64_t other = kNow - 200'000;
  // The two processes started 100 seconds apart, so their windows can't overlap. The other one
  // began a build 50 seconds ago and this one reported ready 40 seconds ago, which makes this
  // process idle while the evidence still names the foreign build.
  auto elsewhere = activity(std::nullopt, event(BuildLogStream::Jps, BuildEventKind::Started, kNow - 50'000, other),
                            {event(BuildLogStream::Jps, BuildEventKind::HelperReady, kNow - 40'000, mine)});
  auto result = resolve_for_jps_process(elsewhere, around(mine), {around(mine), around(other)});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->kind, Kind::Idle);
  EXPECT_EQ(result->evidence, "jps:/p/build.log:" + std::to_string(kNow - 40'000) +
                                  "; active build belongs to a different JPS generation (jps:/p/build.log:" +
                                  std::to_string(kNow - 50'000) + ")");

  auto nothing = activity(std::nullopt, std::nullopt);
  auto none = resolve_for_project_guard(nothing, {}, {}, kNow);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, Kind::Indeterminate);
  EXPECT_EQ(none->evidence, "no project build lifecycle markers are available");
}

// The resolver makes an object for one project path, and its guard call returns a state and a
// reason directly. A directory that does not exist ends up like a project without logs.
TEST(IdeBuildActivityVerdicts, TheResolverTurnsErrorsIntoIndeterminateGuardVerdicts) {
  auto resolver = logged_build_activity_resolver();
  auto missing = resolver("/nonexistent/velmora/project");
  const auto verdict = missing->resolve_for_project_guard({}, {}, kNow);
  EXPECT_EQ(verdict.state, IdeBuildGuardVerdict::State::Indeterminate);
  EXPECT_EQ(verdict.reason, "no project build lifecycle markers are available");
}

}  // namespace
}  // namespace velmora::ide_build_activity
