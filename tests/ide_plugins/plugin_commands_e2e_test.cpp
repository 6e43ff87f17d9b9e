// inspect-ide-plugins and apply-ide-plugins run as the app runs them: the built engine against a
// project, an IDE bundle with Contents/plugins and a profile under a temporary HOME.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/engine_run.hpp"
#include "ide_plugins/plugin_fixtures.hpp"

namespace velmora::ide_plugins {
namespace {

using testing::TempDir;
using testing::plugins::plugin_xml;
using testing::plugins::put;
using testing::plugins::put_jar;

// Builds a project, a bundle and a user profile for the engine process. The paths are initialised
// from one another, so dir_ must come first and home_ before config_.
class PluginCommands : public ::testing::Test {
 protected:
  PluginCommands() {
    put(project_ / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    put(app_ / "Contents/Info.plist", "<plist><string>JetBrains</string></plist>\n");
    testing::write_file_creating_parents(app_ / "Contents/MacOS/idea", "#!/bin/sh\n", 0755);
    // dataDirectoryName has to match the last component of config_, or the engine would look for
    // my.plugin elsewhere. The prefix Idea leads to idea/IdeaApplicationInfo.xml in app.jar, which
    // names com.essential; com.intellij is named right here.
    put(app_ / "Contents/Resources/product-info.json",
        R"({"name":"Zedorizid Studio","version":"2024.1","productCode":"IC","buildNumber":"241.14494.240",)"
        R"("dataDirectoryName":"ZedoStudio2024.1","essentialPlugins":["com.intellij"],)"
        R"("launch":[{"additionalJvmArguments":["-Didea.platform.prefix=Idea"]}]})");
    put_jar(app_ / "Contents/lib/app.jar",
            {{"idea/IdeaApplicationInfo.xml",
              "<component><essential-plugin>com.essential</essential-plugin></component>"}});
    put(app_ / "Contents/plugins/java/lib/java.jar", "");
    put_jar(app_ / "Contents/plugins/java/lib/java-impl.jar",
            {{"META-INF/plugin.xml", plugin_xml("com.java", "Java", "<module value=\"com.modules.java\"/>")}});
    // These two descriptors are valid, but both ids are essential by the files above. Five
    // plug-ins are on disk and three are listed.
    put(app_ / "Contents/plugins/essential/META-INF/plugin.xml", plugin_xml("com.essential", "Essential"));
    put(app_ / "Contents/plugins/core/META-INF/plugin.xml", plugin_xml("com.intellij", "Core"));
    // The dependency names a module of com.java. It ties the two plug-ins together and is what
    // makes disabling com.java alone fail later.
    put_jar(app_ / "Contents/plugins/gradle.jar",
            {{"META-INF/plugin.xml", plugin_xml("org.gradle", "Gradle", "<depends>com.modules.java</depends>")},
             {"META-INF/pluginIcon.svg", "<svg/>"}});
    put_jar(config_ / "plugins/mine.jar", {{"META-INF/plugin.xml", plugin_xml("my.plugin", "Mine")}});
  }

  // Adds the project and bundle options to the given arguments. HOME points into the temporary
  // directory, so the tests depend on no real profile of the person running them.
  testing::EngineRun run(std::vector<std::string> args) const {
    args.insert(args.end(), {"--project-root", project_.string(), "--ide-app-path", app_.string()});
    return testing::run_engine(args, {.env = {{"HOME", home_.string()}}});
  }
  // EXPECT is used because ASSERT macros cannot return from a function with a result. When the
  // engine fails, parsing its empty or partial output throws and ends the test.
  nlohmann::json inspect_json() const {
    const auto result = run({"inspect-ide-plugins"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return nlohmann::json::parse(result.out);
  }

  TempDir dir_;
  std::filesystem::path project_ = dir_ / "project";
  std::filesystem::path app_ = dir_ / "Zedorizid Studio.app";
  std::filesystem::path home_ = dir_ / "home";
  std::filesystem::path config_ = home_ / "Library/Application Support/JetBrains/ZedoStudio2024.1";
};

TEST_F(PluginCommands, InspectPrintsTheSnapshot) {
  const auto result = run({"inspect-ide-plugins", "--pretty"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(result.err.empty());
  EXPECT_THAT(result.out, ::testing::StartsWith("{\n  \"schema_version\": \"ide_plugins.v1\",\n"));
  const auto snapshot = nlohmann::ordered_json::parse(result.out);
  EXPECT_EQ(snapshot["ide_name"], "Zedorizid Studio");
  EXPECT_EQ(snapshot["config_directory"], config_.string());
  EXPECT_EQ(snapshot["disabled_plugins_path"], (config_ / "disabled_plugins.txt").string());
  EXPECT_EQ(snapshot["warnings"], nlohmann::ordered_json::array());
  std::vector<std::string> ids;
  for (const auto& plugin : snapshot["plugins"]) ids.push_back(plugin["id"]);
  // Sorted by name, not id: Gradle, Java, Mine.
  EXPECT_EQ(ids, (std::vector<std::string>{"org.gradle", "com.java", "my.plugin"}));
  EXPECT_EQ(snapshot["plugins"][0]["required_plugin_ids"], nlohmann::ordered_json::array({"com.java"}));
  EXPECT_EQ(snapshot["plugins"][0]["icon"]["media_type"], "image/svg+xml");
  EXPECT_EQ(snapshot["plugins"][2]["source"], "user");
  const auto compact = run({"inspect-ide-plugins"});
  // The pretty output was parsed into ordered_json, which keeps the key order, so its plain dump
  // must equal the compact output byte for byte, plus the final newline.
  EXPECT_EQ(compact.out, snapshot.dump() + "\n");
}

TEST_F(PluginCommands, ApplySavesGuardedByTheRevision) {
  // Taken while disabled_plugins.txt does not exist yet, so this revision stands for the absent
  // file.
  const std::string revision = inspect_json()["revision"];
  // org.gradle would stay enabled without the plug-in it requires, so nothing is written. That
  // also keeps the revision valid for the save that follows.
  const auto refused = run({"apply-ide-plugins", "--expected-revision", revision, "--disable-plugin-id", "com.java"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "plugin `org.gradle` would remain enabled while required plugin `com.java` is disabled\n");
  EXPECT_FALSE(std::filesystem::exists(config_ / "disabled_plugins.txt"));

  // org.gradle is named twice on purpose. The report lists it once, in the order of the request,
  // while the file is sorted: my.plugin before org.gradle.
  const auto saved = run({"apply-ide-plugins", "--expected-revision", revision, "--disable-plugin-id", "org.gradle",
                          "--disable-plugin-id", "my.plugin", "--disable-plugin-id", "org.gradle"});
  ASSERT_EQ(saved.exit_status, 0) << saved.err;
  const auto report = nlohmann::json::parse(saved.out);
  EXPECT_EQ(report["schema_version"], "ide_plugin_apply.v1");
  EXPECT_EQ(report["changed"], true);
  EXPECT_EQ(report["restart_required"], true);
  EXPECT_EQ(report["changed_plugin_ids"], nlohmann::json::array({"org.gradle", "my.plugin"}));
  EXPECT_NE(report["snapshot"]["revision"], revision);
  EXPECT_EQ(testing::read_file(config_ / "disabled_plugins.txt"), "my.plugin\norg.gradle\n");
  struct stat st {};
  ASSERT_EQ(::stat((config_ / "disabled_plugins.txt").c_str(), &st), 0);
  // The mask keeps the permission bits along with the set-id and sticky bits, so the file must be
  // readable and writable by its owner and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The old revision no longer saves anything.
  const auto stale = run({"apply-ide-plugins", "--expected-revision", revision, "--enable-plugin-id", "org.gradle"});
  EXPECT_EQ(stale.exit_status, 1);
  EXPECT_EQ(stale.err, "IDE plugin settings changed after the Plugins screen was opened; reload before saving\n");
  EXPECT_TRUE(stale.out.empty());
  // A refused save must leave the file from the previous one untouched.
  EXPECT_EQ(testing::read_file(config_ / "disabled_plugins.txt"), "my.plugin\norg.gradle\n");

  // The new revision gets past the stale check, so the request reaches the catalog. An essential
  // plug-in is not in it and is reported as not present.
  const auto essential = run({"apply-ide-plugins", "--expected-revision", std::string(report["snapshot"]["revision"]),
                              "--disable-plugin-id", "com.essential", "--dry-run"});
  EXPECT_EQ(essential.err, "plugin `com.essential` is not present in the current IDE catalog\n");
}

TEST_F(PluginCommands, TheIdeMustResolveForTheProject) {
  const auto result = testing::run_engine(
      {"inspect-ide-plugins", "--project-root", (dir_ / "nothing").string(), "--ide-app-path", app_.string()},
      {.env = {{"HOME", home_.string()}}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.out.empty());
  EXPECT_FALSE(result.err.empty());
  // This command line leaves out --ide-app-path and ends with status 2, distinct from the 1 that
  // the unresolved project gives above.
  const auto missing =
      testing::run_engine({"apply-ide-plugins", "--project-root", project_.string(), "--expected-revision", "x"});
  EXPECT_EQ(missing.exit_status, 2);
}

}  // namespace
}  // namespace velmora::ide_plugins
