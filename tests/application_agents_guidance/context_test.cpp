// The guidance context of a fixture project: Application, ports, Java runtime and the checks
// that keep project files outside the root (or behind links) out of the guidance.

#include "application_agents_guidance/context.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "application_agents_guidance/guidance_fixture.hpp"

namespace velmora::application_agents_guidance {
namespace {

namespace fs = std::filesystem;
using testing::GuidanceProject;
using velmora::testing::read_file;
using velmora::testing::write_file;

using testing::error_of;

// Checks how facts for the guidance are gathered and when gathering them must fail. The first two
// tests feed plain strings to the helpers that scan VM parameters, a JDK release file and a
// runtime name. The later ones resolve a whole context from the fixture's run configuration,
// project JDK setting and JDK table, often after rewriting one of those files. Missing or
// unresolvable runtime data leaves the runtime or its name empty, whereas links, unsafe text and
// an unknown Application are errors.
TEST(GuidancePorts, ScanOfVmParameters) {
  struct Case {
    std::string vm;
    GuidancePorts expected;
  };
  // The name must contain "port" in some letter case, and the value must be from 1 to 65535:
  // 99999, 0 and q=5 are dropped. Spaces around the equals sign are allowed, and the first of two
  // equal names wins, so STOP.PORT stays 8081. An unquoted number is read for at most five digits,
  // turning 123456 into 12345. The same number in quotes is dropped, because the closing quote
  // must come right after the digits. Mismatched quotes and a -D glued to earlier text give
  // nothing.
  const std::vector<Case> cases = {
      {"-Dgw.port=8080 -DSTOP.PORT='8081' -Dother.port=\"99999\"", {{"STOP.PORT", 8081}, {"gw.port", 8080}}},
      {"-DSTOP.PORT=8081 -DSTOP.PORT=9000", {{"STOP.PORT", 8081}}},
      {"-Dx.Port = 12 -dy_PORT=\"13\" -Dz.port=0 -Dq=5 -Dport.x=7", {{"port.x", 7}, {"x.Port", 12}, {"y_PORT", 13}}},
      {"-Dgw.port=123456", {{"gw.port", 12345}}},
      {"-Da.port=\"123456\" -Db.port='12\" -Dc.port=x1 x-Dd.port=5", {}},
      {"\t-Dtab.port=44\n-Dline.port=45", {{"line.port", 45}, {"tab.port", 44}}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_port_properties(c.vm), c.expected) << c.vm;
}

TEST(GuidanceJavaRelease, VersionFeatureAndNames) {
  // The quotes and the carriage return of a CRLF file are not part of the version.
  EXPECT_EQ(release_java_version("IMPLEMENTOR=x\r\nJAVA_VERSION=\"17.0.9\"\r\n"), "17.0.9");
  // A value containing a space is passed over and the scan goes on to the next JAVA_VERSION line.
  EXPECT_EQ(release_java_version("JAVA_VERSION=\"17 0\"\nJAVA_VERSION='21.0.1+12'\n"), "21.0.1+12");
  // JAVA_VERSION_DATE must not match as a prefix of the key, and x1 is no version because it does
  // not start with a digit.
  EXPECT_EQ(release_java_version("JAVA_VERSION_DATE=2024\nJAVA_VERSION=x1\n"), std::nullopt);
  EXPECT_EQ(java_feature_version("17.0.9"), "17");
  // Old Java versions start with "1.", so the feature number is the second part: 1.8.0_392 gives
  // 8.
  EXPECT_EQ(java_feature_version("1.8.0_392"), "8");
  EXPECT_EQ(java_feature_version("21"), "21");
  EXPECT_EQ(safe_runtime_requested_name("  jdk-17 "), "jdk-17");
  // Names that are blank, hold a slash, backslash or colon, or use a dollar macro are refused,
  // since they could carry a local path into the guidance.
  for (const char* unsafe : {"", "  ", "$USER_HOME$/.jdks/jdk", "a/b", "a\\b", "c:x", "$PROJECT_DIR$"}) {
    EXPECT_EQ(safe_runtime_requested_name(unsafe), std::nullopt) << unsafe;
  }
}

class GuidanceContext : public ::testing::Test {
 protected:
  GuidanceProject project;
  // The default name has spaces around it, so the tests that use it also cover trimming.
  Result<ResolvedGuidanceContext> resolve(std::string_view name = " Server ") const {
    return resolve_guidance_context_from_validated_root(project.root(), name, project.studio(), true);
  }
};

TEST_F(GuidanceContext, ResolvesTheSelectedApplication) {
  auto context = resolve();
  ASSERT_TRUE(context) << context.error().text();
  EXPECT_EQ(context->application_name, "Server");
  EXPECT_EQ(context->application_xml, ".idea/runConfigurations/Server.xml");
  EXPECT_EQ(context->agents_path, project.root() / "AGENTS.md");
  EXPECT_EQ(context->ports, (GuidancePorts{{"STOP.PORT", 8081}, {"gw.port", 8080}}));
  // The expected version is read from the real JDK's own release file, so a patch update of that
  // JDK does not break the test. The feature version below stays fixed at 17.
  const auto version = release_java_version(read_file(testing::kRealJdk17 / "release"));
  ASSERT_TRUE(version);
  EXPECT_EQ(context->java_runtime, (ApplicationAgentsJavaRuntimeGuidance{"project_sdk_jdk_table", "jdk-17", *version,
                                                                         "17", ".idea/misc.xml"}));
  EXPECT_NE(context->blocks[0].find("- JDK version to use: `" + *version + "`"), std::string::npos);
  // Paths are wrapped in single quotes in the rendered command, which keeps a path with spaces one
  // shell argument.
  EXPECT_NE(context->blocks[2].find(fmt::format("--project-root '{}'", project.root().string())), std::string::npos);
  EXPECT_NE(context->blocks[2].find(fmt::format("--ide-app-path '{}'", project.studio().string())), std::string::npos);
  // The same context renders the same bytes.
  EXPECT_EQ(resolve()->blocks, context->blocks);
}

TEST_F(GuidanceContext, RuntimeVariants) {
  // An enabled alternative JRE that cannot be resolved gives no runtime facts, not the project SDK.
  project.write_application("Server", "-Dgw.port=8080");
  const std::string xml = read_file(project.root() / ".idea/runConfigurations/Server.xml");
  // Replacing zero characters inserts the two options just before the closing tag. The position
  // found in xml is valid for the copy because both hold the same text.
  write_file(project.root() / ".idea/runConfigurations/Server.xml",
             std::string(xml).replace(xml.find("</configuration>"), 0,
                                      R"(<option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true"/>)"
                                      R"(<option name="ALTERNATIVE_JRE_PATH" value="/nowhere/jdk-99"/>)"));
  auto context = resolve();
  ASSERT_TRUE(context) << context.error().text();
  // The unresolved JRE costs only the runtime facts; the ports are still read.
  EXPECT_EQ(context->java_runtime, std::nullopt);
  EXPECT_EQ(context->ports, (GuidancePorts{{"gw.port", 8080}}));

  // A project SDK named through a macro path keeps its facts without the name; a line feed in it fails.
  project.write_application("Server", "");
  write_file(project.root() / ".idea/misc.xml",
             R"(<project><component name="ProjectRootManager" project-jdk-name="$USER_HOME$/jdk-17" )"
             R"(project-jdk-type="JavaSDK"/></project>)");
  // The table entry carries the same macro name as misc.xml, so the lookup succeeds and the
  // version comes from homePath.
  write_file(project.root() / ".idea/settings/config/options/jdk.table.xml",
             fmt::format(R"(<application><component name="ProjectJdkTable"><jdk version="2">)"
                         R"(<name value="$USER_HOME$/jdk-17"/><type value="JavaSDK"/><homePath value="{}"/></jdk>)"
                         R"(</component></application>)",
                         testing::kRealJdk17.string()));
  context = resolve();
  ASSERT_TRUE(context) << context.error().text();
  ASSERT_TRUE(context->java_runtime);
  // The name is dropped because it contains a dollar sign and a slash, while the facts read from
  // the JDK itself remain.
  EXPECT_EQ(context->java_runtime->requested_name, std::nullopt);
  EXPECT_EQ(context->java_runtime->feature_version, "17");
  EXPECT_EQ(context->ports, GuidancePorts{});
  // The character reference &#10; puts a real line feed into the name; a literal line break in an
  // attribute would be normalized to a space. The name is refused even though the JDK table has no
  // entry for it.
  write_file(project.root() / ".idea/misc.xml",
             R"(<project><component name="ProjectRootManager" project-jdk-name="jdk&#10;17" )"
             R"(project-jdk-type="JavaSDK"/></project>)");
  EXPECT_EQ(error_of(resolve()), "Application guidance Java runtime name contains unsafe managed Markdown content");
}

TEST_F(GuidanceContext, Refusals) {
  // The name is blank after trimming, which counts as no selection.
  EXPECT_EQ(error_of(resolve("  ")), "Application guidance requires a selected Application");
  EXPECT_NE(error_of(resolve("Other")), "(ok)");

  const fs::path misc = project.root() / ".idea/misc.xml";
  fs::rename(misc, project.base() / "misc.xml");
  EXPECT_TRUE(resolve());  // absent JDK metadata is fine
  // The link points to an existing regular file inside the project, so it is refused for being a
  // link and not for its target.
  fs::create_symlink(project.root() / ".idea/runConfigurations/Server.xml", misc);
  EXPECT_EQ(error_of(resolve()),
            fmt::format("Application guidance JDK metadata `{}` must be a regular file", misc.string()));
  fs::remove(misc);

  const fs::path xml = project.root() / ".idea/runConfigurations/Server.xml";
  // The real file moves out of the project and a link takes its place, so following the link would
  // read a valid configuration.
  fs::rename(xml, project.base() / "Server.xml");
  fs::create_symlink(project.base() / "Server.xml", xml);
  // The project model itself refuses to read a run configuration through a link.
  EXPECT_EQ(error_of(resolve()), "project XML source must be a regular non-reparse file");
  fs::remove(xml);
  // Puts the real file back, because the next check needs an Application that resolves to get as
  // far as the IDE path.
  fs::rename(project.base() / "Server.xml", xml);

  EXPECT_EQ(error_of(resolve_guidance_context_from_validated_root(project.root(), "Server", project.base() / "No.app",
                                                                   true)),
            "Build Accelerator guidance could not inspect the selected IntelliJ `.app`: No such file or directory (os "
            "error 2)");
  // A name that opens an HTML comment could be taken for a managed marker once it stood in
  // AGENTS.md, so resolving stops instead of escaping it.
  project.write_application("Ser<!-- velmora:x", "");
  EXPECT_EQ(error_of(resolve("Ser<!-- velmora:x")),
            "Application guidance Application name contains unsafe managed Markdown content");
}

}  // namespace
}  // namespace velmora::application_agents_guidance
