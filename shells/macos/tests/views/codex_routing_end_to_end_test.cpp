// Codex routing end to end: the sealed app at twice the scale under Xvfb with openbox and the
// accessibility bus of a session bus of its own, on a fixture home whose Codex folder lists two
// sessions of the project, while the fake Codex app shows them in two of its three windows. A
// press on a session's cell of the rail makes exactly that Codex window the active one, and the
// app changes none of the Codex files. With VELMORA_SCREENSHOT_DIR set the screen (the fake's
// focused window beside the app) is saved as codex-routing.png.

#include <gtest/gtest.h>

#include <QScreen>
#include <QTest>
#include <mutex>

#include "codex/codex_state_fixture.hpp"
#include "codex_desktop_routing.hpp"
#include "codex_session_rail.hpp"
#include "overview_page.hpp"
#include "platform/codex_windows/native_windows.hpp"
#include "platform/logger.hpp"
#include "platform/spawn.hpp"
#include "qt_application.hpp"
#include "qt_main_actor.hpp"
#include "shell/build_mode.hpp"
#include "support/accessibility_bus.hpp"
#include "support/engine_fixtures.hpp"
#include "support/mac_test_support.hpp"
#include "views/sealed_app_window.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace testing::codex;
using namespace std::chrono_literals;
using Date = CodexSessionSummary::Date;

constexpr const char* kRoutingHomeVariable = "VELMORA_CODEX_ROUTING_E2E_HOME";

TEST(CodexRoutingEndToEnd, APressFocusesTheSessionsCodexWindow) {
  testing::TempDir dir;
  const fs::path home = fs::canonical(dir.path());
  testing::makeProject(home / "Projects/alpha", "-Dgw.port=23081");
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all);
  // Only the run's own Codex processes: the router lists every one it can see.
  platform::SpawnRequest request;
  request.argv = testing::privateProcessSpaceLauncher();
  request.program = request.argv.front();
  request.argv.insert(request.argv.end(), {"/usr/bin/dbus-run-session",
                  "--",
                  testing::signedBundleOfThisTest(home / "bundle").string(),
                  "--gtest_also_run_disabled_tests",
                  "--gtest_filter=CodexRoutingEndToEndRun.DISABLED_TheSessionsWindowComesToTheFront"});
  for (auto& variable : platform::current_environment())
    if (!variable.starts_with("QT_QPA_PLATFORM=") && !variable.starts_with("QT_SCALE_FACTOR=") &&
        !variable.starts_with("XDG_RUNTIME_DIR=") &&
        (!variable.starts_with("VELMORA_") || variable.starts_with("VELMORA_SCREENSHOT_")))
      request.env.push_back(variable);
  request.env.push_back("QT_QPA_PLATFORM=xcb");
  request.env.push_back("QT_SCALE_FACTOR=2");
  request.env.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
  request.env.push_back(std::string(kRoutingHomeVariable) + "=" + home.string());
  const auto run = testing::runLoggedOnScreen(std::move(request), "2560x1800", home / "run.log", 240);
  EXPECT_TRUE(run.ended) << "the run did not start or end within 240 s";
  EXPECT_TRUE(run.exitedZero) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

std::map<std::string, std::string> routedThread(const std::string& id, const std::string& title, const std::string& cwd,
                                          Date activity) {
  return {{"id", quoted(id)},
          {"rollout_path", quoted("sessions/" + id + ".jsonl")},
          {"cwd", quoted(cwd)},
          {"title", quoted(title)},
          {"updated_at_ms", std::to_string(millis(activity))},
          {"created_at_ms", std::to_string(millis(activity - std::chrono::minutes(30)))},
          {"thread_source", quoted("user")},
          {"source", quoted("vscode")}};
}

// The run itself, in the child under Xvfb; it runs only when started by the test above.
TEST(CodexRoutingEndToEndRun, DISABLED_TheSessionsWindowComesToTheFront) {
  const char* homeVariable = std::getenv(kRoutingHomeVariable);
  if (!homeVariable) GTEST_SKIP() << "started by CodexRoutingEndToEnd only";
  const fs::path home = homeVariable;
  ::setenv("HOME", home.c_str(), 1);
  testing::application();
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  const auto manager = testing::startWindowManager(std::getenv("DISPLAY"), home);
  ASSERT_TRUE(manager) << testing::readFile(home / "openbox.log");
  ASSERT_TRUE(testing::enableAccessibilityBus());

  // Two sessions of the project in the Codex folder, both shown by the running Codex app.
  const fs::path alpha = home / "Projects/alpha", codex = home / ".codex";
  const std::string login = "a0000000-0000-4000-8000-000000000001", release = "b0000000-0000-4000-8000-000000000002",
                    other = "c0000000-0000-4000-8000-000000000003";
  const auto now = std::chrono::system_clock::now();
  for (const auto& [id, minutes] : {std::pair{login, 20}, std::pair{release, 40}})
    write(codex / "sessions" / (id + ".jsonl"),
          "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id + "\"}}\n" + event("user_message") +
              event("task_complete", CodexLogLineGrammar::timestampText(now - std::chrono::minutes(minutes))));
  { CodexStateDatabase create(codex / "state_5.sqlite", kAllColumns); }
  CodexAppWriter writer(codex / "state_5.sqlite");
  writer.insert(routedThread(login, "Fix the login", alpha.string(), now - std::chrono::minutes(20)));
  writer.insert(routedThread(release, "Release notes", alpha.string(), now - std::chrono::minutes(40)));
  testing::writeFile(home / "fake.json",
                     "{\"threads\": {\"" + login + "\": {\"title\": \"Fix the login\", \"project\": \"alpha\"}, \"" +
                         release + "\": {\"title\": \"Release notes\", \"project\": \"alpha\"}, \"" + other +
                         "\": {\"title\": \"Elsewhere\", \"project\": \"beta\"}}, \"windows\": [\"" + login + "\", \"" +
                         other + "\", \"" + release + "\"]}");
  testing::ChildProcess fake(testing::helperPath("ChatGPT.app/Contents/MacOS/ChatGPT"), {"ChatGPT"},
                             {"FAKE_CODEX_SCRIPT=" + (home / "fake.json").string()}, home / "fake.log");
  auto native = codex::x11NativeWindows();
  const auto codexWindows = [&] {
    std::vector<codex::NativeWindow> out;
    if (const auto listed = native->windows())
      for (const auto& window : *listed)
        if (window.ownerPID == fake.pid()) out.push_back(window);
    return out;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return codexWindows().size() == 3; }, 30000)) << testing::readFile(home / "fake.log");
  const auto before = listing(codex);

  std::mutex linesMutex;
  std::vector<std::string> lines;
  Logger::setSink([&](const std::string& line) {
    std::lock_guard guard(linesMutex);
    lines.push_back(line);
  });
  const auto logged = [&](const std::string& text) {
    std::lock_guard guard(linesMutex);
    return std::ranges::any_of(lines, [&](const auto& line) { return line.find(text) != std::string::npos; });
  };
  QtMainActor actor{&testing::application()};
  auto host = testing::sealedAppStoreHost(actor, home);
  int beeps = 0;
  host.codexWindowRouter = makeDesktopCodexWindowRouter(
      actor, [&beeps] { ++beeps; }, {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR")}});
  testing::SealedAppWindow app(actor, host);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.window()));
  app.window().move(900, 150);  // beside the Codex windows, which the window manager cascades at the left

  const auto cellOf = [&](const std::string& id) -> CodexSessionRailCell* {
    for (auto* widget : app.window().findChildren<QWidget*>("page-overview"))
      if (auto* page = dynamic_cast<OverviewPage*>(widget))
        for (const auto& [project, rail] : page->rails())
          if (rail->model().projectRoot == alpha.string() && rail->isVisible() && rail->isEnabled())
            for (auto* child : rail->findChildren<QWidget*>())
              if (auto* cell = dynamic_cast<CodexSessionRailCell*>(child); cell && cell->session().id == id) return cell;
    return nullptr;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return cellOf(release) != nullptr; }, 60000));
  QTest::mouseClick(cellOf(release), Qt::LeftButton, {}, QPoint(14, 14));
  ASSERT_TRUE(QTest::qWaitFor([&] { return logged("Focused the exact Codex process and window for the requested session"); },
                              30000))
      << [&] {
           std::lock_guard guard(linesMutex);
           std::string all;
           for (const auto& line : lines) all += line + "\n";
           return all;
         }();
  const auto active = native->activeWindow();
  ASSERT_TRUE(active);
  const auto windows = codexWindows();
  ASSERT_EQ(std::ranges::count(windows, *active, &codex::NativeWindow::id), 1);
  // The thread's window is the third the fake made: the largest of its window numbers.
  EXPECT_EQ(*active, std::ranges::max(windows, {}, &codex::NativeWindow::id).id);
  EXPECT_EQ(beeps, 0);
  // In front of the other Codex windows (our own window floats above all by default).
  QTest::qWait(300);
  const auto stacking = *native->windows();
  const auto frontCodex = std::ranges::find_if(stacking, [&](const auto& window) { return window.ownerPID == fake.pid(); });
  ASSERT_NE(frontCodex, stacking.end());
  EXPECT_EQ(frontCodex->id, *active);
  QTest::qWait(200);
  if (const char* shots = std::getenv("VELMORA_SCREENSHOT_DIR")) {
    const auto file = fs::path(shots) / "codex-routing.png";
    EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(file.string()))) << file;
  }
  EXPECT_EQ(listing(codex), before);
  Logger::setSink(nullptr);
  app.quit();
}

}  // namespace
}  // namespace velmora::mac
