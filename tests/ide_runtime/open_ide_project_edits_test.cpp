#include "ide_runtime/open_ide_project_edits.hpp"

#include <gtest/gtest.h>

#include "ide_runtime/profile_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using testing::profile::put;

TEST(StudioBootstrapArtifact, CompleteMissingPointerAndBroken) {
  testing::TempDir dir;
  const fs::path root = dir / "project";
  const fs::path jar = root / kStudioBootstrapArtifact;
  fs::create_directories(root);
  EXPECT_TRUE(validate_open_ide_studio_bootstrap_artifact(root));

  testing::profile::put_zip(
      jar, {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}, {std::string(kStudioBootstrapClass), "class"}});
  EXPECT_TRUE(validate_open_ide_studio_bootstrap_artifact(root));

  struct Case {
    std::string content;
    std::string message;
  };
  const std::string prefix = "Studio runtime is incomplete: `studio/plugins/ij-studio/lib/studio-bootstrap.jar` ";
  for (const auto& c : std::vector<Case>{
           {"version https://git-lfs.github.com/spec/v1\noid sha256:abc\nsize 12\n",
            prefix + "is an unhydrated Git LFS pointer; restore this project's Git LFS files and retry Open IDE"},
           {"version https://git-lfs", prefix + "is not a valid JAR ("},
       }) {
    put(jar, c.content);
    const auto status = validate_open_ide_studio_bootstrap_artifact(root);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().text().starts_with(c.message)) << status.error().text();
  }
  testing::profile::put_zip(jar, {{"com/zedorizid/studio/bootstrap/studiobootstrap.class", "class"}});
  EXPECT_EQ(validate_open_ide_studio_bootstrap_artifact(root).error().text(),
            prefix +
                "does not contain `com/zedorizid/studio/bootstrap/StudioBootstrap.class`; restore the project's "
                "Studio artifacts and retry Open IDE");
  fs::remove(jar);
  put(dir / "real.jar", "x");
  fs::create_symlink(dir / "real.jar", jar);
  EXPECT_EQ(
      validate_open_ide_studio_bootstrap_artifact(root).error().text(),
      "Studio bootstrap artifact `studio/plugins/ij-studio/lib/studio-bootstrap.jar` is not a plain project file");
}

TEST(GradleJvmRewrite, OnlyTheValueAttributeOfGradleJvmTags) {
  const std::string text =
      "<project>\n  <option name=\"gradleHome\" value=\"/g\" />\n  <option  value=\"old\"   name=\"gradleJvm\"/>\n"
      "<option name=\"gradleJvm\" value=\"\" ></project>";
  EXPECT_EQ(*replace_gradle_jvm_option_values(text, "/a&b"),
            "<project>\n  <option name=\"gradleHome\" value=\"/g\" />\n  <option  value=\"/a&amp;b\"   "
            "name=\"gradleJvm\"/>\n<option name=\"gradleJvm\" value=\"/a&amp;b\" ></project>");
  EXPECT_EQ(replace_gradle_jvm_option_values("<option name=\"x\"/>", "v").error().text(),
            "IntelliJ Gradle settings did not contain a writable gradleJvm option");
  EXPECT_EQ(replace_gradle_jvm_option_values("<option name=\"gradleJvm\"", "v").error().text(),
            "IntelliJ Gradle settings contain an unterminated option tag");
  EXPECT_EQ(replace_gradle_jvm_option_values("<option name=\"gradleJvm\"/>", "v").error().text(),
            "IntelliJ XML tag `<option name=\"gradleJvm\"/>` does not contain attribute `value`");
}

struct GradleFixture {
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "project";
  fs::path gradle = root / ".idea/gradle.xml";
  fs::path home = testing::profile::put_java_home(fs::canonical(dir.path()) / "jdks/runtime", "17.0.2");
  IntellijJavaRuntime runtime{home, std::nullopt, IntellijJavaRuntimeSource::project_sdk_jdk_table};
  GradleFixture() { fs::create_directories(root); }
  void settings(const std::string& blocks) const {
    put(gradle,
        "<project version=\"4\">\n  <component name=\"GradleSettings\">\n" + blocks + "  </component>\n</project>\n");
  }
  static std::string block(const std::string& external, const std::string& jvm) {
    return "    <GradleProjectSettings>\n      <option name=\"externalProjectPath\" value=\"" + external +
           "\" />\n      <option name=\"gradleJvm\" value=\"" + jvm + "\" />\n    </GradleProjectSettings>\n";
  }
  std::optional<std::pair<OpenIdePreparedFile, OpenIdeDiagnostic>> prepared() const {
    auto file = open_ide_gradle_jvm_prepared_file(root, runtime);
    EXPECT_TRUE(file) << file.error().text();
    return file ? *file : std::nullopt;
  }
};

TEST(GradleJvmPreparation, AcceptedValuesPrepareNothing) {
  GradleFixture f;
  EXPECT_FALSE(f.prepared());  // no gradle.xml
  for (const std::string& jvm : std::vector<std::string>{"#JAVA_HOME", "corretto-17", f.home.string()}) {
    f.settings(GradleFixture::block("$PROJECT_DIR$", jvm));
    EXPECT_FALSE(f.prepared()) << jvm;
  }
  f.settings(GradleFixture::block("/another/project", "corretto-11"));
  EXPECT_FALSE(f.prepared());
}

TEST(GradleJvmPreparation, AMismatchIsRewrittenToTheTableNameOrJavaHome) {
  GradleFixture f;
  f.settings(GradleFixture::block("$PROJECT_DIR$", "corretto-11") + GradleFixture::block("", "corretto-11") +
             GradleFixture::block("/another/project", "other-8"));
  auto prepared = f.prepared();
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->first.contents.find("corretto-11"), std::string::npos);
  EXPECT_EQ(prepared->first.contents.find("other-8"), std::string::npos);  // every tag is rewritten
  EXPECT_NE(prepared->first.contents.find("value=\"#JAVA_HOME\""), std::string::npos);
  EXPECT_EQ(prepared->second.code, "project_gradle_jvm_prepared");
  EXPECT_EQ(prepared->second.message,
            "Prepared project Gradle JVM `#JAVA_HOME` for Studio Java runtime `" + f.home.string() + "`");
  EXPECT_EQ(prepared->second.source, "corretto-11");
  EXPECT_TRUE(std::holds_alternative<ExpectedUnchecked>(prepared->first.expected_current));

  // A JDK table entry for the home names it; a malformed first table ends the search.
  put(f.root / ".idea/options/jdk.table.xml",
      "<application><component name=\"ProjectJdkTable\"><jdk><name value=\"jbr-17\"/><homePath value=\"" +
          f.home.string() + "\"/></jdk></component></application>");
  prepared = f.prepared();
  ASSERT_TRUE(prepared);
  EXPECT_NE(prepared->first.contents.find("value=\"jbr-17\""), std::string::npos);
  put(f.root / ".idea/settings/config/options/jdk.table.xml", "<application>");
  prepared = f.prepared();
  ASSERT_TRUE(prepared);
  EXPECT_NE(prepared->first.contents.find("value=\"#JAVA_HOME\""), std::string::npos);
}

TEST(GradleJvmPreparation, ProjectJdkCountsOnlyWhenTheProjectSdkIsTheRuntime) {
  GradleFixture f;
  put(f.root / ".idea/misc.xml",
      "<project version=\"4\"><component name=\"ProjectRootManager\" project-jdk-name=\"jdk17\" "
      "project-jdk-type=\"JavaSDK\"/></project>");
  const auto table = [&](const fs::path& home) {
    put(f.root / ".idea/options/jdk.table.xml",
        "<application><component name=\"ProjectJdkTable\"><jdk><name value=\"jdk17\"/><homePath value=\"" +
            home.string() + "\"/></jdk></component></application>");
  };
  f.settings(GradleFixture::block("$PROJECT_DIR$", "#PROJECT_JDK"));
  table(f.home);
  EXPECT_FALSE(f.prepared());
  const fs::path other = testing::profile::put_java_home(fs::canonical(f.dir.path()) / "jdks/other-17", "17.0.1");
  table(other);
  const auto prepared = f.prepared();
  ASSERT_TRUE(prepared);
  EXPECT_NE(prepared->first.contents.find("value=\"#JAVA_HOME\""), std::string::npos);
  EXPECT_EQ(prepared->second.source, "#PROJECT_JDK");
}

TEST(GradleJvmPreparation, MalformedSettingsFail) {
  GradleFixture f;
  put(f.gradle, "<project>");
  EXPECT_TRUE(open_ide_gradle_jvm_prepared_file(f.root, f.runtime)
                  .error()
                  .text()
                  .starts_with("failed to parse IntelliJ Gradle settings `" + f.gradle.string() + "`: "));
}

}  // namespace
}  // namespace velmora::ide_runtime
