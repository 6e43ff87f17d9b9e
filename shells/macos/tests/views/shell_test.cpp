// The shell over a real store and the real engine: the workspace pages found by their names with
// the fixture projects and a fake server, the top bar's tabs, the tray menu built from the core's
// items and its navigation, the quit sequence; and the assembled bundle ended by SIGTERM and
// SIGINT with status 0 and no engine child left. With VELMORA_SCREENSHOT_DIR set, the pages and
// the tray menu are saved there as PNG files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QStyleOption>
#include <QToolButton>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include "appearance_bridge.hpp"
#include "digest/sha256.hpp"
#include "overview_page.hpp"
#include "platform/spawn.hpp"
#include "qt_application.hpp"
#include "qt_main_actor.hpp"
#include "server_settings/server_start_memory_preference.hpp"
#include "shell.hpp"
#include "shell/app_delegate.hpp"
#include "shell/build_mode.hpp"
#include "shell/single_instance.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;

using testing::application;

void saveShellScreenshot(QWidget& widget, const char* name) {
  const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR");
  if (!dir) return;
  widget.grab().save(QString::fromStdString((fs::path(dir) / name).string()));
}

// A dialog's picture, "-dark" added in the dark appearance.
void saveDialogScreenshot(QWidget& dialog, const std::string& name) {
  const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
  const bool dark = appearance && std::string_view(appearance) == "dark";
  saveShellScreenshot(dialog, (name + (dark ? "-dark.png" : ".png")).c_str());
}

template <class T>
QList<T*> shown(QWidget& root, const char* name) {
  QList<T*> found;
  for (T* widget : root.findChildren<T*>(name))
    if (widget->isVisibleTo(&root)) found.push_back(widget);
  return found;
}

QStringList texts(QWidget& root, const char* name) {
  QStringList list;
  for (QLabel* label : shown<QLabel>(root, name)) list.push_back(label->text());
  return list;
}

class ShellWithTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    port = testing::freeLoopbackPort();
    alpha = testing::makeProject(dir.path() / "Projects/alpha", "-Dgw.port=" + std::to_string(port));
    testing::makeProject(dir.path() / "Projects/beta", "-Dgw.port=8180");
    server = testing::startFakeServer(testing::makeFakeJdk(dir.path() / "jdk"), alpha, port);
    StoreHost host;
    host.actor = &actor;
    host.userDefaults = std::make_shared<UserDefaults>(dir.path() / "Library/Preferences/com.dunmere.velmora.json");
    // Screenshots in a chosen appearance: stored as the user's choice and applied as the app does.
    const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
    const auto mode = applicationAppearanceModeFromRawValue(appearance ? appearance : "");
    if (mode) ApplicationAppearancePreference::persist(*mode, *host.userDefaults);
    host.bundle = AppBundle::forExecutable(testing::engineBinary());
    host.environment = {{"HOME", dir.path().string()}, {"VELMORA_CLI_PATH", testing::engineBinary()}};
    host.processName = "VelmoraMac";
    host.homeDirectory = dir.path().string();
    host.currentDirectory = dir.path().string();
    store = makeDisabledAccountStore(host, true);
    if (mode) ApplicationAppearanceBridge::apply(store->applicationAppearanceMode());
    bridge = std::make_unique<StoreBridge>(store);
    delegate.store = store;
    shell = std::make_unique<Shell>(*bridge, SoftwareUpdateController::make(host.bundle), [this] {
      ++quitRequests;
      delegate.applicationShouldTerminate([this] { ++terminations; });
    });
    store->startApplicationServicesIfNeeded();
    shell->show();
    // Offscreen windows never make the app active; the test plays the system's notice.
    store->setApplicationActive(true);
  }
  void TearDown() override {
    ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::system);
    shell.reset();
    bridge.reset();
    store->stopProcessPolling();
    store.reset();
    EXPECT_TRUE(QTest::qWaitFor([] { return ActorTask::liveCount() == 0; }, 20000));
  }
  QWidget& window() { return shell->window(); }
  void clickTab(const char* name) {
    auto tabs = shown<QToolButton>(window(), name);
    ASSERT_EQ(tabs.size(), 1) << name;
    QTest::mouseClick(tabs[0], Qt::LeftButton);
    QTest::qWait(50);
  }

  testing::TempDir dir;
  // The engine runs in the app's own environment.
  testing::ScopedEnv home{"HOME", dir.path().string()};
  std::uint16_t port = 0;
  fs::path alpha;
  std::unique_ptr<testing::ChildProcess> server;
  QtMainActor actor{&application()};
  std::shared_ptr<AppStore> store;
  std::unique_ptr<StoreBridge> bridge;
  AppDelegate delegate{actor};
  std::unique_ptr<Shell> shell;
  int quitRequests = 0;
  int terminations = 0;
};

TEST_F(ShellWithTheEngine, ShowsTheProjectsAndTheServerOnTheWorkspacePages) {
  EXPECT_EQ(window().objectName(), "main");
  EXPECT_EQ(window().windowTitle(), "Velmora");
  // Local workspace: overview, instances and the settings button; no devices tab, no profile.
  EXPECT_EQ(shown<QToolButton>(window(), "top-tab-overview").size(), 1);
  EXPECT_EQ(shown<QToolButton>(window(), "top-tab-projects").size(), 1);
  EXPECT_EQ(shown<QToolButton>(window(), "top-tab-settings").size(), 1);
  EXPECT_TRUE(shown<QToolButton>(window(), "top-tab-devices").isEmpty());
  EXPECT_TRUE(shown<QToolButton>(window(), "top-tab-profile").isEmpty());

  // The overview shows both projects as cards, alpha's with the fake server.
  const auto overview = [&]() -> OverviewPage* {
    auto pages = shown<QWidget>(window(), "page-overview");
    return pages.isEmpty() ? nullptr : dynamic_cast<OverviewPage*>(pages[0]);
  };
  const auto serverCount = [&](const std::string& title) -> std::size_t {
    if (!overview()) return 0;
    for (const auto& [id, card] : overview()->cards())
      if (card->model().group.ide.displayName() == title) return card->model().group.servers.size() + 1;
    return 0;
  };
  const auto overviewReady = [&] { return serverCount("alpha") == 2 && serverCount("beta") == 1; };
  ASSERT_TRUE(QTest::qWaitFor(overviewReady, 60000)) << store->processScanError().value_or("");
  const auto cardsShown = [&] {
    for (const auto& [id, card] : overview()->cards())
      if (shown<QWidget>(window(), ("overview-server-status-" + id).c_str()).size() != 1 ||
          shown<QWidget>(window(), ("overview-space-" + id).c_str()).size() != 1)
        return false;
    return true;
  };
  EXPECT_TRUE(QTest::qWaitFor(cardsShown, 5000));
  // The compact overview tabs show symbols only.
  EXPECT_FALSE(shown<QToolButton>(window(), "top-tab-overview")[0]->text().contains("Overview"));
  // The overview's window: its compact width (with the Codex rails, on by default), fixed, and the
  // page's natural height.
  const int compact = static_cast<int>(MainContentSizing::overviewCompactContentWidth(
      store->showsOverviewLightningSwitch(), store->showsCodexOverviewShortcuts()));
  const auto fitsItsPage = [&] {
    auto areas = shown<QScrollArea>(window(), nullptr);
    if (areas.isEmpty() || window().width() != compact || window().maximumWidth() != compact) return false;
    const QWidget* content = areas[0]->widget();
    return !areas[0]->verticalScrollBar()->isVisible() && content->height() >= content->sizeHint().height();
  };
  EXPECT_TRUE(QTest::qWaitFor(fitsItsPage, 5000)) << window().width() << "x" << window().height();
  saveShellScreenshot(window(), "main-window-overview.png");

  clickTab("top-tab-projects");
  // Another tab opens as wide as the screen allows, resizable from 560 points.
  const int borders = window().frameGeometry().width() - window().width();
  const int wide = std::min(1293, window().screen()->availableGeometry().width() - borders);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window().width() == wide && window().minimumWidth() == 560; }, 5000))
      << window().width();
  EXPECT_EQ(window().maximumHeight(), QWIDGETSIZE_MAX);
  EXPECT_EQ(store->selection(), AppStore::Selection::projects);
  ASSERT_EQ(shown<QWidget>(window(), "page-projects").size(), 1);
  // The Projects page lists both projects (in its sidebar, or its picker in a narrow window) and shows the first.
  const auto rows = [&] {
    QStringList names;
    for (auto* row : window().findChildren<QAbstractButton*>(QRegularExpression("^projects-sidebar-project-")))
      if (row->isVisibleTo(&window())) names.push_back(row->toolTip());
    for (auto* picker : shown<QComboBox>(window(), "projects-compact-picker"))
      for (int i = 0; i < picker->count(); ++i) names.push_back(picker->itemText(i));
    return names;
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return rows() == QStringList{"alpha", "beta"}; }, 5000)) << rows().join(", ").toStdString();
  EXPECT_EQ(window().findChildren<QWidget*>(QRegularExpression("^projects-detail-")).size(), 1);
  EXPECT_TRUE(shown<QToolButton>(window(), "top-tab-projects")[0]->isChecked());
  EXPECT_TRUE(shown<QToolButton>(window(), "top-tab-projects")[0]->text().contains("Instances"));
  saveShellScreenshot(window(), "main-window-instances.png");
  // The Build Accelerator preload follows the project the page shows, and then the one the user picks.
  const auto idOf = [&](const std::string& name) {
    for (const auto& entry : store->discovery().projectsIDEs())
      if (entry.displayName() == name) return std::optional(entry.id());
    return std::optional<std::string>();
  };
  EXPECT_EQ(store->buildAccelerator().selectedProjectIDForBuildAcceleratorPreload, idOf("alpha"));
  // The sidebar's row, or the picker's item in a narrow window.
  for (auto* row : window().findChildren<QAbstractButton*>(QRegularExpression("^projects-sidebar-project-")))
    if (row->isVisibleTo(&window()) && row->toolTip() == "beta") QTest::mouseClick(row, Qt::LeftButton);
  for (auto* picker : shown<QComboBox>(window(), "projects-compact-picker")) {
    const int beta = picker->findText("beta");
    picker->setCurrentIndex(beta);
    emit picker->activated(beta);
  }
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return store->buildAccelerator().selectedProjectIDForBuildAcceleratorPreload == idOf("beta"); }, 5000));

  clickTab("top-tab-settings");
  // The page shows once the store's change has reached the window (a busy machine takes longer).
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown<QWidget>(window(), "page-settings").size() == 1; }, 5000));
  EXPECT_TRUE(shown<QToolButton>(window(), "top-tab-settings")[0]->isChecked());
  // No tab matches the settings section.
  for (auto* tab : shown<QToolButton>(window(), "top-tab-overview")) EXPECT_FALSE(tab->isChecked());
  saveShellScreenshot(window(), "main-window-settings.png");

  // The window floats while the switch is on (its default) and drops to the normal level without closing.
  EXPECT_TRUE(window().windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  store->isMainWindowAlwaysOnTop.set(false);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window().windowFlags().testFlag(Qt::WindowStaysOnTopHint); }, 2000));
  EXPECT_TRUE(window().isVisible());

  // The Servers page lists the same server from the scan.
  store->selection.set(AppStore::Selection::servers);
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown<QWidget>(window(), "page-servers").size() == 1; }, 5000));
  EXPECT_EQ(texts(window(), "process-subtitle").filter(QString("PID %1").arg(server->pid())).size(), 1);
}

// An assistive technology's or a test driver's activation is the tab's toggle action, never a
// click: the page follows it as it follows a click.
TEST_F(ShellWithTheEngine, EachTabsAccessibleToggleSwitchesThePage) {
  for (const auto& [tab, page] : {std::pair{"top-tab-projects", "page-projects"},
                                  {"top-tab-settings", "page-settings"},
                                  {"top-tab-overview", "page-overview"}}) {
    SCOPED_TRACE(tab);
    auto buttons = shown<QToolButton>(window(), tab);
    ASSERT_EQ(buttons.size(), 1);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(buttons[0]);
    ASSERT_TRUE(accessible && accessible->actionInterface());
    const QString toggle = QAccessibleActionInterface::toggleAction();
    ASSERT_TRUE(accessible->actionInterface()->actionNames().contains(toggle));
    accessible->actionInterface()->doAction(toggle);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown<QWidget>(window(), page).size() == 1; }, 5000));
    buttons = shown<QToolButton>(window(), tab);
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_TRUE(buttons[0]->isChecked());
  }
  // Toggling the checked tab again leaves it checked and its page shown.
  QAccessible::queryAccessibleInterface(shown<QToolButton>(window(), "top-tab-overview")[0])
      ->actionInterface()
      ->doAction(QAccessibleActionInterface::toggleAction());
  QTest::qWait(50);
  EXPECT_TRUE(shown<QToolButton>(window(), "top-tab-overview")[0]->isChecked());
  EXPECT_EQ(store->selection(), AppStore::Selection::overview);
}

// The store's status line of the last action (a Build's completion, say) stands whole under the
// workspace pages, not under the overview, whose window is sized to its cards.
TEST_F(ShellWithTheEngine, TheStatusLineOfTheLastActionShowsUnderThePage) {
  const auto line = [&] { return window().findChild<QLabel*>("main-status-line"); };
  ASSERT_TRUE(line());
  clickTab("top-tab-projects");
  const std::string text = "Build completed in 12.3s";
  store->statusText.set(text);
  ASSERT_TRUE(QTest::qWaitFor([&] { return line()->isVisible() && line()->text() == QString::fromStdString(text); }, 2000));
  EXPECT_GE(line()->width(), line()->fontMetrics().horizontalAdvance(line()->text()));
  clickTab("top-tab-overview");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !line()->isVisible(); }, 2000));
}

TEST(AppearanceBridge, ChoiceSetsTheApplicationPaletteAndSystemGivesItBack) {
  application();
  const QPalette system = QApplication::palette();
  ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::dark);
  EXPECT_EQ(ApplicationAppearanceBridge::current(), ColorScheme::dark);
  EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 100);
  // A proof scheme wins over the mode.
  ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::dark, ColorScheme::light);
  EXPECT_GT(QApplication::palette().color(QPalette::Window).lightness(), 200);
  ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::system);
  EXPECT_EQ(ApplicationAppearanceBridge::current(), std::nullopt);
  EXPECT_EQ(QApplication::palette(), system);
}

// In the dark appearance an unchecked check box keeps a visible outline, and placeholders stand out
// from their field.
TEST(AppearanceBridge, DarkCheckBoxesAndPlaceholdersAreVisible) {
  application();
  ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::dark);
  QCheckBox box("Detailed");
  box.resize(120, 24);
  const QImage image = box.grab().toImage();
  QStyleOptionButton option;
  option.initFrom(&box);
  const QRect indicator = box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
  const int window = box.palette().color(QPalette::Window).lightness();
  int brightest = 0;
  for (int x = indicator.left(); x <= indicator.right(); ++x)
    brightest = std::max(brightest, QColor(image.pixel(x, indicator.center().y())).lightness());
  EXPECT_GT(brightest - window, 60) << "indicator edge " << brightest << " on window " << window;
  const QPalette palette = QApplication::palette();
  EXPECT_GT(palette.color(QPalette::PlaceholderText).lightness() - palette.color(QPalette::Base).lightness(), 110);
  ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::system);
}

TEST(AboutPanel, ReleaseLineAndCredits) {
  using namespace std::chrono;
  const auto date = sys_days(2026y / March / 15) + 23h + 59min;  // still the 15th in UTC
  EXPECT_EQ(Shell::releaseDateText(date, QLocale(QLocale::English, QLocale::UnitedStates)), "Released Mar 15, 2026");
  const QLocale german(QLocale::German, QLocale::Germany);
  EXPECT_TRUE(Shell::releaseDateText(date, german).startsWith("Released 15."))
      << Shell::releaseDateText(date, german).toStdString();
  EXPECT_TRUE(Shell::aboutCredits(date, german).contains(Shell::releaseDateText(date, german)));
  EXPECT_FALSE(Shell::aboutCredits(std::nullopt, german).contains("Released"));
}

TEST_F(ShellWithTheEngine, TrayMenuNavigatesAndQuitsThroughTheDelegateOnce) {
  QStringList titles;
  for (QAction* action : shell->trayMenu().actions()) titles.push_back(action->isSeparator() ? "-" : action->text());
  EXPECT_EQ(titles.size(), 9);
  const QStringList expected{"Overview",      "Instances",          "-", "Settings…",   "-",
                             "About Velmora", "Check for Updates…", "-", "Quit Velmora"};
  for (int i = 0; i < expected.size() && i < titles.size(); ++i) EXPECT_TRUE(titles[i].endsWith(expected[i])) << i;
  auto* quit = shell->trayMenu().findChild<QAction*>("quit-velmora");
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  EXPECT_EQ(shell->trayMenu().findChild<QAction*>("tray-settings")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  shell->trayMenu().adjustSize();
  saveShellScreenshot(shell->trayMenu(), "tray-menu.png");

  window().hide();
  shell->trayMenu().findChild<QAction*>("tray-projects")->trigger();
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(store->selection(), AppStore::Selection::projects);
  shell->trayMenu().findChild<QAction*>("tray-settings")->trigger();
  EXPECT_EQ(store->selection(), AppStore::Selection::settings);

  // Without a tray host, closing the window is a quit request; a second request is absorbed.
  ASSERT_EQ(shell->trayIcon(), nullptr);
  window().close();
  quit->trigger();
  EXPECT_EQ(quitRequests, 2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return terminations > 0; }, 30000));
  QTest::qWait(100);
  EXPECT_EQ(terminations, 1);
  EXPECT_FALSE(store->isProcessMonitoringActive());
}

TEST_F(ShellWithTheEngine, AlertsConfirmationsAndTheFailureSheetRunTheirStoreOperations) {
  std::vector<std::string> hooks;
  store->hookObserver = [&](std::string_view name) { hooks.emplace_back(name); };
  const auto find = [](const char* name) -> QWidget* {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->objectName() == name && widget->isVisible()) return widget;
    return nullptr;
  };

  // A plain alert: OK dismisses it in the store.
  store->serverActionSafetyAlert.set(ServerActionSafetyAlert::plain("Server not stopped", "It changed meanwhile"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("server-action-alert") != nullptr; }, 2000));
  auto* alert = static_cast<QMessageBox*>(find("server-action-alert"));
  EXPECT_EQ(alert->text(), "It changed meanwhile");
  EXPECT_TRUE(alert->informativeText().isEmpty());
  alert->button(QMessageBox::Ok)->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !store->serverActionSafetyAlert().has_value(); }, 2000));
  // The Build Accelerator's selection refusal says where the page has the two values.
  store->serverActionSafetyAlert.set(
      ServerActionSafetyAlert::plain("Build unavailable", std::string(BuildAcceleratorSelectionRefusal::message)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("server-action-alert") != nullptr; }, 2000));
  alert = static_cast<QMessageBox*>(find("server-action-alert"));
  EXPECT_TRUE(alert->informativeText().contains("in the project's Configuration under Application"));
  EXPECT_TRUE(alert->informativeText().contains("IDEA_HOME"));
  alert->button(QMessageBox::Ok)->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !store->serverActionSafetyAlert().has_value(); }, 2000));

  // A guarded command: Cancel clears it; the destructive button runs it, then clears it.
  EngineCommandTemplate guarded;
  guarded.id = "clean";
  guarded.title = "Clean";
  guarded.risk = CommandRisk::destructive;
  guarded.arguments = {"help"};  // a run of the real engine that succeeds
  guarded.needsProjectRoot = false;
  std::vector<bool> started;
  for (const char* button : {"confirmation-cancel", "confirmation-destructive"}) {
    store->commandToConfirm.set(guarded);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("confirmation-dialog") != nullptr; }, 2000)) << button;
    auto* dialog = find("confirmation-dialog");
    EXPECT_EQ(dialog->findChild<QAbstractButton*>("confirmation-destructive")->text(), "Run Clean");
    dialog->findChild<QAbstractButton*>(button)->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !store->commandToConfirm().has_value(); }, 2000)) << button;
    started.push_back(store->foreground().isRunning());
    QTest::qWait(50);
  }
  // Only the confirmed one took the command slot, as a plain engine run.
  EXPECT_EQ(started, (std::vector<bool>{false, true}));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !store->foreground().isRunning(); }, 30000));
  EXPECT_TRUE(store->statusText().starts_with("Completed in ")) << store->statusText();

  // Deleting a project folder asks first, and Return is Cancel: the folder stays. The discovery
  // runs beside the steps above and may still be on its way in a slower (sanitized) build.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !store->discovery().projectsIDEs().empty(); }, 30000));
  const auto doomed = store->discovery().projectsIDEs().front();
  store->projectDelete().projectDeleteToConfirm.set(ProjectDeleteConfirmation{
      "delete-1", doomed, doomed.id(), doomed.displayName(), doomed.projectRoot(), "Server", "", false});
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("confirmation-dialog") != nullptr; }, 2000));
  auto* deletion = static_cast<QMessageBox*>(find("confirmation-dialog"));
  EXPECT_EQ(deletion->defaultButton(), deletion->findChild<QAbstractButton*>("confirmation-cancel"));
  QTest::keyClick(deletion, Qt::Key_Return);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !store->projectDelete().projectDeleteToConfirm().has_value(); }, 2000));
  EXPECT_FALSE(store->projectDelete().currentProjectDeleteKey().has_value());
  EXPECT_TRUE(fs::exists(doomed.projectRoot()));

  // A failure with details: the sheet, its switch stored at once, Copy Details and Close.
  auto failed = ServerActionSafetyAlert::plain("Start failed", "see below");
  failed.details = CommandFailureDetails("Start Server", 0, "The server did not start", {"port in use"}, "one line\n");
  failed.showsServerStartMemoryToggle = true;
  store->serverActionSafetyAlert.set(failed);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("failure-details-sheet") != nullptr; }, 2000));
  auto* sheet = find("failure-details-sheet");
  EXPECT_EQ(sheet->findChild<QLabel*>("failure-exit")->text(), "Exit 0");
  EXPECT_EQ(sheet->findChild<QLabel*>("failure-line-count")->text(), "1 line");
  // Its title stands on one line across the sheet.
  auto* title = sheet->findChild<QLabel*>("failure-title");
  ASSERT_TRUE(title);
  EXPECT_GE(title->width(), title->fontMetrics().horizontalAdvance(title->text()));
  EXPECT_LT(title->height(), 2 * title->fontMetrics().lineSpacing());
  auto* toggle = sheet->findChild<QCheckBox*>("failure-block-server-start-on-low-memory");
  ASSERT_NE(toggle, nullptr);
  toggle->setChecked(!toggle->isChecked());
  EXPECT_EQ(store->blockServerStartOnLowMemory(), toggle->isChecked());
  EXPECT_EQ(ServerStartMemoryPreference::load(store->userDefaults()), toggle->isChecked());
  sheet->findChild<QPushButton*>("failure-copy-details")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), failed.details->copyText());
  sheet->findChild<QPushButton*>("failure-close")->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !store->serverActionSafetyAlert().has_value(); }, 2000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return find("failure-details-sheet") == nullptr; }, 2000));

  // A prepared restore: Cancel dismisses it; Restore Database hands the record to the store, which
  // finds no plan of that row any more and says so.
  DatabaseRestoreConfirmation restore{"plan-1", DatabaseRestoreRowKey("/w/p"), "Claims", {}, {}};
  restore.report.applicationName = "Server";
  restore.report.environment = "local";
  restore.report.targetLabel = "db/pc.mv.db";
  restore.report.backupPath = "/Users/dev/Backups/claims-2026-12-27.mv.db";
  for (const char* button : {"confirmation-cancel", "confirmation-destructive"}) {
    restore.id = std::string("plan-") + button;
    store->database().databaseRestoreToConfirm.set(restore);
    ASSERT_TRUE(QTest::qWaitFor([&] { return find("confirmation-dialog") != nullptr; }, 2000)) << button;
    auto* dialog = static_cast<QMessageBox*>(find("confirmation-dialog"));
    EXPECT_EQ(dialog->text(), "Restore database?");
    saveDialogScreenshot(*dialog, "restore-confirmation");
    EXPECT_TRUE(dialog->informativeText().startsWith("Project: Claims\nApplication: Server"));
    EXPECT_EQ(dialog->findChild<QAbstractButton*>("confirmation-destructive")->text(), "Restore Database");
    dialog->findChild<QAbstractButton*>(button)->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !store->database().databaseRestoreToConfirm().has_value(); }, 2000))
        << button;
    QTest::qWait(50);
  }
  EXPECT_EQ(store->statusText(), "Restore plan expired");
  store->serverActionSafetyAlert.set(std::nullopt);

  // A clone on a nearly full volume asks first; Cancel drops the request.
  ProjectCloneConfirmation clone{"clone-1", IdeDiscoveryEntry(IdeDiscoveryEntry::Fields{}), "/w/p", false, 5, "2.0 GB",
                                 "4.0 GB"};
  store->projectClone().projectCloneToConfirm.set(clone);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("confirmation-dialog") != nullptr; }, 2000));
  auto* cloneDialog = static_cast<QMessageBox*>(find("confirmation-dialog"));
  EXPECT_EQ(cloneDialog->text(), "Clone with low disk space?");
  EXPECT_EQ(cloneDialog->informativeText().toStdString(), clone.message());
  cloneDialog->findChild<QAbstractButton*>("confirmation-cancel")->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !store->projectClone().projectCloneToConfirm().has_value(); }, 2000));

  // An approved SQL plan: Cancel drops it and says so.
  IdeDiscoveryEntry::Fields claims;
  claims.id = "claims";
  claims.displayName = "Claims";
  SQLApplyConfirmation apply{"sql-1", {}, IdeDiscoveryEntry(claims), "/w/p", "Server", "local", {}};
  apply.plan.executor.sha256 = std::string(64, 'e');
  apply.plan.version = 3;
  apply.plan.applicationName = "Server";
  apply.plan.environment = "local";
  apply.plan.approvalDigest = std::string(64, 'c');
  apply.plan.target = {"localhost", 1433, "pc", "sql_login", "encrypt_and_verify_certificate", false, {}, {}};
  apply.plan.executor.canonicalPath = "/opt/mssql-tools18/bin/sqlcmd";
  apply.plan.scripts = {{"1. policyperiod_cleanup.sql", std::string(64, 'a'), 1},
                        {"5. cleanup_index_rebuild.sql", std::string(64, 'b'), 1}};
  store->sql().sqlApplyToConfirm.set(apply);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("confirmation-dialog") != nullptr; }, 2000));
  auto* sqlDialog = static_cast<QMessageBox*>(find("confirmation-dialog"));
  EXPECT_EQ(sqlDialog->text(), "Run approved SQL snapshot?");
  saveDialogScreenshot(*sqlDialog, "sql-apply-approval");
  EXPECT_EQ(sqlDialog->findChild<QAbstractButton*>("confirmation-destructive")->text(), "Run 2 SQL Scripts");
  sqlDialog->findChild<QAbstractButton*>("confirmation-cancel")->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !store->sql().sqlApplyToConfirm().has_value(); }, 2000));
  EXPECT_EQ(store->statusText(), "SQL Apply cancelled");
  store->hookObserver = nullptr;
}

struct BundleRun {
  int status = -1;
  bool engineChildLeft = true;
  std::string log;  // the app's standard error, for a failure's message
};

// The engine children of a run are the helper executable with the run's HOME.
bool engineRunsWithHome(const fs::path& home) {
  const std::string helper = "/Contents/Helpers/VelmoraHelper.app/Contents/MacOS/Velmora";
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || !exe.string().ends_with(helper)) continue;
    std::ifstream environ(entry.path() / "environ");
    std::string variable;
    while (std::getline(environ, variable, '\0'))
      if (variable == "HOME=" + home.string()) return true;
  }
  return false;
}

BundleRun runBundleAndSignal(int signal, const fs::path& home) {
  platform::SpawnRequest request;
  request.program = velmora::mac::testing::macBundleDir() + "/Contents/MacOS/VelmoraMac";
  request.argv = {request.program};
  for (auto& variable : platform::current_environment())
    if (!variable.starts_with("HOME=") && !variable.starts_with("VELMORA_")) request.env.push_back(variable);
  request.env.push_back("QT_QPA_PLATFORM=offscreen");
  request.env.push_back("HOME=" + home.string());
  const fs::path log = home / ("bundle-" + std::to_string(signal) + ".log");
  platform::UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  request.out = platform::Stdio::null();
  request.err = platform::Stdio::from_fd(logFd.get());
  auto child = platform::spawn(request);
  if (!child) return {};
  // The signal comes while an engine run of the app's first scans or discovery is in flight. A
  // fixed wait could end before the app has even reached its handler on a busy machine.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!engineRunsWithHome(home) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(child->pid, signal);
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child->pidfd.get()), &info, WEXITED);
  BundleRun run;
  run.status = info.si_code == CLD_EXITED ? info.si_status : 1000 + info.si_status;
  run.engineChildLeft = engineRunsWithHome(home);
  run.log = testing::readFile(log);
  return run;
}

TEST(Bundle, EndsWithStatusZeroOnSigtermAndSigintLeavingNoEngineChild) {
  testing::TempDir home;
  testing::makeProject(home.path() / "Projects/alpha", "-Dgw.port=8080");
  for (const int signal : {SIGTERM, SIGINT}) {
    const auto run = runBundleAndSignal(signal, home.path());
    EXPECT_EQ(run.status, 0) << signal << "\n" << run.log;
    EXPECT_FALSE(run.engineChildLeft) << signal << "\n" << run.log;
  }
  EXPECT_TRUE(std::filesystem::exists(velmora::mac::testing::macBundleDir() +
                                      "/Contents/Helpers/VelmoraHelper.app/Contents/MacOS/Velmora"));
}

// A copy of the built app as a production bundle: the stable flag and a root-owned manifest with
// the executable's SHA-256, the engine linked at its helper path.
fs::path makeProductionBundle(const fs::path& root) {
  const fs::path contents = root / "Velmora.app/Contents";
  const fs::path executable = contents / "MacOS/VelmoraMac";
  fs::create_directories(executable.parent_path());
  fs::copy_file(velmora::mac::testing::macBundleDir() + "/Contents/MacOS/VelmoraMac", executable);
  testing::writeFile(contents / "Info.json",
                     R"({"CFBundleIdentifier": "com.dunmere.velmora", "CFBundleExecutable": "VelmoraMac", )"
                     R"("VelmoraStableDistributionBuild": true})");
  const fs::path helper = contents / "Helpers/VelmoraHelper.app/Contents/MacOS/Velmora";
  fs::create_directories(helper.parent_path());
  fs::create_symlink(testing::engineBinary(), helper);
  const fs::path manifest = contents / "CodeSignature/manifest.json";
  testing::writeFile(manifest, R"({"executables": {"MacOS/VelmoraMac": ")" +
                                   digest::sha256_hex(testing::readFile(executable)) + R"("}})");
  ::chmod(manifest.c_str(), 0644);
  return executable;
}

struct AppCopy {
  platform::SpawnedChild child;
  fs::path log;
  // The exit status once it ended within `seconds`, else nothing.
  std::optional<int> waitExit(int seconds) {
    pollfd fd{child.pidfd.get(), POLLIN, 0};
    if (::poll(&fd, 1, seconds * 1000) <= 0) return std::nullopt;
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd.get()), &info, WEXITED);
    return info.si_code == CLD_EXITED ? info.si_status : 1000 + info.si_status;
  }
};

AppCopy startCopy(const fs::path& executable, const fs::path& home, const std::string& name) {
  platform::SpawnRequest request;
  request.program = executable.string();
  request.argv = {request.program};
  for (auto& variable : platform::current_environment())
    if (!variable.starts_with("HOME=") && !variable.starts_with("VELMORA_")) request.env.push_back(variable);
  request.env.push_back("QT_QPA_PLATFORM=offscreen");
  request.env.push_back("HOME=" + home.string());
  AppCopy copy;
  copy.log = home / (name + ".log");
  platform::UniqueFd log(::open(copy.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  request.out = platform::Stdio::null();
  request.err = platform::Stdio::from_fd(log.get());
  auto child = platform::spawn(request);
  EXPECT_TRUE(child.has_value());
  if (child) copy.child = std::move(*child);
  return copy;
}

bool waitFor(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// Knocks on the running copy's activation socket with a message it refuses and waits until it has
// closed that connection. It takes connections one at a time, in the order they came, and logs an
// activation before it takes the next one: once the knock is answered, every activation sent
// before it is in the log.
bool knockUntilAnswered(const fs::path& lock, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  platform::UniqueFd directory(::open(lock.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return false;
  const std::string path = "/proc/self/fd/" + std::to_string(directory.get()) + "/activate.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  while (std::chrono::steady_clock::now() < deadline) {
    platform::UniqueFd knock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(knock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // The name appears when the socket is bound, a moment before it listens.
      if (errno != ECONNREFUSED && errno != ENOENT) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (::send(knock.get(), "knock\n", 6, MSG_NOSIGNAL) != 6 || ::shutdown(knock.get(), SHUT_WR) != 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd answer{knock.get(), POLLIN, 0};
    if (::poll(&answer, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
    char byte = 0;
    return ::recv(knock.get(), &byte, 1, 0) == 0;
  }
  return false;
}

TEST(SingleInstance, OneProductionCopyRunsAndALaterOneBringsItForward) {
  if (::geteuid() != 0) GTEST_SKIP() << "the production signature stand-in needs a root-owned manifest";
  testing::TempDir dir;
  const auto executable = makeProductionBundle(dir.path() / "bundle");
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  const fs::path lock = home / "Library/Application Support/Velmora/ApplicationInstances/production";

  // Two copies at once: exactly one is primary.
  auto first = startCopy(executable, home, "first");
  auto second = startCopy(executable, home, "second");
  std::optional<int> firstEnd, secondEnd;
  ASSERT_TRUE(waitFor(
      [&] {
        if (!firstEnd) firstEnd = first.waitExit(0);
        if (!secondEnd) secondEnd = second.waitExit(0);
        return firstEnd || secondEnd;
      },
      20));
  ASSERT_NE(firstEnd.has_value(), secondEnd.has_value());
  EXPECT_EQ(firstEnd ? *firstEnd : *secondEnd, 0);
  AppCopy& primary = firstEnd ? second : first;
  const auto owner = ApplicationSingleInstanceOwnerRecord::decode(testing::readFile(lock / "owner.json"));
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->processIdentifier, primary.child.pid);
  EXPECT_EQ(owner->executablePath, executable.string());
  EXPECT_EQ(fs::status(lock).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(lock / "owner.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Once it listens, a later copy brings it forward and ends with 0. The copy started beside it
  // may have found it listening already and brought it forward too.
  const auto broughtForward = [&] { return occurrences(testing::readFile(primary.log), "come to the front"); };
  ASSERT_TRUE(knockUntilAnswered(lock, 20));
  const std::size_t before = broughtForward();
  EXPECT_LE(before, 1u);
  auto later = startCopy(executable, home, "later");
  EXPECT_EQ(later.waitExit(20), 0);
  EXPECT_TRUE(waitFor([&] { return broughtForward() == before + 1; }, 10));

  // A forged record (another process) is never activated; the copy still ends with 0.
  testing::writeFile(
      lock / "owner.json",
      ApplicationSingleInstanceOwnerRecord{1, "production", 1, "com.dunmere.velmora", executable.string()}.encode());
  auto forged = startCopy(executable, home, "forged");
  EXPECT_EQ(forged.waitExit(20), 0);
  ASSERT_TRUE(knockUntilAnswered(lock, 20));
  EXPECT_EQ(broughtForward(), before + 1);

  ::kill(primary.child.pid, SIGTERM);
  EXPECT_EQ(primary.waitExit(40), 0);
}

TEST(SingleInstance, UnsafeLockFilesEndTheCopyWithStatusOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the signature stand-in and foreign owners";
  testing::TempDir dir;
  const auto executable = makeProductionBundle(dir.path() / "bundle");
  const std::string relative = "Library/Application Support/Velmora/ApplicationInstances/production";
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock)> arrange;
  };
  const std::vector<Case> cases{
      {"symlinked owner file",
       [](const fs::path& lock) {
         testing::writeFile(lock.parent_path() / "elsewhere.json", "{}");
         fs::create_symlink(lock.parent_path() / "elsewhere.json", lock / "owner.json");
       }},
      {"hard-linked owner file",
       [](const fs::path& lock) {
         testing::writeFile(lock / "owner.json", "{}");
         fs::create_hard_link(lock / "owner.json", lock.parent_path() / "second-name.json");
       }},
      {"foreign owner file",
       [](const fs::path& lock) {
         testing::writeFile(lock / "owner.json", "{}");
         ASSERT_EQ(::chown((lock / "owner.json").c_str(), 65534, 65534), 0);
       }},
      {"foreign lock directory", [](const fs::path& lock) { ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0); }},
      {"symlinked lock directory",
       [](const fs::path& lock) {
         fs::remove(lock);
         fs::create_directories(lock.parent_path() / "real");
         fs::create_symlink(lock.parent_path() / "real", lock);
       }},
  };
  int index = 0;
  for (const auto& c : cases) {
    const fs::path home = dir.path() / ("home" + std::to_string(index++));
    const fs::path lock = home / relative;
    fs::create_directories(lock);
    c.arrange(lock);
    auto copy = startCopy(executable, home, "copy");
    EXPECT_EQ(copy.waitExit(20), 1) << c.name;
  }
}
}  // namespace
}  // namespace velmora::mac
