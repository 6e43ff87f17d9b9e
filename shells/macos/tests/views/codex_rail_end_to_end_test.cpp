// The Codex rail end to end: the sealed app under Xvfb, with the bundle's own engine, on a fixture
// home holding one project and a Codex folder whose state database the Codex app (Debian's sqlite3
// shell, another process) keeps open in write-ahead-log mode. For the project the database holds an
// active, a recently completed and an inactive thread, an automation thread, a subagent thread, and
// another project's thread. The card's rail lists exactly the first three, newest first, with their
// ordinals in creation order; a thread written meanwhile shows within one pass with the next
// ordinal; pressing the recently completed session shows it completed and stores its
// acknowledgement; and the app changes none of the Codex files. With VELMORA_SCREENSHOT_DIR set the
// window is saved as overview-codex-rail.png (overview-codex-rail-dark.png in the dark appearance).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QTest>

#include "codex/codex_state_fixture.hpp"
#include "codex_session_rail.hpp"
#include "overview_page.hpp"
#include "platform/spawn.hpp"
#include "qt_application.hpp"
#include "qt_main_actor.hpp"
#include "shell/build_mode.hpp"
#include "support/engine_fixtures.hpp"
#include "support/mac_test_support.hpp"
#include "views/sealed_app_window.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace testing::codex;
using Date = CodexSessionSummary::Date;

constexpr const char* kHomeVariable = "VELMORA_CODEX_RAIL_E2E_HOME";

TEST(CodexRailEndToEnd, TheRailOfAFixtureHomeUnderXvfb) {
  testing::TempDir dir;
  const fs::path home = fs::canonical(dir.path());
  testing::makeProject(home / "Projects/alpha", "-Dgw.port=23080");
  fs::create_directories(home / "Projects/beta");
  platform::SpawnRequest request;
  request.program = testing::signedBundleOfThisTest(home / "bundle").string();
  request.argv = {request.program, "--gtest_also_run_disabled_tests",
                  "--gtest_filter=CodexRailEndToEndRun.DISABLED_TheRailFromTheCodexFiles"};
  const char* scale = std::getenv("QT_SCALE_FACTOR");
  const bool doubled = scale && std::string_view(scale) == "2";
  for (auto& variable : platform::current_environment())
    if (!variable.starts_with("QT_QPA_PLATFORM=") &&
        (!variable.starts_with("VELMORA_") || variable.starts_with("VELMORA_SCREENSHOT_")))
      request.env.push_back(variable);
  request.env.push_back("QT_QPA_PLATFORM=xcb");
  request.env.push_back(std::string(kHomeVariable) + "=" + home.string());
  const auto run =
      testing::runLoggedOnScreen(std::move(request), doubled ? "2560x1800" : "1280x900", home / "run.log", 180);
  EXPECT_TRUE(run.ended) << "the run did not start or end within 180 s";
  EXPECT_TRUE(run.exitedZero) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

std::map<std::string, std::string> thread(const std::string& id, const std::string& cwd, Date activity,
                                          Date created, const std::string& threadSource = "user",
                                          const std::string& source = "vscode") {
  return {{"id", quoted(id)},
          {"rollout_path", quoted("sessions/" + id + ".jsonl")},
          {"cwd", quoted(cwd)},
          {"title", quoted("Work on " + id.substr(0, 8))},
          {"updated_at_ms", std::to_string(millis(activity))},
          {"created_at_ms", std::to_string(millis(created))},
          {"thread_source", quoted(threadSource)},
          {"source", quoted(source)}};
}

// The run itself, in the child under Xvfb; it runs only when started by the test above.
TEST(CodexRailEndToEndRun, DISABLED_TheRailFromTheCodexFiles) {
  const char* homeVariable = std::getenv(kHomeVariable);
  if (!homeVariable) GTEST_SKIP() << "started by CodexRailEndToEnd only";
  const fs::path home = homeVariable;
  ::setenv("HOME", home.c_str(), 1);
  testing::application();
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  const fs::path alpha = home / "Projects/alpha", codex = home / ".codex";

  // The Codex folder, in the Codex app's hands.
  const auto now = std::chrono::system_clock::now();
  const auto minutes = [](int n) { return std::chrono::minutes(n); };
  const std::string active = "A0000000-0000-4000-8000-000000000003", completed = "C0000000-0000-4000-8000-000000000002",
                    inactive = "10000000-0000-4000-8000-000000000001", automated = "B0000000-0000-4000-8000-000000000004",
                    subagent = "D0000000-0000-4000-8000-000000000005", elsewhere = "E0000000-0000-4000-8000-000000000006",
                    added = "F0000000-0000-4000-8000-000000000007";
  const auto rollout = [&](const std::string& id, const std::string& lastEvent, Date at) {
    write(codex / "sessions" / (id + ".jsonl"),
          "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id + "\"}}\n" + event("user_message") +
              event(lastEvent, CodexLogLineGrammar::timestampText(at)));
  };
  rollout(active, "task_started", now - minutes(1));
  rollout(completed, "task_complete", now - minutes(10));
  rollout(inactive, "turn_aborted", now - minutes(40));
  rollout(automated, "task_started", now - minutes(1));
  rollout(subagent, "task_started", now - minutes(1));
  rollout(elsewhere, "task_started", now - minutes(1));
  rollout(added, "task_started", now);
  // The inactive thread worked elsewhere; the global state assigns it to the project.
  write(codex / ".codex-global-state.json",
        "{\"thread-project-assignments\":{\"" + inactive + "\":{\"path\":\"" + alpha.string() +
            "\"}},\"local-projects\":{},\"unrelated\":true}");
  { CodexStateDatabase create(codex / "state_5.sqlite", kAllColumns); }
  CodexAppWriter writer(codex / "state_5.sqlite");
  writer.insert(thread(inactive, (home / "scratch").string(), now - minutes(40), now - minutes(90)));
  writer.insert(thread(completed, (alpha / "modules").string(), now - minutes(10), now - minutes(60)));
  writer.insert(thread(active, alpha.string(), now - minutes(1), now - minutes(30)));
  writer.insert(thread(automated, alpha.string(), now - minutes(1), now - minutes(20), "automation"));
  writer.insert(thread(subagent, alpha.string(), now - minutes(1), now - minutes(15), "user",
                       "{\"subagent\":{\"parent\":\"" + active + "\"}}"));
  writer.insert(thread(elsewhere, (home / "Projects/beta").string(), now - minutes(1), now - minutes(10)));

  QtMainActor actor{&testing::application()};
  const auto host = testing::sealedAppStoreHost(actor, home);
  testing::SealedAppWindow app(actor, host);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.window()));

  const auto rail = [&]() -> CodexSessionRail* {
    for (auto* widget : app.window().findChildren<QWidget*>("page-overview"))
      if (auto* page = dynamic_cast<OverviewPage*>(widget))
        for (const auto& [id, found] : page->rails())
          if (found->model().projectRoot == alpha.string() && found->isVisible()) return found;
    return nullptr;
  };
  // What the rail lists, from the top: the cells' labels, then the overflow menu's items.
  struct Listed {
    std::vector<std::string> labels;
    std::vector<std::string> ids;
    std::size_t cells = 0;
    std::size_t hidden = 0;
  };
  const auto listed = [&]() {
    Listed out;
    CodexSessionRail* shown = rail();
    if (!shown) return out;
    std::vector<CodexSessionRailCell*> cells;
    CodexSessionRailOverflowButton* overflow = nullptr;
    for (auto* widget : shown->findChildren<QWidget*>()) {
      if (auto* cell = dynamic_cast<CodexSessionRailCell*>(widget)) cells.push_back(cell);
      if (auto* more = dynamic_cast<CodexSessionRailOverflowButton*>(widget)) overflow = more;
    }
    std::sort(cells.begin(), cells.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    for (auto* cell : cells) {
      out.labels.push_back(cell->accessibleName().toStdString());
      out.ids.push_back(cell->session().id);
    }
    out.cells = cells.size();
    if (overflow)
      for (auto* item : overflow->menu()->actions()) {
        out.labels.push_back(item->toolTip().toStdString());
        out.ids.push_back(item->objectName().toStdString().substr(std::string("codex-session-overflow-item-").size()));
        ++out.hidden;
      }
    return out;
  };
  const std::string name = "alpha";
  const auto label = [&](int ordinal, const std::string& state) {
    return "ChatGPT Work session " + std::to_string(ordinal) + " for " + name + ", " + state;
  };

  ASSERT_TRUE(QTest::qWaitFor([&] { return listed().ids.size() == 3; }, 60000))
      << "sessions published: " << app.store->codexSessions().sessions().size();
  auto first = listed();
  EXPECT_EQ(first.ids, (std::vector<std::string>{active, completed, inactive}));
  EXPECT_EQ(first.labels, (std::vector<std::string>{label(3, "in progress"), label(2, "completed recently"),
                                                     label(1, "inactive")}));
  EXPECT_EQ(first.cells + first.hidden, 3u);
  auto* create = rail()->findChild<QWidget*>(QString::fromStdString("codex-new-session-" + alpha.string()));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->accessibleName().toStdString(), "New ChatGPT Work session for " + name);
  if (const char* shots = std::getenv("VELMORA_SCREENSHOT_DIR")) {
    // The window with the overflow menu open beside it, so every listed state shows, once the card
    // is actionable. The rail builds its controls again whenever what it shows changes (the card's
    // first layout passes resize it, a discovery pass disables it), and the menu goes with its
    // button: it is opened again until one stays open through the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rail() && rail()->isEnabled(); }, 30000));
    QPointer<QMenu> menu;
    bool overflows = false;
    for (int attempt = 0; attempt < 20 && (!overflows || !menu); ++attempt) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return rail() != nullptr; }, 5000));
      overflows = false;
      for (auto* widget : rail()->findChildren<QWidget*>())
        if (auto* overflow = dynamic_cast<CodexSessionRailOverflowButton*>(widget)) {
          overflows = true;
          menu = overflow->menu();
          menu->popup(overflow->mapToGlobal(QPoint(28, 0)));
        }
      QTest::qWait(400);
      if (!overflows) break;
    }
    ASSERT_TRUE(!overflows || menu) << "the rail built its overflow button again during every wait";
    const QPixmap window = app.window().grab();
    const QRect frame = app.window().geometry();
    QRect area = frame;
    if (menu) area = area.united(menu->geometry());
    const qreal ratio = window.devicePixelRatio();
    QPixmap shot(area.size() * ratio);
    shot.setDevicePixelRatio(ratio);
    shot.fill(Qt::transparent);
    {
      QPainter painter(&shot);
      painter.drawPixmap(frame.topLeft() - area.topLeft(), window);
      if (menu) painter.drawPixmap(menu->geometry().topLeft() - area.topLeft(), menu->grab());
    }
    if (menu) menu->hide();
    const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
    const bool dark = appearance && std::string_view(appearance) == "dark";
    const auto file = fs::path(shots) / (dark ? "overview-codex-rail-dark.png" : "overview-codex-rail.png");
    EXPECT_TRUE(shot.save(QString::fromStdString(file.string()))) << file;
  }

  // A thread the Codex app writes now shows within one 15 s pass, with the next ordinal.
  writer.insert(thread(added, alpha.string(), now, now));
  const auto before = listing(codex);
  ASSERT_TRUE(QTest::qWaitFor([&] { return listed().ids.size() == 4; }, 25000));
  const auto second = listed();
  EXPECT_EQ(second.ids.front(), added);
  EXPECT_EQ(second.labels.front(), label(4, "in progress"));

  // Pressing the recently completed session (a cell, or its item of the overflow menu), once the
  // card is actionable (a discovery pass in progress disables it).
  ASSERT_TRUE(QTest::qWaitFor([&] { return rail() && rail()->isEnabled(); }, 30000));
  // The press may build the rail again: nothing found before it is touched after it.
  const auto press = [&] {
    for (auto* widget : rail()->findChildren<QWidget*>())
      if (auto* cell = dynamic_cast<CodexSessionRailCell*>(widget); cell && cell->session().id == completed) {
        QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(14, 14));
        return true;
      }
    for (auto* widget : rail()->findChildren<QWidget*>())
      if (auto* overflow = dynamic_cast<CodexSessionRailOverflowButton*>(widget))
        for (auto* item : overflow->menu()->actions())
          if (item->objectName().endsWith(QString::fromStdString(completed))) {
            item->trigger();
            return true;
          }
    return false;
  };
  ASSERT_TRUE(press());
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const auto now = listed();
    const auto at = std::find(now.ids.begin(), now.ids.end(), completed);
    return at != now.ids.end() && now.labels[at - now.ids.begin()] == label(2, "completed");
  }, 5000)) << ::testing::PrintToString(listed().labels);
  ASSERT_TRUE(app.store->userDefaults().synchronize());
  const auto stored = UserDefaults(home / "Library/Preferences/com.dunmere.velmora.json")
                          .object(CodexSessionController::acknowledgedCompletionsKey);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::get<UserDefaults::Dictionary>(*stored).contains(completed));
  // The pass that showed the new thread read the files after the Codex app wrote them: none of
  // them changed since.
  EXPECT_EQ(listing(codex), before);
  app.quit();
}

}  // namespace
}  // namespace velmora::mac
