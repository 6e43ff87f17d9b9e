// The Projects page offscreen over a real store on the fake engine: the width table (sidebar or
// compact picker, one or two detail columns), the selection passing to a neighbour when its
// project goes, the loading and empty states, the header's Build / Cancel Build round trip, the
// cleanup confirmation that runs one Clean, disabled controls with their reasons, and a refresh
// with nothing new that builds no widget. With VELMORA_SCREENSHOT_DIR set the page is saved as
// projects-wide.png, projects-compact.png, projects-loading.png, projects-empty.png and
// projects-focus.png (the focus ring on the header's Build), with -dark twins in the dark
// appearance (VELMORA_SCREENSHOT_APPEARANCE=dark).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QScrollArea>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>

#include "appearance_bridge.hpp"
#include "overview_controls.hpp"
#include "preferences/appearance_preferences.hpp"
#include "projects_object_names.hpp"
#include "projects_page.hpp"
#include "qt_application.hpp"
#include "support/mac_test_support.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::StoreHarness;
namespace N = ProjectsObjectNames;

const std::string kSub = "run-project-build-task";

std::string event(const std::string& phase) {
  return "err:VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"" + phase +
         "\"}\\n";
}

bool dark() {
  const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
  return appearance && std::string_view(appearance) == "dark";
}

class ProjectsPage : public ::testing::Test {
 protected:
  ProjectsPage() { testing::application(); }
  void SetUp() override {
    const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
    if (const auto mode = applicationAppearanceModeFromRawValue(appearance ? appearance : ""))
      ApplicationAppearanceBridge::apply(*mode);
  }
  void TearDown() override {
    page.reset();
    ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::system);
    QCoreApplication::processEvents();
  }
  // Projects a, b, c and d, the view over them at `width`.
  void make(std::vector<std::string> ids = {"a", "b", "c", "d"}, int width = 1293) {
    std::vector<std::string> entries;
    for (const auto& id : ids) {
      testing::DiscoveryEntryJSON project;
      project.id = id;
      project.root = "/w/" + id;
      project.environment = "local";
      entries.push_back(testing::discoveryEntryJSON(project));
    }
    ASSERT_TRUE(h.makePollingProjects("/w/" + ids.front(), entries));
    show(width);
  }
  void show(int width) {
    page = std::make_unique<IDEProjectListView>(*h.store, &selection);
    page->resize(width, 860);
    page->refresh(*h.store);
  }
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      page->refresh(*h.store);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      h.actor.runUntil([] { return false; }, 5ms);
      QCoreApplication::processEvents();
    }
  }
  template <class T = QWidget>
  T* find(const QString& name) const {
    auto* found = page->findChild<T*>(name);
    return found && found->isVisibleTo(page.get()) ? found : nullptr;
  }
  QAbstractButton* button(const char* prefix, const std::string& id) const {
    return find<QAbstractButton>(N::forEntry(prefix, id));
  }
  bool says(QAbstractButton* b, const char* title, bool enabled) const {
    return b && b->accessibleName() == title && b->isEnabled() == enabled;
  }
  void resize(int width) {
    page->resize(width, 860);
    QCoreApplication::processEvents();
    page->refresh(*h.store);
  }
  void removeProject(const std::string& id) {
    auto entries = h.store->ideDiscoveryEntries();
    std::erase_if(entries, [&](const IdeDiscoveryEntry& e) { return e.id() == id; });
    h.store->setIdeDiscoveryEntries(entries);
    page->refresh(*h.store);
  }
  void screenshot(const char* name, QWidget* focus = nullptr) {
    const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR");
    if (!dir) return;
    page->show();
    page->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    if (focus) {
      EXPECT_TRUE(QTest::qWaitForWindowActive(page.get()));
      focus->setFocus(Qt::TabFocusReason);
    }
    QTest::qWait(80);
    const auto file = QString(dir) + "/" + name + (dark() ? "-dark.png" : ".png");
    EXPECT_TRUE(page->grab().save(file)) << file.toStdString();
  }

  StoreHarness h;
  ProjectsSelectionState selection;
  std::unique_ptr<IDEProjectListView> page;
};

TEST_F(ProjectsPage, WidthTableChoosesSidebarOrPickerAndTheDetailColumns) {
  make();
  struct Case {
    int width;
    bool wide;
    int content;
  };
  for (const auto& c : std::vector<Case>{{795, false, 759},
                                         {796, false, 760},
                                         {839, false, 803},
                                         {840, true, 547},
                                         {1052, true, 759},
                                         {1053, true, 760},
                                         {1293, true, 1000}}) {
    resize(c.width);
    SCOPED_TRACE(c.width);
    EXPECT_EQ(page->pageLayout().layoutMode == ProjectsWorkspaceLayoutMode::wide, c.wide);
    EXPECT_EQ(page->pageLayout().detailContentWidth, c.content);
    EXPECT_EQ(find(N::sidebar) != nullptr, c.wide);
    EXPECT_EQ(find<QComboBox>(N::compactPicker) != nullptr, !c.wide);
    if (c.wide) {
      EXPECT_EQ(find(N::sidebar)->width(), 240);
    }
    auto* sections = page->findChild<QWidget*>("projects-page-content");
    ASSERT_TRUE(sections);
    EXPECT_EQ(sections->findChild<QWidget*>()->parentWidget(), sections);
  }
  // The sidebar: the product's section, one row per project, the first selected.
  resize(1293);
  EXPECT_TRUE(find("projects-sidebar-section-policycenter"));
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_TRUE(button(N::sidebarProject, id)) << id;
  EXPECT_EQ(accessibleValue(find(N::sidebar)), "4 projects");
  EXPECT_TRUE(find(N::forEntry(N::detail, "a")));
  EXPECT_EQ(button(N::sidebarProject, "a")->accessibleName().toStdString(),
            "a, PolicyCenter, Application Server · Stopped, selected");
}

TEST_F(ProjectsPage, SelectionPassesToTheNeighbourAndSurvivesLeavingThePage) {
  make();
  button(N::sidebarProject, "b")->click();
  EXPECT_EQ(page->selection(), "b");
  EXPECT_TRUE(find(N::forEntry(N::detail, "b")));
  removeProject("b");
  EXPECT_EQ(page->selection(), "c");
  EXPECT_TRUE(find(N::forEntry(N::detail, "c")));
  EXPECT_FALSE(button(N::sidebarProject, "b"));
  // A new page over the same selection state (the tab left and entered again) keeps it.
  show(1293);
  EXPECT_EQ(page->selection(), "c");
  EXPECT_TRUE(find(N::forEntry(N::detail, "c")));
  // The compact picker writes the selection too.
  resize(800);
  auto* picker = find<QComboBox>(N::compactPicker);
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->currentText(), "c");
  const int d = picker->findData("d");
  picker->setCurrentIndex(d);
  emit picker->activated(d);
  EXPECT_EQ(page->selection(), "d");
  EXPECT_TRUE(find(N::forEntry(N::detail, "d")));
  screenshot("projects-compact");
}

TEST_F(ProjectsPage, TheSelectedProjectsDatabaseAccessIsCheckedWhenItsIdentityChangesAndNotWhileBlocked) {
  make({"a", "b"});
  const auto checks = [&] {
    h.settle();
    return h.calls("check-database-access");
  };
  const auto first = checks();
  EXPECT_GE(first, 1);  // the first project, at once
  page->refresh(*h.store);
  EXPECT_EQ(checks(), first);  // nothing changed
  button(N::sidebarProject, "b")->click();
  EXPECT_EQ(checks(), first + 1);
  h.store->setIsRunning(true);
  page->refresh(*h.store);
  EXPECT_EQ(checks(), first + 1);
  h.store->setIsRunning(false);
  page->refresh(*h.store);
  EXPECT_EQ(checks(), first + 2);  // at once when the block clears
}

TEST_F(ProjectsPage, LoadingThenEmptyStates) {
  h.answer("discover-ides", testing::discoverySnapshotJSON({}));
  h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  h.make();
  h.store->isRefreshingIDEDiscovery.set(true);
  show(1000);
  auto* title = page->findChild<QLabel*>("projects-empty-title");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text(), "Loading projects…");
  EXPECT_TRUE(find("projects-empty-progress"));
  screenshot("projects-loading");
  h.store->isRefreshingIDEDiscovery.set(false);
  page->refresh(*h.store);
  title = page->findChild<QLabel*>("projects-empty-title");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text(), "No projects yet");
  EXPECT_EQ(page->findChild<QLabel*>("projects-empty-message")->text(), "Projects added to Velmora will appear here.");
  EXPECT_EQ(page->selection(), std::nullopt);
  screenshot("projects-empty");
}

TEST_F(ProjectsPage, HeaderBuildThenCancelBuildAndBackAfterTheStop) {
  make({"a", "b"});
  button(N::sidebarProject, "b")->click();
  const auto build = [&] { return button(N::headerBuild, "b"); };
  ASSERT_TRUE(pump([&] { return says(build(), "Build", true); }));
  EXPECT_EQ(accessibleValue(build()), "Ready");
  screenshot("projects-focus", build());
  h.script(kSub, {event("started"), "await-cancel", "sleep:100", event("stopped"), "exit:1"});
  build()->click();
  ASSERT_TRUE(pump([&] { return says(build(), "Cancel Build", true); }));
  EXPECT_EQ(accessibleValue(build()), "In progress");
  ASSERT_TRUE(pump([&] {
    const auto& tasks = h.store->ideProjectBuildTasks();
    return !tasks.empty() && tasks.begin()->second.hasObservedStarted;
  }));
  // The Build is this project's: its root, not the first project's.
  const auto argv = h.arguments(kSub, 1);
  EXPECT_NE(std::find(argv.begin(), argv.end(), "/w/b"), argv.end());
  build()->click();
  EXPECT_EQ(h.store->statusText(), "Cancelling Build Project");
  ASSERT_TRUE(pump([&] { return says(build(), "Cancel Build", false); }));
  ASSERT_TRUE(pump([&] { return says(build(), "Build", true); }));
  EXPECT_EQ(h.calls(kSub), 1);
}

TEST_F(ProjectsPage, CleanupAsksFirstRunsOnceAndDisablesTheOtherControls) {
  make({"a", "b"});
  button(N::sidebarProject, "b")->click();
  const auto clean = [&] { return find<QAbstractButton>(QString(N::maintenance) + "clean"); };
  const auto fullClean = [&] { return find<QAbstractButton>(QString(N::maintenance) + "full-clean"); };
  ASSERT_TRUE(clean() && fullClean());
  EXPECT_EQ(clean()->toolTip(), "Run gwb clean for b");
  EXPECT_EQ(accessibleValue(clean()), "Ready");
  const auto confirmation = [&] { return page->findChild<QMessageBox*>(N::maintenanceConfirmation); };
  // Cancel calls nothing.
  clean()->click();
  ASSERT_TRUE(confirmation());
  EXPECT_EQ(confirmation()->windowTitle(), "Confirm Project Cleanup");
  EXPECT_EQ(confirmation()->text(), "Run gwb clean for b?");
  confirmation()->findChild<QAbstractButton*>("projects-maintenance-cancel")->click();
  QCoreApplication::processEvents();
  h.settle();
  EXPECT_EQ(h.calls(kSub), 0);
  // Confirmed: one Clean of this project; meanwhile both cleanups and Build are disabled with reasons.
  h.script(kSub, {"sleep:600", "exit:0"});
  clean()->click();
  ASSERT_TRUE(confirmation());
  // A new scan rebuilding the page keeps the confirmation open.
  page->refresh(*h.store);
  auto* run = confirmation()->findChild<QAbstractButton*>("projects-maintenance-confirm");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->text(), "Run Clean");
  run->click();
  ASSERT_TRUE(pump([&] { return accessibleValue(clean()) == "Running"; }));
  EXPECT_FALSE(clean()->isEnabled());
  EXPECT_FALSE(fullClean()->isEnabled());
  EXPECT_EQ(accessibleValue(fullClean()), "Unavailable");
  EXPECT_TRUE(fullClean()->toolTip().endsWith(" unavailable")) << fullClean()->toolTip().toStdString();
  EXPECT_TRUE(clean()->toolTip().endsWith(" for b")) << clean()->toolTip().toStdString();
  EXPECT_FALSE(button(N::headerBuild, "b")->isEnabled());
  ASSERT_TRUE(pump([&] { return clean() && clean()->isEnabled(); }));
  EXPECT_EQ(h.calls(kSub), 1);
  const auto argv = h.arguments(kSub, 1);
  EXPECT_NE(std::find(argv.begin(), argv.end(), "clean"), argv.end());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "/w/b"), argv.end());
}

TEST_F(ProjectsPage, AScannedServerShowsInTheHeaderAndTheProcessMonitorAndItsFiguresChangeInPlace) {
  make({"a", "b"});
  h.store->stopProcessPolling();
  const auto scanWith = [&](std::uint64_t memory) {
    testing::ScannedServer server(4242, "/w/a", "Server", memory);
    server.status = "ready";
    const auto scan = ProcessScanSnapshot::decode(testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {server}));
    EXPECT_TRUE(scan);
    h.store->processPresentation.set(OverviewProcessPresentation(*scan));
    page->refresh(*h.store);
  };
  scanWith(900'000'000);
  auto* resources = find<QLabel>(N::forEntry(N::headerResources, "a"));
  ASSERT_TRUE(resources);
  EXPECT_EQ(resources->text(), "RAM 0.9 GB");
  auto* stop = find<QAbstractButton>("projects-process-stop-pid:4242");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->toolTip(), "Stop Server process PID 4242");
  EXPECT_FALSE(find(N::noProcesses));
  EXPECT_FALSE(accessibleValue(find(N::forEntry(N::headerStatus, "a"))).isEmpty());
  // A scan that only moves the figures updates the line and the rows, not the page.
  const auto builds = page->detailBuilds();
  scanWith(1'800'000'000);
  EXPECT_EQ(find<QLabel>(N::forEntry(N::headerResources, "a"))->text(), "RAM 1.8 GB");
  EXPECT_EQ(page->detailBuilds(), builds);
  screenshot("projects-wide");
  // Tab goes through the sidebar, then the header's actions, then the sections.
  QWidget* first = button(N::sidebarProject, "a");
  QList<QWidget*> order;
  QWidget* at = first;
  for (int i = 0; i < 500 && at; ++i) {
    if ((at->focusPolicy() & Qt::TabFocus) && at->isVisibleTo(page.get())) order.push_back(at);
    at = at->nextInFocusChain();
    if (at == first) break;
  }
  const auto position = [&](QWidget* w) { return order.indexOf(w); };
  EXPECT_LT(position(button(N::sidebarProject, "b")), position(button(N::headerBuild, "a")));
  EXPECT_LT(position(button(N::headerBuild, "a")), position(find(QString(N::maintenance) + "clean")));
  EXPECT_GE(position(button(N::sidebarProject, "b")), 0);
}

TEST_F(ProjectsPage, HeaderStartThenStopAndLogsOfTheSelectedProject) {
  make({"a", "b"});
  button(N::sidebarProject, "b")->click();
  const auto primary = [&] { return button(N::headerPrimary, "b"); };
  const auto says = [&](const char* name) {
    page->refresh(*h.store);
    return primary() && primary()->isEnabled() && primary()->accessibleName() == name;
  };
  ASSERT_TRUE(h.runUntilAdvancing([&] { return says("Start server"); }, 1s));
  EXPECT_FALSE(page->findChild<QAbstractButton*>("server-log-button"));
  h.script("dispatch", {"sleep:300", "exit:0"});
  primary()->click();
  EXPECT_TRUE(h.store->overviewStartingServerKeys().contains("/w/b\0Server"s));
  testing::ScannedServer running(4300, "/w/b");
  running.instance = "inst-b";
  running.verified = true;
  h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {running}));
  ASSERT_TRUE(h.runUntilAdvancing([&] { return says("Stop server"); }, 1s));
  // The running server's log opens from the header.
  page->refresh(*h.store);
  auto* logs = page->findChild<QAbstractButton*>("server-log-button");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->toolTip(), "Open logs for Server");
  ASSERT_TRUE(h.runUntil([&] { return h.calls("dispatch") == 1; }));
  const auto joined = [&](int call) {
    std::string text;
    for (const auto& word : h.arguments("dispatch", call)) text += word + " ";
    return text;
  };
  EXPECT_NE(joined(1).find("/w/b "), std::string::npos) << joined(1);
  primary()->click();
  ASSERT_TRUE(h.runUntil([&] { return h.calls("dispatch") == 2; }));
  EXPECT_NE(joined(2).find("stop"), std::string::npos) << joined(2);
  EXPECT_NE(joined(2).find("/w/b "), std::string::npos) << joined(2);
}

TEST_F(ProjectsPage, LifecycleButtonsCarryTheirStateAndAnUnchangedRefreshBuildsNothing) {
  make({"a", "b"});
  auto* start = button(N::headerPrimary, "a");
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->text().isEmpty() || start->text() == "Start");
  EXPECT_EQ(start->accessibleName(), "Start server");
  // Every lifecycle button that is disabled says why, in its tooltip and its value.
  for (auto* b : page->findChildren<QAbstractButton*>()) {
    if (b->isEnabled() || !b->objectName().startsWith("projects-header-")) continue;
    EXPECT_FALSE(b->toolTip().isEmpty()) << b->objectName().toStdString();
    EXPECT_FALSE(accessibleValue(b).isEmpty()) << b->objectName().toStdString();
  }
  const auto builds = page->detailBuilds(), sidebars = page->sidebarBuilds();
  page->refresh(*h.store);
  page->refresh(*h.store);
  EXPECT_EQ(page->detailBuilds(), builds);
  EXPECT_EQ(page->sidebarBuilds(), sidebars);
  // Performance: the Fast Server Mode switch, the theme's stand-in saying why it is off.
  EXPECT_TRUE(find("projects-page-performance"));
  EXPECT_TRUE(find<QAbstractButton>(N::forEntry("ide-fast-server-mode-", "a")));
  auto* theme = find<QAbstractButton>(N::forEntry("ide-minimal-ui-theme-", "a"));
  ASSERT_TRUE(theme);
  EXPECT_FALSE(theme->isEnabled());
  EXPECT_EQ(theme->toolTip(), "Available in a later build");
  // Folder buttons name the project; Remove Project… asks the store, which asks the user.
  auto* copy = button(N::folderCopy, "a");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->toolTip(), "Copy folder path for a");
  // The folder is not on disk: nothing reaches the clipboard.
  auto& workspace = OverviewWorkspace::shared();
  const auto copyText = workspace.copyText;
  QStringList copied;
  workspace.copyText = [&](const QString& text) { copied.push_back(text); };
  copy->click();
  workspace.copyText = copyText;
  EXPECT_TRUE(copied.isEmpty());
  auto* remove = button(N::removeProject, "a");
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->text(), "Remove Project…");
  EXPECT_EQ(remove->toolTip(), "Delete project folder for a");
  remove->click();
  ASSERT_TRUE(h.store->projectDeleteToConfirm().has_value());
  EXPECT_EQ(h.store->projectDeleteToConfirm()->ideID, "a");
  EXPECT_TRUE(find(N::noProcesses));
}

}  // namespace
}  // namespace velmora::mac
