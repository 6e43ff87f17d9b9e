/*
 * Covers the decision between the standalone JPS broker and Gradle. The broker's outcome becomes
 * either output, a reason to fall back, or an error, and a fallback is possible while no request
 * was delivered. If Gradle's memory admission then fails, the fallback reason is put before that
 * error within a size limit. The last test prepares the fixed Gradle command itself, and checks
 * that refusals leave it unchanged.
 */
#include "commands/build/headless_jps_route.hpp"

#include <gtest/gtest.h>

#include "commands/launch/command_text.hpp"
#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using headless_jps::HeadlessJpsBuildOutcome;
using Kind = HeadlessJpsBuildOutcome::Kind;

// The ordinal 7 and the 12 ms are fixed here so that the strategy lines in the table can be
// written out in full.
HeadlessJpsBuildOutcome outcome(Kind kind, bool delivered, std::string reason = "", std::string out = "") {
  HeadlessJpsBuildOutcome made;
  made.kind = kind;
  made.request_delivered = delivered;
  made.reason = std::move(reason);
  made.stdout_text = std::move(out);
  made.fs_event_ordinal = 7;
  made.duration_ms = 12;
  return made;
}

TEST(BrokerOutcomeDecision, FallsBackOnlyWhileNoRequestReachedTheCompiler) {
  struct Case {
    HeadlessJpsBuildOutcome outcome;
    bool dry_run;
    bool marker;
    std::string result;  // "out:" text, "fallback:" reason, or the error text
    // True in the row where a delivered Build failed while the cancel marker was set. Its text is
    // the same as without the marker, so the error's type is what tells the caller that the
    // cancellation was not proved.
    bool cancellation_failed = false;
  };
  // Delivery matters more than the kind of failure: the same `Failed` is an error after delivery
  // and a fallback before it, because a second compiler must not start while the first may have
  // run. The output is added to the fallback reason for `Failed` (`no broker: x`) but dropped for
  // `Unavailable`.
  const std::vector<Case> cases = {
      {outcome(Kind::Completed, true, "", "ok\n"), false, false,
       "out:Build strategy: standalone preloaded JPS/Gosu broker (filesystem ordinal 7, 12 ms)\nok\n"},
      {outcome(Kind::Completed, false), false, false,
       "standalone JPS reported completion without proving request delivery"},
      {outcome(Kind::Completed, false, "", "x"), true, false,
       "out:Dry run Build strategy: standalone preloaded JPS/Gosu broker (current filesystem ordinal 7); no build "
       "request was delivered.\nx"},
      {outcome(Kind::Completed, true), true, false, "standalone JPS dry-run unexpectedly delivered a build request"},
      {outcome(Kind::Cancelled, true, "", "  why \n"), false, true,
       "Build was cancelled after JPS request delivery: why"},
      {outcome(Kind::Cancelled, false), false, true, "Build was cancelled before JPS request delivery"},
      {outcome(Kind::Failed, true, "boom", " log "), false, false,
       "standalone JPS Build failed after request delivery; Gradle fallback is forbidden: boom\nlog"},
      {outcome(Kind::Failed, true, "boom"), false, true,
       "standalone JPS Build failed after request delivery; Gradle fallback is forbidden: boom", true},
      {outcome(Kind::Unavailable, true, "gone"), false, false,
       "standalone JPS became unavailable after request delivery; Gradle fallback is forbidden: gone"},
      {outcome(Kind::Failed, false, "no broker"), false, false, "fallback:no broker"},
      {outcome(Kind::Failed, false, "no broker", "x"), false, false, "fallback:no broker: x"},
      {outcome(Kind::Unavailable, false, "down", "ignored"), false, false, "fallback:down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const auto decided = decide_broker_outcome(c.outcome, c.dry_run, c.marker);
    // The prefix selects what is expected and is then cut off: 4 characters for `out:` and 9 for
    // `fallback:`. Text without a prefix is an error.
    if (c.result.starts_with("out:")) {
      ASSERT_TRUE(decided && decided->output) << (decided ? "" : decided.error().text());
      EXPECT_EQ(decided->output->stdout_text, c.result.substr(4));
    } else if (c.result.starts_with("fallback:")) {
      ASSERT_TRUE(decided && decided->fallback_reason);
      EXPECT_EQ(*decided->fallback_reason, c.result.substr(9));
    } else {
      ASSERT_FALSE(decided);
      EXPECT_EQ(decided.error().text(), c.result);
      EXPECT_EQ(decided.error().is<VelmoraError::BuildCancellationFailed>(), c.cancellation_failed);
    }
  }
}

TEST(AcceleratorFallbackAdmissionError, NamesTheReasonWithinItsBound) {
  const auto text_of = [](const std::optional<std::string>& reason) {
    return accelerator_fallback_admission_error(reason, VelmoraError::message("full")).text();
  };
  const std::string head = "Standalone JPS was not delivered; fixed Gradle fallback was selected because: ";
  const std::string tail = "\nFixed Gradle fallback memory admission failed: full";
  const std::string marker = "\n[JPS fallback reason truncated]";
  const auto letters = [](std::size_t count) { return std::string(count, 'r'); };
  // A reason of 8192 bytes still fits whole. One byte more and it is cut to 8160, which with the
  // 32 bytes of the marker makes 8192 again.
  EXPECT_EQ(text_of(letters(8192)), head + letters(8192) + tail);
  EXPECT_EQ(text_of(letters(8193)), head + letters(8160) + marker + tail);
  // "é" across the cut moves it back to the character's start.
  std::string split = letters(8159);
  // The two bytes of the character are at offsets 8159 and 8160, so a cut at 8160 would keep half
  // of it and give invalid UTF-8.
  split.append("\xc3\xa9").append(letters(100));
  EXPECT_EQ(text_of(split), head + letters(8159) + marker + tail);
  // A blank reason counts as none, and the admission error then stays as it was, without head or
  // tail.
  EXPECT_EQ(text_of(std::string("   ")), "full");
  EXPECT_EQ(text_of(std::nullopt), "full");
  // A cancellation is not a failed admission, so it keeps its type and text even though a reason
  // is given. Callers choose the final phase by that type.
  const VelmoraError kept =
      accelerator_fallback_admission_error("why", VelmoraError::BuildCancelled{"Build was cancelled"});
  EXPECT_TRUE(kept.is<VelmoraError::BuildCancelled>());
  EXPECT_EQ(kept.text(), "Build was cancelled");
}

TEST(AcceleratedFixedCommand, UsesTheProjectsGradleCacheAndRefusesWhatItCannotProve) {
  testing::TempDir dir;
  const fs::path root = testing::write_build_project(fs::canonical(dir.path()) / "p");
  const fs::path jdk = testing::host_jdk_home();
  process::CommandSpec build = gwb_command_spec(root);
  build.arg("modules:configuration:classes");

  process::CommandSpec clean = gwb_command_spec(root);
  clean.arg("clean");
  auto refused = apply_build_accelerator_to_external_spec(clean, root, true, jdk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refusing to accelerate anything except the fixed incremental project Build");

  // The copy lets the whole spec be compared after the refusal: a half-changed command must not be
  // left behind.
  process::CommandSpec unchanged = build;
  refused = apply_build_accelerator_to_external_spec(unchanged, root, true, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Build Accelerator selected an Application but could not prove"));
  EXPECT_EQ(unchanged, build);

  // The link stays inside the project and is refused all the same, since the directory must be a
  // real one.
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "gradle");
  refused = apply_build_accelerator_to_external_spec(unchanged, root, true, jdk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Build Accelerator Gradle directory `" + (root / "gradle").string() +
                                        "` must be a real directory inside the project");
  // This removes the link and not the directory it points to, so the next call finds no `gradle`
  // entry at all.
  fs::remove(root / "gradle");

  // The same spec that was refused twice is now accepted, which also shows that the refusals left
  // it usable.
  ASSERT_TRUE(apply_build_accelerator_to_external_spec(unchanged, root, true, jdk));
  EXPECT_EQ(unchanged.env.at("JAVA_HOME"), jdk.string());
  // The option and its path are two separate arguments, so the path is the element after the
  // option.
  const auto home = std::find(unchanged.args.begin(), unchanged.args.end(), "--gradle-user-home");
  ASSERT_NE(home, unchanged.args.end());
  EXPECT_EQ(*(home + 1), (root / "gradle/cache").string());
}

}  // namespace
}  // namespace velmora::commands
