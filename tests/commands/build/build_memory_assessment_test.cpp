/*
 * Fixes when the result of a full rebuild may be used as a memory assessment, and how the
 * measurement ends if it can't start. An outcome is accepted when its delivery flag is the
 * opposite of the dry-run flag; the refusals checked here put the run's own output after the
 * verdict. The second test calls the whole entry point with names and paths that stop it before a
 * launch.
 */
#include "commands/build/build_memory_assessment.hpp"

#include <gtest/gtest.h>

#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands::build_memory_assessment {
namespace {

using headless_jps::HeadlessJpsBuildOutcome;
using Kind = HeadlessJpsBuildOutcome::Kind;

TEST(BuildMemoryAssessment, AcceptsOnlyADeliveredRealRebuildOrAnUndeliveredDryRun) {
  const auto completed = [](bool delivered) {
    HeadlessJpsBuildOutcome outcome;
    outcome.kind = Kind::Completed;
    outcome.request_delivered = delivered;
    outcome.stdout_text = "peak 3 GiB";
    return outcome;
  };
  auto real = assessment_outcome(completed(true), false);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->stdout_text,
            "Full JPS rebuild completed. Assessment availability is reported below; no heap settings were "
            "changed.\npeak 3 GiB");
  auto dry = assessment_outcome(completed(false), true);
  ASSERT_TRUE(dry);
  EXPECT_TRUE(dry->stdout_text.starts_with("Dry run: one full all-target JPS rebuild")) << dry->stdout_text;
  // The two remaining combinations: a real run whose request was not delivered proves nothing, and
  // a dry run that delivered one was not dry.
  for (const auto& [delivered, dry_run] : {std::pair{false, false}, std::pair{true, true}}) {
    auto refused = assessment_outcome(completed(delivered), dry_run);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "full-build assessment did not prove a clean delivered rebuild; no memory estimate accepted\npeak 3 GiB");
  }
  HeadlessJpsBuildOutcome failed;
  failed.kind = Kind::Failed;
  failed.reason = "OutOfMemoryError";
  failed.stdout_text = "log";
  EXPECT_EQ(assessment_outcome(failed, false).error().text(),
            "full-build assessment failed; no retry, heap tuning or Gradle fallback: OutOfMemoryError\nlog");
}

TEST(BuildMemoryAssessment, EndsUnavailableWithoutAnyFallbackWhenTheLaunchCannotBeResolved) {
  testing::TempDir dir;
  const auto root = testing::write_build_project(std::filesystem::canonical(dir.path()) / "p");
  const std::filesystem::path ide = "/Applications/Zedorizid Studio.app";
  // The engine appends `Contents` to the bundle path before resolving it, and that path appears in
  // the error. The case needs a host where this bundle is not installed.
  auto dry = measure_project_build_memory(root, "Server", ide, std::nullopt, true);
  ASSERT_FALSE(dry);
  EXPECT_EQ(dry.error().text(),
            "full-build assessment unavailable; no Gradle fallback: cannot resolve explicit IDE Contents "
            "`/Applications/Zedorizid Studio.app/Contents`: No such file or directory (os error 2)");
  // The name is not trimmed: a leading space makes it a different Application. The unusable IDE
  // path is the same as above, so this error also shows that the name is checked first.
  auto spaced = measure_project_build_memory(root, " Server", ide, std::nullopt, true);
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().text(), "full-build memory assessment requires the exact selected Application");
  auto relative = measure_project_build_memory(root, "Server", "Studio.app", std::nullopt, true);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text(), "full-build memory assessment requires an absolute selected IDE path");
}

}  // namespace
}  // namespace velmora::commands::build_memory_assessment
