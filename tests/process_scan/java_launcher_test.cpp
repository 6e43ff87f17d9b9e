/*
 * Checks three views of the Java launcher's grammar: which options take the next argument as their
 * value, where the main class stands in a complete list, and a state that is fed one argument at a
 * time. They depend on the same rule for option values, since a class path mistaken for the main
 * class would shift what follows.
 */
#include "process_scan/java_launcher.hpp"

namespace velmora::process_scan {
namespace {

using Args = std::vector<std::string>;
using Kind = JavaMainClassIndex::Kind;

TEST(JavaLauncherOptionRequiresValue, IsTheFixedWholeArgumentTable) {
  for (const char* option : {"-p", "-cp", "--source", "-classpath", "--add-reads", "--add-opens", "--class-path",
                             "--module-path", "--add-modules", "--add-exports", "--patch-module", "--limit-modules",
                             "--module-source-path", "--upgrade-module-path", "--enable-native-access"}) {
    EXPECT_TRUE(java_launcher_option_requires_value(option)) << option;
  }
  // The match is on the whole argument and its exact letter case. A spelling with "=" already
  // carries its value, so it must not consume the next argument.
  for (const char* other : {"-jar", "-m", "--module", "-CP", "-cp=x", "--class-path=x", "-Dx=1", ""}) {
    EXPECT_FALSE(java_launcher_option_requires_value(other)) << other;
  }
}

TEST(JavaMainClassIndex, FindsTheMainPosition) {
  struct Case {
    Args args;
    JavaMainClassIndex expected;
  };
  // Positions count from the launcher at 0: in the first case "a.jar" at 2 is skipped as a value,
  // so Main is found at 3. An ambiguous result points at the argument that blocks the answer, such
  // as the reference at 2.
  const Case cases[] = {
      {{"java", "-cp", "a.jar", "Main", "x"}, {Kind::found, 3}},
      {{"java", "-Xmx1g", "-Dx=1", "Main"}, {Kind::found, 3}},
      {{"java", "--add-opens", "m/p=ALL", "", "x"}, {Kind::found, 3}},
      {{"java", "-jar", "app.jar"}, {Kind::absent, 0}},
      {{"java", "-m", "mod/Main"}, {Kind::absent, 0}},
      {{"java", "--module", "mod/Main"}, {Kind::absent, 0}},
      {{"java", "--module=mod/Main"}, {Kind::absent, 0}},
      {{"java", "-cp"}, {Kind::ambiguous, 1}},
      {{"java", "-Xmx1g", "@/tmp/args", "Main"}, {Kind::ambiguous, 2}},
      {{"java", "--", "Main"}, {Kind::ambiguous, 1}},
      {{"java", "-Xmx1g"}, {Kind::absent, 0}},
      {{"java"}, {Kind::absent, 0}},
      {{}, {Kind::absent, 0}},
  };
  for (const Case& c : cases) {
    const auto got = java_main_class_index(c.args);
    EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(JavaLauncherArgumentState, FollowsValuesMainAndDisabledArgfiles) {
  JavaLauncherArgumentState state;
  state.observe("-cp");
  EXPECT_TRUE(state.expects_value);
  state.observe("Main");  // the class path, not the main class
  EXPECT_FALSE(state.expects_value);
  EXPECT_FALSE(state.main_reached);
  state.observe("--disable-@files");
  EXPECT_FALSE(state.argfiles_enabled);
  state.observe("--module");  // the bare spelling: its value is the main position
  EXPECT_FALSE(state.main_reached);
  state.observe("mod/Main");
  EXPECT_TRUE(state.main_reached);
  state.observe("-cp");  // application arguments change nothing
  EXPECT_FALSE(state.expects_value);

  // With "=" the module sits in the same argument, so the main position is reached at once.
  JavaLauncherArgumentState module_equals;
  module_equals.observe("--module=m/Main");
  EXPECT_TRUE(module_equals.main_reached);
  JavaLauncherArgumentState empty;
  empty.observe("");
  EXPECT_TRUE(empty.main_reached);
}

}  // namespace
}  // namespace velmora::process_scan
