/*
 * Checks how a launch plan is derived from declared facts: the Make policy from an Application's
 * before-launch tasks, the module seeds from the module list, and the JDK version from a release
 * file. Most inputs are built in memory, and only the JDK and discovery tests use the disk. The
 * helpers reduce a policy or its refusal to one string, so each case is an input beside its exact
 * expected text.
 */
#include "jps_launch/launch_plan.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "jps_launch/build_main_arguments.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// Fills the attributes to match the fields, as the resolver sees both. The name always replaces
// one given in `extra`, but an `enabled` value from there is kept, so a test can use another
// spelling such as `TRUE`.
project::IdeaBeforeLaunchTask task(std::string name, bool enabled = true, project::TextMap extra = {}) {
  project::IdeaBeforeLaunchTask out;
  out.name = name;
  out.enabled = enabled;
  out.attributes = std::move(extra);
  out.attributes["name"] = name;
  if (!out.attributes.contains("enabled")) out.attributes["enabled"] = enabled ? "true" : "false";
  return out;
}

project::IdeaRunConfiguration application(std::vector<project::IdeaBeforeLaunchTask> tasks) {
  project::IdeaRunConfiguration configuration;
  configuration.name = "Server";
  configuration.before_launch = std::move(tasks);
  return configuration;
}

// A task list becomes the scope name, with ` no-error-check` added if that flag is set, or the
// refusal text.
std::string policy(const std::vector<project::IdeaBeforeLaunchTask>& tasks) {
  const auto selected = resolve_selected_make_policy(application(tasks));
  if (!selected) return selected.error().text();
  return fmt::format("{}{}", scope_name(selected->scope), selected->no_error_check ? " no-error-check" : "");
}

TEST(HeadlessJpsLaunchPlan, MakePolicies) {
  // The disabled `Build` is ignored here, while an enabled one is refused below even beside a
  // valid `Make`.
  EXPECT_EQ(policy({task("Build", false), task("MakeIncludingOSGiNoErrorCheck")}),
            "application_including_osgi no-error-check");
  EXPECT_EQ(policy({task("Make", true, {{"enabled", "TRUE"}})}), "application");
  // A task of another kind neither blocks the Make task nor counts as a second one.
  EXPECT_EQ(policy({task("MakeIncludingOSGi"), task("Gradle.BeforeRunTask")}), "application_including_osgi");

  EXPECT_EQ(policy({task("Make"), task("Build")}),
            "selected Application `Server` enables unsupported project-wide Build before launch");
  // Of the two variants without an error check, just the one including OSGi is accepted.
  EXPECT_EQ(policy({task("MakeNoErrorCheck")}),
            "selected Application `Server` enables MakeNoErrorCheck, which has no tested autonomous JPS provider; "
            "only MakeIncludingOSGiNoErrorCheck is supported");
  EXPECT_EQ(policy({task("Make"), task("MakeIncludingOSGi")}),
            "selected Application `Server` has ambiguous enabled Make tasks: Make, MakeIncludingOSGi");
  // An attribute beyond the name and the enabled flag is refused instead of being dropped. The
  // environment entry and the child task below meet the same rule and the same message.
  EXPECT_EQ(policy({task("Make", true, {{"scope", "all"}})}),
            "selected Application `Server` has unsupported `Make` before-launch task input");
  auto with_env = task("Make");
  with_env.env["A"] = "1";
  EXPECT_EQ(policy({with_env}), "selected Application `Server` has unsupported `Make` before-launch task input");
  auto with_child = task("Make");
  with_child.children.push_back({});
  EXPECT_EQ(policy({with_child}), "selected Application `Server` has unsupported `Make` before-launch task input");
  const std::string none = "selected Application `Server` has no enabled supported Make before-launch task";
  EXPECT_EQ(policy({}), none);
  // Three tasks and still no policy: one of another kind, one disabled, and `make`, which fails
  // because names are matched by case.
  EXPECT_EQ(policy({task("Gradle.BeforeRunTask"), task("Make", false), task("make")}), none);
}

TEST(HeadlessJpsLaunchPlan, ModuleSeeds) {
  BuildProcessMetadata metadata;
  metadata.module_names = {"cc", "cc-osgi-group", "pl-osgi-group"};
  project::IdeaRunConfiguration configuration;
  // Blanks around the module name are trimmed. A name of blanks alone therefore counts as no
  // module, with the same message as an unset one.
  configuration.module_name = "  cc ";
  EXPECT_EQ(*resolve_application_module(metadata, configuration), "cc");
  configuration.module_name = "other";
  EXPECT_EQ(resolve_application_module(metadata, configuration).error().text(),
            "selected Application module `other` is not declared by `.idea/modules.xml`");
  configuration.module_name = " ";
  EXPECT_EQ(resolve_application_module(metadata, configuration).error().text(),
            "selected Application does not declare an IntelliJ module");
  configuration.module_name.reset();
  EXPECT_EQ(resolve_application_module(metadata, configuration).error().text(),
            "selected Application does not declare an IntelliJ module");

  // The group is not simply the module name with a suffix. `cc` finds `cc-osgi-group`, but `px`
  // resolves to `pl-osgi-group`, and `bc` gets none although both groups are declared.
  EXPECT_EQ(resolve_osgi_group_module("cc", metadata.module_names), "cc-osgi-group");
  EXPECT_EQ(resolve_osgi_group_module("px", metadata.module_names), "pl-osgi-group");
  EXPECT_EQ(resolve_osgi_group_module("bc", metadata.module_names), std::nullopt);
}

TEST(HeadlessJpsLaunchPlan, JdkVersions) {
  const testing::TempDir dir;
  // Quotes around the version are optional and removed. An empty value and one of 65 characters
  // are invalid, a missing key has its own message, and a line without `=` is refused with the
  // path of the release file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"JAVA_VERSION=\"21.0.4\"\n", "21.0.4"},
      {"IMPLEMENTOR=x\nJAVA_VERSION=17\n", "17"},
      {"JAVA_VERSION=\"\"\n", "IDE fallback JDK version is invalid"},
      {"JAVA_VERSION=" + std::string(65, '1') + "\n", "IDE fallback JDK version is invalid"},
      {"IMPLEMENTOR=x\n", "JPS metadata is missing `JAVA_VERSION`"},
      {"JAVA_VERSION\n", fmt::format("invalid JDK release property in `{}`", (dir.path() / "release").string())},
  };
  for (const auto& [release, expected] : cases) {
    // Replaces the previous case's text, so one directory serves them all.
    testing::write_file(dir.path() / "release", release);
    const auto version = build_main_arguments::read_jdk_version(dir.path());
    EXPECT_EQ(version ? *version : version.error().text(), expected) << release;
  }
}

TEST(HeadlessJpsLaunchPlan, DiscoveryStopsAtTheFirstMissingFact) {
  const testing::TempDir dir;
  const auto missing = launch_plan::Declarations::discover(dir.path() / "absent", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  // Only the start is compared, since what follows it is not fixed by this test.
  EXPECT_TRUE(missing.error().text().starts_with("cannot resolve project root")) << missing.error().text();
}

}  // namespace
}  // namespace velmora::headless_jps
