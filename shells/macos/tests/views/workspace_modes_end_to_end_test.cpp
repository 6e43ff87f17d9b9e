// What the app changes in projects by itself, end to end: the app on a virtual X display with its
// preferences untouched, over the built engine, on a home holding two PolicyCenter projects whose
// start script names one Studio bundle. After the discovery the first project's Studio profile is
// in Lightweight IDE mode, its AGENTS.md carries the guidance for its Application and Studio and
// its theme sources carry the Minimal UI Theme, each through one engine command with the client's
// argument list; the second project, listed in the exclusion variable, gets no changing command
// and keeps every byte. The engine is reached through a recording shim that writes each argument
// list down and then becomes the built engine. The run is this binary as the sealed app, in pid
// and mount namespaces of its own with an empty tmpfs over the account's home (the Build
// Accelerator, on by default, keeps its leases there).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTest>
#include <filesystem>
#include <map>

#include "qt_application.hpp"
#include "qt_main_actor.hpp"
#include "shell.hpp"
#include "shell/app_delegate.hpp"
#include "shell/build_mode.hpp"
#include "store_bridge.hpp"
#include "support/engine_fixtures.hpp"
#include "views/recording_engine.hpp"
#include "views/sealed_app_window.hpp"
#include "support/mac_test_support.hpp"
#include "support/web_resources_project.hpp"
#include "theme/minimal_context.hpp"
#include "theme/west_panel_fixture.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using Words = testing::EngineWords;
using testing::describeRuns;
using testing::recordedRuns;
using testing::writeRecordingEngine;

constexpr const char* kWorkspaceModesRun = "VELMORA_WORKSPACE_MODES_SIGNED_RUN";
const std::string kOriginalStylesheet = ".mine { color: red; }\n";
const std::string kOriginalTabLimit = "<option name=\"EDITOR_TAB_LIMIT\" value=\"30\"/>";
const std::string kLightweightTabLimit = "<option name=\"EDITOR_TAB_LIMIT\" value=\"0\" />";

// A PolicyCenter project ready for all three changes: the web resources build and theme sources,
// a Studio profile inside the project with an editor tab limit and an inspection profile, an
// Application "Server", and a start script whose IDEA_HOME names `studio`.
fs::path writeModesProject(const fs::path& at, const fs::path& studio) {
  const velmora::testing::WebResourcesProject project(at);
  const fs::path& root = project.root;
  testing::writeFile(root / ".idea/settings/idea.properties",
                     "idea.config.path=.idea/settings/config\nidea.system.path=.idea/settings/system\n");
  fs::create_directories(root / ".idea/settings/system");
  testing::writeFile(root / ".idea/settings/config/options/ui.lnf.xml",
                     "<application>\n  <component name=\"UISettings\">\n    " + kOriginalTabLimit +
                         "\n  </component>\n</application>\n");
  testing::writeFile(root / ".idea/inspectionProfiles/Project_Default.xml",
                     "<component name=\"InspectionProjectProfileManager\">\n  <profile version=\"1.0\">\n    <option "
                     "name=\"myName\" value=\"Project Default\" />\n    <inspection_tool class=\"Other\" "
                     "enabled=\"true\" />\n  </profile>\n</component>\n");
  testing::writeFile(root / ".idea/runConfigurations/Server.xml",
                     R"(<component name="ProjectRunConfigurationManager">)"
                     R"(<configuration name="Server" type="Application" factoryName="Application">)"
                     R"(<option name="MAIN_CLASS_NAME" value="com.zedorizid.Main"/>)"
                     R"(<option name="VM_PARAMETERS" value="-Xmx4g -Dgw.port=8080 -DSTOP.PORT=8081"/>)"
                     R"(</configuration></component>)");
  testing::writeFile(root / "modules/configuration/build.gradle", "plugins {\n  id 'java'\n}\n");
  testing::writeFile(root / "start.sh", "IDEA_HOME=" + studio.string() + "\n");
  testing::writeFile(root / theme::minimal::kStylesheetPath, kOriginalStylesheet);
  testing::writeFile(root / theme::minimal::kWestPanelPath, theme::testing::source(true));
  return root;
}

// Every regular file and link under `root` with its bytes (a link's target).
std::map<std::string, std::string> modesProjectTree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto relative = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      tree[relative] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      tree[relative] = testing::readFile(it->path());
  }
  return tree;
}

TEST(WorkspaceModesInTheSignedApp, AfterDiscoveryTheProjectChangesAndTheExcludedOneStaysAsItWas) {
  testing::TempDir dir;
  const auto ran = testing::runAsTheSignedAppOnAScreen(dir.path(), "WorkspaceModesRun.DISABLED_*", kWorkspaceModesRun,
                                                       "1280x900", 300);
  EXPECT_TRUE(ran.ended) << "the run did not start (or Xvfb did not) or did not end within 300 s";
  EXPECT_TRUE(ran.exitedZero) << ran.output;
  EXPECT_NE(ran.output.find("[  PASSED  ] 1 test."), std::string::npos) << ran.output;
}

// The run itself, as the sealed app on the virtual display; it runs only when started above.
TEST(WorkspaceModesRun, DISABLED_TheAppSwitchesTheProjectsModesByItself) {
  if (!std::getenv(kWorkspaceModesRun)) GTEST_SKIP() << "started by WorkspaceModesInTheSignedApp only";
  testing::application();
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  const testing::FreshAppHome fresh;
  const fs::path& home = fresh.home;
  const fs::path studio = testing::writeStudioBundle(home / "Applications/Studio.app");
  const fs::path alpha = writeModesProject(home / "Projects/alpha", studio);
  const fs::path beta = writeModesProject(home / "Projects/beta", studio);
  const auto betaBefore = modesProjectTree(beta);
  const auto westPanelBefore = testing::readFile(alpha / theme::minimal::kWestPanelPath);
  const fs::path log = home / "engine-runs.log";
  const fs::path engine = writeRecordingEngine(home / "bin/velmora-recording", log);

  QtMainActor actor{&testing::application()};
  const StoreHost host = testing::freshAppHost(actor, home, engine,
                                               {{"VELMORA_AUTOMATIC_PROJECT_MUTATION_EXCLUDED_ROOTS", beta.string()}});
  testing::SealedAppWindow app(actor, host);
  const auto& store = app.store;

  const auto entryAt = [&](const fs::path& root) -> std::optional<IdeDiscoveryEntry> {
    for (const auto& entry : store->discovery().projectsIDEs())
      if (entry.projectRoot() == root.string()) return entry;
    return std::nullopt;
  };
  const auto ranFor = [&](const Words& expected) {
    const auto runs = recordedRuns(log);
    return std::count(runs.begin(), runs.end(), expected);
  };
  const auto state = [&] {
    std::string text =
        store->statusText() + " / " + store->output() + " / " + store->processScanError().value_or("no scan error");
    if (const auto entry = entryAt(alpha)) {
      text +=
          " / Lightweight IDE: " + store->lightweightIDE().lightweightIDEUpdateMessage(*entry).value_or("no message");
      text += " / theme: " + store->minimalUITheme().minimalUIThemeMessage(*entry).value_or("no message");
      const auto discovered = entry->fields().minimalUITheme;
      text += discovered ? " / discovered theme: supported " + std::to_string(discovered->supportsConfiguration) +
                               " inspectable " + std::to_string(discovered->inspectionAvailable) + " enabled " +
                               std::to_string(discovered->effectiveEnabled) + " pending " +
                               std::to_string(discovered->webResourcesPending)
                         : " / no discovered theme";
    }
    return text + "\n" + describeRuns(recordedRuns(log));
  };

  // The discovery finds both projects with the Studio their start script names.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto first = entryAt(alpha), second = entryAt(beta);
        return first && second && first->selectedIDEAppPath() == studio.string() &&
               second->selectedIDEAppPath() == studio.string();
      },
      90000))
      << state();

  const Words lightweight = {"set-lightweight-ide", "--pretty",      "--project-root", alpha.string(),
                             "--ide-app-path",      studio.string(), "--enabled",      "on"};
  const Words guidance = {"sync-application-agents-guidance",
                          "--pretty",
                          "--project-root",
                          alpha.string(),
                          "--application-name",
                          "Server",
                          "--ide-app-path",
                          studio.string(),
                          "--build-accelerator-default-enabled",
                          "on"};
  const Words theme = {"set-minimal-ui-theme", "--pretty", "--project-root", alpha.string(), "--enabled", "on"};
  const auto profile = [&] { return testing::readFile(alpha / ".idea/settings/config/options/ui.lnf.xml"); };
  const auto stylesheet = [&] { return testing::readFile(alpha / theme::minimal::kStylesheetPath); };
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto entry = entryAt(alpha);
        const auto themeState = entry ? store->minimalUITheme().minimalUIThemeState(*entry) : std::nullopt;
        return entry && themeState && themeState->effectiveEnabled && !themeState->webResourcesPending &&
               profile().find(kLightweightTabLimit) != std::string::npos && fs::exists(alpha / "AGENTS.md") &&
               ranFor(lightweight) >= 1 && ranFor(guidance) >= 1 && ranFor(theme) >= 1;
      },
      180000))
      << state();
  // Each change was one engine run.
  EXPECT_EQ(ranFor(lightweight), 1) << state();
  EXPECT_EQ(ranFor(theme), 1) << state();

  // Lightweight IDE: the editor tab limit of the project's Studio profile is off, the profile it
  // captured kept beside it.
  EXPECT_EQ(profile().find(kOriginalTabLimit), std::string::npos) << profile();
  EXPECT_TRUE(fs::exists(alpha / ".idea/settings/config/.velmora-lightweight-ide.json"));
  // Its last step waits for Studio's next launch, which the app says on the project.
  EXPECT_NE(store->lightweightIDE()
                .lightweightIDEUpdateMessage(*entryAt(alpha))
                .value_or("")
                .find("prepared for the next exact Studio launch"),
            std::string::npos)
      << state();
  // The guidance names the project's Application and Studio.
  const auto agents = testing::readFile(alpha / "AGENTS.md");
  EXPECT_NE(agents.find("## Zedorizid Application Runtime"), std::string::npos) << agents;
  EXPECT_NE(agents.find("Server"), std::string::npos) << agents;
  EXPECT_NE(agents.find(studio.string()), std::string::npos) << agents;
  // The theme's managed block is in the stylesheet, the user's rules kept, and the build ran.
  EXPECT_NE(stylesheet(), kOriginalStylesheet);
  EXPECT_NE(stylesheet().find(kOriginalStylesheet), std::string::npos) << stylesheet();
  EXPECT_NE(testing::readFile(alpha / theme::minimal::kWestPanelPath), westPanelBefore);
  EXPECT_TRUE(fs::exists(alpha / ".gwb-started"));

  // Long enough for the passes after the change to reach the excluded project too, were it let.
  QTest::qWait(3000);
  for (const auto& words : recordedRuns(log)) {
    if (words.empty() || !(words.front().starts_with("set-") || words.front().starts_with("sync-"))) continue;
    EXPECT_EQ(std::find(words.begin(), words.end(), beta.string()), words.end()) << describeRuns({words});
  }
  EXPECT_EQ(modesProjectTree(beta), betaBefore);
  EXPECT_FALSE(store->lightweightIDE().isLightweightIDEEnabled(*entryAt(beta)));

  // Quit as the menu does.
  app.quit();
}

}  // namespace
}  // namespace velmora::mac
