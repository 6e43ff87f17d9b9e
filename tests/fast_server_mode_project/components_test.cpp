/*
 * Feeds small project trees to the analyzers and checks the status, the warning and the exact
 * bytes of each planned mutation. An analyzer only plans: the tests write the planned or
 * hand-edited bytes themselves and analyze again to see the next status. The first half covers the
 * XML and preload files; the second covers the Gradle block, whose status depends on both
 * build.gradle and the IDE module file.
 */
#include "fast_server_mode_project/components.hpp"

#include <gtest/gtest.h>

#include "digest/sha256.hpp"
#include "fast_server_mode_project/gradle_block.hpp"
#include "support/temp_dir.hpp"

namespace velmora::fast_server_mode_project {
namespace components_test {

namespace fs = std::filesystem;

const std::string kConfig = "modules/configuration/config/config.xml";
const std::string kLog = "modules/configuration/config/logging/log4j2.xml";
const std::string kScheduler = "modules/configuration/config/scheduler/scheduler-config.xml";
const std::string kPreload = "modules/configuration/config/startup/preload.txt";

// The root follows tmp because it is computed from it. Nothing is created up front, so a test
// starts with every component file missing.
struct Project {
  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  void put(const std::string& relative, const std::string& bytes) const {
    testing::write_file_creating_parents(root / relative, bytes);
  }
};

// Builds a config with seven params. The defaults are the values the analyzer wants, so params()
// alone counts as active; `extra` goes in ahead of them.
std::string params(const std::string& session = "1800", const std::string& extra = "") {
  std::string text = "<config>\n" + extra;
  for (const char* name : {"ClusteringEnabled", "SessionTimeoutSecs", "RateBookPreloadEnabled", "FreeTextSearchEnabled",
                           "PreloadRestServletConfig", "PreloadBizRulesBeansCacheEnabled",
                           "PreloadSystemTableToCacheForFasterSynchronization"}) {
    const std::string value = std::string(name) == "SessionTimeoutSecs" ? session : "false";
    text += std::string("  <param name=\"") + name + "\" value=\"" + value + "\"/>\n";
  }
  return text + "</config>\n";
}

// Joins status and warning so one comparison covers both; a component without a warning yields the
// bare status.
std::string outcome(const ComponentAnalysis& analysis) {
  return analysis.report.status + (analysis.report.warning ? ": " + *analysis.report.warning : "");
}

TEST(FastServerModeComponents, ConfigCommonEditsOnlyTheManagedValues) {
  const Project project;
  project.put(kConfig, params());
  EXPECT_EQ(outcome(analyze_config_common(project.root)), "active");
  // The extra param has an env attribute, so it doesn't count as a second SessionTimeoutSecs and
  // its value 9 must stay.
  const std::string before = params("3600", "  <param name=\"SessionTimeoutSecs\" env=\"prod\" value=\"9\"/>\n");
  project.put(kConfig, before);
  const auto planned = analyze_config_common(project.root);
  EXPECT_EQ(outcome(planned), "inactive");
  ASSERT_EQ(planned.mutations.size(), 1U);
  std::string expected = before;
  // Skips the opening quote and swaps the four digits, so the expected file differs from the
  // original in nothing else.
  expected.replace(expected.find("\"3600\"") + 1, 4, "1800");
  // The mutation carries the bytes seen as well as the new ones, which lets a later write check
  // that the file is still the same.
  EXPECT_EQ(planned.mutations[0], (FileMutation{kConfig, before, expected}));
  EXPECT_EQ(planned.report.relative_paths, std::vector<std::string>{kConfig});

  // Two faults at once: a second unscoped FreeTextSearchEnabled, and below a ClusteringEnabled
  // stripped of its value. Both must appear in one warning.
  std::string broken = params("1800", "  <param name=\"FreeTextSearchEnabled\" value=\"x\"/>\n");
  // 38 is the length of the name and value attributes together, so only the name is put back.
  broken.replace(broken.find("name=\"ClusteringEnabled\" value=\"false\""), 38, "name=\"ClusteringEnabled\"");
  project.put(kConfig, broken);
  EXPECT_EQ(outcome(analyze_config_common(project.root)),
            "warning: Fast Server Mode did not change `modules/configuration/config/config.xml`: `ClusteringEnabled` "
            "has no value attribute; `FreeTextSearchEnabled` expected one unscoped param, found 2.");
  // A missing file is a warning, not a failure of the analysis.
  fs::remove(project.root / kConfig);
  EXPECT_EQ(outcome(analyze_config_common(project.root)),
            "warning: `modules/configuration/config/config.xml` is unavailable; this optimization was not activated: "
            "required file `modules/configuration/config/config.xml` does not exist");
}

TEST(FastServerModeComponents, LoggingSchedulerAndPreload) {
  const Project project;
  const std::string log =
      "<Configuration>\n  <Appenders><RollingFile name=\"DailyFileLog\"/></Appenders>\n"
      "  <Loggers>\n    <Root level=\"info\">\n      <AppenderRef ref=\"Console\"/>\n"
      "      <AppenderRef ref=\"DailyFileLog\"/>\n    </Root>\n  </Loggers>\n</Configuration>\n";
  project.put(kLog, log);
  const auto logging = analyze_root_daily_file_log(project.root);
  ASSERT_EQ(outcome(logging), "inactive");
  std::string without = log;
  // 33 is the length of the element alone. Its indentation and newline stay, and so does the
  // RollingFile definition; only the reference goes.
  without.erase(without.find("<AppenderRef ref=\"DailyFileLog\"/>"), 33);
  EXPECT_EQ(logging.mutations[0].after, without);
  project.put(kLog, without);
  EXPECT_EQ(outcome(analyze_root_daily_file_log(project.root)), "active");
  // With two Root loggers there is no single place to edit, even though just one holds the
  // reference.
  project.put(kLog, "<Configuration><Root/><Root><AppenderRef ref=\"DailyFileLog\"/></Root></Configuration>");
  EXPECT_EQ(outcome(analyze_root_daily_file_log(project.root)),
            "warning: Fast Server Mode expected one Root logger in `" + kLog + "`, found 2.");

  // A schedule with no process attribute is removed as well, since only Workflow may stay.
  project.put(kScheduler,
              "<Schedules><ProcessSchedule process=\"Workflow\"/><ProcessSchedule process=\"Other\"/>"
              "<ProcessSchedule/></Schedules>");
  const auto scheduler = analyze_scheduler_workflow_only(project.root);
  ASSERT_EQ(outcome(scheduler), "inactive");
  EXPECT_EQ(scheduler.mutations[0].after, "<Schedules><ProcessSchedule process=\"Workflow\"/></Schedules>");
  project.put(kScheduler, "<Schedules><ProcessSchedule process=\"Workflow\"/></Schedules>");
  EXPECT_EQ(outcome(analyze_scheduler_workflow_only(project.root)), "active");
  // Without a Workflow entry the analyzer warns instead of treating the empty list as done.
  project.put(kScheduler, "<Schedules/>");
  EXPECT_EQ(outcome(analyze_scheduler_workflow_only(project.root)),
            "warning: Fast Server Mode expected exactly one Workflow ProcessSchedule, found 0.");

  // Only the directory exists. The missing file is planned as a creation with empty bytes, hence
  // nullopt before and "" after.
  fs::create_directories((project.root / kPreload).parent_path());
  const auto missing = analyze_preload_empty(project.root);
  ASSERT_EQ(outcome(missing), "inactive");
  EXPECT_EQ(missing.mutations[0], (FileMutation{kPreload, std::nullopt, ""}));
  // A lone newline is still content; only zero bytes count as active.
  project.put(kPreload, "\n");
  EXPECT_EQ(outcome(analyze_preload_empty(project.root)), "inactive");
  project.put(kPreload, "");
  EXPECT_EQ(outcome(analyze_preload_empty(project.root)), "active");
  // An active component has nothing left to edit, yet one guard is still recorded for its file.
  EXPECT_EQ(guarded_component(analyze_preload_empty(project.root), std::nullopt).guards.size(), 1U);
}

}  // namespace components_test
}  // namespace velmora::fast_server_mode_project

namespace velmora::fast_server_mode_project {
namespace build_gradle_component_test {

namespace fs = std::filesystem;

const std::string kGradle = "modules/configuration/build.gradle";
const std::string kIml = "modules/configuration/configuration.iml";

// The smallest module file with one content root; `excludes` goes inside it as raw XML.
std::string iml(const std::string& excludes) {
  return "<module><component name=\"NewModuleRootManager\"><content url=\"file://$MODULE_DIR$\">" + excludes +
         "</content></component></module>";
}

struct Project {
  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  Project() {
    // The rating directory has to exist on disk, since the block is built from the directories
    // found there.
    fs::create_directories(root / "modules/configuration/config/content/ZE7RateBooks");
    put(kIml, iml(""));
    put(kGradle, "apply plugin: 'java'\n");
  }
  void put(const std::string& relative, const std::string& bytes) const {
    testing::write_file_creating_parents(root / relative, bytes);
  }
};

std::string outcome(const ComponentAnalysis& analysis) {
  return analysis.report.status + (analysis.report.warning ? ": " + *analysis.report.warning : "");
}

TEST(FastServerModeBuildGradleComponent, PlansTheBlockOnlyWhereItIsSafe) {
  const Project project;
  // Relative to the configuration module, the form in which the block lists them.
  const std::vector<std::string> dirs = {"config/content/ZE7RateBooks"};
  const auto planned = analyze_build_gradle(project.root, std::nullopt);
  EXPECT_TRUE(outcome(planned).starts_with("inactive: IDEA rating-resource exclusions can be configured"))
      << outcome(planned);
  ASSERT_EQ(planned.mutations.size(), 1U);
  // The expected text comes from the block writer itself, so this checks what is planned and not
  // how the block is worded.
  EXPECT_EQ(planned.mutations[0].after, append_managed_build_gradle_block("apply plugin: 'java'\n", dirs).value());
  EXPECT_TRUE(planned.rating_layout);
  // Both files are reported although only build.gradle is edited.
  EXPECT_EQ(planned.report.relative_paths, (std::vector<std::string>{kGradle, kIml}));

  // Applied but the IDE has not regenerated the module file yet.
  project.put(kGradle, *planned.mutations[0].after);
  EXPECT_TRUE(outcome(analyze_build_gradle(project.root, std::nullopt)).starts_with("configured_pending_regeneration"));
  // The exclusion names config/content, a parent of the rating directory, and that is enough to
  // cover it.
  project.put(kIml, iml("<excludeFolder url=\"file://$MODULE_DIR$/config/content\"/>"));
  EXPECT_EQ(outcome(analyze_build_gradle(project.root, std::nullopt)), "active");
  // Back to no exclusions, so the next steps depend on the Gradle block again.
  project.put(kIml, iml(""));

  // A new rating directory: the exact block is rewritten only with trusted provenance.
  fs::create_directories(project.root / "modules/configuration/config/import/RateBooks");
  EXPECT_TRUE(
      outcome(analyze_build_gradle(project.root, std::nullopt)).find("trusted restoration provenance is unavailable") !=
      std::string::npos);
  ProjectState state;
  // The recorded hash covers the whole build.gradle as last written, not just the block. It
  // matches the bytes on disk, which permits the rewrite.
  state.files[kGradle].managed_sha256 = digest::sha256_hex(*planned.mutations[0].after);
  const auto replaced = analyze_build_gradle(project.root, state);
  ASSERT_EQ(replaced.mutations.size(), 1U) << outcome(replaced);
  // The block had listed one directory; the rewritten one must include the new one too.
  EXPECT_NE(replaced.mutations[0].after->find("file('config/import/RateBooks')"), std::string::npos);

  // The block is intact but sits inside another closure, so its position alone makes the analyzer
  // leave the file alone.
  project.put(kGradle, "outer {\n" + render_managed_build_gradle_block(dirs).value() + "}\n");
  EXPECT_EQ(outcome(analyze_build_gradle(project.root, std::nullopt)),
            "warning: Fast Server Mode preserved `modules/configuration/build.gradle` because its managed BEGIN/END "
            "markers are partial, duplicated, mixed-version, edited, or nested.");
  // With no rating directory left there is nothing to exclude, and the odd block still in
  // build.gradle no longer matters.
  fs::remove_all(project.root / "modules/configuration/config/content");
  fs::remove_all(project.root / "modules/configuration/config/import");
  EXPECT_EQ(outcome(analyze_build_gradle(project.root, std::nullopt)), "not_applicable");
}

}  // namespace build_gradle_component_test
}  // namespace velmora::fast_server_mode_project
