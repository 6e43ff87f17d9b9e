#include "fast_server_mode_project/components.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::fast_server_mode_project {
namespace components_test {

namespace fs = std::filesystem;

const std::string kConfig = "modules/configuration/config/config.xml";
const std::string kLog = "modules/configuration/config/logging/log4j2.xml";
const std::string kScheduler = "modules/configuration/config/scheduler/scheduler-config.xml";
const std::string kPreload = "modules/configuration/config/startup/preload.txt";

struct Project {
  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  void put(const std::string& relative, const std::string& bytes) const {
    testing::write_file_creating_parents(root / relative, bytes);
  }
};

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

std::string outcome(const ComponentAnalysis& analysis) {
  return analysis.report.status + (analysis.report.warning ? ": " + *analysis.report.warning : "");
}

TEST(FastServerModeComponents, ConfigCommonEditsOnlyTheManagedValues) {
  const Project project;
  project.put(kConfig, params());
  EXPECT_EQ(outcome(analyze_config_common(project.root)), "active");
  const std::string before = params("3600", "  <param name=\"SessionTimeoutSecs\" env=\"prod\" value=\"9\"/>\n");
  project.put(kConfig, before);
  const auto planned = analyze_config_common(project.root);
  EXPECT_EQ(outcome(planned), "inactive");
  ASSERT_EQ(planned.mutations.size(), 1U);
  std::string expected = before;
  expected.replace(expected.find("\"3600\"") + 1, 4, "1800");
  EXPECT_EQ(planned.mutations[0], (FileMutation{kConfig, before, expected}));
  EXPECT_EQ(planned.report.relative_paths, std::vector<std::string>{kConfig});

  std::string broken = params("1800", "  <param name=\"FreeTextSearchEnabled\" value=\"x\"/>\n");
  broken.replace(broken.find("name=\"ClusteringEnabled\" value=\"false\""), 38, "name=\"ClusteringEnabled\"");
  project.put(kConfig, broken);
  EXPECT_EQ(outcome(analyze_config_common(project.root)),
            "warning: Fast Server Mode did not change `modules/configuration/config/config.xml`: `ClusteringEnabled` "
            "has no value attribute; `FreeTextSearchEnabled` expected one unscoped param, found 2.");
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
  without.erase(without.find("<AppenderRef ref=\"DailyFileLog\"/>"), 33);
  EXPECT_EQ(logging.mutations[0].after, without);
  project.put(kLog, without);
  EXPECT_EQ(outcome(analyze_root_daily_file_log(project.root)), "active");
  project.put(kLog, "<Configuration><Root/><Root><AppenderRef ref=\"DailyFileLog\"/></Root></Configuration>");
  EXPECT_EQ(outcome(analyze_root_daily_file_log(project.root)),
            "warning: Fast Server Mode expected one Root logger in `" + kLog + "`, found 2.");

  project.put(kScheduler,
              "<Schedules><ProcessSchedule process=\"Workflow\"/><ProcessSchedule process=\"Other\"/>"
              "<ProcessSchedule/></Schedules>");
  const auto scheduler = analyze_scheduler_workflow_only(project.root);
  ASSERT_EQ(outcome(scheduler), "inactive");
  EXPECT_EQ(scheduler.mutations[0].after, "<Schedules><ProcessSchedule process=\"Workflow\"/></Schedules>");
  project.put(kScheduler, "<Schedules><ProcessSchedule process=\"Workflow\"/></Schedules>");
  EXPECT_EQ(outcome(analyze_scheduler_workflow_only(project.root)), "active");
  project.put(kScheduler, "<Schedules/>");
  EXPECT_EQ(outcome(analyze_scheduler_workflow_only(project.root)),
            "warning: Fast Server Mode expected exactly one Workflow ProcessSchedule, found 0.");

  fs::create_directories((project.root / kPreload).parent_path());
  const auto missing = analyze_preload_empty(project.root);
  ASSERT_EQ(outcome(missing), "inactive");
  EXPECT_EQ(missing.mutations[0], (FileMutation{kPreload, std::nullopt, ""}));
  project.put(kPreload, "\n");
  EXPECT_EQ(outcome(analyze_preload_empty(project.root)), "inactive");
  project.put(kPreload, "");
  EXPECT_EQ(outcome(analyze_preload_empty(project.root)), "active");
  EXPECT_EQ(guarded_component(analyze_preload_empty(project.root), std::nullopt).guards.size(), 1U);
}

}  // namespace components_test
}  // namespace velmora::fast_server_mode_project
