/*
 * Checks how a build receipt turns into a Gradle init script that carries a classpath plan, and
 * how that script is tied to the command that will run. A Jps receipt makes prepare write the
 * script into a private temporary directory and add it to the command in place, while a Gradle
 * receipt leaves both alone. The prepared object owns the directory and removes it when destroyed.
 * Between preparing and running, revalidate must notice changes to the script, its directory or
 * the planned directories.
 */
#include "ravuz_classpath_bridge/bridge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "project/zedorizid_project.hpp"
#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::ravuz_classpath_bridge {
namespace {

namespace fs = std::filesystem;
using ravuz_build_authority::BuildProducer;
using testing::read_file;
using testing::write_file;

constexpr std::string_view kSuiteTask = "modules:configuration:runSuite";

// The build fixture's project with a generated XML class root, a private temporary directory
// standing for the system's, and a receipt of the given producer.
struct Fixture {
  // The members are initialised in this order and build on each other: root and temporary need
  // dir, output and xml need root. Being first, dir is also destroyed last.
  testing::TempDir dir;
  fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  // The parent is made canonical before "tmp" is added, since fs::canonical fails on a path that
  // does not exist and the directory is created later, in the constructor.
  fs::path temporary = fs::canonical(dir.path()) / "tmp";
  fs::path output = root / "modules/configuration/out/production";
  fs::path xml = root / "modules/configuration/xml-classes";

  // TMPDIR belongs to the whole process, so two fixtures must not be alive at once: the second
  // would redirect the first, and whichever ends first would unset the variable for both.
  Fixture() {
    fs::create_directories(temporary);
    ::setenv("TMPDIR", temporary.c_str(), 1);
    fs::create_directories(xml / "gw/internal/xml/modules");
    // The class file is what makes the XML root count: a later case removes just this file and the
    // plan's list of XML class directories changes.
    write_file(xml / "gw/internal/xml/modules/XmlModule_a.class", "class");
    // The output and library URLs must name the same directories as the output and xml members,
    // because the tests build the expected plan from those members.
    write_file(root / "modules/configuration/configuration.iml",
               R"(<module type="JAVA_MODULE" version="4">
  <component name="NewModuleRootManager" inherit-compiler-output="false">
    <output url="file://$MODULE_DIR$/out/production" />
    <orderEntry type="module-library"><library><CLASSES><root url="file://$MODULE_DIR$/xml-classes" /></CLASSES></library></orderEntry>
  </component>
</module>
)");
  }
  ~Fixture() { ::unsetenv("TMPDIR"); }

  // Goes through the real capture, record and read steps, so a call writes the receipt file under
  // root and replaces the one recorded before it.
  ravuz_build_authority::BuildAuthorityReceipt receipt(BuildProducer producer) const {
    const auto application =
        project::ZedorizidProject(root).find_run_configuration_by_type_and_name("Application", "Server");
    const auto identity =
        ravuz_build_authority::BuildAuthorityIdentity::capture(root, application.value(), testing::host_jdk_home());
    EXPECT_TRUE(ravuz_build_authority::record(identity.value(), producer));
    return ravuz_build_authority::read(identity.value()).value();
  }
  static process::CommandSpec suite_command(const std::string& program = "/p/gwb") {
    process::CommandSpec command(program);
    command.append_args({std::string(kSuiteTask), "-x", "compile", "-Dsuite=a.B"});
    return command;
  }
  // Uses a Jps receipt because a Gradle one yields no bridge to test. The command is taken by
  // reference: on success prepare has put the init script arguments into it.
  PreparedRavuzClasspath prepared(process::CommandSpec& command) const {
    auto prepared = PreparedRavuzClasspath::prepare(receipt(BuildProducer::Jps), root, "configuration", command);
    EXPECT_TRUE(prepared) << prepared.error().text();
    return std::move(prepared.value());
  }
};

// Gives a success its own text, so that a call that should have failed shows up as a plain
// mismatch and no error is read from a result that has none.
std::string failure(const auto& result) { return result ? std::string("<ok>") : result.error().text(); }

// Looks at the path itself without following links, so a symbolic link in place of the file or
// directory would not pass with its target's mode.
fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

TEST(RavuzClasspathBridge, GradleReceiptNeedsNoBridge) {
  const Fixture fixture;
  process::CommandSpec command = Fixture::suite_command();
  const auto prepared =
      PreparedRavuzClasspath::prepare(fixture.receipt(BuildProducer::Gradle), fixture.root, "configuration", command);
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_FALSE(prepared->bridge);
  // With a Gradle receipt the arguments stay as they were and the temporary directory stays empty,
  // yet revalidate can still be called on the result, so callers need no special case.
  EXPECT_EQ(command.args, Fixture::suite_command().args);
  EXPECT_TRUE(prepared->revalidate());
  EXPECT_TRUE(fs::is_empty(fixture.temporary));
}

TEST(RavuzClasspathBridge, JpsReceiptWritesAPrivateInitScriptCarryingThePlanAndRemovesItWhenDropped) {
  const Fixture fixture;
  process::CommandSpec command = Fixture::suite_command();
  // Declared outside the block so that the path is still known after the prepared object is gone
  // and its removal can be checked.
  fs::path directory;
  {
    const PreparedRavuzClasspath prepared = fixture.prepared(command);
    ASSERT_TRUE(prepared.bridge);
    const PreparedRavuzClasspathBridge& bridge = *prepared.bridge;
    directory = bridge.private_directory();
    EXPECT_EQ(directory.parent_path(), fixture.temporary);
    const std::string name = directory.filename().string();
    const std::string prefix = "velmora-gunit-classpath-" + std::to_string(::getpid()) + "-";
    ASSERT_TRUE(name.starts_with(prefix)) << name;
    EXPECT_EQ(name.size(), prefix.size() + 32);
    // The search starts after the prefix, whose own letters are not all hexadecimal. With the size
    // check above, the rest of the name must be exactly 32 lowercase hex digits.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << name;
    EXPECT_EQ(mode_of(directory), fs::perms::owner_all);
    EXPECT_EQ(bridge.init_script(), directory / "classpath.gradle");
    EXPECT_EQ(mode_of(bridge.init_script()), fs::perms::owner_read | fs::perms::owner_write);

    // When the wrapper is run directly, the option and its value go in front of the task, and the
    // arguments already there keep their order.
    const std::vector<std::string> expected_args = {
        "--init-script", bridge.init_script().string(), std::string(kSuiteTask), "-x", "compile", "-Dsuite=a.B"};
    EXPECT_EQ(command.args, expected_args);

    const std::string script = read_file(bridge.init_script());
    EXPECT_EQ(script, bridge.init_script_content());
    // Key order and the lack of spaces matter here: the script holds the base64 form of these
    // bytes, so a differently laid out but equal JSON text would not match.
    const std::string plan = "{\"projectRoot\":\"" + fixture.root.string() + "\",\"moduleDirectory\":\"" +
                             fixture.root.string() + "/modules/configuration\",\"productionOutput\":\"" +
                             fixture.output.string() + "\",\"xmlClassDirectories\":[\"" + fixture.xml.string() + "\"]}";
    EXPECT_TRUE(script.starts_with("def vlRavuzPlanBase64 = '" + text::base64_encode(plan) +
                                   "'\n// The helper supplies the bounded, base64-encoded plan immediately above "
                                   "this file.\n"))
        << script;
    EXPECT_TRUE(prepared.revalidate());
  }
  // The end of the block destroyed the prepared object, which must take the script and its
  // directory with it and leave nothing else behind.
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_TRUE(fs::is_empty(fixture.temporary));
}

TEST(RavuzClasspathBridge, ThePlanIsCanonicalAndMayHaveNoXmlClassDirectories) {
  const Fixture fixture;
  fs::remove_all(fixture.xml);
  // "modules/.." names the root by a detour. The plan must hold the resolved path, or the
  // comparisons below would fail.
  const auto plan = RavuzClasspathPlan::prepare(fixture.root / "modules/..", "configuration");
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->project_root, fixture.root);
  EXPECT_EQ(plan->module_directory, fixture.root / "modules/configuration");
  EXPECT_TRUE(plan->xml_class_directories.empty());
  EXPECT_EQ(plan_json(*plan).value(), "{\"projectRoot\":\"" + fixture.root.string() + "\",\"moduleDirectory\":\"" +
                                          fixture.root.string() + "/modules/configuration\",\"productionOutput\":\"" +
                                          fixture.output.string() + "\",\"xmlClassDirectories\":[]}");
}

TEST(RavuzClasspathBridge, PlanRevalidationComparesTheDirectoriesMadeAgain) {
  const Fixture fixture;
  auto plan = RavuzClasspathPlan::prepare(fixture.root, "configuration").value();
  EXPECT_TRUE(plan.revalidate());
  // This is the parent of the real output and it exists, so the refusal comes from comparing it
  // with a newly made plan, not from a missing directory.
  plan.production_output = fixture.root / "modules/configuration/out";
  EXPECT_EQ(failure(plan.revalidate()),
            "focused RAvuz classpath bridge: selected module production output changed before execution");
  // Starts from a new plan, since the one above still carries the wrong output and would be
  // refused for that reason.
  plan = RavuzClasspathPlan::prepare(fixture.root, "configuration").value();
  // Repeats a directory already in the list, giving two entries where a plan made again has one.
  // Duplicates are therefore a difference and are not merged.
  plan.xml_class_directories.push_back(fixture.xml);
  EXPECT_EQ(failure(plan.revalidate()),
            "focused RAvuz classpath bridge: selected module XML class directories changed before execution");
}

TEST(RavuzClasspathBridge, ShInvokedWrapperGetsTheScriptAfterItsFirstArgument) {
  const Fixture fixture;
  process::CommandSpec command("/bin/sh");
  command.append_args({"/p/gwb", std::string(kSuiteTask)});
  const PreparedRavuzClasspath prepared = fixture.prepared(command);
  // The first argument of sh is the wrapper's path. An option placed before it would be read by
  // the shell, so the pair goes at position one instead of position zero.
  EXPECT_EQ(command.args, (std::vector<std::string>{"/p/gwb", "--init-script", prepared.bridge->init_script().string(),
                                                    std::string(kSuiteTask)}));
}

TEST(RavuzClasspathBridge, RefusesCommandsItCannotCompleteAndWritesNothing) {
  const Fixture fixture;
  const std::string init = "focused RAvuz classpath bridge: the fixed suite command already contains an init script";
  const std::string task = "focused RAvuz classpath bridge: the fixed suite task is missing or duplicated";
  // The first three rows are different spellings of the init script option: separate value, joined
  // with "=", and the short form. The others break the rule that the exact task name occurs once:
  // a leading colon makes it another name, two copies are too many, and an empty list has none.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--init-script", "/x.gradle", std::string(kSuiteTask)}, init},
      {{"--init-script=/x.gradle", std::string(kSuiteTask)}, init},
      {{"-I/x.gradle", std::string(kSuiteTask)}, init},
      {{":modules:configuration:runSuite"}, task},
      {{std::string(kSuiteTask), std::string(kSuiteTask)}, task},
      {{}, task},
  };
  for (const auto& [args, refusal] : cases) {
    process::CommandSpec command("/p/gwb");
    command.args = args;
    EXPECT_EQ(failure(PreparedRavuzClasspath::prepare(fixture.receipt(BuildProducer::Jps), fixture.root,
                                                      "configuration", command)),
              refusal);
    // A refusal must leave the caller's command as it was, with no half-added option.
    EXPECT_EQ(command.args, args);
  }
  // This command is acceptable in itself, so the module name "other" is the sole cause of the
  // refusal.
  process::CommandSpec command = Fixture::suite_command();
  EXPECT_EQ(
      failure(PreparedRavuzClasspath::prepare(fixture.receipt(BuildProducer::Jps), fixture.root, "other", command)),
      "focused RAvuz classpath bridge: only the selected configuration module is supported");
  // Checked once at the end, which covers all the refusals above: one leftover directory from any
  // of them would fail it.
  EXPECT_TRUE(fs::is_empty(fixture.temporary));
}

TEST(RavuzClasspathBridge, RefusesALinkedModuleDirectory) {
  const Fixture fixture;
  fs::rename(fixture.root / "modules/configuration", fixture.root / "modules/real");
  // The link target is relative and so resolves beside the link, to modules/real.
  fs::create_directory_symlink("real", fixture.root / "modules/configuration");
  // The module file and its outputs resolve through the link to canonical paths; the module
  // directory itself must not be a link.
  EXPECT_EQ(failure(RavuzClasspathPlan::prepare(fixture.root, "configuration")),
            "focused RAvuz classpath bridge: planned path is not a canonical real directory");
}

TEST(RavuzClasspathBridge, RevalidationCatchesEveryChangeBeforeExecution) {
  const std::string prefix = "focused RAvuz classpath bridge: ";
  // A row pairs the expected reason with a change made after prepare. A change should disturb one
  // property and keep the others intact, otherwise an earlier check could answer with a different
  // reason.
  const std::vector<std::pair<std::string, std::function<void(const Fixture&, const PreparedRavuzClasspathBridge&)>>>
      cases = {
          {"init script lost its private helper ownership",
           [](const Fixture&, const PreparedRavuzClasspathBridge& bridge) {
             // Adds group read to a file of mode 0600, giving 0640, while the content stays the
             // same.
             fs::permissions(bridge.init_script(), fs::perms::group_read, fs::perm_options::add);
           }},
          {"init script lost its private helper ownership",
           [](const Fixture& fixture, const PreparedRavuzClasspathBridge& bridge) {
             // A second name for the same file leaves mode and content alone, so what gives it
             // away is the link count, now 2.
             fs::create_hard_link(bridge.init_script(), fixture.temporary / "elsewhere");
           }},
          {"init script lost its private helper ownership",
           [](const Fixture&, const PreparedRavuzClasspathBridge& bridge) {
             // The directory goes from 0700 to 0701. The script is untouched, yet the bridge
             // reports it as no longer private.
             fs::permissions(bridge.private_directory(), fs::perms::others_exec, fs::perm_options::add);
           }},
          {"private init script content changed before execution",
           [](const Fixture&, const PreparedRavuzClasspathBridge& bridge) {
             std::string same_length = bridge.init_script_content();
             // Swaps the last character and keeps the length, so comparing sizes would not notice
             // and the bytes themselves must be compared. Mode 0600 is given again to keep the
             // permission check satisfied.
             same_length.back() = same_length.back() == 'x' ? 'y' : 'x';
             write_file(bridge.init_script(), same_length, 0600);
           }},
          {"private init script changed before execution",
           [](const Fixture&, const PreparedRavuzClasspathBridge& bridge) {
             // One byte longer than before, which is reported with a different reason than an
             // altered text of equal length.
             write_file(bridge.init_script(), bridge.init_script_content() + "\n", 0600);
           }},
          {"selected module XML class directories changed before execution",
           [](const Fixture& fixture, const PreparedRavuzClasspathBridge&) {
             fs::remove(fixture.xml / "gw/internal/xml/modules/XmlModule_a.class");
           }},
      };
  for (const auto& [reason, change] : cases) {
    SCOPED_TRACE(reason);
    // A new project for each round, because the changes are not undone and would spill into the
    // next case.
    const Fixture fixture;
    process::CommandSpec command = Fixture::suite_command();
    const PreparedRavuzClasspath prepared = fixture.prepared(command);
    change(fixture, *prepared.bridge);
    EXPECT_EQ(failure(prepared.revalidate()), prefix + reason);
  }
}

TEST(RavuzClasspathBridge, BoundedPaths) {
  EXPECT_EQ(bounded_path("/a/b").value(), "/a/b");
  // The limit is 4096 bytes with the slash included: 1 + 4095 just fits, and 1 + 4096 = 4097 in
  // the loop below is refused. The byte 0xff cannot occur in valid UTF-8.
  EXPECT_EQ(bounded_path("/" + std::string(4095, 'a')).value().size(), 4096u);
  for (const std::string& path : {"/" + std::string(4096, 'a'), std::string("/a/\xff"), std::string("relative")}) {
    EXPECT_EQ(failure(bounded_path(path)), "focused RAvuz classpath bridge: path is not bounded absolute UTF-8");
  }
}

}  // namespace
}  // namespace velmora::ravuz_classpath_bridge
