#include "ide_runtime/attach_agents.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ide_plugins/plugin_scan.hpp"
#include "platform/temp_root.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

TEST(ObserverOptions, FiveFieldsByLevel) {
  const std::vector<RetiredDebugCategory> retired = {
      {"org.b", "DEBUG"}, {"org.a", "DEBUG"}, {"org.b", "DEBUG"}, {"org.t", "TRACE"}, {"GosuBuilder", "DEBUG"}};
  EXPECT_EQ(*build_cancel_observer_agent_options("/p/events.log", "/h/result.txt", retired),
            "/p/events.log\n/h/result.txt\nGosuBuilder,org.a,org.b\norg.t\n");
  EXPECT_EQ(*build_cancel_observer_agent_options("/e", "/r", {}), "/e\n/r\n\n\n");
  EXPECT_EQ(build_cancel_observer_agent_options("/e\n", "/r", {}).error().text(),
            "IDE monitoring helper paths must not contain newlines");
  EXPECT_EQ(build_cancel_observer_agent_options("/e", "/r\r", {}).error().text(),
            "IDE monitoring helper paths must not contain newlines");
  const std::vector<RetiredDebugCategory> comma = {{"a,b", "DEBUG"}};
  EXPECT_EQ(build_cancel_observer_agent_options("/e", "/r", comma).error().text(),
            "IDEA debug log category `a,b` cannot be passed to the live logging helper");
}

TEST(ObserverResult, JudgedText) {
  EXPECT_EQ(parse_ide_monitoring_agent_result("ok"), true);
  EXPECT_EQ(parse_ide_monitoring_agent_result("ok\nlogging_cleanup_pending"), false);
  for (const char* other : {"", "ok\n", "OK", "java.lang.IllegalStateException"}) {
    EXPECT_EQ(parse_ide_monitoring_agent_result(other), std::nullopt) << other;
  }
  EXPECT_EQ(parse_ide_monitoring_agent_result(std::nullopt), std::nullopt);
}

TEST(AttachHelper, PrivateFreshDirectory) {
  const auto path = attach_helper_directory_path("zedorizid-test-helper", 42);
  EXPECT_EQ(path.parent_path(), platform::temporary_directory());
  EXPECT_THAT(path.filename().string(), ::testing::StartsWith(fmt::format("zedorizid-test-helper-{}-42-", ::getpid())));
  {
    auto helper = AttachHelperDirectory::create(path, "already exists: `{}`");
    ASSERT_TRUE(helper) << helper.error().text();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(AttachHelperDirectory::create(path, "already exists: `{}`").error().text(),
              fmt::format("already exists: `{}`", path.string()));
    testing::write_file(path / "inside", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  // A name planted by someone else is never adopted, whatever it is.
  TempDir dir;
  std::filesystem::create_directory_symlink(dir.path(), path);
  EXPECT_EQ(AttachHelperDirectory::create(path, "already exists: `{}`").error().text(),
            fmt::format("already exists: `{}`", path.string()));
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  std::filesystem::remove(path);
  // No parents are made.
  EXPECT_TRUE(AttachHelperDirectory::create(dir / "missing/helper", "x `{}`").error().is<VelmoraError::Io>());
}

TEST(ObserverJar, ManifestFirstThenClasses) {
  TempDir dir;
  testing::write_file_creating_parents(dir / "velmora/monitor/B.class", "b");
  testing::write_file_creating_parents(dir / "velmora/monitor/A$1.class", "a1");
  testing::write_file_creating_parents(dir / "velmora/monitor/A.java", "source");
  ASSERT_TRUE(write_build_cancel_observer_agent_jar(dir / "agent.jar", dir.path()));
  auto archive = ide_plugins::open_zip_file(dir / "agent.jar");
  ASSERT_TRUE(archive) << archive.error().text();
  EXPECT_EQ(**ide_plugins::read_zip_entry(*archive, "META-INF/MANIFEST.MF", 1000),
            "Manifest-Version: 1.0\nAgent-Class: velmora.monitor.VelmoraIdeMonitoringAgentV2\n"
            "Can-Redefine-Classes: false\nCan-Retransform-Classes: false\n\n");
  EXPECT_EQ(**ide_plugins::read_zip_entry(*archive, "velmora/monitor/A$1.class", 10), "a1");
  EXPECT_EQ(*ide_plugins::read_zip_entry(*archive, "velmora/monitor/A.java", 10), std::nullopt);
  const auto listing = process::run_std_command_bounded(
      [&] {
        auto c = process::credential_free_std_command("unzip");
        c.argv.insert(c.argv.end(), {"-Z", "-l", (dir / "agent.jar").string()});
        return c;
      }(),
      "unzip", 65'536);
  ASSERT_TRUE(listing);
  EXPECT_THAT(listing->stdout_text, HasSubstr("-rw-r--r--"));
  EXPECT_THAT(listing->stdout_text, HasSubstr("80-Jan-01 00:00 META-INF/MANIFEST.MF"));
  const auto first = listing->stdout_text.find("META-INF/MANIFEST.MF");
  EXPECT_LT(first, listing->stdout_text.find("velmora/monitor/A$1.class"));
  EXPECT_LT(listing->stdout_text.find("A$1.class"), listing->stdout_text.find("B.class"));

  TempDir empty;
  std::filesystem::create_directories(empty / "velmora/monitor");
  EXPECT_EQ(write_build_cancel_observer_agent_jar(empty / "agent.jar", empty.path()).error().text(),
            fmt::format("failed to package IDEA Cancel-click observer: no compiled agent classes found in `{}`",
                        (empty / "velmora/monitor").string()));
}

TEST(PowerSaveJar, ManifestThenClassesInPathOrderAlike) {
  TempDir dir;
  for (const char* name :
       {"VelmoraPowerSaveAgentV2.class", "VelmoraPowerSaveAgentV2$1.class", "A.class", "B.CLASS", "Notes.txt"}) {
    testing::write_file_creating_parents(dir / "velmora/power" / name, name);
  }
  std::filesystem::create_directories(dir / "velmora/power/nested/Inner.class");
  const auto one = write_power_save_agent_jar(dir / "one.jar", dir.path());
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_TRUE(write_power_save_agent_jar(dir / "two.jar", dir.path()));
  EXPECT_EQ(testing::read_file(dir / "one.jar"), testing::read_file(dir / "two.jar"));
  auto archive = ide_plugins::open_zip_file(dir / "one.jar");
  ASSERT_TRUE(archive) << archive.error().text();
  EXPECT_EQ(**ide_plugins::read_zip_entry(*archive, "META-INF/MANIFEST.MF", 1000),
            "Manifest-Version: 1.0\nAgent-Class: velmora.power.VelmoraPowerSaveAgentV2\n"
            "Boot-Class-Path: zedorizid-power-save-agent.jar\nCan-Redefine-Classes: false\n"
            "Can-Retransform-Classes: false\n\n");
  EXPECT_EQ(**ide_plugins::read_zip_entry(*archive, "velmora/power/VelmoraPowerSaveAgentV2$1.class", 100),
            "VelmoraPowerSaveAgentV2$1.class");
  const auto listing = process::run_std_command_bounded(
      [&] {
        auto c = process::credential_free_std_command("unzip");
        c.argv.insert(c.argv.end(), {"-Z1", (dir / "one.jar").string()});
        return c;
      }(),
      "unzip", 65'536);
  ASSERT_TRUE(listing);
  // Sorted as paths; the upper-case extension, the text file and the subfolder stay out.
  EXPECT_EQ(listing->stdout_text,
            "META-INF/MANIFEST.MF\nvelmora/power/A.class\nvelmora/power/VelmoraPowerSaveAgentV2$1.class\n"
            "velmora/power/VelmoraPowerSaveAgentV2.class\n");

  TempDir missing;
  const auto failed = write_power_save_agent_jar(missing / "agent.jar", missing.path());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<VelmoraError::Io>());
  EXPECT_TRUE(std::filesystem::exists(missing / "agent.jar"));
  std::filesystem::create_directories(missing / "velmora/power");
  EXPECT_EQ(write_power_save_agent_jar(missing / "agent.jar", missing.path()).error().text(),
            fmt::format("failed to package JetBrains Power Save Mode API helper: no compiled agent classes found in "
                        "`{}`",
                        (missing / "velmora/power").string()));
}

}  // namespace
}  // namespace velmora::ide_runtime
