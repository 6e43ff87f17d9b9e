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
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <set>
#include <filesystem>

#include "appearance_bridge.hpp"
#include "overview_controls.hpp"
#include "preferences/appearance_preferences.hpp"
#include "project_config/adaptive_memory_info.hpp"
#include "projects_help_icon.hpp"
#include "projects_object_names.hpp"
#include "projects_page.hpp"
#include "projects_page_widgets.hpp"
#include "qt_application.hpp"
#include "runner/command_catalog.hpp"
#include "support/mac_test_support.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::StoreHarness;
namespace fs = std::filesystem;
namespace N = ProjectsObjectNames;

// The engine subcommand that carries both the header's Build and the maintenance Clean. Counting
// its calls therefore counts both kinds together, and the cleanup test tells a Clean apart by
// looking for the word "clean" among the arguments.
const std::string kSub = "run-project-build-task";

// One step for a fake engine script: a stderr line that reports a build phase. The doubled
// backslash puts the two characters \n into the step text, not a real line break. The phase is
// pasted in without JSON escaping, so it has to be a plain word such as "started".
std::string event(const std::string& phase) {
  return "err:VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"" + phase +
         "\"}\\n";
}

// Only chooses the file name suffix for screenshots; the appearance itself is applied in SetUp.
// The null check comes first because a string_view must not be built from the null that getenv
// returns for an unset variable.
bool dark() {
  const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
  return appearance && std::string_view(appearance) == "dark";
}

// Qt's warnings about a tab chain, while it lives (the rest goes on to the usual handler): the page
// sets its chain on every rebuild.
class TabOrderWarnings {
 public:
  // The list is static and outlives the object, so it is emptied here or a second user would read
  // the messages of the first. Installing returns the handler that was active before, which handle
  // then forwards to.
  TabOrderWarnings() {
    seen().clear();
    previous() = qInstallMessageHandler(&TabOrderWarnings::handle);
  }
  // One object at a time: a second one living inside the first would store handle as the previous
  // handler, and handle would then call itself without end.
  ~TabOrderWarnings() { qInstallMessageHandler(previous()); }
  TabOrderWarnings(const TabOrderWarnings&) = delete;
  TabOrderWarnings& operator=(const TabOrderWarnings&) = delete;
  // Function-local statics hold the state because Qt takes a plain function pointer as its message
  // handler, so handle has no object to reach. The messages can be read while the watcher still
  // lives.
  static QStringList& seen() {
    static QStringList messages;
    return messages;
  }

 private:
  static QtMessageHandler& previous() {
    static QtMessageHandler handler = nullptr;
    return handler;
  }
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Matching is by text: a warning counts when it contains the name of the Qt call. The message
    // is recorded and still passed on, so it also shows in the normal test output.
    if (message.contains("setTabOrder")) seen().push_back(message);
    if (previous()) previous()(type, context, message);
  }
};

// Holds the fake engine and store, the selection state and the page over both. A test usually
// calls make, then clicks or changes the store, and brings a store change to the widgets with an
// explicit refresh. Widgets are looked up again by object name after a change, because a rebuild
// may have replaced them.
class ProjectsPage : public ::testing::Test {
 protected:
  // Widgets need the application object, so it is created before any test body can build a page.
  // The members already exist when this body runs, but page is still null at that point.
  ProjectsPage() { testing::application(); }
  void SetUp() override {
    // An unset variable is turned into an empty string before parsing, because the parser is given
    // text and not a null pointer. The appearance is changed only when the parser returns a mode.
    const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
    if (const auto mode = applicationAppearanceModeFromRawValue(appearance ? appearance : ""))
      ApplicationAppearanceBridge::apply(*mode);
  }
  void TearDown() override {
    // The page goes first, while the store and selection it was built on still exist. The
    // appearance is then put back to system so that a dark run of one test does not carry into the
    // next, and the last step handles the events these two have queued.
    page.reset();
    ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::system);
    QCoreApplication::processEvents();
  }
  // Projects a, b, c and d, the view over them at `width`.
  void make(std::vector<std::string> ids = {"a", "b", "c", "d"}, int width = 1293) {
    // An id such as "b" becomes a project at /w/b in the environment "local"; tests search for
    // that root in engine arguments and for that environment in messages. The list must not be
    // empty, since its first id also supplies the root handed to the store harness.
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
  // Builds the page but does not put it on screen: QWidget::show is not called here, and a test
  // that needs real painting or focus calls it itself. On a second call the new page is
  // constructed before the old one is destroyed, and both are given the same selection object.
  void show(int width) {
    page = std::make_unique<IDEProjectListView>(*h.store, &selection);
    page->resize(width, 860);
    page->refresh(*h.store);
  }
  // Refreshes before testing the condition, so done looks at widgets that match the current store.
  // The condition is tested before the deadline, which means that even a limit of zero gives it
  // one try. It returns false on timeout and leaves the failure to the caller's assertion.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      page->refresh(*h.store);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      // The predicate is never true, so this call is there to give the actor its 5 ms of running
      // time. Qt's own queue is handled separately on the next line, since engine answers and
      // widget events both have to move for a condition to come true.
      h.actor.runUntil([] { return false; }, 5ms);
      QCoreApplication::processEvents();
    }
  }
  template <class T = QWidget>
  T* find(const QString& name) const {
    // isVisibleTo asks whether the widget would be visible if the page were shown, so it works for
    // a page that is not on screen. A hidden match gives null just as a missing one does, which
    // lets tests use a null result to mean "the user does not see it".
    auto* found = page->findChild<T*>(name);
    return found && found->isVisibleTo(page.get()) ? found : nullptr;
  }
  QAbstractButton* button(const char* prefix, const std::string& id) const {
    return find<QAbstractButton>(N::forEntry(prefix, id));
  }
  bool says(QAbstractButton* b, const char* title, bool enabled) const {
    // The null check allows use in a pump condition while the button is absent. The accessible
    // name is compared because it is set even where the button's visible text may be empty, as the
    // lifecycle test allows for the primary button.
    return b && b->accessibleName() == title && b->isEnabled() == enabled;
  }
  // The height stays at 860 so that width is the one thing that varies between layouts. The
  // closing refresh brings the page up to date at the new width before the caller looks up
  // widgets.
  void resize(int width) {
    page->resize(width, 860);
    QCoreApplication::processEvents();
    page->refresh(*h.store);
  }
  // Edits a copy of the entry list and hands the whole list back through the setter, as a
  // discovery without this project would. The refresh belongs here because the page must see the
  // shorter list before its selection is checked. An unknown id leaves the list as it was.
  void removeProject(const std::string& id) {
    auto entries = h.store->ideDiscoveryEntries();
    std::erase_if(entries, [&](const IdeDiscoveryEntry& e) { return e.id() == id; });
    h.store->setIdeDiscoveryEntries(entries);
    page->refresh(*h.store);
  }
  // Without the variable it returns at once, so ordinary runs keep the page off screen. With it
  // the page is really shown and stays shown for the rest of the test, so steps after a screenshot
  // must hold for a visible page too.
  void screenshot(const char* name, QWidget* focus = nullptr) {
    const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR");
    if (!dir) return;
    page->show();
    page->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    // Keyboard focus takes effect only in the active window, so activation is awaited before focus
    // is set. The tab reason marks the focus as coming from the keyboard, the case for which a
    // focus ring is drawn.
    if (focus) {
      EXPECT_TRUE(QTest::qWaitForWindowActive(page.get()));
      focus->setFocus(Qt::TabFocusReason);
    }
    QTest::qWait(80);
    // For example, the name "projects-wide" is saved as projects-wide-dark.png in a dark run and
    // as projects-wide.png otherwise, so both runs can share one folder.
    const auto file = QString(dir) + "/" + name + (dark() ? "-dark.png" : ".png");
    EXPECT_TRUE(page->grab().save(file)) << file.toStdString();
  }

  // Members are destroyed in reverse order, so page has to stay below h and selection: it holds a
  // pointer to selection and works on the store inside h.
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
  // In the wide rows the content is the page width less 293 (840 gives 547, 1053 gives 760), and
  // in the compact rows the width less 36 (795 gives 759). The pairs sit on both sides of two
  // limits: 839 and 840 switch the mode, and content widths 759 and 760 are met once in compact
  // and once in wide mode.
  for (const auto& c : std::vector<Case>{{795, false, 759},
                                         {796, false, 760},
                                         {839, false, 803},
                                         {840, true, 547},
                                         {1052, true, 759},
                                         {1053, true, 760},
                                         {1293, true, 1000}}) {
    resize(c.width);
    // The trace puts the page width into the message of a failing check below, since the same
    // lines run for every row of the table.
    SCOPED_TRACE(c.width);
    EXPECT_EQ(page->pageLayout().layoutMode == ProjectsWorkspaceLayoutMode::wide, c.wide);
    EXPECT_EQ(page->pageLayout().detailContentWidth, c.content);
    // The two lookups are tested with opposite conditions, so at each width exactly one of sidebar
    // and picker may be visible. A page that kept the other one visible after the mode switched
    // would fail here.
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
  // With b gone from a, b, c, d the selection goes to c, the project that followed it, and not
  // back to the first one.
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
  // Setting the index from code does not emit activated, which Qt reserves for a choice made by
  // the user. The test therefore sends that signal itself after moving the index, to stand in for
  // a real pick.
  picker->setCurrentIndex(d);
  emit picker->activated(d);
  EXPECT_EQ(page->selection(), "d");
  EXPECT_TRUE(find(N::forEntry(N::detail, "d")));
  screenshot("projects-compact");
}

// Which widgets of a window get a paint event, by object name, while it is on.
class PaintedWidgets : public QObject {
 public:
  // A multiset keeps repeated paints of one widget, and widgets without an object name all fall
  // under the empty name. The filter returns false so that the paint event still reaches its
  // widget.
  std::multiset<QString> names;
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Paint) names.insert(object->objectName());
    return false;
  }
};

TEST_F(ProjectsPage, AnotherSelectionRepaintsTheDetailAndTheTwoRowsItMovesBetweenNotTheRestOfTheSidebar) {
  make({"a", "b", "c", "d", "e", "f"});
  page->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
  // Handles what is left of the first full paint before the filter goes in; otherwise the rows
  // that must stay untouched would be recorded from the page's own appearance on screen.
  QCoreApplication::processEvents();
  PaintedWidgets painted;
  // Installed on the application object, the filter sees the events of every widget in this
  // thread. It is taken off again before the checks, so the recorded names cover just the
  // selection change and the event handling after it.
  QApplication::instance()->installEventFilter(&painted);
  page->select("c");
  QCoreApplication::processEvents();
  QApplication::instance()->removeEventFilter(&painted);
  ASSERT_TRUE(find(N::forEntry(N::detail, "c")));
  // The header stands for the detail side, which has to be drawn anew. In the sidebar, a loses its
  // highlight and c gains it, so those two rows must paint, while b, d, e and f and the section
  // heading must not.
  EXPECT_TRUE(painted.names.contains("projects-header"));
  for (const char* id : {"a", "c"}) EXPECT_TRUE(painted.names.contains(N::forEntry(N::sidebarProject, id))) << id;
  for (const char* id : {"b", "d", "e", "f"}) EXPECT_FALSE(painted.names.contains(N::forEntry(N::sidebarProject, id))) << id;
  EXPECT_FALSE(painted.names.contains("projects-sidebar-section-policycenter"));
}

TEST_F(ProjectsPage, TheSelectedProjectsDatabaseAccessIsCheckedWhenItsIdentityChangesAndNotWhileBlocked) {
  make({"a", "b"});
  // Settles the harness before counting, so a check that was requested but not yet recorded is
  // included. The number made at start is only known to be at least one, which is why the later
  // expectations are relative to first.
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
  // The page stands on b, already checked once (first + 1). A refresh during the running action
  // adds nothing, and clearing the flag brings one more check (first + 2) although the selected
  // project is still the same.
  h.store->foreground().setIsRunning(true);
  page->refresh(*h.store);
  EXPECT_EQ(checks(), first + 1);
  h.store->foreground().setIsRunning(false);
  page->refresh(*h.store);
  EXPECT_EQ(checks(), first + 2);  // at once when the block clears
}

TEST_F(ProjectsPage, LoadingThenEmptyStates) {
  // The fixture's make needs at least one project, so this test prepares the harness by hand. The
  // empty answers are put in place before the store is created, so they are there from its first
  // request on.
  h.answer("discover-ides", testing::discoverySnapshotJSON({}));
  h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  h.make();
  // The flag is set by hand to hold the loading state still for the checks. With the same empty
  // project list, the flag alone decides between the loading text and the "No projects yet" text.
  h.store->isRefreshingIDEDiscovery.set(true);
  show(1000);
  auto* title = page->findChild<QLabel*>("projects-empty-title");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text(), "Loading projects…");
  EXPECT_TRUE(find("projects-empty-progress"));
  screenshot("projects-loading");
  h.store->isRefreshingIDEDiscovery.set(false);
  page->refresh(*h.store);
  // The label is looked up afresh because the refresh may have replaced the empty view, which
  // would leave the earlier pointer dangling.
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
  // The script reports a start, waits for the cancel, lingers 100 ms and then reports the stop
  // with a failing exit code. The linger keeps the disabled "Cancel Build" state alive long enough
  // for pump, which looks about every 5 ms, to see it.
  h.script(kSub, {event("started"), "await-cancel", "sleep:100", event("stopped"), "exit:1"});
  build()->click();
  ASSERT_TRUE(pump([&] { return says(build(), "Cancel Build", true); }));
  EXPECT_EQ(accessibleValue(build()), "In progress");
  // The button already offers the cancel at this point, but the started event may still be on its
  // way. Waiting for it makes the cancel below meet a Build that the store has seen begin. Only
  // one Build runs here, so the first task is the right one.
  ASSERT_TRUE(pump([&] {
    const auto& tasks = h.store->projectBuilds().ideProjectBuildTasks();
    return !tasks.empty() && tasks.begin()->second.hasObservedStarted;
  }));
  // The Build is this project's: its root, not the first project's.
  const auto argv = h.arguments(kSub, 1);
  EXPECT_NE(std::find(argv.begin(), argv.end(), "/w/b"), argv.end());
  build()->click();
  EXPECT_EQ(h.store->statusText(), "Cancelling Build Project");
  ASSERT_TRUE(pump([&] { return says(build(), "Cancel Build", false); }));
  ASSERT_TRUE(pump([&] { return says(build(), "Build", true); }));
  // The second press went to the same button, so a count of one shows that it cancelled the
  // running Build and did not launch another.
  EXPECT_EQ(h.calls(kSub), 1);
}

// A store change builds again only the part of the detail page whose values it changed, in place:
// the other parts keep their widgets, and every part stays drawn (laid out, never an empty holder).
// A control the user is pressing keeps its widget while the store publishes: the click lands, and
// its part follows the change once the button is released.
TEST_F(ProjectsPage, AStoreChangeBuildsOnlyThePartItTouchesAndAPressedControlKeepsItsClick) {
  make({"a", "b"});
  page->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
  const auto detail = [&] { return find(N::forEntry(N::detail, "a")); };
  const auto drawn = [&] {
    // The header, each section and their buttons have their place on the page.
    for (QWidget* part : {find(N::forEntry(N::headerStatus, "a")), find(N::configuration),
                          find("projects-page-performance"), find(N::dangerZone), find(N::processes)})
      if (!part || part->height() <= 0 || part->width() <= 0) return false;
    // And the picture of the page holds its texts and controls, not a plain background.
    const QImage image = detail()->grab().toImage();
    // Samples every seventh pixel in both directions to keep the check cheap. A blank holder would
    // give one colour or very few, while smoothed text, borders and controls give many; more than
    // 16 counts as drawn.
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 7)
      for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
    return colours.size() > 16;
  };
  ASSERT_TRUE(pump(drawn));
  // These are the marks to compare with later. A QPointer turns null when its widget is destroyed,
  // so a rebuilt widget cannot pass for the old one, even if the new one happens to get the same
  // address.
  const auto builds = page->detailBuilds();
  const QPointer<QWidget> page0 = detail();
  const QPointer<QWidget> configuration = find(N::configuration);
  const QPointer<QWidget> danger = find(N::dangerZone);
  const QPointer<QAbstractButton> build = button(N::headerBuild, "a");

  // A Build Accelerator message: the performance part alone.
  {
    auto messages = h.store->buildAccelerator().buildAcceleratorMessages();
    messages["/w/a"] = "Build Accelerator is not fully active.";
    h.store->buildAccelerator().buildAcceleratorMessages.set(std::move(messages));
  }
  page->refresh(*h.store);
  EXPECT_TRUE(drawn());
  EXPECT_TRUE(find(N::forEntry("ide-build-accelerator-warning-", "a")));
  // The warning has appeared in the performance part, yet the count is unchanged: detailBuilds
  // does not go up when a single part is built again. The identity checks below show that the
  // other parts kept their widgets.
  EXPECT_EQ(page->detailBuilds(), builds);
  EXPECT_EQ(detail(), page0.data());
  EXPECT_EQ(find(N::configuration), configuration.data());
  EXPECT_EQ(find(N::dangerZone), danger.data());
  EXPECT_EQ(button(N::headerBuild, "a"), build.data());

  // The header's Build is pressed while the header's values change: its widget stays until the
  // release, which runs the Build; then the header shows the change.
  h.script(kSub, {"sleep:300", "exit:0"});
  // Reads the current setting, with an unset one taken as off, so that the write below can store
  // the opposite value. The checkbox is compared with that same value at the end.
  const bool notifying = h.store->idePreferences()
                             .notificationDeliveryOverride(*h.store->discovery().projectsIDEs().begin())
                             .value_or(false);
  // Press and release are sent separately so that the store change and the refresh fall between
  // them. If the button were replaced in that gap, the release would have no pressed widget to
  // land on and the click would be lost.
  QTest::mousePress(build.data(), Qt::LeftButton);
  ASSERT_TRUE(h.store->idePreferences().setNotificationDeliveryPreference(
      !notifying, *h.store->discovery().projectsIDEs().begin()));
  page->refresh(*h.store);
  QCoreApplication::processEvents();
  ASSERT_TRUE(build);
  EXPECT_TRUE(drawn());
  EXPECT_EQ(find(N::configuration), configuration.data());
  QTest::mouseRelease(build.data(), Qt::LeftButton);
  // The call count proves that the release started the Build. The wait after it shows that the
  // delayed header change arrives once the button is up, and the build count further down shows
  // that this still did not rebuild the whole page.
  ASSERT_TRUE(pump([&] { return h.calls(kSub) == 1; }));
  ASSERT_TRUE(pump([&] {
    auto* box = find<QAbstractButton>(N::forEntry(N::notifications, "a"));
    return box && box->isChecked() == !notifying;
  }));
  EXPECT_TRUE(drawn());
  EXPECT_EQ(page->detailBuilds(), builds);
  // Lets the scripted Build run out before the fixture is taken down, so the test does not end
  // with a task still open in the store.
  ASSERT_TRUE(pump([&] { return h.store->projectBuilds().ideProjectBuildTasks().empty(); }));
}

// The sidebar is a list to accessibility: each project a selectable row that says whether it is
// selected and whose press selects it; the arrow keys move the selection, Return chooses.
TEST_F(ProjectsPage, SidebarRowsAreSelectableListRowsByKeyboardAndAccessibility) {
  make({"a", "b", "c"});
  page->show();
  // The second half of the test reads the application's focus widget, which exists only while one
  // of its windows is active, so the page has to be shown and activated first.
  page->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
  // Finds the row's button again on every call, because a selection change may rebuild the row and
  // leave an older accessibility interface without its widget.
  const auto row = [&](const std::string& id) { return QAccessible::queryAccessibleInterface(button(N::sidebarProject, id)); };
  ASSERT_TRUE(row("a") && row("b"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(find("projects-sidebar-list"))->role(), QAccessible::List);
  EXPECT_EQ(row("a")->role(), QAccessible::ListItem);
  EXPECT_TRUE(row("a")->state().selectable);
  EXPECT_TRUE(row("a")->state().selected);
  EXPECT_FALSE(row("b")->state().selected);
  ASSERT_TRUE(row("b")->actionInterface());
  ASSERT_TRUE(row("b")->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  // Drives the row the way assistive software would, through its press action and without a mouse
  // event, and must end in the same selection as a click.
  row("b")->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  page->refresh(*h.store);
  EXPECT_EQ(page->selection(), "b");
  EXPECT_TRUE(row("b")->state().selected);
  EXPECT_FALSE(row("a")->state().selected);

  button(N::sidebarProject, "b")->setFocus();
  QTest::keyClick(button(N::sidebarProject, "b"), Qt::Key_Down);
  page->refresh(*h.store);
  EXPECT_EQ(page->selection(), "c");
  ASSERT_TRUE(QApplication::focusWidget());
  EXPECT_EQ(QApplication::focusWidget()->objectName(), N::forEntry(N::sidebarProject, "c"));
  // Each key goes to whatever holds the focus at that moment, so the second Up works only if the
  // first one moved the focus along with the selection: c to b, then b to a.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  page->refresh(*h.store);
  EXPECT_EQ(page->selection(), "a");
  EXPECT_TRUE(pump([&] { return find(N::forEntry(N::detail, "a")) != nullptr; }));
}

TEST_F(ProjectsPage, CleanupAsksFirstRunsOnceAndDisablesTheOtherControls) {
  make({"a", "b"});
  button(N::sidebarProject, "b")->click();
  const auto clean = [&] { return find<QAbstractButton>(QString(N::maintenance) + "clean"); };
  const auto fullClean = [&] { return find<QAbstractButton>(QString(N::maintenance) + "full-clean"); };
  ASSERT_TRUE(clean() && fullClean());
  EXPECT_EQ(clean()->toolTip(), "Run gwb clean for b");
  EXPECT_EQ(accessibleValue(clean()), "Ready");
  // Looked up through the page each time, since every press of Clean asks anew. The box does not
  // block: click returns while it is open, which is what lets the test go on to press its buttons.
  const auto confirmation = [&] { return page->findChild<QMessageBox*>(N::maintenanceConfirmation); };
  // Cancel calls nothing.
  clean()->click();
  ASSERT_TRUE(confirmation());
  EXPECT_EQ(confirmation()->windowTitle(), "Confirm Project Cleanup");
  EXPECT_EQ(confirmation()->text(), "Run gwb clean for b?");
  confirmation()->findChild<QAbstractButton*>("projects-maintenance-cancel")->click();
  QCoreApplication::processEvents();
  // Settling before the count gives a wrongly started Clean the time to show up, so zero means
  // that cancelling really sent nothing.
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
  // The running cleanup reads "Running" while the other one reads "Unavailable", so a disabled
  // control tells whether it is the cause or merely has to wait.
  EXPECT_EQ(accessibleValue(fullClean()), "Unavailable");
  EXPECT_TRUE(fullClean()->toolTip().endsWith(" unavailable")) << fullClean()->toolTip().toStdString();
  EXPECT_TRUE(clean()->toolTip().endsWith(" for b")) << clean()->toolTip().toStdString();
  EXPECT_FALSE(button(N::headerBuild, "b")->isEnabled());
  ASSERT_TRUE(pump([&] { return clean() && clean()->isEnabled(); }));
  // One call in total covers both rounds: the cancelled confirmation added none, and the confirmed
  // one started a single job in spite of the refresh made while the box was open.
  EXPECT_EQ(h.calls(kSub), 1);
  const auto argv = h.arguments(kSub, 1);
  EXPECT_NE(std::find(argv.begin(), argv.end(), "clean"), argv.end());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "/w/b"), argv.end());
}

TEST_F(ProjectsPage, AScannedServerShowsInTheHeaderAndTheProcessMonitorAndItsFiguresChangeInPlace) {
  // Created before the page, so that the tab chain set by the very first build is watched as well
  // as those of later rebuilds.
  const TabOrderWarnings warnings;
  make({"a", "b"});
  // From here on the process list is set by hand. With polling still on, a scan answered by the
  // fake engine could replace the server between two checks.
  h.store->stopProcessPolling();
  // Builds a scan with one ready server of project a, runs it through the real decoder and places
  // the result straight into the store. Process id and root stay the same from call to call, so
  // two calls differ in the memory figure and the scan time.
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
  // The figure uses decimal gigabytes: 900,000,000 bytes are 0.9 GB, where binary units would
  // round to 0.8. The second scan doubles it to 1.8 GB.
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
  // Qt's focus chain is a ring, so the walk ends when it is back at the first row; the limit of
  // 500 steps ends it even if the ring does not lead back there. Widgets that Tab would skip, or
  // that are hidden, are passed over and get no position.
  for (int i = 0; i < 500 && at; ++i) {
    if ((at->focusPolicy() & Qt::TabFocus) && at->isVisibleTo(page.get())) order.push_back(at);
    at = at->nextInFocusChain();
    if (at == first) break;
  }
  // A widget that is not in the tab order gets position -1, which would satisfy a "comes before"
  // check when it stands on the left. The final check that b has a position of at least 0 closes
  // that gap: b is then in the order, so Build and everything compared after Build must be in it
  // as well.
  const auto position = [&](QWidget* w) { return order.indexOf(w); };
  EXPECT_LT(position(button(N::sidebarProject, "b")), position(button(N::headerBuild, "a")));
  EXPECT_LT(position(button(N::headerBuild, "a")), position(find(QString(N::maintenance) + "clean")));
  // The settings' fields and switches are reached too (the password's eye is pointer-only).
  for (const char* prefix : {N::clone, N::loginUsername, N::loginPassword, N::plugins, N::lightweightIDE})
    EXPECT_LT(position(button(N::headerBuild, "a")), position(find(N::forEntry(prefix, "a")))) << prefix;
  EXPECT_LT(position(button(N::headerBuild, "a")), position(find("projects-database-restore-path")));
  EXPECT_GE(position(button(N::sidebarProject, "b")), 0);
  // The pickers' popup lists are windows of their own and stay out of the page's chain.
  EXPECT_TRUE(TabOrderWarnings::seen().isEmpty()) << TabOrderWarnings::seen().join("\n").toStdString();
}

TEST_F(ProjectsPage, HeaderStartThenStopAndLogsOfTheSelectedProject) {
  make({"a", "b"});
  button(N::sidebarProject, "b")->click();
  const auto primary = [&] { return button(N::headerPrimary, "b"); };
  // Hides the fixture's helper of the same name. This one refreshes the page first and accepts
  // only an enabled button, so it can serve directly as a wait condition.
  const auto says = [&](const char* name) {
    page->refresh(*h.store);
    return primary() && primary()->isEnabled() && primary()->accessibleName() == name;
  };
  ASSERT_TRUE(h.runUntilAdvancing([&] { return says("Start server"); }, 1s));
  EXPECT_FALSE(page->findChild<QAbstractButton*>("server-log-button"));
  // The Start's Build has finished before its server shows, as the engine reports it.
  h.script("dispatch", {"err:VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\","
                        "\"phase\":\"completed\"}\\n",
                        "sleep:300", "exit:0"});
  primary()->click();
  // The key joins the project path and the application with a null character. The s suffix keeps
  // the whole literal; without it the string would end at the null and be just "/w/b".
  EXPECT_TRUE(h.store->serverLifecycle().overviewStartingServerKeys().contains("/w/b\0Server"s));
  // The started server comes into view through the next process scan: the engine's scan answer now
  // lists one at project b's root, and the header changes from Start to Stop once the page has
  // taken that in.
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
  // Adds a space after every word, so a search for "/w/b " matches an argument that ends there and
  // not a longer path that merely begins the same way. Calls are numbered from 1.
  const auto joined = [&](int call) {
    std::string text;
    for (const auto& word : h.arguments("dispatch", call)) text += word + " ";
    return text;
  };
  EXPECT_NE(joined(1).find("/w/b "), std::string::npos) << joined(1);
  // Pressed once the Build has ended, Stop is the server's, not the Build's cancellation.
  ASSERT_TRUE(h.runUntil([&] {
    // Either the lifecycle command has already been dropped or its final phase has been seen.
    // Until then the primary button could still act on the Build, and the press below would not
    // reach the server.
    const auto& commands = h.store->projectBuilds().appOwnedBuildLifecycleCommands();
    return commands.empty() || commands.begin()->second.observedTerminalPhase.has_value();
  }));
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
    // Looks only at disabled header controls; enabled ones owe no reason, and controls in other
    // sections have names with a different start.
    if (b->isEnabled() || !b->objectName().startsWith("projects-header-")) continue;
    EXPECT_FALSE(b->toolTip().isEmpty()) << b->objectName().toStdString();
    EXPECT_FALSE(accessibleValue(b).isEmpty()) << b->objectName().toStdString();
  }
  // Two refreshes in a row guard against a comparison that settles only on its second pass. Both
  // counters must stand still, for the detail and for the sidebar.
  const auto builds = page->detailBuilds(), sidebars = page->sidebarBuilds();
  page->refresh(*h.store);
  page->refresh(*h.store);
  EXPECT_EQ(page->detailBuilds(), builds);
  EXPECT_EQ(page->sidebarBuilds(), sidebars);
  // Performance: the Fast Server Mode switch, the theme's switch saying why it is off.
  EXPECT_TRUE(find("projects-page-performance"));
  EXPECT_TRUE(find<QAbstractButton>(N::forEntry("ide-fast-server-mode-", "a")));
  auto* theme = find<QAbstractButton>(N::forEntry("ide-minimal-ui-theme-", "a"));
  ASSERT_TRUE(theme);
  EXPECT_FALSE(theme->isEnabled());
  EXPECT_EQ(theme->toolTip(), "Minimal UI Theme is unavailable for this PolicyCenter project.");
  // Folder buttons name the project; Remove Project… asks the store, which asks the user.
  auto* copy = button(N::folderCopy, "a");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->toolTip(), "Copy folder path for a");
  // The folder is not on disk: nothing reaches the clipboard.
  auto& workspace = OverviewWorkspace::shared();
  // The workspace is shared by the whole process, so its copy function is kept, replaced for a
  // single click and put back straight away. Later tests would otherwise call a lambda whose
  // captured list no longer exists.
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
  // The press does not delete anything by itself; it leaves project a waiting for confirmation in
  // the store, and that pending request is what the test reads.
  remove->click();
  ASSERT_TRUE(h.store->projectDelete().projectDeleteToConfirm().has_value());
  EXPECT_EQ(h.store->projectDelete().projectDeleteToConfirm()->ideID, "a");
  EXPECT_TRUE(find(N::noProcesses));
}

TEST_F(ProjectsPage, AccessLoginFieldsWriteAsTypedAndThePasswordShowsOrHidesInPlace) {
  make({"a", "b"});
  const auto entry = [&] { return h.store->ideDiscoveryEntries().front(); };
  auto* user = find<QLineEdit>(N::forEntry(N::loginUsername, "a"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->placeholderText(), "su");
  EXPECT_EQ(user->width(), 90);
  EXPECT_FALSE(find(N::forEntry(N::apdAccess, "a")));  // no APD project
  // Selecting everything first makes the typed letters replace the current text instead of adding
  // to it. No Return follows, so the store can have the new name only if the field writes while
  // typing.
  user->selectAll();
  QTest::keyClicks(user, "alice");
  page->refresh(*h.store);
  EXPECT_EQ(h.store->ideLogin().loginUsername(entry()), "alice");
  EXPECT_EQ(find<QLineEdit>(N::forEntry(N::loginUsername, "a"))->text(), "alice");

  const auto password = [&] { return find<QLineEdit>(N::forEntry(N::loginPassword, "a")); };
  ASSERT_TRUE(password());
  EXPECT_EQ(password()->echoMode(), QLineEdit::Password);
  password()->selectAll();
  QTest::keyClicks(password(), "s3cret");
  page->refresh(*h.store);
  EXPECT_EQ(h.store->ideLogin().loginPassword(entry()), "s3cret");
  auto* toggle = find<QAbstractButton>(N::forEntry(N::loginPassword, "a") + "-visibility-toggle");
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->toolTip(), "Show password");
  // The toggle pointer is used again after the click without a new lookup, which is valid only
  // because the switch happens in place. Text and width must survive it, since a rebuilt field
  // could lose what was typed or move the row.
  toggle->click();
  ASSERT_TRUE(password());
  EXPECT_EQ(password()->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(password()->text(), "s3cret");
  EXPECT_EQ(password()->width(), 90);
  EXPECT_EQ(toggle->toolTip(), "Hide password");
  toggle->click();
  EXPECT_EQ(password()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(password()->text(), "s3cret");
}

TEST_F(ProjectsPage, IDESettingsSwitchesAndTheirReasons) {
  make({"a", "b"});
  const auto entry = [&] { return h.store->ideDiscoveryEntries().front(); };
  auto* powerSave = find<QAbstractButton>(N::forEntry(N::powerSaveMode, "a"));
  ASSERT_TRUE(powerSave);
  // The test expects the opposite of whatever the store held before, so it does not depend on the
  // default of this setting.
  const bool before = h.store->idePreferences().openIDEPowerSaveMode(entry());
  powerSave->click();
  EXPECT_EQ(h.store->idePreferences().openIDEPowerSaveMode(entry()), !before);
  // Plugins sets the page's sheet flag.
  auto* plugins = find<QAbstractButton>(N::forEntry(N::plugins, "a"));
  ASSERT_TRUE(plugins);
  EXPECT_FALSE(page->isPluginsPresented());
  plugins->click();
  EXPECT_TRUE(page->isPluginsPresented());
  const auto lightweight = [&] { return find<QAbstractButton>(N::forEntry(N::lightweightIDE, "a")); };
  ASSERT_TRUE(lightweight());
  EXPECT_TRUE(lightweight()->isEnabled());
  EXPECT_TRUE(lightweight()->toolTip().startsWith("Turning Lightweight IDE on"));
  EXPECT_EQ(accessibleValue(lightweight()), "Off");
  EXPECT_TRUE(find(N::forEntry("ide-lightweight-ide-information-", "a")));
  // A server action runs: off limits, with the normal help.
  h.store->foreground().setIsRunning(true);
  page->refresh(*h.store);
  EXPECT_FALSE(lightweight()->isEnabled());
  EXPECT_TRUE(lightweight()->toolTip().startsWith("Turning Lightweight IDE on"));
  EXPECT_TRUE(find<QAbstractButton>(N::forEntry(N::powerSaveMode, "a"))->isEnabled());
  h.store->foreground().setIsRunning(false);
  // An update runs: the spinner beside the disabled switch and no warning, though a message stands.
  const auto key = OverviewProcessGrouping::normalizedProjectPath("/w/a");
  h.store->lightweightIDE().lightweightIDEUpdateMessages.set({{key, "Studio could not be verified."}});
  h.store->lightweightIDE().lightweightIDEUpdatingProjectKeys.set({key});
  page->refresh(*h.store);
  EXPECT_FALSE(lightweight()->isEnabled());
  EXPECT_TRUE(find(N::forEntry("ide-lightweight-ide-progress-", "a")));
  EXPECT_FALSE(find(N::forEntry("ide-lightweight-ide-warning-", "a")));
  // Only the running mark is removed. The message set earlier is still in the store, so the
  // warning that was held back during the update comes into view without being set again.
  h.store->lightweightIDE().lightweightIDEUpdatingProjectKeys.set({});
  page->refresh(*h.store);
  EXPECT_FALSE(find(N::forEntry("ide-lightweight-ide-progress-", "a")));
  auto* warning = find(N::forEntry("ide-lightweight-ide-warning-", "a"));
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->accessibleName(), "Lightweight IDE warning");
}

TEST_F(ProjectsPage, AnAPDProjectWithAManualAccessKeyHasTheAutoSyncSwitch) {
  make({"a", "b"});
  auto entries = h.store->ideDiscoveryEntries();
  // An entry is changed by copying its fields, editing the copy and building a new entry from it.
  // Putting the list back through the setter then makes it look like a fresh discovery result.
  auto fields = entries.front().fields();
  IdeDiscoveryAPDMetadata apd;
  apd.isAPD = true;
  apd.manualAccessKeyURLRequired = true;
  fields.apd = apd;
  entries.front() = IdeDiscoveryEntry(fields);
  h.store->setIdeDiscoveryEntries(entries);
  page->refresh(*h.store);
  auto* autoSync = find<QAbstractButton>(N::forEntry(N::apdAccess, "a"));
  ASSERT_TRUE(autoSync);
  EXPECT_EQ(autoSync->accessibleName(), "APD Auto-sync");
  EXPECT_TRUE(autoSync->toolTip().startsWith("While enabled, Velmora refreshes"));
  EXPECT_TRUE(find(N::forEntry("ide-apd-access-information-", "a")));
  // Runs against the rule for Lightweight IDE, which the same flag disables. The switch is looked
  // up again after the refresh, because the part may have been rebuilt.
  h.store->foreground().setIsRunning(true);  // never disabled here
  page->refresh(*h.store);
  autoSync = find<QAbstractButton>(N::forEntry(N::apdAccess, "a"));
  EXPECT_TRUE(autoSync->isEnabled());
  autoSync->click();
  EXPECT_TRUE(h.store->apdAccess().apdAccessEnabledIDEIDs().contains("a"));
  // The login fields stay beside it.
  EXPECT_TRUE(find(N::forEntry(N::loginUsername, "a")));
}

TEST_F(ProjectsPage, CloneAndTheDatabaseRowsCallTheirHooksOrSayWhyNot) {
  make({"a", "b"});
  const auto clone = [&] { return find<QAbstractButton>(N::forEntry(N::clone, "a")); };
  ASSERT_TRUE(clone());
  EXPECT_EQ(clone()->accessibleName(), "Clone");
  clone()->click();
  EXPECT_EQ(h.store->statusText(), "Cloning project");
  // While it clones: Cancel Clone, whatever the page is doing.
  h.store->projectClone().cloningProjectKeys.set({h.store->projectCloneKey(h.store->ideDiscoveryEntries().front())});
  h.store->foreground().setIsRunning(true);
  page->refresh(*h.store);
  EXPECT_TRUE(says(clone(), "Cancel Clone", true));
  clone()->click();
  EXPECT_EQ(h.store->statusText(), "Cancelling project clone");
  h.store->foreground().setIsRunning(false);
  // Without a database capability: no SQL rows, the reason instead.
  page->refresh(*h.store);
  auto* unavailable = find<QLabel>("projects-database-sql-unavailable");
  ASSERT_TRUE(unavailable);
  EXPECT_TRUE(unavailable->text().startsWith("Run SQL and Scripts are unavailable for the selected database. Discovery "
                                             "found no database for the environment `local`"))
      << unavailable->text().toStdString();
  EXPECT_FALSE(find("projects-database-sql-generate-mini-sql"));
  auto entries = h.store->ideDiscoveryEntries();
  auto fields = entries.front().fields();
  // The capability is filed under "local", the environment that make gives each project and the
  // one named in the message above, so this is the entry the page looks for when it decides
  // whether to show the SQL rows.
  fields.databaseCapabilities = {{"local", {IdeDiscoveryDatabaseBackend::sqlServer, true, true}}};
  entries.front() = IdeDiscoveryEntry(fields);
  h.store->setIdeDiscoveryEntries(entries);
  page->refresh(*h.store);
  EXPECT_FALSE(find("projects-database-sql-unavailable"));
  // No access check has answered yet: the SQL rows show, each action disabled with the reason.
  for (const char* bundle : {"generate-mini-sql", "generate-nano-sql"}) {
    auto* row = find(QString("projects-database-sql-") + bundle);
    ASSERT_TRUE(row) << bundle;
    EXPECT_EQ(row->toolTip(), "Choose Application and env before using SQL for a");
    for (const char* action : {"run", "scripts"}) {
      auto* b = find<QAbstractButton>(QString("projects-database-sql-") + action + "-" + bundle);
      ASSERT_TRUE(b);
      EXPECT_FALSE(b->isEnabled());
      EXPECT_EQ(accessibleValue(b), "Unavailable");
    }
  }
  // The restore row: Restore waits for a usable database; the picker and the path stay usable, and
  // a typed path goes to the store trimmed when editing ends.
  auto* restore = find<QAbstractButton>("projects-database-restore");
  ASSERT_TRUE(restore);
  EXPECT_FALSE(restore->isEnabled());
  EXPECT_TRUE(find<QAbstractButton>("projects-database-restore-picker")->isEnabled());
  EXPECT_EQ(find("projects-database-restore-row")->toolTip(),
            "Choose Application and env before restoring the database for a");
  auto* path = find<QLineEdit>("projects-database-restore-path");
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->isEnabled());
  path->setFocus();
  QTest::keyClicks(path, "  /b/db.bak ");
  // Still unchanged in the store: unlike the login fields, this one keeps a draft while typing.
  // Return ends the editing and hands over "/b/db.bak" without the spaces around it.
  EXPECT_EQ(h.store->database().databaseRestoreBackupPath(h.store->ideDiscoveryEntries().front()), "");
  QTest::keyClick(path, Qt::Key_Return);
  EXPECT_EQ(h.store->database().databaseRestoreBackupPath(h.store->ideDiscoveryEntries().front()), "/b/db.bak");
  // Last, the row while the engine copies: its bar and percentage.
  h.store->projectClone().projectCloneProgress.set(
      {{h.store->projectCloneKey(h.store->ideDiscoveryEntries().front()), {"Copying files", 0.42, 42, {}, false}}});
  page->refresh(*h.store);
  EXPECT_TRUE(find("projects-clone-progress"));
  screenshot("clone-in-progress");
}

TEST_F(ProjectsPage, BuildAcceleratorWarnsUnlessBusyAndThenSpinsBesideItsSwitch) {
  make({"a", "b"});
  const auto key = OverviewProcessGrouping::normalizedProjectPath("/w/a");
  const auto warning = [&] { return find(N::forEntry("ide-build-accelerator-warning-", "a")); };
  ASSERT_TRUE(find(N::forEntry("ide-build-accelerator-information-", "a")));
  // The store's message is the warning, trimmed.
  h.store->buildAccelerator().buildAcceleratorMessages.set(
      {{key, " Build Accelerator is not fully active. Broker exited.\n"}});
  page->refresh(*h.store);
  ASSERT_TRUE(warning());
  EXPECT_EQ(warning()->accessibleName(), "Build Accelerator warning");
  EXPECT_EQ(warning()->accessibleDescription(), "Build Accelerator is not fully active. Broker exited.");
  EXPECT_FALSE(find(N::forEntry("ide-build-accelerator-progress-", "a")));
  // The message from before stays in the store, so this shows that a running update takes
  // precedence: the warning disappears and the spinner stands in its place.
  h.store->buildAccelerator().buildAcceleratorUpdatingProjectKeys.set({key});
  page->refresh(*h.store);
  EXPECT_FALSE(warning());
  EXPECT_TRUE(find(N::forEntry("ide-build-accelerator-progress-", "a")));
  auto* box = find<QAbstractButton>(N::forEntry("ide-build-accelerator-", "a"));
  ASSERT_TRUE(box);
  EXPECT_FALSE(box->isEnabled());
  EXPECT_EQ(box->toolTip(), "Keeps a headless JPS/Gosu compiler ready for fast incremental Builds while Studio is closed.");
}

TEST_F(ProjectsPage, TheAdaptiveMemoryCellSaysWhatIsKnownOfTheServersHeap) {
  make({"a", "b"});
  const auto info = [&] { return find(N::forEntry("projects-adaptive-memory-information-", "a")); };
  ASSERT_TRUE(info());
  EXPECT_EQ(info()->accessibleName(), "Adaptive Memory status");
  // The expected text is worked out from the state the store holds at this moment, so the check is
  // that the cell passes on the presentation's words, whichever state that is.
  const auto state = h.store->serverMemory().serverMemoryInspection(h.store->ideDiscoveryEntries().front());
  ASSERT_TRUE(state);
  EXPECT_EQ(info()->accessibleDescription().toStdString(),
            ProjectsAdaptiveMemoryInfoPresentation::resolve(state).helpText);
  EXPECT_TRUE(info()->accessibleDescription().startsWith("Status: "));
}

TEST_F(ProjectsPage, TheBackupPickerOffersTheDatabaseFilesAndHandsThePickedOneOn) {
  make({"a", "b"});
  testing::TempDir dir;
  const auto backup = dir.path() / "prod.bak";
  testing::writeFile(backup, "backup");
  auto* path = find<QLineEdit>("projects-database-restore-path");
  ASSERT_TRUE(path);
  // No Return is sent, so this stays a draft in the field. The named file does not exist; only its
  // folder matters, as the place where the panel should open.
  QTest::keyClicks(path, (dir.path() / "typed.bak").string().c_str());
  find<QAbstractButton>("projects-database-restore-picker")->click();
  auto* panel = page->findChild<QFileDialog*>("projects-database-restore-panel");
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->windowTitle(), "Choose Database Backup");
  EXPECT_EQ(panel->labelText(QFileDialog::Accept), "Choose Backup");
  // Qt's own dialog is required here because its widgets can be found and driven from the test,
  // which a native system panel does not allow.
  EXPECT_TRUE(panel->testOption(QFileDialog::DontUseNativeDialog));
  EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFile);
  EXPECT_TRUE(panel->nameFilters().join(" ").contains("*.bak *.mv.db *.h2.db"));
  // It opens beside the typed path.
  EXPECT_EQ(fs::path(panel->directory().absolutePath().toStdString()), fs::canonical(dir.path()));
  panel->selectFile(QString::fromStdString(backup.string()));
  // QFileDialog makes accept protected while QDialog declares it public, so the call goes through
  // the base class. It is virtual, so the file dialog's own version still runs.
  static_cast<QDialog*>(panel)->accept();
  QCoreApplication::processEvents();
  // The picked file goes to the store at once; the typed draft is dropped, not committed.
  EXPECT_EQ(h.store->database().databaseRestoreBackupPath(h.store->ideDiscoveryEntries().front()),
            fs::canonical(backup).string());
}

TEST(ProjectsDeleteProgressView, DetailBarAndCancel) {
  testing::application();
  // The percentage shown is the one handed in, not one worked out from the items: 1,200 of 5,000
  // would be 24%, yet the line reads 42%.
  auto progress = ProjectDeleteProgressState::make("Removing files", 0.42, 42, 1200, 5000, true, false, "deleting");
  int cancels = 0;
  std::unique_ptr<QWidget> view(
      projects_page_widgets::deleteProgressView("a", "Acme", progress, [&] { ++cancels; }));
  EXPECT_EQ(view->objectName(), "projects-delete-progress-a");
  EXPECT_EQ(view->findChild<QLabel*>("projects-delete-detail")->text(), "42% \u00B7 1,200 / 5,000 items");
  auto* bar = view->findChild<QProgressBar*>("projects-delete-progress-bar");
  EXPECT_EQ(bar->accessibleName(), "Project deletion progress");
  EXPECT_EQ(accessibleValue(bar), "42% \u00B7 1,200 / 5,000 items");
  auto* cancel = view->findChild<QAbstractButton*>("projects-delete-cancel-a");
  EXPECT_EQ(cancel->accessibleName(), "Cancel deletion of Acme");
  cancel->click();
  EXPECT_EQ(cancels, 1);
  // Cancelling, with no figures: disabled, and the bar says the status line.
  progress = ProjectDeleteProgressState::make("", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, true,
                                              "cancelling");
  // The old view is destroyed by the reset, so the button and bar pointers from the first half are
  // dead and both are looked up again below.
  view.reset(projects_page_widgets::deleteProgressView("a", "Acme", progress, [&] { ++cancels; }));
  cancel = view->findChild<QAbstractButton*>("projects-delete-cancel-a");
  EXPECT_FALSE(cancel->isEnabled());
  EXPECT_EQ(cancel->accessibleName(), "Cancelling project deletion");
  EXPECT_FALSE(view->findChild<QLabel*>("projects-delete-detail"));
  bar = view->findChild<QProgressBar*>("projects-delete-progress-bar");
  // A maximum of 0 is how a QProgressBar shows a busy state without a value; it is used here
  // because no fraction is known.
  EXPECT_EQ(bar->maximum(), 0);
  EXPECT_EQ(bar->accessibleName(), "Project deletion in progress");
  EXPECT_EQ(accessibleValue(bar), "Deleting project");
}

TEST_F(ProjectsPage, TheAIGuidanceFrameIsTheProjectsAndApplicationsAndHoldsTheRegisteredBlock) {
  auto& factories = projectsDetailViewFactories();
  // The factories are shared by the whole process, so the registered one is kept and put back
  // after use. With none set, the frame has to stand with a placeholder in it.
  const auto registered = factories.aiGuidance;
  ASSERT_TRUE(registered);  // the AGENTS.md section
  factories.aiGuidance = nullptr;
  make({"a", "b"});
  EXPECT_TRUE(find("projects-ai-a-Server"));
  EXPECT_TRUE(find("projects-ai-guidance-later"));
  std::vector<std::string> asked;
  factories.aiGuidance = [&](AppStore&, const IdeDiscoveryEntry& entry, const std::string& application,
                             ProjectsDetailLayoutMode, double) -> QWidget* {
    // Returns a plain label and notes the project and application it was asked for. The list
    // captured here is local to the test, so the factory must be replaced again before the test
    // ends.
    asked.push_back(entry.id() + "/" + application);
    auto* block = new QLabel("guidance");
    block->setObjectName("guidance-block");
    return block;
  };
  button(N::sidebarProject, "b")->click();
  // Restoring right after the click is possible because the click has already built b's detail.
  // The closing check then shows one request, for b, and none for a, which was built before this
  // factory was set.
  factories.aiGuidance = registered;
  EXPECT_TRUE(find("projects-ai-b-Server"));
  EXPECT_TRUE(find("guidance-block"));
  EXPECT_FALSE(find("projects-ai-guidance-later"));
  EXPECT_EQ(asked, std::vector<std::string>{"b/Server"});
}

TEST(ProjectsSQLFieldRowView, ActionsAndStatusLinesFollowTheJobs) {
  testing::application();
  const auto bundles = CommandCatalog::sqlGenerationBundles();
  ProjectsSQLFieldRow r;
  // The row keeps a pointer into bundles, so that list has to outlive r and the views made from
  // it. It is declared first and therefore destroyed last.
  r.bundle = &bundles[0];
  r.projectName = "Acme";
  r.canUseSQL = true;
  SQLApplyJobStatus running;
  running.phase = SQLApplyJobPhase::running;
  running.currentIndex = 2;
  running.totalScripts = 5;
  running.currentScript = "02_jobs.sql";
  r.status = running;
  r.generationState = SQLGenerationRowState(SQLGenerationOperationPhase::failed, "/w/p/mini_scripts", 3, 5, 2,
                                            "Generation failed at step 3");
  std::vector<std::string> calls;
  projects_page_widgets::SQLFieldRowActions actions;
  actions.cancel = [&] { calls.push_back("cancel"); };
  actions.run = [&] { calls.push_back("run"); };
  actions.scripts = [&] { calls.push_back("scripts"); };
  actions.showInFinder = [&](const std::string& path) { calls.push_back("show " + path); };
  std::unique_ptr<QWidget> row(projects_page_widgets::sqlFieldRow(r, actions));
  // Captures the owning pointer by reference, so after each reset the same helper searches the new
  // row.
  const auto child = [&](const QString& name) { return row->findChild<QAbstractButton*>(name); };
  EXPECT_EQ(row->toolTip(), "SQL apply is running for Acme");
  // Applying: Cancel, while Run SQL and Scripts wait.
  ASSERT_TRUE(child("projects-database-sql-cancel-generate-mini-sql"));
  EXPECT_FALSE(child("projects-database-sql-run-generate-mini-sql")->isEnabled());
  EXPECT_FALSE(child("projects-database-sql-scripts-generate-mini-sql")->isEnabled());
  child("projects-database-sql-cancel-generate-mini-sql")->click();
  auto* apply = row->findChild<QWidget*>("projects-database-sql-apply-status");
  ASSERT_TRUE(apply);
  EXPECT_EQ(apply->accessibleName(), "2/5 \u2022 02_jobs.sql");
  auto* bar = apply->findChild<QProgressBar*>();
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->value(), 2);
  EXPECT_EQ(bar->maximum(), 5);
  // A failed generation that wrote scripts still offers them.
  child("projects-database-sql-show-generate-mini-sql")->click();
  EXPECT_EQ(calls, (std::vector<std::string>{"cancel", "show /w/p/mini_scripts"}));
  // Completed: no Cancel, the actions back; notFound shows no apply line.
  running.phase = SQLApplyJobPhase::completed;
  r.status = running;
  r.generationState.reset();
  row.reset(projects_page_widgets::sqlFieldRow(r, actions));
  EXPECT_FALSE(child("projects-database-sql-cancel-generate-mini-sql"));
  EXPECT_EQ(row->findChild<QWidget*>("projects-database-sql-apply-status")->accessibleName(),
            "Completed \u2022 5 scripts");
  child("projects-database-sql-run-generate-mini-sql")->click();
  child("projects-database-sql-scripts-generate-mini-sql")->click();
  EXPECT_EQ(calls.back(), "scripts");
  // Hovering the variant word shows its description below it, and leaving hides it.
  auto* word = row->findChild<QLabel*>("projects-database-sql-title");
  ASSERT_TRUE(word);
  EXPECT_EQ(word->text(), "mini");
  // There is no real pointer offscreen, so enter and leave events are sent to the word directly.
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QCoreApplication::sendEvent(word, &enter);
  auto* bubble = row->findChild<QLabel*>("projects-database-sql-description");
  ASSERT_TRUE(bubble);
  EXPECT_EQ(bubble->text(), QString::fromStdString(r.bundleDescription()));
  // The bubble must let the mouse pass through. If it caught the pointer, the word would get a
  // leave event and hide the bubble it has just shown.
  EXPECT_TRUE(bubble->testAttribute(Qt::WA_TransparentForMouseEvents));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(word, &leave);
  EXPECT_FALSE(row->findChild<QLabel*>("projects-database-sql-description"));
  running.phase = SQLApplyJobPhase::notFound;
  r.status = running;
  row.reset(projects_page_widgets::sqlFieldRow(r, actions));
  EXPECT_FALSE(row->findChild<QWidget*>("projects-database-sql-apply-status"));
  EXPECT_FALSE(row->findChild<QWidget*>("projects-database-sql-generation-status"));
}

TEST(ProjectsRestoreStatusView, ProgressOnlyWhileRestoring) {
  testing::application();
  DatabaseRestoreProgressEvent event;
  // The percentage is deliberately out of range: the bar, its accessible value and the label must
  // all stop at 100. The 3,660 seconds are 3,600 plus 60, shown as 1h 1m.
  event.percent = 130;
  event.estimatedRemainingSeconds = 3660;
  std::unique_ptr<QWidget> view(projects_page_widgets::restoreStatusView(
      {DatabaseRestoreOperationPhase::restoring, "Restoring pc.bak", event}));
  auto* bar = view->findChild<QProgressBar*>("projects-database-restore-progress");
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->value(), 100);
  EXPECT_EQ(accessibleValue(bar), "100 percent");
  EXPECT_EQ(view->findChild<QLabel*>("projects-database-restore-percent")->text(), "100%");
  EXPECT_EQ(view->findChild<QLabel*>("projects-database-restore-remaining")->text(), "About 1h 1m remaining");
  // Without a progress line, or once done, only the mark and the message.
  view.reset(projects_page_widgets::restoreStatusView({DatabaseRestoreOperationPhase::restoring, "Starting", {}}));
  EXPECT_FALSE(view->findChild<QProgressBar*>("projects-database-restore-progress"));
  // The same progress event is passed again with the failed phase, so it is the phase that removes
  // the bar here and not a lack of figures.
  view.reset(projects_page_widgets::restoreStatusView({DatabaseRestoreOperationPhase::failed, "Locked", event}));
  EXPECT_FALSE(view->findChild<QProgressBar*>("projects-database-restore-progress"));
  EXPECT_EQ(view->findChild<QLabel*>("projects-database-restore-message")->text(), "Locked");
}

// A warning whose items name files (Fast Server Mode's) is a details view that scrolls: its
// description is the short hint, not the whole text with every path, and a click keeps it open.
TEST(ProjectsWarningHelp, AWarningWithFilePathsIsAScrollingDetailsView) {
  testing::application();
  std::string paths;
  std::vector<ProjectsHoverHelpItem> items;
  // Each path is about 80 characters long, so forty of them make some 3,400 characters. That is
  // well over the 2,000 asserted next and far from the 200 allowed for the accessible description,
  // so the two texts cannot be confused.
  for (int i = 0; i < 40; ++i) {
    const std::string path = "/Users/someone/Projects/pc/modules/configuration/deploy/very/long/folder/file-" +
                             std::to_string(i) + ".jar";
    paths += path + "\n";
    items.push_back({"item-" + std::to_string(i), "Component " + std::to_string(i), "`" + path + "` is not patched"});
  }
  ASSERT_GT(paths.size(), 2000u);
  auto content = projects_page_widgets::rowHelp(paths, std::string("Fast Server Mode needs attention"), items,
                                                "Fast Server Mode warning", "ide-fast-server-mode-warning-pc", true, true,
                                                QApplication::palette());
  ASSERT_TRUE(content);
  ProjectsHoverHelpIcon icon(*content);
  icon.show();
  EXPECT_LT(icon.accessibleDescription().size(), 200);
  QTest::mouseClick(&icon, Qt::LeftButton);
  ASSERT_EQ(icon.presentation(), ProjectsHoverHelpIcon::Presentation::pinned);
  auto* area = icon.popover()->findChild<QScrollArea*>();
  ASSERT_TRUE(area);
  // Falls back to a height of 800 where the icon has no screen, which allows the area at most 533
  // pixels. All forty titles must still exist in the popover, so whatever does not fit is scrolled
  // and not dropped.
  const int screen = icon.screen() ? icon.screen()->availableGeometry().height() : 800;
  EXPECT_LE(area->height(), screen * 2 / 3);
  EXPECT_EQ(icon.popover()->findChildren<QLabel*>("help-item-title").size(), 40);
  // A click pins the popover, so it needs an explicit way out; Escape sent to the popover itself
  // must close it and set the icon back to its closed state.
  QTest::keyClick(icon.popover(), Qt::Key_Escape);
  EXPECT_EQ(icon.presentation(), ProjectsHoverHelpIcon::Presentation::closed);
}

TEST(ProjectsCloneProgressBar, CaptionBarAndAccessibility) {
  testing::application();
  using projects_page_widgets::cloneProgressBar;
  std::unique_ptr<QWidget> box(cloneProgressBar("Acme", {"Copying", 0.25, 25, std::nullopt, false}));
  EXPECT_EQ(box->size(), QSize(150, 24));
  EXPECT_EQ(box->accessibleName(), "Cloning Acme");
  EXPECT_EQ(accessibleValue(box.get()), "25%");
  EXPECT_EQ(box->findChild<QLabel*>("projects-clone-progress-caption")->text(), "Copying 25%");
  auto* bar = box->findChild<QProgressBar*>("projects-clone-progress-bar");
  // At a fraction of 0.25 the value must be a quarter of the range. Written as a product, the
  // check holds for any maximum the bar may use and avoids rounding in a division.
  EXPECT_EQ(bar->value() * 4, bar->maximum());
  // Without a fraction the bar is indeterminate; a requested cancel is said.
  box.reset(cloneProgressBar("Acme", {"Stopping", std::nullopt, std::nullopt, std::nullopt, true}));
  EXPECT_EQ(box->findChild<QProgressBar*>("projects-clone-progress-bar")->maximum(), 0);
  EXPECT_EQ(accessibleValue(box.get()), "Cancellation requested");
  EXPECT_EQ(box->findChild<QLabel*>("projects-clone-progress-caption")->text(), "Stopping");
  // A long status line is shown whole: the box grows past its 150 points rather than cut it.
  box.reset(cloneProgressBar("Acme", {"Rewriting cloned project configuration", 0.87, 87, std::nullopt, false}));
  auto* caption = box->findChild<QLabel*>("projects-clone-progress-caption");
  EXPECT_EQ(caption->text(), "Rewriting cloned project configuration 87%");
  // Measures the text in the caption's own font, so a label narrower than its words fails here.
  // The box must then be at least as wide as the caption, and its height must not drop below the
  // usual 24.
  EXPECT_GE(caption->width(), caption->fontMetrics().horizontalAdvance(caption->text()));
  EXPECT_GE(box->width(), caption->width());
  EXPECT_GE(box->height(), 24);
}

}  // namespace
}  // namespace velmora::mac
