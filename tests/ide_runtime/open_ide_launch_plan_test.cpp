#include "ide_runtime/open_ide_launch_plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ide_runtime/ide_support_routines.hpp"
#include "ide_runtime/profile_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using testing::profile::put;

struct PlanFixture {
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "project";
  fs::path app = fs::canonical(dir.path()) / "Zedorizid Studio.app";
  IdeInstallation installation;
  StudioProfileDefaults defaults;
  PlanFixture() {
    fs::create_directories(root);
    installation.app_path = app.string();
  }
};

TEST(StudioLaunchPlan, WrapperFormsAndEnvironment) {
  PlanFixture f;
  put(f.root / "gwb.sh", "#!/bin/sh\n", 0755);
  put(f.root / "gwb", "#!/bin/sh\n", 0644);
  fs::create_directories(f.app / "Contents");
  const fs::path home = testing::profile::put_java_home(f.dir / "jdk", "17.0.9");
  auto plan = open_ide_launch_plan(f.installation, f.root, home.string(), f.defaults);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->command, (std::vector<std::string>{"/bin/sh", (f.root / "gwb").string(), "--no-daemon", "studio"}));
  EXPECT_EQ(plan->launch_kind, "project_gwb_studio");
  EXPECT_EQ(plan->working_directory, f.root);
  EXPECT_TRUE(plan->prepared_files.empty());
  EXPECT_EQ(plan->environment, (std::map<std::string, std::string>{{"IDEA_HOME", (f.app / "Contents").string()},
                                                                   {"JAVA17_AMD64_HOME", home.string()},
                                                                   {"JAVA17_HOME", home.string()},
                                                                   {"JAVA_HOME", home.string()},
                                                                   {"PROJECT_JAVA_HOME", home.string()}}));

  ::chmod((f.root / "gwb").c_str(), 0744);
  plan = open_ide_launch_plan(f.installation, f.root, std::nullopt, f.defaults);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command.front(), (f.root / "gwb").string());
  EXPECT_EQ(plan->environment.size(), 1u);
}

TEST(StudioLaunchPlan, LinksDoNotCount) {
  PlanFixture f;
  put(f.dir / "elsewhere/gwb", "#!/bin/sh\n", 0755);
  fs::create_symlink(f.dir / "elsewhere/gwb", f.root / "gwb");
  fs::create_directories(f.dir / "contents");
  fs::create_directories(f.app);
  fs::create_symlink(f.dir / "contents", f.app / "Contents");
  auto plan = open_ide_launch_plan(f.installation, f.root, std::nullopt, f.defaults);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(),
            "project has no project-local gwb/gwb.sh Studio wrapper; refusing to open IntelliJ project directly");
  f.defaults.legacy_launchers_present = true;
  EXPECT_EQ(open_ide_launch_plan(f.installation, f.root, std::nullopt, f.defaults).error().text(),
            "project has legacy Studio launchers but no safe Engine-owned Studio launch plan was resolved");

  put(f.root / "gwb.sh", "#!/bin/sh\n", 0755);
  const fs::path versionless = testing::profile::put_java_home(f.dir / "runtime", std::nullopt);
  plan = open_ide_launch_plan(f.installation, f.root, versionless.string(), f.defaults);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command.front(), (f.root / "gwb.sh").string());
  // No IDEA_HOME through a linked Contents, no numbered variables without a version.
  EXPECT_EQ(plan->environment, (std::map<std::string, std::string>{{"JAVA_HOME", versionless.string()},
                                                                   {"PROJECT_JAVA_HOME", versionless.string()}}));
}

TEST(PreparedFileWriter, Expectations) {
  testing::TempDir dir;
  const fs::path path = dir / "options/other.xml";
  // Absent with a missing parent chain creates both.
  ASSERT_TRUE(write_open_ide_prepared_file({path, "one", ExpectedAbsent{}}));
  EXPECT_EQ(testing::read_file(path), "one");
  const std::string changed =
      "Studio logging settings changed after preparation: `" + path.string() + "`; retry with the current settings";
  EXPECT_EQ(write_open_ide_prepared_file({path, "two", ExpectedAbsent{}}).error().text(), changed);
  EXPECT_EQ(write_open_ide_prepared_file({path, "two", ExpectedMatches{"one\n"}}).error().text(), changed);
  EXPECT_EQ(write_open_ide_prepared_file({dir / "missing", "two", ExpectedMatches{"one"}}).error().text(),
            "Studio logging settings changed after preparation: `" + (dir / "missing").string() +
                "`; retry with the current settings");
  ASSERT_TRUE(write_open_ide_prepared_file({path, "two", ExpectedMatches{"one"}}));
  EXPECT_EQ(testing::read_file(path), "two");

  // A link is refused unless unchecked; unchecked replaces the link, not its target.
  const fs::path target = dir / "target";
  testing::write_file(target, "target");
  const fs::path link = dir / "options/link.xml";
  fs::create_symlink(target, link);
  EXPECT_EQ(write_open_ide_prepared_file({link, "x", ExpectedMatches{"target"}}).error().text(),
            "refusing to replace non-plain Studio logging settings `" + link.string() + "`");
  ASSERT_TRUE(write_open_ide_prepared_file({link, "x", ExpectedUnchecked{}}));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing::read_file(link), "x");
  EXPECT_EQ(testing::read_file(target), "target");
  EXPECT_EQ(write_open_ide_prepared_file({"relative-name", "x", ExpectedUnchecked{}}).error().text(),
            "cannot atomically write Studio settings file `relative-name` without a parent directory");
}

TEST(PreparedFileWriter, APlanStopsAtItsFirstFailureAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  OpenIdeLaunchPlan plan;
  plan.prepared_files = {
      {dir / "a", "a", ExpectedAbsent{}}, {dir / "b", "b", ExpectedMatches{"old"}}, {dir / "c", "c", ExpectedAbsent{}}};
  testing::write_file(dir / "b", "changed");
  const auto status = prepare_open_ide_launch_plan(plan);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("changed after preparation"), std::string::npos);
  EXPECT_EQ(testing::read_file(dir / "a"), "a");
  EXPECT_EQ(testing::read_file(dir / "b"), "changed");
  EXPECT_FALSE(fs::exists(dir / "c"));

  // A rename onto a directory fails and takes its temporary file with it.
  fs::create_directories(dir / "d/inside");
  EXPECT_FALSE(write_open_ide_prepared_file({dir / "d", "d", ExpectedUnchecked{}}));
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  EXPECT_TRUE(prepare_open_ide_launch_plan(OpenIdeLaunchPlan{}));
}

TEST(IdeSupportRoutines, SummariesAndObjcClasses) {
  EXPECT_EQ(command_output_summary(0, "", " \n"), "status exit status: 0; no output");
  EXPECT_EQ(command_output_summary(3 << 8, " ok\n", "warn "), "status exit status: 3; okwarn");
  EXPECT_EQ(command_output_summary(9, "x", ""), "status signal: 9 (SIGKILL); x");
  std::string long_text(2999, 'a');
  long_text.insert(999, "\xc3\xa9");  // the 1000th character is two bytes
  EXPECT_EQ(command_output_summary(0, long_text, ""), "status exit status: 0; " + long_text.substr(0, 1001));
  EXPECT_EQ(objc_class("NSRunningApplication").error().text(),
            "Objective-C class `NSRunningApplication` is unavailable");
  EXPECT_EQ(objc_class(std::string_view("a\0b", 3)).error().text(),
            std::string("invalid Objective-C class name `a\0b`", 36));
}

}  // namespace
}  // namespace velmora::ide_runtime
