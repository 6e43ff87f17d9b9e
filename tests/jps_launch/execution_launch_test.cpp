/*
 * Checks the two command lines derived from one JpsExecutionLaunch, that of the controller and
 * that of the builder. projection() creates a well-formed sample from a validated launch. The
 * tests compare the complete argument lists first, then feed in bad sessions, ports and paths, or
 * damage the projection, and compare the exact error text.
 */
#include "jps_launch/execution_launch.hpp"

#include <gtest/gtest.h>

namespace velmora::headless_jps::execution_launch {
namespace {

// A session has 36 characters: hex digits in groups of 8, 4, 4, 4 and 12 joined by dashes. The
// mixed case here shows that both cases of digit are accepted.
constexpr std::string_view kSession = "0123abcd-ABCD-4ef0-8123-456789abcdef";
constexpr std::string_view kOther = "11111111-2222-4333-8444-555555555555";

JpsExecutionLaunch projection() {
  ValidatedBuildMainLaunch launch;
  launch.project_root = "/p";
  launch.java_executable = "/jdk/bin/java";
  launch.preload_config_path = "/p/.idea/settings/config/options";
  launch.compile_server_root = "/p/.idea/settings/system/compile-server";
  // The session property holds a stale value on purpose, because builder_command has to replace it
  // in place.
  launch.builder_arguments = {"-Xmx1g",
                              "-Dsession.id=old",
                              "-classpath",
                              "/l.jar",
                              "Launcher",
                              "/a.jar",
                              "org.jetbrains.jps.cmdline.BuildMain"};
  launch.builder_classpath = {"/ide/a.jar", "/p/classes"};
  return JpsExecutionLaunch::original(launch);
}

TEST(HeadlessJpsExecutionLaunch, ControllerCommandLine) {
  const auto launch = projection();
  EXPECT_EQ(launch.java_executable, "/jdk/bin/java");
  const auto arguments = launch.controller_arguments("/p/classes", kSession);
  ASSERT_TRUE(arguments) << arguments.error().text();
  // The given class directory goes in front of the builder classpath. It is listed there already
  // and so appears twice, which shows that duplicates are not removed.
  EXPECT_EQ(*arguments, (std::vector<std::string>{"-Djava.awt.headless=true", "-classpath",
                                                  "/p/classes:/ide/a.jar:/p/classes", "VelmoraJpsController",
                                                  std::string(kSession), "/p", "/p/.idea/settings/config/options"}));
  // In turn: 35 characters, 37 characters, the right length with the first dash one place late,
  // and a last digit that is not hex.
  for (const std::string_view bad : {"0123abcd-ABCD-4ef0-8123-456789abcde", "0123abcd-ABCD-4ef0-8123-456789abcdef0",
                                     "0123abcdA-BCD-4ef0-8123-456789abcdef", "0123abcd-ABCD-4ef0-8123-456789abcdeg"}) {
    EXPECT_EQ(launch.controller_arguments("/c", bad).error().text(), "JPS controller session is invalid") << bad;
  }
  EXPECT_EQ(launch.controller_arguments("/c:d", kSession).error().text(),
            "cannot encode controller classpath: entry `/c:d` contains the path-list separator `:`");
}

TEST(HeadlessJpsExecutionLaunch, BuilderCommandLine) {
  auto launch = projection();
  const auto arguments = launch.builder_command(65535, kSession, kOther);
  ASSERT_TRUE(arguments) << arguments.error().text();
  // The two sessions go to different places: the third parameter replaces the value of
  // -Dsession.id, while the second follows the port as a plain argument.
  EXPECT_EQ(*arguments, (std::vector<std::string>{"-Xmx1g", "-Dsession.id=11111111-2222-4333-8444-555555555555",
                                                  "-classpath", "/l.jar", "Launcher", "/a.jar",
                                                  "org.jetbrains.jps.cmdline.BuildMain", "127.0.0.1", "65535",
                                                  std::string(kSession), "/p/.idea/settings/system/compile-server"}));
  EXPECT_EQ(launch.builder_command(0, kSession, kOther).error().text(), "JPS builder endpoint/session is invalid");
  EXPECT_EQ(launch.builder_command(1, kSession, "x").error().text(), "JPS builder endpoint/session is invalid");

  const std::string shape = "JPS builder projection has an inconsistent command shape";
  // The projection must hold exactly one session property. Two are refused here, and none is
  // refused below once the entry at index 1 is erased.
  launch.builder_arguments.insert(launch.builder_arguments.begin(), "-Dsession.id=again");
  EXPECT_EQ(launch.builder_command(1, kSession, kOther).error().text(), shape);
  launch = projection();
  launch.builder_arguments.erase(launch.builder_arguments.begin() + 1);
  EXPECT_EQ(launch.builder_command(1, kSession, kOther).error().text(), shape);
  launch = projection();
  launch.builder_arguments.pop_back();
  EXPECT_EQ(launch.builder_command(1, kSession, kOther).error().text(), shape);
  launch = projection();
  // The byte 0xFF cannot occur in UTF-8, so this path has no valid text form to pass on.
  launch.compile_server_root = "/p/\xff";
  EXPECT_EQ(launch.builder_command(1, kSession, kOther).error().text(), "JPS compile-server path is not UTF-8");
}

}  // namespace
}  // namespace velmora::headless_jps::execution_launch
