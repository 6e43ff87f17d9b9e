// The server-log windows offscreen: one page per target gathered as tabs, Merge All, the signed-out
// view per account state, the find bar's keys; a window's placement on a small screen under Xvfb
// at several scales; the transcript table's page cache on a real transcript; and a window
// streaming a live fake server through the built engine, opened from the project list.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>
#include <cmath>
#include <filesystem>
#include <tuple>

#include "appearance_bridge.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "hover_surface.hpp"
#include "overview/overview_process_grouping.hpp"
#include "overview_controls.hpp"
#include "pages.hpp"
#include "preferences/appearance_preferences.hpp"
#include "qt_application.hpp"
#include "server_log_transcript_table.hpp"
#include "server_log_viewer_view.hpp"
#include "server_log_windows.hpp"
#include "store_bridge.hpp"
#include "support/mac_test_support.hpp"
#include "support/store_harness.hpp"
#include "transcript_typography.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using testing::StoreHarness;

ServerLogViewerTarget target(const std::string& root, const std::string& name = "P") {
  return *ServerLogViewerTarget::make(root, "Server", name);
}

template <class T = QLabel>
T* child(QWidget* widget, const char* name) {
  return widget ? widget->findChild<T*>(name) : nullptr;
}

// The window's whole frame lies in its screen's available area, and the window is as large as
// 920 by 620 can be there.
void expectFramedOnScreen(const QWidget* window) {
  ASSERT_NE(window->screen(), nullptr);
  const QRect area = window->screen()->availableGeometry();
  const QSize frame = window->frameGeometry().size() - window->size();
  EXPECT_TRUE(area.contains(window->frameGeometry()))
      << window->frameGeometry().x() << "," << window->frameGeometry().y() << " " << window->frameGeometry().width()
      << "x" << window->frameGeometry().height() << " on " << area.width() << "x" << area.height();
  EXPECT_EQ(window->size(), QSize(920, 620).boundedTo(area.size() - frame));
}

class LogWindows : public ::testing::Test {
 protected:
  LogWindows() { testing::application(); }
  void TearDown() override {
    coordinator.reset();
    QCoreApplication::processEvents();
  }
  void make(bool localWorkspaceMode = true) {
    h.answer("discover-ides", testing::discoverySnapshotJSON({}));
    h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
    auto dependencies = h.dependencies();
    dependencies.localWorkspaceMode = localWorkspaceMode;
    h.make(std::move(dependencies));
    bridge = std::make_unique<StoreBridge>(h.store);
    coordinator = std::make_unique<ServerLogWindowCoordinator>(*bridge);
  }
  // Lets the store's actor and Qt's event loop both run.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      h.actor.runUntil([] { return false; }, 5ms);
      if (advancing) h.advance(5ms);
      QCoreApplication::processEvents();
    }
    return true;
  }
  std::size_t visibleWindows() const {
    std::size_t count = 0;
    for (auto* window : coordinator->windows()) count += window->isVisible() ? 1 : 0;
    return count;
  }

  StoreHarness h;
  bool advancing = false;
  std::unique_ptr<StoreBridge> bridge;
  std::unique_ptr<ServerLogWindowCoordinator> coordinator;
};

TEST_F(LogWindows, OnePagePerTargetGatheredAsTabsAndMergedIntoOneWindow) {
  make();
  EXPECT_EQ(ServerLogWindowCoordinator::shared(), coordinator.get());
  coordinator->open(target("/w/a", "A"));
  auto* first = coordinator->page(target("/w/a"));
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(coordinator->windows().size(), 1u);
  auto* window = coordinator->windows().front();
  EXPECT_EQ(window->property("tabbingIdentifier").toString(), "Velmora.ServerLogs");
  EXPECT_EQ(window->windowTitle(), "A");
  expectFramedOnScreen(window);
  EXPECT_EQ(window->minimumSize(), QSize(620, 360));
  EXPECT_FALSE(window->tabs().tabBar()->isVisible()) << "one page shows no tab bar";

  // The same root and Application under another name reaches the same page.
  coordinator->open(target("/w/a", "Other"));
  EXPECT_EQ(coordinator->pageCount(), 1u);
  EXPECT_EQ(coordinator->page(target("/w/a")), first);
  EXPECT_EQ(window->tabs().count(), 1);

  // New pages join the frontmost window; the tab bar shows.
  coordinator->open(target("/w/b", "B"));
  coordinator->open(target("/w/c", "C"));
  EXPECT_EQ(coordinator->windows().size(), 1u);
  EXPECT_EQ(window->tabs().count(), 3);
  EXPECT_EQ(window->windowTitle(), "C");
  coordinator->open(target("/w/a"));
  EXPECT_EQ(window->tabs().currentWidget(), first);
  EXPECT_EQ(window->windowTitle(), "A");

  // Two tabs move out into windows of their own, then Merge All gathers them again.
  auto* b = window->moveTabToNewWindow(window->tabs().indexOf(coordinator->page(target("/w/b"))));
  ASSERT_NE(b, nullptr);
  auto* c = b->moveTabToNewWindow(0);
  EXPECT_EQ(c, nullptr) << "a window's only tab stays";
  window->moveTabToNewWindow(window->tabs().indexOf(coordinator->page(target("/w/c"))));
  EXPECT_EQ(visibleWindows(), 3u);
  QMainWindow other;  // a window of another kind with the same title is never merged into
  other.setWindowTitle("A");
  coordinator->mergeAll(&other);
  EXPECT_EQ(visibleWindows(), 3u);
  coordinator->mergeAll(window);
  QCoreApplication::processEvents();
  EXPECT_EQ(visibleWindows(), 1u);
  EXPECT_EQ(window->tabs().count(), 3);
  coordinator->mergeAll(window);
  EXPECT_EQ(window->tabs().count(), 3);

  // A closed tab is forgotten: opening again makes a new page.
  window->tabs().tabCloseRequested(window->tabs().indexOf(first));
  QCoreApplication::processEvents();
  EXPECT_EQ(coordinator->page(target("/w/a")), nullptr);
  EXPECT_EQ(coordinator->pageCount(), 2u);
  coordinator->open(target("/w/a", "A"));
  EXPECT_NE(coordinator->page(target("/w/a")), nullptr);
  EXPECT_EQ(coordinator->pageCount(), 3u);

  // Ctrl+W closes the page in front.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  const int pages = window->tabs().count();
  QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
  QCoreApplication::processEvents();
  EXPECT_EQ(window->tabs().count(), pages - 1);

  // closeAll closes every page and their windows; the close notifications find nothing left.
  QPointer<ServerLogTabGroupWindow> held(window);
  coordinator->closeAll();
  QCoreApplication::processEvents();
  EXPECT_EQ(coordinator->pageCount(), 0u);
  EXPECT_TRUE(!held || !held->isVisible());
  coordinator->closeAll();
  EXPECT_TRUE(coordinator->windows().empty());
}

// The compact log buttons: the ">_" mark on a round hover surface, a drawn surface only standing
// alone; a press anywhere in the button, or Space on it, brings the target's one window forward.
TEST_F(LogWindows, TheCompactButtonsOpenTheTargetsWindowFromTheirWholeRectangle) {
  make();
  for (const auto& [presentation, width, drawsSurface] :
       {std::tuple{ServerLogViewerButtonPresentation::standalone, 42, true},
        std::tuple{ServerLogViewerButtonPresentation::secondarySegment, 32, false}}) {
    SCOPED_TRACE(width);
    const auto logTarget = target("/w/compact-" + std::to_string(width), "Compact");
    std::unique_ptr<QWidget> widget(makeServerLogViewerButton(logTarget, presentation));
    auto* button = dynamic_cast<AppleMailHoverSurface*>(widget.get());
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->size(), QSize(width, 40));
    EXPECT_EQ(button->configuration().drawsSurface, drawsSurface);
    EXPECT_EQ(button->configuration().hoverSize, QSizeF(24, 24));
    EXPECT_EQ(button->configuration().shadowRadius, 16);
    EXPECT_EQ(button->toolTip(), "Open console logs for Server");
    EXPECT_EQ(button->accessibleName(), "Open console logs");
    EXPECT_EQ(accessibleValue(button), "Server");
    button->show();
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(1, 1));
    ASSERT_NE(coordinator->page(logTarget), nullptr);
    const auto pages = coordinator->pageCount();
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(coordinator->pageCount(), pages);
  }
}

TEST_F(LogWindows, OutsideLocalWorkspaceModeOnlyASignedInAccountSeesTheViewer) {
  make(false);
  coordinator->open(target("/w/a", "A"));
  auto* page = coordinator->page(target("/w/a"));
  ASSERT_NE(page, nullptr);
  const std::vector<std::pair<AccountAuthState, std::string>> cases = {
      {{AccountAuthState::Unauthenticated{}}, "Sign in from the main window to reconnect this local log viewer."},
      {{AccountAuthState::RegistrationRequested{"r"}},
       "Sign in from the main window to reconnect this local log viewer."},
      {{AccountAuthState::PendingLogin{}}, "Sign in from the main window to reconnect this local log viewer."},
      {{AccountAuthState::NetworkUnavailableWithCachedSession{"n"}},
       "Account access could not be verified. The log stream is paused and will reconnect after verification "
       "succeeds."},
      {{AccountAuthState::Checking{}},
       "Account access is being checked. This window will reconnect when access is restored."},
  };
  for (const auto& [state, message] : cases) {
    h.store->setAccountAuthState(state);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(page->viewer(), nullptr);
    auto* shown = child(page, "server-log-access-message");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text().toStdString(), message);
    EXPECT_EQ(child(page, "server-log-access-title")->text(), "Server Logs Unavailable");
    EXPECT_EQ(child(page, "server-log-access-application")->text(), "Server");
  }
  // Signing in shows a viewer in the same window; signing out again closes its model.
  h.store->setAccountAuthState({AccountAuthState::Authenticated{}});
  ASSERT_TRUE(pump([&] { return page->viewer() != nullptr; }));
  const auto model = page->viewer()->model().shared_from_this();
  h.store->setAccountAuthState({AccountAuthState::Unauthenticated{}});
  ASSERT_TRUE(pump([&] { return page->viewer() == nullptr; }));
  EXPECT_TRUE(model->isClosed());
  EXPECT_EQ(coordinator->page(target("/w/a")), page);
}

TEST_F(LogWindows, TheFindKeysActOnlyWhileTheFindBarShows) {
  make();
  coordinator->open(target("/w/a", "A"));
  auto* window = coordinator->windows().front();
  auto* viewer = coordinator->page(target("/w/a"))->viewer();
  ASSERT_NE(viewer, nullptr);
  QApplication::setActiveWindow(window);
  viewer->table()->setFocus();
  ASSERT_TRUE(pump([&] { return QApplication::focusWidget() == viewer->table(); }));
  auto& model = viewer->model();
  const auto revision = model.findNavigationRevision();
  QTest::keyClick(viewer->table(), Qt::Key_G, Qt::ControlModifier);
  QTest::keyClick(viewer->table(), Qt::Key_G, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(viewer->table(), Qt::Key_Escape);
  EXPECT_FALSE(model.isFindPresented());
  EXPECT_EQ(model.findNavigationRevision(), revision);

  QTest::keyClick(viewer->table(), Qt::Key_F, Qt::ControlModifier);
  EXPECT_TRUE(model.isFindPresented());
  auto* field = child<QLineEdit>(viewer, "server-log-find-field");
  ASSERT_TRUE(pump([&] { return field->isVisible() && field->hasFocus(); }));
  QTest::keyClicks(field, "abc");
  EXPECT_EQ(model.findQuery(), "abc");
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_FALSE(model.isFindPresented());
  EXPECT_EQ(model.findQuery(), "");
  ASSERT_TRUE(pump([&] { return !field->isVisible(); }));
}

TEST_F(LogWindows, AFixtureServersWindowOpensFromTheProjectListStreamsAndEnds) {
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", dir.path().string());
  testing::ScopedEnv readiness("VELMORA_SERVER_READINESS_STATE_DIR", (dir.path() / "readiness").string());
  testing::ScopedEnv xdg("XDG_CACHE_HOME", (dir.path() / "cache").string());
  testing::ScopedEnv tmp("TMPDIR", dir.path().string());
  // The window finds the engine the way the app does.
  testing::ScopedEnv engine("VELMORA_CLI_PATH", testing::engineBinary());
  if (const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE"))
    if (const auto mode = applicationAppearanceModeFromRawValue(appearance)) ApplicationAppearanceBridge::apply(*mode);
  const auto java = testing::makeFakeJdk(dir.path() / "jdk");
  const auto port = testing::freeLoopbackPort();
  const auto root = testing::makeProject(dir.path() / "work/project", "-Dgw.port=" + std::to_string(port));
  const auto log = testing::reserveServerLog(root, "Server");
  auto server =
      testing::startFakeServer(java, root, port,
                               {"-Dvelmora.launch.id=" + log.launchID,
                                "-Dvelmora.launch.output.file=" + log.path.string(), "-Dvelmora.launch.direct=true"},
                               log.path);
  ProcessScannerClient scanner{std::make_shared<EngineCommandRunner>()};
  const auto scan = scanner.fetch(testing::engineBinary(), "", "", 512);
  ASSERT_TRUE(scan) << describe(scan.error());

  h.answer("discover-ides",
           testing::discoverySnapshotJSON({testing::discoveryEntryJSON({.id = "p",
                                                                        .root = root.string(),
                                                                        .application = "Server",
                                                                        .applications = {"Server"},
                                                                        .displayName = "Fixture",
                                                                        .diskUsage = true,
                                                                        .powerSaveMode = std::nullopt,
                                                                        .companyName = std::nullopt})}));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
  h.make();
  bridge = std::make_unique<StoreBridge>(h.store);
  coordinator = std::make_unique<ServerLogWindowCoordinator>(*bridge);
  auto& store = *h.store;
  store.startProcessPolling(root.string(), "Server");
  ASSERT_TRUE(pump([&] { return !store.discovery().projectsIDEs().empty() && !store.isRefreshingIDEDiscovery(); }));
  ASSERT_TRUE(pump([&] { return store.processPresentation().snapshot.has_value(); }));
  // From here the window follows the real scan; the find debounce runs on the actor's clock.
  store.stopProcessPolling();
  store.processPresentation.set(OverviewProcessPresentation(*scan));
  advancing = true;

  // The project list offers the button; pressing it twice makes one window.
  std::unique_ptr<WorkspacePage> page(makeWorkspacePage(AppStore::Selection::projects, store, nullptr));
  auto* button = page->findChild<QPushButton*>("server-log-button");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->toolTip(), "Open logs for Server");
  EXPECT_EQ(button->accessibleName(), "Open logs");
  EXPECT_EQ(accessibleValue(button), "Server");
  button->click();
  button->click();
  EXPECT_EQ(coordinator->pageCount(), 1u);
  ASSERT_EQ(coordinator->windows().size(), 1u);
  EXPECT_EQ(coordinator->windows().front()->windowTitle().toStdString(),
            store.discovery().projectsIDEs().front().displayName());
  const auto logTarget = *ServerLogViewerTarget::make(root.string(), "Server", "Fixture");
  auto* viewer = coordinator->page(logTarget)->viewer();
  ASSERT_NE(viewer, nullptr);
  auto& model = viewer->model();
  const auto pidText = "PID " + QString::number(server->pid());
  ASSERT_TRUE(pump([&] {
    return model.transcriptSnapshot() && model.transcriptSnapshot()->lineCount >= 3 &&
           child(viewer, "server-log-footer-pid")->text() == pidText;
  })) << (model.status().detailMessage().value_or("no detail"));
  EXPECT_EQ(child(viewer, "server-log-status")->accessibleDescription(), "Live");
  EXPECT_TRUE(model.sourceLabel());
  EXPECT_EQ(child(viewer, "server-log-footer-source")->text().toStdString(), *model.sourceLabel());
  EXPECT_FALSE(child<QWidget>(viewer, "server-log-empty-state")->isVisible());

  // Search finds the ready line.
  viewer->openFind();
  QTest::keyClicks(child<QLineEdit>(viewer, "server-log-find-field"), "POLICYCENTER READY");
  ASSERT_TRUE(pump([&] { return model.searchResult().matchCount() == 1; }));
  ASSERT_TRUE(pump([&] { return child(viewer, "server-log-find-result")->text() == "1 of 1"; }))
      << child(viewer, "server-log-find-result")->text().toStdString();

  // The screenshot: the live console with the find bar open and its match highlighted.
  if (const char* shots = std::getenv("VELMORA_SCREENSHOT_DIR")) {
    auto* window = coordinator->windows().front();
    window->resize(920, 620);
    pump([] { return false; }, 300ms);
    const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
    const std::string name =
        appearance && std::string_view(appearance) == "dark" ? "server-log-window-dark.png" : "server-log-window.png";
    window->grab().save(QString::fromStdString((std::filesystem::path(shots) / name).string()));
  }

  // Closing every window (as quitting does) ends the stream's engine run.
  ASSERT_GE(EngineCommandRunner::runsInFlight(), 1u);
  coordinator->closeAll();
  // Closing frees the pages and their models at once: the model is not touched again.
  EXPECT_EQ(coordinator->pageCount(), 0u);
  ASSERT_TRUE(pump([] { return EngineCommandRunner::runsInFlight() == 0; }));

  // A new window streams again; the server's end shows why it stopped.
  button->click();
  viewer = coordinator->page(logTarget)->viewer();
  ASSERT_TRUE(pump([&] { return child(viewer, "server-log-status")->accessibleDescription() == "Live"; }));
  server->end();
  ASSERT_TRUE(pump([&] { return child(viewer, "server-log-status")->accessibleDescription() == "Ended"; }, 20s));
  EXPECT_EQ(child(viewer, "server-log-banner-text")->text(), "The server process exited.");
  EXPECT_TRUE(child<QPushButton>(viewer, "server-log-retry")->isVisibleTo(viewer));
}

constexpr const char* kPlacementScaleVariable = "VELMORA_LOG_WINDOW_PLACEMENT_SCALE";

// On a 1600 by 1000 screen a log window opens with its frame on the screen at every scale: at 1
// as 920 by 620, centred; at 2 and 3 (800 by 500 and less, smaller than the window and at 3 than
// its minimum) capped to the screen. Each scale is a run of its own under Xvfb.
TEST(LogWindowPlacement, AWindowOpensOnASmallScreenAtEveryScale) {
  for (const char* scale : {"1", "2", "3"}) {
    SCOPED_TRACE(scale);
    testing::VirtualScreen screen("1600x1000");
    ASSERT_FALSE(screen.display().empty());
    testing::TempDir dir;
    const auto run = testing::runThisTestOnScreen(
        screen, "LogWindows.DISABLED_OpensWithItsFrameOnTheScreen",
        {std::string("QT_SCALE_FACTOR=") + scale, std::string(kPlacementScaleVariable) + "=" + scale},
        dir.path() / "run.log", 60);
    EXPECT_TRUE(run.exitedZero) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  }
}

// The run itself, under Xvfb at one scale; started by the test above only.
TEST_F(LogWindows, DISABLED_OpensWithItsFrameOnTheScreen) {
  const char* scale = std::getenv(kPlacementScaleVariable);
  if (!scale) GTEST_SKIP() << "started by LogWindowPlacement only";
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  make();
  coordinator->open(target("/w/a", "A"));
  ASSERT_EQ(coordinator->windows().size(), 1u);
  auto* window = coordinator->windows().front();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  pump([] { return false; }, 200ms);
  expectFramedOnScreen(window);
  const QRect area = window->screen()->availableGeometry();
  const QSize room = area.size() - (window->frameGeometry().size() - window->size());
  EXPECT_EQ(window->minimumSize(), QSize(620, 360).boundedTo(room));
  EXPECT_LE((window->frameGeometry().center() - area.center()).manhattanLength(), 2);
  if (const char* shots = std::getenv("VELMORA_SCREENSHOT_DIR"))
    window->screen()->grabWindow(0).save(QString::fromStdString(
        (std::filesystem::path(shots) / ("server-log-window-on-screen-" + std::string(scale) + "x.png")).string()));

  // A tab moved out of a window in the screen's corner opens on the screen too.
  coordinator->open(target("/w/b", "B"));
  window->move(area.bottomRight() - QPoint(40, 40));
  pump([] { return false; }, 100ms);
  auto* moved = window->moveTabToNewWindow(0);
  ASSERT_NE(moved, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(moved));
  pump([] { return false; }, 200ms);
  expectFramedOnScreen(moved);
}

TEST(TranscriptPageCache, ReadsAlignedPagesKeepsTwelveAndFallsBackForLongLines) {
  testing::application();
  testing::TempDir dir;
  testing::ScopedEnv tmp("TMPDIR", dir.path().string());
  auto made = ServerLogTranscript::create(std::make_shared<TranscriptTextMeasurer>());
  ASSERT_TRUE(made);
  std::shared_ptr<ServerLogTranscript> transcript = std::move(*made);
  std::vector<ServerLogLine> lines;
  for (std::uint64_t n = 0; n < 13 * 256; ++n) lines.push_back({n + 1, "row " + std::to_string(n)});
  ASSERT_TRUE(transcript->append(lines));
  ServerLogTranscriptPageCache cache;
  cache.reset(transcript, *transcript->snapshot());
  EXPECT_EQ(cache.line(300)->text, "row 300");
  EXPECT_TRUE(cache.holdsPageStartingAt(256));
  EXPECT_EQ(cache.line(299)->text, "row 299");
  EXPECT_EQ(cache.pageCount(), 1u);
  EXPECT_FALSE(cache.line(13 * 256));
  EXPECT_FALSE(cache.line(-1));
  // Thirteen pages: the least recently used one (the first read) goes, never the page just read.
  cache.line(0);
  for (int page = 2; page < 13; ++page) cache.line(page * 256);
  EXPECT_EQ(cache.pageCount(), 12u);
  EXPECT_TRUE(cache.holdsPageStartingAt(0));
  EXPECT_FALSE(cache.holdsPageStartingAt(256));
  EXPECT_TRUE(cache.holdsPageStartingAt(12 * 256));

  // A page whose first rows fill the 2 MiB limit: the page starting at the wanted row is cached; a
  // 3 MiB line is read alone, uncached; a 5 MiB one is unavailable.
  const std::int64_t base = 13 * 256;
  lines = {{100'000, std::string(1'500'000, 'a')}, {100'001, std::string(1'500'000, 'b')}, {100'002, "short"}};
  for (std::uint64_t n = 0; n < 300; ++n) lines.push_back({100'003 + n, "small"});
  lines.push_back({200'000, std::string(3'000'000, 'c')});
  lines.push_back({200'001, std::string(5'000'000, 'd')});
  ASSERT_TRUE(transcript->append(lines));
  cache.reset(transcript, *transcript->snapshot());
  EXPECT_EQ(cache.line(base + 2)->text, "short");
  EXPECT_FALSE(cache.holdsPageStartingAt(base));
  EXPECT_TRUE(cache.holdsPageStartingAt(base + 2));
  EXPECT_EQ(cache.line(base + 303)->text.size(), 3'000'000u);
  EXPECT_FALSE(cache.holdsPageStartingAt(base + 303));
  EXPECT_FALSE(cache.line(base + 304));
  EXPECT_LE(cache.contentByteCount(), ServerLogTranscriptPageCache::maximumContentBytes);
}

TEST(TranscriptTable, FollowsTheNewestLineUnlessScrolledUpOrFinding) {
  testing::application();
  testing::TempDir dir;
  testing::ScopedEnv tmp("TMPDIR", dir.path().string());
  std::shared_ptr<ServerLogTranscript> transcript =
      std::move(*ServerLogTranscript::create(std::make_shared<TranscriptTextMeasurer>()));
  ServerLogTranscriptTable table;
  table.resize(600, 18 * 20);
  table.show();
  std::uint64_t sequence = 0;
  const auto add = [&](int count, std::string text = "line") {
    std::vector<ServerLogLine> lines;
    for (int i = 0; i < count; ++i) lines.push_back({++sequence, text});
    return *transcript->append(lines);
  };
  table.update(transcript, *transcript->snapshot(), {}, std::nullopt, 0, false);
  EXPECT_EQ(table.verticalScrollBar()->value(), 0);
  table.update(transcript, add(100), {}, std::nullopt, 0, false);
  const auto atBottom = [&] { return table.verticalScrollBar()->value() == table.verticalScrollBar()->maximum(); };
  EXPECT_TRUE(atBottom());
  EXPECT_EQ(table.model()->data(table.model()->index(99, 0), Qt::AccessibleTextRole).toString(), "line");

  // Within 27 points of the end it follows; further up it stays where it is.
  table.verticalScrollBar()->setValue(table.verticalScrollBar()->maximum() - 20);
  table.update(transcript, add(5), {}, std::nullopt, 0, false);
  EXPECT_TRUE(atBottom());
  table.verticalScrollBar()->setValue(table.verticalScrollBar()->maximum() - 200);
  const int held = table.verticalScrollBar()->value();
  table.update(transcript, add(5), {}, std::nullopt, 0, false);
  EXPECT_EQ(table.verticalScrollBar()->value(), held);
  EXPECT_FALSE(table.followsNewestLine());

  // Back at the end, but a find query is active: new lines do not move the view.
  QCoreApplication::processEvents();
  table.verticalScrollBar()->setValue(table.verticalScrollBar()->maximum());
  EXPECT_TRUE(table.followsNewestLine());
  auto snapshot = add(5);
  table.update(transcript, snapshot, {}, std::nullopt, 0, true);
  const int finding = table.verticalScrollBar()->value();
  table.update(transcript, add(5), {}, std::nullopt, 0, true);
  EXPECT_EQ(table.verticalScrollBar()->value(), finding);

  // A selected match is scrolled to (row 10 centred), again when its revision is bumped.
  snapshot = *transcript->snapshot();
  const ServerLogSearchOccurrence match{11, {0, 4}};
  table.update(transcript, snapshot, {}, match, 1, true);
  EXPECT_EQ(table.verticalScrollBar()->value(), 10 * 18 + 9 - table.viewport()->height() / 2);
  table.verticalScrollBar()->setValue(0);
  table.update(transcript, snapshot, {}, match, 1, true);
  EXPECT_EQ(table.verticalScrollBar()->value(), 0);
  table.update(transcript, snapshot, {}, match, 2, true);
  EXPECT_NE(table.verticalScrollBar()->value(), 0);

  // A wide line widens the document; a new generation starts over at the left.
  table.update(transcript, add(1, std::string(400, 'w')), {}, std::nullopt, 2, false);
  const double wide = table.documentWidth();
  EXPECT_GT(wide, 600);
  EXPECT_EQ(table.columnWidth(0), static_cast<int>(std::ceil(wide)));
  table.horizontalScrollBar()->setValue(100);
  table.update(transcript, *transcript->reset(), {}, std::nullopt, 2, false);
  EXPECT_EQ(table.horizontalScrollBar()->value(), 0);
  EXPECT_LT(table.documentWidth(), wide);
  EXPECT_EQ(table.model()->rowCount(), 0);
}

// A press on a row puts its text in a read-only field that the drag selects in and Copy copies
// from; pressing another row moves the field there; the rows themselves stay unselected.
TEST(TranscriptTable, TextInsideARowCanBeSelectedAndCopied) {
  testing::application();
  testing::TempDir dir;
  testing::ScopedEnv tmp("TMPDIR", dir.path().string());
  std::shared_ptr<ServerLogTranscript> transcript =
      std::move(*ServerLogTranscript::create(std::make_shared<TranscriptTextMeasurer>()));
  ServerLogTranscriptTable table;
  table.resize(600, 18 * 10);
  table.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
  const auto snapshot = *transcript->append({{1, "first line of the log"}, {2, "INFO PolicyCenter ready on 8080"}});
  table.update(transcript, snapshot, {}, std::nullopt, 0, false);
  QCoreApplication::processEvents();

  const QFontMetricsF metrics(table.transcriptFont());
  const auto at = [&](int row, const QString& prefix) {
    const QRect cell = table.visualRect(table.model()->index(row, 0));
    return QPoint(cell.left() + ServerLogTranscriptTable::cellInset + qRound(metrics.horizontalAdvance(prefix)) + 1,
                  cell.center().y());
  };
  auto* viewport = table.viewport();
  QTest::mousePress(viewport, Qt::LeftButton, {}, at(1, "INFO "));
  QTest::mouseMove(viewport, at(1, "INFO PolicyCenter"));
  QTest::mouseRelease(viewport, Qt::LeftButton, {}, at(1, "INFO PolicyCenter"));
  auto* field = table.rowTextField();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(table.selectableRow(), 1);
  EXPECT_TRUE(field->isReadOnly());
  EXPECT_EQ(field->text(), "INFO PolicyCenter ready on 8080");
  EXPECT_EQ(field->selectedText(), "PolicyCenter");
  QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "PolicyCenter");
  EXPECT_FALSE(table.selectionModel()->hasSelection());

  // Another row: the field moves there; appended lines keep it; a new generation closes it.
  QTest::mouseClick(viewport, Qt::LeftButton, {}, at(0, "first"));
  EXPECT_EQ(table.selectableRow(), 0);
  ASSERT_NE(table.rowTextField(), nullptr);
  EXPECT_EQ(table.rowTextField()->text(), "first line of the log");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the field that moved away
  EXPECT_EQ(table.findChildren<QLineEdit*>("server-log-row-text").size(), 1);
  table.update(transcript, *transcript->append({{3, "more"}}), {}, std::nullopt, 0, false);
  EXPECT_EQ(table.selectableRow(), 0);
  table.update(transcript, *transcript->reset(), {}, std::nullopt, 0, false);
  EXPECT_EQ(table.selectableRow(), std::nullopt);
  EXPECT_EQ(table.rowTextField(), nullptr);
}

}  // namespace
}  // namespace velmora::mac
