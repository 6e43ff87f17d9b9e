// The Overview's server controls end to end: the app, under Xvfb and with the bundle's own engine,
// on a home holding a launchable project whose run configuration starts the fake server. Start on
// the card starts the server, the card follows it to Stop, Stop ends exactly that process, and
// after quit nothing the run started is left. The run is a child of this test (this binary on a
// virtual display of its own), so leftovers are found and ended here even when the run fails
// half-way.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QRegularExpression>
#include <QTest>
#include <chrono>
#include <fstream>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include "appearance_bridge.hpp"
#include "overview/project_runtime_status.hpp"
#include "overview_object_names.hpp"
#include "overview_page.hpp"
#include "platform/spawn.hpp"
#include "qt_application.hpp"
#include "qt_main_actor.hpp"
#include "shell.hpp"
#include "shell/app_delegate.hpp"
#include "shell/build_mode.hpp"
#include "shell/main_content.hpp"
#include "support/engine_fixtures.hpp"
#include "views/sealed_app_window.hpp"
#include "support/mac_test_support.hpp"
#include "views/launchable_project.hpp"

namespace velmora::mac {
namespace {

using testing::freePortPair;
using testing::makeLaunchableProject;
using testing::portIsFree;

namespace fs = std::filesystem;
namespace N = OverviewObjectNames;

constexpr const char* kOverviewHomeVariable = "VELMORA_OVERVIEW_E2E_HOME";

using testing::processEnded;

// Every live process whose environment has this HOME: what the run started (the engine, the server).
std::vector<pid_t> processesWithHome(const fs::path& home) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stoi(name));
    if (pid == ::getpid() || processEnded(static_cast<std::uint32_t>(pid))) continue;
    std::ifstream environ(entry.path() / "environ");
    std::string variable;
    while (std::getline(environ, variable, '\0'))
      if (variable == "HOME=" + home.string()) found.push_back(pid);
  }
  return found;
}

std::string commandLine(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// With VELMORA_SCREENSHOT_DIR set, the live card's states are saved there (as NAME.png, or
// NAME-dark.png in the dark appearance).
void saveScreenshot(QWidget& window, const std::string& name) {
  const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR");
  if (!dir) return;
  const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
  const bool dark = appearance && std::string_view(appearance) == "dark";
  const auto file = fs::path(dir) / (name + (dark ? "-dark" : "") + ".png");
  EXPECT_TRUE(window.grab().save(QString::fromStdString(file.string()))) << file;
}

TEST(OverviewEndToEnd, StartAndStopOnTheCardUnderXvfbLeaveNothingRunning) {
  testing::TempDir dir;
  const fs::path home = dir.path();
  const auto port = freePortPair();
  testing::makeFakeJdk(home / "jdk");
  makeLaunchableProject(home / "Projects/alpha", home / "jdk", port);
  testing::writeFile(home / "engine.toml",
                     "[monitoring]\nenabled = true\npoll_interval_ms = 50\nstartup_timeout_seconds = 20\n");
  testing::writeFile(home / "port", std::to_string(port));

  platform::SpawnRequest request;
  request.program = testing::signedBundleOfThisTest(home / "bundle").string();
  request.argv = {request.program, "--gtest_also_run_disabled_tests",
                  "--gtest_filter=OverviewEndToEndRun.DISABLED_StartAndStopFromTheCard"};
  for (auto& variable : platform::current_environment())
    if (!variable.starts_with("QT_QPA_PLATFORM=") &&
        (!variable.starts_with("VELMORA_") || variable.starts_with("VELMORA_SCREENSHOT_")))
      request.env.push_back(variable);
  request.env.push_back("QT_QPA_PLATFORM=xcb");
  request.env.push_back(std::string(kOverviewHomeVariable) + "=" + home.string());
  const auto run = testing::runLoggedOnScreen(std::move(request), "1280x900", home / "run.log", 180);
  EXPECT_TRUE(run.ended) << "the run did not start or end within 180 s";
  EXPECT_TRUE(run.exitedZero) << run.output;

  // Whatever is left was started by the run and outlived its quit: said, then ended.
  std::vector<std::string> left;
  for (const pid_t pid : processesWithHome(home)) {
    left.push_back(std::to_string(pid) + " " + commandLine(pid));
    ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  // The server the card showed was started and has ended.
  std::ifstream pids(home / "server-pids");
  std::uint32_t pid = 0;
  int servers = 0;
  while (pids >> pid) {
    ++servers;
    EXPECT_TRUE(processEnded(pid)) << pid;
  }
  EXPECT_EQ(servers, 1);
}

// The run itself, in the child under Xvfb; it runs only when started by the test above.
TEST(OverviewEndToEndRun, DISABLED_StartAndStopFromTheCard) {
  const char* homeVariable = std::getenv(kOverviewHomeVariable);
  if (!homeVariable) GTEST_SKIP() << "started by OverviewEndToEnd only";
  const fs::path home = homeVariable;
  ::setenv("HOME", home.c_str(), 1);
  testing::application();
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  const auto port = static_cast<std::uint16_t>(std::stoi(testing::readFile(home / "port")));
  const std::string root = (home / "Projects/alpha").string();

  QtMainActor actor{&testing::application()};
  const auto host = testing::sealedAppStoreHost(actor, home);
  host.userDefaults->set(StoredCommandSettings::configPathKey, (home / "engine.toml").string());
  // Screenshots in a chosen appearance, applied as the app does.
  testing::SealedAppWindow app(actor, host);
  const auto& store = app.store;

  const auto card = [&]() -> OverviewProjectCard* {
    for (auto* widget : app.window().findChildren<QWidget*>("page-overview"))
      if (auto* page = dynamic_cast<OverviewPage*>(widget))
        for (const auto& [id, found] : page->cards())
          if (found->model().group.ide.projectRoot() == root) return found;
    return nullptr;
  };
  const auto primary = [&]() -> QAbstractButton* {
    OverviewProjectCard* shown = card();
    if (!shown) return nullptr;
    auto buttons = shown->findChildren<QAbstractButton*>(QRegularExpression(QString("^") + N::serverPrimary));
    return buttons.size() == 1 && buttons[0]->isVisible() ? buttons[0] : nullptr;
  };
  const auto says = [&](const char* name, bool enabled) {
    QAbstractButton* button = primary();
    return button && button->accessibleName() == name && button->isEnabled() == enabled;
  };

  ASSERT_TRUE(QTest::qWaitFor([&] { return says("Start server", true); }, 60000))
      << (store->processScanError().value_or("")) << " "
      << (primary() ? primary()->accessibleName().toStdString() : "");
  QTest::mouseClick(primary(), Qt::LeftButton);
  // At once, before the engine has started anything: the starting server's Stop.
  EXPECT_TRUE(store->serverLifecycle().overviewStartingServerKeys().size() == 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return says("Stop server", true); }, 2000));
  saveScreenshot(app.window(), "overview-action-in-progress");
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return says("Stop server", true) && card()->model().group.servers.size() == 1; }, 60000))
      << store->statusText() << " / " << store->output();
  const auto pid = card()->model().group.servers.front().pid;
  std::ofstream(home / "server-pids") << pid << "\n";
  // The readiness refresh proves the server's login; the card then shows it ready.
  ASSERT_TRUE(QTest::qWaitFor([&] { return card()->model().runtimeStatus == ProjectRuntimeStatus::ready; }, 60000))
      << rawValue(card()->model().runtimeStatus) << " / " << store->statusText() << " / " << store->output();
  QTest::qWait(200);  // the hover and the metrics settle
  saveScreenshot(app.window(), "overview-server-running");
  EXPECT_NE(commandLine(static_cast<pid_t>(pid)).find("-Dgw.port=" + std::to_string(port)), std::string::npos);
  EXPECT_FALSE(portIsFree(port));

  QTest::mouseClick(primary(), Qt::LeftButton);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return says("Start server", true) && card()->model().group.servers.empty(); }, 60000))
      << store->statusText() << " / " << store->output();
  EXPECT_TRUE(processEnded(pid));

  // Quit as the menu does; the run's engine children end with it.
  app.quit();
}

}  // namespace
}  // namespace velmora::mac
