// The Projects page over a store and the built engine, on two fixture projects whose `gwb` is the
// tests' fake wrapper: selecting the second in the sidebar, its confirmed Clean and its header's
// Build each run the engine once for that project, and the first project's wrapper never runs. On
// two discovered projects whose run configurations start the fake server, the second one's header
// starts its server (refused until its Build Accelerator switch is off, as a project without Studio
// must be; its Build button stays "Build" while it starts), opens a log window streaming it and
// stops it; the first is never started. With fresh preferences a project without Studio Builds once
// its switch is off.
// The store runs in the sealed app's own process (the engine binds a Build only to the sealed
// VelmoraMac as its parent), in pid and mount namespaces of its own with an empty tmpfs over the
// account's home, as the store's Build contract test does.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "projects_object_names.hpp"
#include "projects_page.hpp"
#include "qt_application.hpp"
#include "qt_main_actor.hpp"
#include "server_log_viewer_view.hpp"
#include "server_log_windows.hpp"
#include "shell/main_content.hpp"
#include "store_bridge.hpp"
#include "support/engine_fixtures.hpp"
#include "support/mac_test_support.hpp"
#include "views/launchable_project.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
namespace N = ProjectsObjectNames;
constexpr const char* kSignedParentRun = "VELMORA_PROJECTS_PAGE_SIGNED_RUN";

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Gone, or exited and not reaped yet.
bool projectsServerEnded(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string state((std::istreambuf_iterator<char>(stat)), {});
  return state.empty() || state.find(") Z") != std::string::npos;
}

std::string projectsServerCommandLine(std::uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

int gwbCalls(const fs::path& root, const std::string& argument = "") {
  if (!fs::exists(root / "fake-gwb.log")) return 0;
  const auto log = testing::readFile(root / "fake-gwb.log");
  int count = 0;
  for (auto at = log.find("call\n"); at != std::string::npos; at = log.find("call\n", at + 1)) {
    const auto end = log.find("end\n", at);
    if (argument.empty() || log.substr(at, end - at).find("arg: " + argument + "\n") != std::string::npos) ++count;
  }
  return count;
}

class ProjectsPageWithTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kSignedParentRun)) GTEST_SKIP() << "started by ProjectsPageInTheSignedApp only";
    testing::application();
    alpha = testing::writeFakeGwbBuildProject(dir.path() / "Projects/alpha");
    beta = testing::writeFakeGwbBuildProject(dir.path() / "Projects/beta");
    store = AppStore::make(testing::sealedAppStoreDependencies(actor, dir.path()));
    const auto first = testing::discoveredProject("alpha", alpha), second = testing::discoveredProject("beta", beta);
    ASSERT_TRUE(first && second);
    store->setIdeDiscoveryEntries({*first, *second});
    page = std::make_unique<IDEProjectListView>(*store, nullptr);
    page->resize(1293, 900);
    page->refresh(*store);
  }
  void TearDown() override {
    page.reset();
    if (store) {
      store->stopProcessPolling();
      store.reset();
    }
    EXPECT_TRUE(QTest::qWaitFor([] { return ActorTask::liveCount() == 0; }, 20000));
  }
  bool until(const std::function<bool()>& done, int ms = 60000) {
    return QTest::qWaitFor(
        [&] {
          page->refresh(*store);
          return done();
        },
        ms);
  }
  QAbstractButton* button(const QString& name) const { return page->findChild<QAbstractButton*>(name); }
  std::string status() const { return store->statusText() + " / " + store->output(); }

  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  QtMainActor actor{&testing::application()};
  std::shared_ptr<AppStore> store;
  std::unique_ptr<IDEProjectListView> page;
  fs::path alpha, beta;
};

TEST(ProjectsPageInTheSignedApp, TheSecondProjectsCleanAndBuildReachTheEngineForItAlone) {
  testing::TempDir dir;
  const auto ran = testing::runAsTheSignedApp(dir.path(), "ProjectsPageWithTheEngine.DISABLED_*", kSignedParentRun,
                                              240, testing::privateNamespacesLauncher());
  EXPECT_TRUE(ran.ended) << "the run did not start or end within 240 s";
  EXPECT_TRUE(ran.exitedZero) << ran.output;
  EXPECT_NE(ran.output.find("[  PASSED  ] 1 test."), std::string::npos) << ran.output;
}

TEST_F(ProjectsPageWithTheEngine, DISABLED_CleanAndBuildOfTheSelectedProject) {
  ASSERT_TRUE(button(N::forEntry(N::sidebarProject, "beta")));
  button(N::forEntry(N::sidebarProject, "beta"))->click();
  ASSERT_TRUE(page->findChild<QWidget*>(N::forEntry(N::detail, "beta")));

  // gwb clean asks first; Run Clean runs one clean of beta.
  auto* clean = button(QString(N::maintenance) + "clean");
  ASSERT_TRUE(until([&] { return (clean = button(QString(N::maintenance) + "clean")) && clean->isEnabled(); }));
  clean->click();
  auto* confirmation = page->findChild<QMessageBox*>(N::maintenanceConfirmation);
  ASSERT_TRUE(confirmation);
  EXPECT_EQ(confirmation->text(), "Run gwb clean for beta?");
  confirmation->findChild<QAbstractButton*>("projects-maintenance-confirm")->click();
  ASSERT_TRUE(until([&] { return gwbCalls(beta, "clean") == 1 && !store->foreground().isRunning(); })) << status();
  EXPECT_TRUE(store->statusText().starts_with("Clean completed in ")) << status();

  // The header's Build runs one Build of beta.
  QAbstractButton* build = nullptr;
  ASSERT_TRUE(until([&] {
    build = button(N::forEntry(N::headerBuild, "beta"));
    return build && build->isEnabled() && build->accessibleName() == "Build";
  })) << status();
  build->click();
  ASSERT_TRUE(until(
      [&] {
        return gwbCalls(beta) == 2 && store->projectBuilds().ideProjectBuildTasks().empty() &&
               !store->foreground().isRunning();
      },
      90000))
      << status();
  EXPECT_TRUE(store->statusText().starts_with("Build completed in ")) << status();
  EXPECT_EQ(gwbCalls(alpha), 0);
}

TEST(ProjectsPageInTheSignedApp, TheSecondProjectsHeaderStartsItsServerOpensItsLogsAndStopsIt) {
  testing::TempDir dir;
  const auto ran = testing::runAsTheSignedApp(dir.path(), "ProjectsPageServerWithTheEngine.DISABLED_*",
                                              kSignedParentRun, 240, testing::privateNamespacesLauncher());
  EXPECT_TRUE(ran.ended) << "the run did not start or end within 240 s";
  EXPECT_TRUE(ran.exitedZero) << ran.output;
  EXPECT_NE(ran.output.find("[  PASSED  ] 1 test."), std::string::npos) << ran.output;
}

// With fresh preferences the Build Accelerator is wanted, and a project without Studio has no exact
// selection for it: its Build is refused. Turning its switch off is saved, and the next Build takes
// the plain road.
TEST(ProjectsPageInTheSignedApp, ANoStudioProjectBuildsOnceItsBuildAcceleratorIsOff) {
  testing::TempDir dir;
  const auto ran = testing::runAsTheSignedApp(dir.path(), "ProjectsPageAcceleratorOff.DISABLED_*", kSignedParentRun,
                                              240, testing::privateNamespacesLauncher());
  EXPECT_TRUE(ran.ended) << "the run did not start or end within 240 s";
  EXPECT_TRUE(ran.exitedZero) << ran.output;
  EXPECT_NE(ran.output.find("[  PASSED  ] 1 test."), std::string::npos) << ran.output;
}

TEST(ProjectsPageAcceleratorOff, DISABLED_TheSwitchStaysOffAndTheBuildRuns) {
  if (!std::getenv(kSignedParentRun)) GTEST_SKIP() << "started by ProjectsPageInTheSignedApp only";
  testing::application();
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  // The engine tests' Build project with the fake wrapper as its gwb, found by the discovery.
  const auto beta = testing::writeFakeGwbBuildProject(dir.path() / "Projects/beta");
  QtMainActor actor{&testing::application()};
  auto dependencies = testing::sealedAppStoreDependencies(actor, dir.path());
  const auto preferences = dir.path() / "Library/Preferences/com.dunmere.velmora.json";
  dependencies.userDefaults->remove("usesBuildAcceleratorByDefault.v1");
  auto store = AppStore::make(std::move(dependencies));
  auto page = std::make_unique<IDEProjectListView>(*store, nullptr);
  page->resize(1293, 900);
  store->startApplicationServicesIfNeeded();
  store->setApplicationActive(true);
  const auto until = [&](const std::function<bool()>& done, int ms = 60000) {
    return QTest::qWaitFor(
        [&] {
          page->refresh(*store);
          return done();
        },
        ms);
  };
  const auto status = [&] { return store->statusText() + " / " + store->output(); };
  const auto button = [&](const QString& name) { return page->findChild<QAbstractButton*>(name); };
  std::optional<IdeDiscoveryEntry> discovered;
  ASSERT_TRUE(until([&] {
    for (const auto& entry : store->discovery().projectsIDEs())
      if (entry.projectRoot() == beta.string() && store->discovery().isIDEActionable(entry) &&
          entry.preferredApplicationName(store->idePreferences().selectedApplicationOverride(entry)) == "Server")
        discovered = entry;
    return discovered.has_value();
  })) << status();
  const auto id = discovered->id();
  const auto buildReady = [&] {
    auto* build = button(N::forEntry(N::headerBuild, id));
    return build && build->isEnabled() && build->accessibleName() == "Build";
  };
  ASSERT_TRUE(until(buildReady)) << status();
  ASSERT_TRUE(store->buildAccelerator().isBuildAcceleratorDesiredEnabled(*discovered));

  // Refused: the accelerator wants a Studio this project does not name.
  button(N::forEntry(N::headerBuild, id))->click();
  ASSERT_TRUE(until([&] { return store->serverActionSafetyAlert().has_value(); })) << status();
  EXPECT_EQ(store->serverActionSafetyAlert()->title, "Build unavailable");
  EXPECT_EQ(store->serverActionSafetyAlert()->message,
            "Build Accelerator requires the exact selected IntelliJ Application and IntelliJ IDEA app. Refresh "
            "Projects, select both values, and try again.");
  store->dismissServerActionAlert(store->serverActionSafetyAlert()->id);
  QTest::qWait(200);
  EXPECT_EQ(gwbCalls(beta), 0);

  // Off: saved at once, no engine run needed, and the switch shows it.
  QAbstractButton* accelerator = nullptr;
  ASSERT_TRUE(until([&] {
    accelerator = button(qs("ide-build-accelerator-" + id));
    return accelerator && accelerator->isEnabled() && accelerator->isChecked();
  })) << status();
  accelerator->click();
  ASSERT_TRUE(until([&] {
    accelerator = button(qs("ide-build-accelerator-" + id));
    return accelerator && !accelerator->isChecked();
  })) << status();
  EXPECT_FALSE(store->serverActionSafetyAlert()) << store->serverActionSafetyAlert()->message;
  EXPECT_EQ(store->buildAccelerator().buildAcceleratorProjectOverrides().at(beta.string()), "off");
  ASSERT_TRUE(store->userDefaults().synchronize());
  EXPECT_NE(testing::readFile(preferences).find("buildAcceleratorProjectOverrides.v1"), std::string::npos);
  EXPECT_FALSE(store->buildAccelerator().isBuildAcceleratorDesiredEnabled(*discovered));

  // The Build runs, without the accelerator.
  ASSERT_TRUE(until(buildReady)) << status();
  button(N::forEntry(N::headerBuild, id))->click();
  ASSERT_TRUE(until(
      [&] {
        return gwbCalls(beta) == 1 && store->projectBuilds().ideProjectBuildTasks().empty() &&
               !store->foreground().isRunning();
      },
      90000))
      << status();
  EXPECT_TRUE(store->statusText().starts_with("Build completed in ")) << status();
  EXPECT_FALSE(store->serverActionSafetyAlert());

  page.reset();
  store->stopProcessPolling();
  store.reset();
  EXPECT_TRUE(QTest::qWaitFor([] { return ActorTask::liveCount() == 0; }, 20000));
}

// The store finds the projects itself (the engine's discovery of the home's Projects folder) and
// follows their servers with the engine's process scan, as the app does.
TEST(ProjectsPageServerWithTheEngine, DISABLED_StartLogsAndStopFromTheHeader) {
  if (!std::getenv(kSignedParentRun)) GTEST_SKIP() << "started by ProjectsPageInTheSignedApp only";
  testing::application();
  testing::TempDir dir;
  const fs::path home = dir.path();
  testing::ScopedEnv homeVariable{"HOME", home.string()};
  testing::makeFakeJdk(home / "jdk");
  const auto alphaPort = testing::freePortPair(), betaPort = testing::freePortPair();
  const auto alpha = testing::makeLaunchableProject(home / "Projects/alpha", home / "jdk", alphaPort);
  // Ready a few seconds after its launch, as a real server is.
  const auto beta = testing::makeLaunchableProject(home / "Projects/beta", home / "jdk", betaPort,
                                                   R"(<env name="FAKE_SERVER_DELAY_MS" value="3000"/>)");
  testing::writeFile(home / "engine.toml",
                     "[monitoring]\nenabled = true\npoll_interval_ms = 50\nstartup_timeout_seconds = 20\n");

  QtMainActor actor{&testing::application()};
  auto dependencies = testing::sealedAppStoreDependencies(actor, home);
  dependencies.userDefaults->set(StoredCommandSettings::configPathKey, (home / "engine.toml").string());
  // Fresh preferences: the Build Accelerator wanted, which this Studio-less project cannot have.
  dependencies.userDefaults->remove("usesBuildAcceleratorByDefault.v1");
  auto store = AppStore::make(std::move(dependencies));
  auto bridge = std::make_unique<StoreBridge>(store);
  auto coordinator = std::make_unique<ServerLogWindowCoordinator>(*bridge);
  auto page = std::make_unique<IDEProjectListView>(*store, nullptr);
  page->resize(1293, 900);
  store->startApplicationServicesIfNeeded();
  store->setApplicationActive(true);
  const auto status = [&] { return store->statusText() + " / " + store->output(); };
  const auto until = [&](const std::function<bool()>& done, int ms = 60000) {
    return QTest::qWaitFor(
        [&] {
          page->refresh(*store);
          return done();
        },
        ms);
  };
  const auto entryAt = [&](const fs::path& root) -> std::optional<IdeDiscoveryEntry> {
    for (const auto& entry : store->discovery().projectsIDEs())
      if (entry.projectRoot() == root.string()) return entry;
    return std::nullopt;
  };
  ASSERT_TRUE(until([&] { return entryAt(alpha) && entryAt(beta); }))
      << store->processScanError().value_or("") << " / " << status();
  const auto id = entryAt(beta)->id();
  const auto button = [&](const char* prefix) { return page->findChild<QAbstractButton*>(N::forEntry(prefix, id)); };
  const auto servers = [&](const fs::path& root) -> std::vector<ProcessScanEntry> {
    const auto entry = entryAt(root);
    if (!entry) return {};
    return store->processPresentation().index.servers(*entry);
  };
  const auto primarySays = [&](const char* name) {
    auto* primary = button(N::headerPrimary);
    return primary && primary->isEnabled() && primary->accessibleName() == name;
  };

  ASSERT_TRUE(until([&] { return button(N::sidebarProject) != nullptr; }));
  button(N::sidebarProject)->click();
  ASSERT_TRUE(until([&] { return page->findChild<QWidget*>(N::forEntry(N::detail, id)) && primarySays("Start server"); }))
      << status();
  EXPECT_FALSE(page->findChild<QAbstractButton*>("server-log-button"));

  // Start is refused until the project's Build Accelerator switch is off; off is saved at once.
  button(N::headerPrimary)->click();
  ASSERT_TRUE(until([&] { return store->serverActionSafetyAlert().has_value(); })) << status();
  EXPECT_EQ(store->serverActionSafetyAlert()->title, "Start unavailable");
  store->dismissServerActionAlert(store->serverActionSafetyAlert()->id);
  EXPECT_TRUE(servers(beta).empty());
  QAbstractButton* accelerator = nullptr;
  ASSERT_TRUE(until([&] {
    accelerator = page->findChild<QAbstractButton*>(qs("ide-build-accelerator-" + id));
    return accelerator && accelerator->isEnabled() && accelerator->isChecked();
  })) << status();
  accelerator->click();
  ASSERT_TRUE(until([&] {
    return store->buildAccelerator().buildAcceleratorProjectOverrides().contains(beta.string());
  })) << status();
  EXPECT_EQ(store->buildAccelerator().buildAcceleratorProjectOverrides().at(beta.string()), "off");
  ASSERT_TRUE(until([&] { return primarySays("Start server"); })) << status();

  // Start: the starting server's Stop shows at once, then the engine's scan finds beta's server.
  button(N::headerPrimary)->click();
  EXPECT_EQ(store->serverLifecycle().overviewStartingServerKeys().size(), 1u);
  // While it starts (the server up, not ready yet) the Build button is the Build's, not "Cancel
  // Build": the start's own Build phase ended before the launch.
  ASSERT_TRUE(until([&] { return servers(beta).size() == 1; })) << status();
  EXPECT_FALSE(store->serverLifecycle().overviewStartingServerKeys().empty());
  EXPECT_EQ(button(N::headerBuild)->accessibleName(), "Build");
  ASSERT_TRUE(until([&] { return primarySays("Stop server") && servers(beta).size() == 1; })) << status();
  const auto pid = servers(beta).front().pid;
  EXPECT_NE(projectsServerCommandLine(pid).find("-Dgw.port=" + std::to_string(betaPort)), std::string::npos)
      << projectsServerCommandLine(pid);
  EXPECT_FALSE(testing::portIsFree(betaPort));
  EXPECT_TRUE(servers(alpha).empty());
  EXPECT_TRUE(testing::portIsFree(alphaPort));

  // Logs: one window, its page streaming beta's server.
  QAbstractButton* logs = nullptr;
  ASSERT_TRUE(until([&] { return (logs = page->findChild<QAbstractButton*>("server-log-button")) != nullptr; }));
  EXPECT_EQ(logs->toolTip(), "Open logs for Server");
  logs->click();
  ASSERT_EQ(coordinator->pageCount(), 1u);
  ASSERT_EQ(coordinator->windows().size(), 1u);
  EXPECT_TRUE(coordinator->windows().front()->isVisible());
  const auto target = ServerLogViewerTarget::make(beta.string(), "Server", entryAt(beta)->displayName());
  ASSERT_TRUE(target);
  ASSERT_TRUE(coordinator->page(*target));
  auto* viewer = coordinator->page(*target)->viewer();
  ASSERT_TRUE(viewer);
  const auto logStatus = [&] {
    auto* found = viewer->findChild<QLabel*>("server-log-status");
    return found ? found->accessibleDescription() : QString();
  };
  const auto logPid = [&] {
    auto* found = viewer->findChild<QLabel*>("server-log-footer-pid");
    return found ? found->text() : QString();
  };
  ASSERT_TRUE(until([&] {
    const auto transcript = viewer->model().transcriptSnapshot();
    return logPid() == "PID " + QString::number(pid) && logStatus() == "Live" && transcript && transcript->lineCount >= 1;
  })) << viewer->model().status().detailMessage().value_or("no detail");
  EXPECT_EQ(coordinator->windows().front()->windowTitle().toStdString(), entryAt(beta)->displayName());

  // Stop ends exactly that process; the header offers Start again.
  ASSERT_TRUE(primarySays("Stop server"));
  button(N::headerPrimary)->click();
  ASSERT_TRUE(until([&] { return primarySays("Start server") && servers(beta).empty(); })) << status();
  EXPECT_TRUE(projectsServerEnded(pid));

  coordinator->closeAll();
  coordinator.reset();
  page.reset();
  store->stopProcessPolling();
  bridge.reset();
  store.reset();
  EXPECT_TRUE(QTest::qWaitFor([] { return ActorTask::liveCount() == 0; }, 20000));
}

}  // namespace
}  // namespace velmora::mac
