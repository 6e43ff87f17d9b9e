// The rendered guidance blocks: the frame, the project's values and their checks, the exact
// command lines of the Build Accelerator block and the selected IDE check.

#include "application_agents_guidance/blocks.hpp"

#include <gtest/gtest.h>

#include "application_agents_guidance/guidance_fixture.hpp"
#include <sys/wait.h>

#include <cstdio>

#include "application_agents_guidance/items.hpp"
#include "support/temp_dir.hpp"

namespace velmora::application_agents_guidance {
namespace {

namespace fs = std::filesystem;
using velmora::testing::write_file_creating_parents;

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}
using testing::error_of;

// What /bin/sh makes of a command line: one argument a line.
std::string shell_words(const std::string& line) {
  const std::string script = "set -- " + line + "; for a; do printf '%s\\n' \"$a\"; done";
  const std::string command = "/bin/sh -c " + shell_quote_argument(script);
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[512];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pipe != nullptr) ::pclose(pipe);
  return out;
}

TEST(GuidanceBlocks, FrameAndFixedBlocks) {
  for (const auto& [id, rendered, heading] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"incremental-build", build_incremental_build_managed_block(), "Zedorizid Incremental Build Rule"},
           {"gosu-property-null-safety", build_gosu_property_null_safety_managed_block(),
            "Zedorizid Gosu Property Null-Safety Rule"},
           {"boolean-comparisons", build_boolean_comparisons_managed_block(), "Boolean Comparison Rule"},
           {"zedorizid-ust-reading", build_zedorizid_ust_reading_managed_block(), "Zedorizid UST Reading Rule"}}) {
    const auto& item = *guidance_item_by_id(id).value();
    EXPECT_TRUE(rendered.starts_with(item.start_marker + "\n## " + heading + "\n\nVelmora manages this section.\n\n- "))
        << rendered;
    EXPECT_TRUE(rendered.ends_with(".\n" + item.end_marker)) << rendered;
  }
  EXPECT_EQ(occurrences(build_incremental_build_managed_block(), "\n- "), 12u + 4u);
  EXPECT_EQ(occurrences(build_gosu_property_null_safety_managed_block(), "\n- "), 8u);
  EXPECT_EQ(occurrences(build_boolean_comparisons_managed_block(), "\n- "), 2u);
  EXPECT_EQ(occurrences(build_zedorizid_ust_reading_managed_block(), "\n- "), 10u);
  EXPECT_NE(build_incremental_build_managed_block().find("\n\n### Web-resources-only exception\n\n- "), std::string::npos);
}

TEST(GuidanceBlocks, ApplicationRuntimeBlock) {
  const GuidancePorts ports = {{"STOP.PORT", 8081}, {"gw.port", 8080}};
  const ApplicationAgentsJavaRuntimeGuidance runtime{"project_sdk_jdk_table", "corretto-17", "17.0.9", "17",
                                                     ".idea/misc.xml"};
  const std::string rendered = build_managed_block("Ser`ver", ".idea/runConfigurations/Server.xml", ports, runtime);
  EXPECT_NE(rendered.find("- Active IntelliJ Application: `Ser'ver`\n- Active Application XML: "
                          "`.idea/runConfigurations/Server.xml`\n"),
            std::string::npos);
  EXPECT_NE(rendered.find("- Only consider these resolved ports from the selected Application configuration:\n"
                          "  - `STOP.PORT`: `8081`\n  - `gw.port`: `8080`\n- If the app changes the selected "
                          "Application, Velmora must update this section before agents rely on another Application "
                          "XML.\n\n### App-Resolved JDK Rule\n\n- Rule: AI agents must use only the JDK version and Java "
                          "runtime discovered/resolved by Velmora for this selected Application.\n"
                          "- Java runtime source: `project_sdk_jdk_table`\n- Java runtime name: `corretto-17`\n"
                          "- JDK version to use: `17.0.9`\n- JDK feature version to use: `17`\n"
                          "- Java runtime source file: `.idea/misc.xml`\n- Use this app-resolved"),
            std::string::npos)
      << rendered;
  EXPECT_EQ(rendered, build_managed_block("Ser`ver", ".idea/runConfigurations/Server.xml", ports, runtime));

  const std::string bare = build_managed_block("Server", "x.xml", {}, std::nullopt);
  EXPECT_EQ(occurrences(bare, "- No concrete server port was resolved"), 1u);
  EXPECT_EQ(occurrences(bare, "- No app-resolved Java runtime/JDK version was resolved"), 1u);
  EXPECT_EQ(occurrences(bare, "- JDK version to use: unresolved."), 1u);

  const std::string unversioned = build_managed_block(
      "Server", "x.xml", {}, ApplicationAgentsJavaRuntimeGuidance{"project_sdk_jdk_table", "n", {}, {}, "m.xml"});
  EXPECT_NE(unversioned.find("- Java runtime name: `n`\n- JDK version to use: unresolved. Do not infer, upgrade, "
                             "downgrade, or substitute a JDK version until Velmora updates this section.\n"
                             "- Java runtime source file: `m.xml`\n"),
            std::string::npos)
      << unversioned;
}

TEST(GuidanceBlocks, ValueChecks) {
  for (const std::string bad : {"a\nb", "a\tb", "x\x7fy", "x\xc2\x85y", "x\xe2\x80\xa8y", "x<!-- velmora:y", "\xff"}) {
    EXPECT_EQ(error_of(validate_managed_markdown_value("Application name", bad)),
              "Application guidance Application name contains unsafe managed Markdown content")
        << bad;
  }
  EXPECT_TRUE(validate_managed_markdown_value("Application name", "Se`rv <!-- pellbrook: é"));
  EXPECT_EQ(error_of(validate_managed_markdown_dynamic_values("Server", "x.xml", {{"bad\nport", 1}}, std::nullopt)),
            "Application guidance Application port property contains unsafe managed Markdown content");
  EXPECT_EQ(error_of(validate_managed_markdown_dynamic_values(
                "Server", "x.xml", {}, ApplicationAgentsJavaRuntimeGuidance{"s", {}, "1\n", {}, {}})),
            "Application guidance Java runtime version contains unsafe managed Markdown content");
  EXPECT_EQ(error_of(guidance_command_path("project root", "/a\xff")),
            "Build Accelerator guidance project root is not valid Unicode");
  EXPECT_EQ(error_of(guidance_command_path("project root", "/" + std::string(32768, 'a'))),
            "Build Accelerator guidance project root exceeds the supported size");
}

TEST(GuidanceBlocks, BuildAcceleratorCommandsAreExactShellWords) {
  const fs::path root = "/work/it's here";
  auto rendered = build_build_accelerator_managed_block("/opt/Velmora", root, "My Server", "/Apps/Studio.app");
  ASSERT_TRUE(rendered) << rendered.error().text();
  const std::string build =
      "'/opt/Velmora' run-project-build-task --task build --build-accelerator on --project-root "
      "'/work/it'\"'\"'s here' --application-name 'My Server' --ide-app-path '/Apps/Studio.app'";
  EXPECT_NE(rendered->find("- Use this exact command for an ordinary project Build:\n\n    " + build + "\n\n- Keep"),
            std::string::npos)
      << *rendered;
  EXPECT_EQ(shell_words(build), "/opt/Velmora\nrun-project-build-task\n--task\nbuild\n--build-accelerator\non\n--project-root\n"
                                "/work/it's here\n--application-name\nMy Server\n--ide-app-path\n/Apps/Studio.app\n");
  EXPECT_NE(rendered->find("\n    '/opt/Velmora' run-project-build-task --task sync-idea-gclasses --project-root "
                           "'/work/it'\"'\"'s here' --application-name 'My Server'\n\n"),
            std::string::npos);
  EXPECT_NE(rendered->find("--application-name 'My Server' --suite '<fully-qualified-suite>'\n\n"), std::string::npos);
  EXPECT_EQ(occurrences(*rendered, "--ide-app-path"), 1u);
  EXPECT_NE(rendered->find("\n\n### Web-resources-only exception\n\n"), std::string::npos);
  EXPECT_EQ(shell_quote_argument(""), "''");

  EXPECT_EQ(error_of(build_build_accelerator_managed_block("/opt/Velmora", root, "a\nb", "/Apps/Studio.app")),
            "Application guidance Application name contains unsafe managed Markdown content");
  EXPECT_EQ(error_of(build_build_accelerator_managed_block("/opt/Velmora", root, std::string(32769, 'a'), "/S.app")),
            "Build Accelerator guidance Application name exceeds the supported size");
}

TEST(GuidanceBlocks, SelectedIdeAndExecutable) {
  velmora::testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path app = base / "Studio.app";
  write_file_creating_parents(app / "Contents/Resources/product-info.json", "{}");
  EXPECT_EQ(*validate_guidance_ide_app_path(app), app);
  fs::create_symlink(app, base / "Link.app");
  EXPECT_EQ(error_of(validate_guidance_ide_app_path(base / "Link.app")),
            "Build Accelerator guidance selected IntelliJ `.app` must be a regular application directory");
  fs::create_directories(base / "Empty.app");
  EXPECT_EQ(error_of(validate_guidance_ide_app_path(base / "Empty.app")),
            "Build Accelerator guidance selected IntelliJ application has no product-info.json: No such file or "
            "directory (os error 2)");
  for (const fs::path& bad : {fs::path("Studio.app"), base / "Studio", base / "Missing.app"}) {
    EXPECT_NE(error_of(validate_guidance_ide_app_path(bad)), "(ok)") << bad;
  }
  EXPECT_EQ(error_of(validate_guidance_ide_app_path("relative/Studio.app")),
            "Build Accelerator guidance requires the exact absolute selected IntelliJ `.app` path");
  const auto executable = resolve_current_velmora_executable();
  ASSERT_TRUE(executable);
  EXPECT_EQ(*executable, fs::canonical("/proc/self/exe"));
}

}  // namespace
}  // namespace velmora::application_agents_guidance
