// The project runtime status: its spellings, the values read back from device snapshots, and its
// derived properties.

#include <gtest/gtest.h>

#include "engine_client/ide_monitoring_preparation.hpp"
#include "engine_client/project_build_tasks.hpp"
#include "overview/project_runtime_status.hpp"

namespace velmora::mac {
namespace {

using S = ProjectRuntimeStatus;

TEST(ProjectRuntimeStatus, SpellingsAndDerivedValues) {
  EXPECT_EQ(projectRuntimeStatusFromRawValue("running"), S::running);
  for (const char* refused : {"Ready", " ready", "available", ""}) {
    EXPECT_FALSE(projectRuntimeStatusFromRawValue(refused)) << refused;
  }
  EXPECT_EQ(projectRuntimeStatusFromAccountDeviceValue(" Ready"), S::ready);
  EXPECT_EQ(projectRuntimeStatusFromAccountDeviceValue("\n AVAILABLE \t"), S::stopped);
  EXPECT_EQ(projectRuntimeStatusFromAccountDeviceValue("FAILED"), S::failed);
  EXPECT_FALSE(projectRuntimeStatusFromAccountDeviceValue(""));
  EXPECT_FALSE(projectRuntimeStatusFromAccountDeviceValue("busy"));

  EXPECT_FALSE(isServerActive(S::failed));
  EXPECT_TRUE(isServerActive(S::starting));
  EXPECT_EQ(tone(S::starting), tone(S::running));
  EXPECT_EQ(tone(S::ready), OverviewServerDisplayTone::success);
  EXPECT_EQ(displayName(S::stopped), "Stopped");
  EXPECT_EQ(accountDeviceValue(S::running), "running");
  EXPECT_EQ(*decodeDocument(R"("running")", decodeProjectRuntimeStatus), S::running);
  EXPECT_FALSE(decodeDocument(R"("Running")", decodeProjectRuntimeStatus));
}

TEST(ProjectBuildTasks, TaskValuesAndCancelObserverStatus) {
  EXPECT_EQ(projectBuildTaskFromRawValue("full-clean"), IDEProjectBuildTask::fullClean);
  EXPECT_FALSE(projectBuildTaskFromRawValue("full_clean"));
  EXPECT_FALSE(projectBuildTaskFromRawValue("Build"));
  EXPECT_EQ(*decodeDocument(R"("attached")", decodeIDEBuildCancelObserverStatus),
            IDEBuildCancelObserverStatus::attached);
  const std::string report = R"({"schema_version":"v","project_root":"/p","debug_log_settings_changed":false,)"
                             R"("cancel_click_observer_status":")";
  EXPECT_TRUE(decodeDocument(report + R"(attached"})", IDEMonitoringPreparationReport::decode));
  EXPECT_FALSE(decodeDocument(report + R"(detached"})", IDEMonitoringPreparationReport::decode));
}

}  // namespace
}  // namespace velmora::mac
