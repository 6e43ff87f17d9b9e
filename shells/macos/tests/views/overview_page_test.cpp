// The Overview page and its cards: sections, totals, empty and discovering states over a real
// store on the fake engine; the cards in each server state built from their values, found by
// object name, with their tooltips, accessible names, values and hints; presses reaching the
// card's actions; the outward actions (open a page, reveal and copy a folder) through a fake
// workspace that records what reached it.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCursor>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <thread>

#include "appearance_bridge.hpp"
#include "content_view.hpp"
#include "overview_controls.hpp"
#include "overview_object_names.hpp"
#include "overview_page.hpp"
#include "project_logo_view.hpp"
#include "projects_controls.hpp"
#include "projects_help_icon.hpp"
#include "qt_application.hpp"
#include "qt_main_actor.hpp"
#include "shell/main_content.hpp"
#include "store_bridge.hpp"
#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

namespace N = OverviewObjectNames;
using Action = OverviewServerAction;
using Mode = OverviewServerLifecycleControlsMode;
using testing::application;
using namespace std::string_literals;

// Looks a widget up by the object name made from prefix and id, and records a failure unless
// exactly one matches. EXPECT does not stop the test, so with no match this returns null and a
// caller that dereferences the result at once would crash after the message; with several it hands
// back the first.
template <class T = QWidget>
T* one(QWidget& root, const char* prefix, const std::string& id) {
  const auto found = root.findChildren<T*>(N::forEntry(prefix, id));
  EXPECT_EQ(found.size(), 1) << prefix << id;
  return found.isEmpty() ? nullptr : found[0];
}

// Unlike one(), this records no failure when nothing matches, so a test can use it to assert that
// a part is absent.
template <class T = QWidget>
bool has(QWidget& root, const char* prefix, const std::string& id) {
  return !root.findChildren<T*>(N::forEntry(prefix, id)).isEmpty();
}

// Reads the value through Qt's accessibility interface, the way assistive software would, since
// QWidget has no plain getter for it. Without an interface the result is an empty string, which
// looks the same as a widget that reports no value.
QString value(QWidget* widget) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
  return accessible ? accessible->text(QAccessible::Value) : QString();
}

// The four texts are compared as one value, so a single EXPECT_EQ covers them together and a
// mismatch prints the whole set. Initialisers rely on the member order: tooltip, name, value,
// hint.
struct Texts {
  QString tooltip, name, value, hint;
  bool operator==(const Texts&) const = default;
};
// This overload takes widgets; the call with an Action in recordingActions resolves to a different
// one, whose result has a rawValue.
Texts texts(QWidget* widget) {
  return {widget->toolTip(), widget->accessibleName(), value(widget), widget->accessibleDescription()};
}
// GoogleTest finds this operator by argument-dependent lookup, so it has to stay in the same
// namespace as Texts; otherwise a failed comparison would print raw bytes.
std::ostream& operator<<(std::ostream& out, const Texts& t) {
  return out << t.tooltip.toStdString() << " | " << t.name.toStdString() << " | " << t.value.toStdString() << " | "
             << t.hint.toStdString();
}

// Starts from default facts and then overwrites the fields the cards show, so a test states the
// wanted mode and action directly instead of finding facts that lead to them. Both actions come
// out enabled with no reason and nothing in progress; a test that needs a blocked one changes the
// result afterwards.
OverviewServerLifecycleControlsState controls(Mode mode, std::optional<Action> primary, bool restartVisible) {
  OverviewServerLifecycleControlsState state{OverviewServerLifecycleFacts{}};
  state.mode = mode;
  state.primaryAction = primary;
  state.primaryEnabled = true;
  state.restartVisible = restartVisible;
  state.restartEnabled = true;
  state.inProgressAction.reset();
  state.primaryActionDisabledReason.reset();
  state.restartActionDisabledReason.reset();
  return state;
}

// A server with fixed load figures that the footer checks rely on. CPU is held in tenths of a
// percent, so 235 must read as "CPU 23.5%", and the 2,600,000,000 bytes must show as "3" on the
// memory button.
ProcessScanEntry readyServer(std::uint32_t pid, const std::string& root, std::uint16_t port) {
  auto server = testing::server(pid, root, "Server");
  server.serverPort = port;
  server.serverURL = "http://localhost:" + std::to_string(port) + "/pc/PolicyCenter.do";
  server.cpuTenthsPercent = 235;
  server.memoryBytes = 2'600'000'000;
  return server;
}

// The baseline is an actionable card whose server is stopped and can be started. An empty root
// becomes "/w/" plus the id, so card("stopped") lives in /w/stopped; a server passed in needs that
// same root if the grouping is to give it to this card.
OverviewCardModel card(const std::string& id, const std::string& root = "", const std::string& product = "PolicyCenter",
                       std::vector<ProcessScanEntry> servers = {}) {
  OverviewCardModel m(OverviewIDEGroup{
      testing::ide(id, root.empty() ? "/w/" + id : root, "Server", {"Server"}, product), std::move(servers), {}});
  m.isActionable = true;
  m.lifecycleControls = controls(Mode::lifecycleActions, Action::start, false);
  return m;
}

// Turns loose cards into what the page takes: it collects their IDEs and servers, lets the real
// grouping sort them into sections, and then files the cards by group id. The vector is taken by
// value because the cards are moved out of it, which lets a test present its own list again after
// a change.
OverviewPageInputs inputsOf(std::vector<OverviewCardModel> cards,
                            OverviewResourceTotalsMode mode = OverviewResourceTotalsMode::none) {
  OverviewPageInputs inputs;
  std::vector<IdeDiscoveryEntry> ides;
  std::vector<ProcessScanEntry> processes;
  for (const auto& m : cards) {
    ides.push_back(m.group.ide);
    processes.insert(processes.end(), m.group.servers.begin(), m.group.servers.end());
  }
  inputs.sections = OverviewProcessGrouping(std::optional(testing::snapshot(processes)), ides).productSections();
  // By reference, because the matching group is written back into the card before it is moved into
  // the map. A card whose id turns up in no section keeps the group it was built with.
  for (auto& m : cards) {
    // The grouping decides each card's servers, as the store's read does.
    for (const auto& section : inputs.sections)
      for (const auto& group : section.ideGroups)
        if (group.id() == m.group.id()) m.group = group;
    inputs.cards.emplace(m.group.id(), std::move(m));
  }
  inputs.resourceTotalsMode = mode;
  // The totals are fed from the same processes as the sections, so the two cannot disagree about
  // which servers exist.
  inputs.resourceTotalsSnapshot = testing::snapshot(processes);
  return inputs;
}

// One list for every kind of action, so the order between different actions can be checked as well
// as their number.
struct Recorded {
  std::vector<std::string> calls;
};

// Each callback writes one line of text, for example "start:stopped" for a Start on the card
// "stopped", with ":dry" added for a dry run. The lambdas hold a reference to recorded, which
// therefore has to outlive the returned actions and the page that uses them.
std::shared_ptr<OverviewCardActions> recordingActions(Recorded& recorded) {
  auto actions = std::make_shared<OverviewCardActions>();
  actions->runServerAction = [&recorded](Action action, const IdeDiscoveryEntry& entry, bool dryRun) {
    recorded.calls.push_back(std::string(texts(action).rawValue) + ":" + entry.id() + (dryRun ? ":dry" : ""));
  };
  actions->setSelectedApplicationName = [&recorded](const std::string& name, const IdeDiscoveryEntry& entry) {
    recorded.calls.push_back("application:" + name + ":" + entry.id());
  };
  // The name is recorded exactly as it arrives, spaces included, so a test can see whether the
  // title editor trimmed it.
  actions->setDisplayName = [&recorded](const std::string& name, const IdeDiscoveryEntry& entry) {
    recorded.calls.push_back("rename:" + name + ":" + entry.id());
  };
  actions->closeIDE = [&recorded](const IdeDiscoveryEntry& entry) { recorded.calls.push_back("close:" + entry.id()); };
  return actions;
}

// The workspace's outward calls, recorded instead of made.
struct FakeWorkspace {
  // The shared workspace is copied before its hooks are replaced. The new hooks capture this, so
  // the fake must stay where it was built, and it has to exist before the first press that would
  // reach the desktop.
  FakeWorkspace() : saved(OverviewWorkspace::shared()) {
    auto& w = OverviewWorkspace::shared();
    w.openURL = [this](const QUrl& url) {
      opened.push_back(url.toString().toStdString());
      return true;
    };
    // The folder is recorded even when the answer is false, so a refused reveal still counts as an
    // attempt. The flag is read at each call, which lets a test change it halfway through.
    w.revealFolder = [this](const QString& folder) {
      revealed.push_back(folder.toStdString());
      return revealAnswers;
    };
    w.copyText = [this](const QString& text) { copied.push_back(text.toStdString()); };
  }
  // Puts the saved hooks back. Without this the shared workspace would keep lambdas pointing at a
  // destroyed object, and a press in a later test would call into it.
  ~FakeWorkspace() { OverviewWorkspace::shared() = saved; }
  OverviewWorkspace saved;
  bool revealAnswers = true;
  std::vector<std::string> opened, revealed, copied;
};

// Holds one page at a time together with the list its actions write to. recorded is declared
// before page_, so it is destroyed after it and the callbacks never outlive their target.
class OverviewCards : public ::testing::Test {
 protected:
  // A QApplication has to exist before any widget is created, so this comes before a test body can
  // build a page.
  void SetUp() override { application(); }
  // Builds a new page and shows it. The previous page is destroyed by the assignment, so a
  // reference from an earlier call is dead once this is called again.
  OverviewPage& page(std::vector<OverviewCardModel> cards,
                     OverviewResourceTotalsMode mode = OverviewResourceTotalsMode::none) {
    page_ = std::make_unique<OverviewPage>(recordingActions(recorded), nullptr);
    page_->resize(282, 600);
    page_->present(inputsOf(std::move(cards), mode));
    page_->show();
    return *page_;
  }
  Recorded recorded;
  std::unique_ptr<OverviewPage> page_;
};

TEST_F(OverviewCards, StoppedStartingRunningAndStoppingServerControls) {
  auto stopped = card("stopped");
  auto starting = card("starting");
  // Only the action in progress is set; the primary action stays an enabled Start. The disabled
  // button expected below must therefore come from the progress itself.
  starting.lifecycleControls.inProgressAction = Action::start;
  auto running = card("running", "/w/running", "PolicyCenter", {readyServer(41, "/w/running", 8080)});
  running.lifecycleControls = controls(Mode::lifecycleActions, Action::stop, true);
  running.runtimeStatus = ProjectRuntimeStatus::ready;
  running.browserTarget = Url::parse("http://localhost:8080/pc/PolicyCenter.do");
  auto stopping = card("stopping", "/w/stopping", "PolicyCenter", {readyServer(42, "/w/stopping", 8081)});
  stopping.lifecycleControls = controls(Mode::lifecycleActions, Action::forceStop, true);
  stopping.lifecycleControls.isServerStopping = true;
  // Disabling the restart together with a reason is what puts the same sentence into its tooltip,
  // value and hint below.
  stopping.lifecycleControls.restartEnabled = false;
  stopping.lifecycleControls.restartActionDisabledReason = "The server is stopping.";
  stopping.showsDetailedMetrics = true;
  auto& p = page({stopped, starting, running, stopping});

  EXPECT_EQ(texts(one(p, N::serverPrimary, "stopped")), (Texts{"Start server", "Start server", "Ready", ""}));
  EXPECT_EQ(one(p, N::serverControls, "stopped")->toolTip(), "");  // the web segment's place: no group tooltip
  // A Start in progress shows at once, before any engine output.
  auto* start = one(p, N::serverPrimary, "starting");
  EXPECT_EQ(texts(start), (Texts{"Starting", "Starting", "In progress", ""}));
  EXPECT_FALSE(start->isEnabled());
  // Running and ready: Stop beside the web segment, which opens the page.
  EXPECT_EQ(texts(one(p, N::serverPrimary, "running")),
            (Texts{"Stop server after safety check", "Stop server", "Ready", ""}));
  // The dot's tooltip follows from the runtime status set to ready above.
  EXPECT_EQ(one(p, N::serverStatus, "running")->toolTip(), "Server UI ready");
  auto* web = one<QAbstractButton>(p, N::serverWeb, "running");
  EXPECT_EQ(value(web), "Opens in the default browser");
  // The running card asks for a visible restart but does not set showsDetailedMetrics, and no
  // restart segment is expected. The stopping card sets that flag and has one.
  EXPECT_FALSE(has(p, N::serverRestart, "running"));
  // Stopping, with detailed metrics: the restart segment is disabled with its reason, Force Stop says so.
  auto* restart = one(p, N::serverRestart, "stopping");
  EXPECT_EQ(texts(restart),
            (Texts{"The server is stopping.", "Restart server", "The server is stopping.", "The server is stopping."}));
  EXPECT_FALSE(restart->isEnabled());
  EXPECT_EQ(texts(one(p, N::serverPrimary, "stopping")).tooltip, "Force stop server");
  EXPECT_EQ(one(p, N::serverControls, "stopping")->toolTip(), "The server is stopping.");
  // Its footer: CPU and memory of the server, the port badge.
  EXPECT_EQ(one(p, N::cpu, "stopping")->accessibleName(), "CPU 23.5%");
  // 2,600,000,000 bytes appear as the whole number 3, without decimals.
  EXPECT_EQ(one<QAbstractButton>(p, N::memory, "stopping")->text(), "3");
  EXPECT_EQ(one(p, N::endpoint, "stopping")->accessibleName(), "Server port 8081");

  // Created before the presses because the web segment opens a page: with the real workspace the
  // click would start a browser.
  FakeWorkspace workspace;
  QTest::mouseClick(one(p, N::serverPrimary, "stopped"), Qt::LeftButton);
  QTest::mouseClick(one(p, N::serverPrimary, "running"), Qt::LeftButton);
  QTest::mouseClick(start, Qt::LeftButton);  // in progress: nothing
  QTest::mouseClick(web, Qt::LeftButton);
  // Four clicks leave two records. The Start in progress is disabled and adds nothing, and the web
  // press goes to the workspace rather than to the card's actions.
  EXPECT_EQ(recorded.calls, (std::vector<std::string>{"start:stopped", "stop:running"}));
  EXPECT_EQ(workspace.opened, std::vector<std::string>{"http://localhost:8080/pc/PolicyCenter.do"});
  // Keyboard: Space on the focused Start presses it too.
  auto* startButton = one(p, N::serverPrimary, "stopped");
  // QTest sends the key straight to the widget it is given; the focus makes the situation match a
  // real key press.
  startButton->setFocus();
  QTest::keyClick(startButton, Qt::Key_Space);
  // The last record before the key was "stop:running", so finding "start:stopped" at the end
  // proves that Space added a new one.
  EXPECT_EQ(recorded.calls.back(), "start:stopped");
}

// With a log target (the Overview page gives none), a running server's segments lead with the log
// segment and the capsule widens; a stopped server's lone Start gets none.
TEST_F(OverviewCards, ALogTargetLeadsARunningServersSegmentsWithTheLogSegment) {
  auto running = card("running", "/w/running", "PolicyCenter", {readyServer(41, "/w/running", 8080)});
  running.lifecycleControls = controls(Mode::lifecycleActions, Action::stop, true);
  running.runtimeStatus = ProjectRuntimeStatus::ready;
  running.serverLogTarget = ServerLogViewerTarget::make("/w/running", "Server", "running");
  // Copied from the running card and then given its own group, so the two differ in identity, port
  // and log target while their controls stay equal. The width differences measured below can then
  // be put down to the log segment.
  auto plain = running;
  plain.serverLogTarget.reset();
  plain.group = OverviewIDEGroup{
      testing::ide("plain", "/w/plain", "Server", {"Server"}, "PolicyCenter"), {readyServer(42, "/w/plain", 8081)}, {}};
  auto stopped = card("stopped");
  // The stopped card does have a log target. Its missing log button below therefore shows that a
  // target alone is not enough.
  stopped.serverLogTarget = ServerLogViewerTarget::make("/w/stopped", "Server", "stopped");
  auto& p = page({running, plain, stopped});

  auto* group = one(p, N::serverControls, "running");
  auto logs = group->findChildren<QAbstractButton*>("server-log-button");
  // ASSERT rather than EXPECT, because logs[0] is read next and would be out of range on an empty
  // list.
  ASSERT_EQ(logs.size(), 1);
  EXPECT_EQ(logs[0]->toolTip(), "Open console logs for Server");
  EXPECT_EQ(logs[0]->geometry(), QRect(0, 0, 32, 40));
  // Segments overlap: the log segment is 32 wide, but the next one starts at 26 and the one after
  // at 52. Each segment in front thus moves the rest by 26.
  EXPECT_EQ(one(p, N::serverWeb, "running")->geometry().x(), 26);
  EXPECT_EQ(one(p, N::serverPrimary, "running")->geometry().x(), 52);
  // The log segment adds that same step of 26 to both widths: the group grows from 68 on the plain
  // card to 94, and the capsule from 62 to 88.
  EXPECT_EQ(group->width(), 94);
  auto* capsule = group->findChild<OverviewActionCapsule*>();
  ASSERT_NE(capsule, nullptr);
  EXPECT_EQ(capsule->width(), 88);

  EXPECT_EQ(one(p, N::serverControls, "plain")->width(), 68);
  EXPECT_EQ(one(p, N::serverControls, "plain")->findChild<OverviewActionCapsule*>()->width(), 62);
  // Here the web segment leads, so Stop sits one step in, at 26, instead of two.
  EXPECT_EQ(one(p, N::serverPrimary, "plain")->geometry().x(), 26);
  for (const char* id : {"plain", "stopped"})
    EXPECT_EQ(one(p, N::serverControls, id)->findChild<QAbstractButton*>("server-log-button"), nullptr) << id;
}

TEST_F(OverviewCards, RefusedWebTargetsChooserRefreshingAndBuilding) {
  auto query = card("query", "/w/query", "PolicyCenter", {readyServer(41, "/w/query", 8080)});
  query.lifecycleControls = controls(Mode::lifecycleActions, Action::stop, true);
  query.runtimeStatus = ProjectRuntimeStatus::ready;
  // Host and port fit the card's own running server; what sets this address apart from the
  // accepted one in the first test is the query part, and with it the page is refused.
  query.browserTarget = Url::parse("http://localhost:8080/pc?token=1");
  auto chooser = card("chooser");
  // The dropdown mode has no primary action, so the control offers a choice of application instead
  // of a Start.
  chooser.lifecycleControls = controls(Mode::applicationDropdown, std::nullopt, false);
  chooser.lifecycleControls.applicationSelectionEnabled = true;
  chooser.needsApplicationSelection = true;
  auto refreshing = card("refreshing");
  // A card that is not actionable is shown as refreshing: its status turns into a spinner, and
  // title, copy and storage are disabled.
  refreshing.isActionable = false;
  auto building = card("building");
  building.isAuthoritativeBuildActive = true;
  auto disabled = card("disabled");
  disabled.lifecycleControls.primaryEnabled = false;
  disabled.lifecycleControls.primaryActionDisabledReason = "Another command is running.";
  auto& p = page({query, chooser, refreshing, building, disabled});

  // In place even though nothing should open, so that an unexpected press is recorded instead of
  // reaching the desktop.
  FakeWorkspace workspace;
  auto* web = one<QAbstractButton>(p, N::serverWeb, "query");
  EXPECT_FALSE(web->isEnabled());
  EXPECT_EQ(value(web), "Server page unavailable");
  QTest::mouseClick(web, Qt::LeftButton);
  EXPECT_TRUE(workspace.opened.empty());

  auto* choose = one<QAbstractButton>(p, N::serverApplication, "chooser");
  EXPECT_EQ(texts(choose).tooltip, "Choose Application");
  auto* menu = choose->findChild<QMenu*>();
  ASSERT_NE(menu, nullptr);
  // The action is triggered directly, with no popup on screen. The card was built with the single
  // application "Server", which makes it the entry at index 0.
  menu->actions().at(0)->trigger();
  EXPECT_EQ(recorded.calls, std::vector<std::string>{"application:Server:chooser"});
  EXPECT_EQ(one(p, N::serverStatus, "chooser")->toolTip(), "");  // the dot hides until a choice

  auto* spinner = one(p, N::serverStatus, "refreshing");
  EXPECT_EQ(texts(spinner), (Texts{"Refreshing project information", "Project status", "Refreshing", ""}));
  EXPECT_FALSE(one(p, N::title, "refreshing")->isEnabled());
  EXPECT_FALSE(one(p, N::copyPath, "refreshing")->isEnabled());
  EXPECT_FALSE(one(p, N::space, "refreshing")->isEnabled());
  EXPECT_EQ(value(one(p, N::serverStatus, "building")), "Build in progress");
  // The reason replaces the tooltip and also fills the value and the hint, while the name stays
  // "Start server", so the button can still be told apart from the others.
  EXPECT_EQ(texts(one(p, N::serverPrimary, "disabled")),
            (Texts{"Another command is running.", "Start server", "Another command is running.",
                   "Another command is running."}));
  // 41's hook: Open IDE is shown disabled while the store does not allow it.
  auto* open = one(p, N::openIDE, "disabled");
  EXPECT_FALSE(open->isEnabled());
  EXPECT_EQ(texts(open), (Texts{"Another operation is running for this project",
                                "Another operation is running for this project", "Unavailable", ""}));
}

TEST_F(OverviewCards, StorageRevealsAndCopyCopiesOnlyExistingFolders) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "alpha");
  testing::writeFile(dir.path() / "file", "x");
  // The root carries a trailing slash and a space on purpose. The folder expected below has
  // neither, so both actions must clean the path before they use it.
  auto alpha = card("alpha", (dir.path() / "alpha").string() + "/ ");
  // This path exists but is a plain file, which separates "exists" from "is a folder".
  auto file = card("file", (dir.path() / "file").string());
  auto& p = page({alpha, file});
  FakeWorkspace workspace;
  QTest::mouseClick(one(p, N::space, "alpha"), Qt::LeftButton);
  QTest::mouseClick(one(p, N::copyPath, "alpha"), Qt::LeftButton);
  QTest::mouseClick(one(p, N::space, "file"), Qt::LeftButton);
  QTest::mouseClick(one(p, N::copyPath, "file"), Qt::LeftButton);
  const auto folder = (dir.path() / "alpha").string();
  // Both cards were pressed, yet each list holds one folder: the presses on the file's card left
  // nothing behind.
  EXPECT_EQ(workspace.revealed, std::vector<std::string>{folder});
  EXPECT_EQ(workspace.copied, std::vector<std::string>{folder});
  EXPECT_TRUE(workspace.opened.empty());
  // Without a file manager the folder's address is opened instead.
  workspace.revealAnswers = false;
  // The reveal now answers false, so the press has to fall back to openURL. The earlier check that
  // opened is empty shows that the fallback is not used when the reveal succeeds.
  QTest::mouseClick(one(p, N::space, "alpha"), Qt::LeftButton);
  EXPECT_EQ(workspace.opened,
            std::vector<std::string>{QUrl::fromLocalFile(QString::fromStdString(folder)).toString().toStdString()});
  // The accessible name carries the project's name, which tells the storage buttons of several
  // cards apart.
  EXPECT_EQ(one(p, N::space, "alpha")->accessibleName(), "Open folder for alpha");
}

TEST_F(OverviewCards, RenameCommitsOnReturnAndCancelsOnEscape) {
  auto& p = page({card("alpha")});
  auto* title = one<OverviewEditableTitle>(p, N::title, "alpha");
  QTest::mouseClick(one(p, N::rename, "alpha"), Qt::LeftButton);
  auto* editor = one<QLineEdit>(p, N::titleEditor, "alpha");
  // The whole old name is selected when editing begins, so the typed text replaces it instead of
  // being added to it.
  EXPECT_EQ(editor->selectedText(), "alpha");
  QTest::keyClick(editor, Qt::Key_Return);  // unchanged: nothing sent
  EXPECT_TRUE(recorded.calls.empty());
  title->beginEditing();
  // The editor is looked up again after every beginEditing, because a pointer from an earlier edit
  // may no longer be the current one.
  editor = one<QLineEdit>(p, N::titleEditor, "alpha");
  QTest::keyClicks(editor, "Gamma ");
  // Escape follows a real change, so an empty record list here means the edit was dropped and not
  // merely found unchanged.
  QTest::keyClick(editor, Qt::Key_Escape);
  EXPECT_TRUE(recorded.calls.empty());
  title->beginEditing();
  editor = one<QLineEdit>(p, N::titleEditor, "alpha");
  QTest::keyClicks(editor, " Gamma ");
  QTest::keyClick(editor, Qt::Key_Return);
  // The text sent is " Gamma " with both spaces: the record is "rename:" plus that text plus
  // ":alpha". The title hands it on untrimmed, so trimming is left to whoever receives the name.
  EXPECT_EQ(recorded.calls, std::vector<std::string>{"rename: Gamma :alpha"});
  EXPECT_FALSE(title->isEditing());
}

TEST_F(OverviewCards, SectionsTotalsAndTheEmptyState) {
  // Products of a and b differ in case and in the spaces around them, yet the two share one
  // section, titled with the spelling "PolicyCenter".
  auto& p = page({card("a", "/w/a", "PolicyCenter"), card("b", "/w/b", " policycenter "),
                  card("c", "/w/c", "BillingCenter"), card("d", "/w/d", "")},
                 OverviewResourceTotalsMode::overall);
  // Titles are gathered in the order findChildren meets them, so the comparison checks the order
  // of the sections as well as their names.
  QStringList titles;
  for (auto* label : p.findChildren<QLabel*>())
    if (label->objectName().startsWith(N::sectionTitle)) titles.push_back(label->text());
  EXPECT_EQ(titles, (QStringList{"PolicyCenter", "BillingCenter", "Zedorizid"}));
  auto* overall = p.findChild<QWidget*>("overview-resource-totals-overall");
  ASSERT_NE(overall, nullptr);
  auto* space = p.findChild<QWidget*>("overview-resource-total-overall-space");
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(value(space), "Data unavailable");  // no project reported its size
  EXPECT_EQ(space->toolTip(), "Space: data unavailable");

  // The same page gets new inputs, so this also covers the change from one totals mode to another.
  // No events run between present and the lookup, so the old totals must have left the widget tree
  // by the time present returns.
  p.present(inputsOf({card("a"), card("b")}, OverviewResourceTotalsMode::perCategory));
  EXPECT_EQ(p.findChild<QWidget*>("overview-resource-totals-overall"), nullptr);
  EXPECT_NE(p.findChild<QWidget*>("overview-resource-totals-policycenter"), nullptr);
  // The mode still asks for overall totals; with a single project they are left out regardless.
  p.present(inputsOf({card("a")}, OverviewResourceTotalsMode::overall));
  EXPECT_EQ(p.findChild<QWidget*>("overview-resource-totals-overall"), nullptr);  // one project: no totals

  // The inputs without cards are presented twice and differ only in isDiscovering, which alone
  // decides between the discovering view and the empty state.
  OverviewPageInputs empty;
  empty.isDiscovering = true;
  p.present(empty);
  EXPECT_NE(p.findChild<QWidget*>(N::discovering), nullptr);
  empty.isDiscovering = false;
  p.present(empty);
  EXPECT_NE(p.findChild<QWidget*>(N::emptyState), nullptr);
  EXPECT_EQ(p.findChild<QLabel*>("overview-empty-title")->text(), "No IDEs discovered");
}

TEST_F(OverviewCards, AnUnchangedValueRebuildsNothingAndAChangedCardOnlyItself) {
  // Products alternate: p0, p2 and p4 are BillingCenter, p1, p3 and p5 PolicyCenter. The changed
  // card therefore has neighbours in its own section and in the other one.
  std::vector<OverviewCardModel> cards;
  for (int i = 0; i < 6; ++i)
    cards.push_back(card("p" + std::to_string(i), "", i % 2 ? "PolicyCenter" : "BillingCenter"));
  auto& p = page(cards);
  // The first present has already built things, so later counts are measured against this number
  // and not against zero.
  const int built = p.rebuildCount();
  QWidget* firstCard = p.cards().at("p0");
  // inputsOf builds new objects with equal contents, so the page must compare values, not
  // addresses, to see that nothing changed.
  p.present(inputsOf(cards));
  EXPECT_EQ(p.rebuildCount(), built);
  cards[3].lifecycleControls.inProgressAction = Action::start;
  p.present(inputsOf(cards));
  // Exactly one more rebuild: p3 alone. Rebuilding its section or the whole page would raise the
  // count further or replace the widget of p0 checked next.
  EXPECT_EQ(p.rebuildCount(), built + 1);
  EXPECT_EQ(p.cards().at("p0"), firstCard);
  EXPECT_EQ(value(one(p, N::serverPrimary, "p3")), "In progress");
}

// Over a real store on the fake engine: the discovered projects become the cards, by product.
TEST(OverviewPageOverTheStore, ShowsTheDiscoveredProjectsAsCards) {
  application();
  testing::StoreHarness h;
  auto billing = testing::discoveryEntryJSON("bc", "/w/bc");
  const std::string product = "\"product_name\":\"PolicyCenter\"";
  // If the helper's JSON ever changed its wording, the search would give npos and replace would
  // throw. Stopping here gives a readable failure instead.
  ASSERT_NE(billing.find(product), std::string::npos);
  billing.replace(billing.find(product), product.size(), "\"product_name\":\"BillingCenter\"");
  // The scanned server has the root /w/pc, so it must end up on the card "pc" and leave "bc"
  // without one.
  h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {{42, "/w/pc"}}));
  h.answer("discover-ides", testing::discoverySnapshotJSON({testing::discoveryEntryJSON("pc", "/w/pc"), billing}));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  auto& store = h.make();
  // The page tells the store when it goes, so it goes before the store is released.
  auto owned = std::make_unique<OverviewPage>(store, nullptr);
  OverviewPage& page = *owned;
  // No bridge exists in this test to pass on the store's changes, so the page is refreshed by
  // hand, here and in the wait below.
  page.refresh(store);
  store.startProcessPolling("/w/pc", "Server");
  // The answers arrive separately, so the wait asks for both the two cards and the server on "pc".
  // The size is tested first, which keeps at("pc") from being asked while the map is still empty.
  ASSERT_TRUE(h.runUntil([&] {
    page.refresh(store);
    return page.cards().size() == 2 && page.cards().at("pc")->model().group.servers.size() == 1;
  }));
  EXPECT_NE(page.findChild<QWidget*>("overview-section-policycenter"), nullptr);
  EXPECT_NE(page.findChild<QWidget*>("overview-section-billingcenter"), nullptr);
  EXPECT_EQ(page.cards().at("pc")->model().group.servers.size(), 1u);
  for (const char* id : {"pc", "bc"}) {
    EXPECT_TRUE(has(page, N::serverStatus, id));
    EXPECT_TRUE(has(page, N::space, id));
  }
  // Refreshing from a store that has not changed must cost nothing, the same rule the card tests
  // check with hand-made inputs.
  const int built = page.rebuildCount();
  page.refresh(store);
  EXPECT_EQ(page.rebuildCount(), built);
  // Explicit, because the release on the next line must find the page already gone; leaving it to
  // the end of the scope would reverse the two.
  owned.reset();
  h.release();
}

// The page's paints, each with the content view's height and the cards shown then.
class PaintLog : public QObject {
 public:
  // The watched widget can be a different one from the view whose height is noted. The object
  // keeps references to view and page, so it should be declared after them and die first.
  PaintLog(QWidget& watched, QWidget& view, OverviewPage& page) : view_(view), page_(page) {
    watched.installEventFilter(this);
  }
  struct Paint {
    int height;
    std::size_t cards;
  };
  std::vector<Paint> paints;

 protected:
  // A filter sees the event before the widget does, so the height and card count are those in
  // force when the frame is drawn. Returning false lets the paint go on as usual; true would
  // swallow it.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) paints.push_back({view_.height(), page_.cards().size()});
    return false;
  }

 private:
  QWidget& view_;
  OverviewPage& page_;
};

// When discovery brings the cards, the window takes their height a little later (the sizing
// coordinator's turn): until it has, the page keeps its last frame, and no frame shows the new rows
// at the old size, also when the event loop is late to measure them (as on a loaded machine). A
// window that never follows gets the page drawn anyway.
TEST(OverviewCardOverTheStore, NewRowsAreNeverDrawnAtTheOldSize) {
  application();
  testing::StoreHarness h;
  h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
  h.answer("discover-ides", testing::discoverySnapshotJSON(
                                {testing::discoveryEntryJSON("a", "/w/a"), testing::discoveryEntryJSON("b", "/w/b")}));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  auto& store = h.make();
  StoreBridge bridge(h.store);
  ContentView view(bridge);
  view.resize(282, 300);
  view.show();
  // A window that is not yet exposed gets no paint events, so recording before this point would
  // prove nothing.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  // Switched off later to play a window that ignores the request for a new size.
  bool follows = true;
  int resizes = 0;
  view.onSizingChanged([&] {
    if (!follows) return;
    // The delay stands in for the window's later turn. With the view as context object, Qt drops a
    // pending call when the view is destroyed. The first such turn takes the height from 300 to
    // 450.
    QTimer::singleShot(30, &view, [&] {
      view.resize(282, view.height() + 150);
      ++resizes;
    });
  });
  auto* page = dynamic_cast<OverviewPage*>(view.findChild<QWidget*>("page-overview"));
  // Guards the dereferences that follow: the cast gives null both when no such widget exists and
  // when it is not an OverviewPage.
  ASSERT_NE(page, nullptr);
  PaintLog log(*view.findChild<QWidget*>("overview-content"), view, *page);
  // Runs after the view's own refresh: the loop stalls once the cards are in, before it measures.
  bool stalled = false;
  bridge.onRefresh([&] {
    // The flag limits the stall to one refresh; sleeping on every one would only slow the wait
    // below without testing anything more.
    if (stalled || page->cards().size() != 2) return;
    stalled = true;
    // Blocks the thread that runs the event loop, so neither measuring nor the 30 ms resize can
    // happen meanwhile. This widens the gap in which a frame at the old size could slip out.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  });
  store.startProcessPolling("/w/a", "Server");
  // processEvents delivers the timers and paints that the test depends on. Waiting for a resize as
  // well as for the cards means that the window has followed at least once.
  ASSERT_TRUE(h.runUntilAdvancing([&] {
    QCoreApplication::processEvents();
    return page->cards().size() == 2 && resizes > 0;
  })) << page->cards().size()
      << " cards, " << resizes << " resizes";
  // Twice the resize delay, so a turn still pending can land and the final frame can be drawn
  // before the height is read.
  QTest::qWait(60);
  const int sized = view.height();
  EXPECT_GT(sized, 300);
  std::size_t drawnWithCards = 0;
  for (const auto& paint : log.paints) {
    // Frames without cards belong to the time before discovery and may rightly have the old height
    // of 300.
    if (paint.cards == 0) continue;
    ++drawnWithCards;
    EXPECT_EQ(paint.height, sized) << "the new rows were drawn at the old size";
  }
  // Keeps the loop from passing merely because no frame with cards was ever recorded.
  EXPECT_GT(drawnWithCards, 0u);

  // A window that does not follow: the page is drawn again after a short while all the same.
  follows = false;
  // Cleared so that the wait below can be met only by a frame drawn after the window stopped
  // following.
  log.paints.clear();
  OverviewPageInputs empty;
  page->present(empty);
  view.refresh();
  // The five seconds are an upper limit for slow machines; the wait ends with the first paint.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !log.paints.empty(); }, 5000));
}

// A card's Start over a real store on the fake engine, in the content view that also shows the
// store's alerts: the press turns the button to Stop (of the starting server) before the engine
// has said anything, a scan that proves the server keeps it there, and a failed start shows the
// details sheet.
TEST(OverviewCardOverTheStore, StartTurnsToTheStartingServersStopAndAFailureShowsItsDetails) {
  application();
  testing::StoreHarness h;
  // The time is taken when the answer is made, so each later scan carries a newer stamp than the
  // one before.
  const auto scanOf = [](const std::vector<testing::ScannedServer>& servers) {
    return testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), servers);
  };
  h.answer("scan-processes", scanOf({}));
  h.answer("discover-ides", testing::discoverySnapshotJSON({testing::discoveryEntryJSON("p", "/w/p")}));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  auto& store = h.make();
  StoreBridge bridge(h.store);
  auto view = std::make_unique<ContentView>(bridge);
  view->resize(282, 600);
  view->show();
  store.startProcessPolling("/w/p", "Server");
  // Refreshes the view and then looks the button up. Unlike one() it returns null without
  // recording a failure, since it is polled while the card may not exist yet. Fetch it anew for
  // each use: a refresh may have replaced the widget.
  const auto primary = [&]() -> QAbstractButton* {
    view->refresh();
    const auto found = view->findChildren<QAbstractButton*>(N::forEntry(N::serverPrimary, "p"));
    return found.size() == 1 ? found[0] : nullptr;
  };
  // The button has to be enabled too, so a label that has appeared but cannot be pressed yet does
  // not end a wait.
  const auto says = [&](const char* name) {
    auto* button = primary();
    return button && button->isEnabled() && button->accessibleName() == name;
  };
  ASSERT_TRUE(h.runUntilAdvancing([&] { return says("Start server"); }, std::chrono::seconds(1)));

  // The 300 ms sleep keeps the command running for a while, so the checks right after the click
  // see the state before any result.
  h.script("dispatch", {"sleep:300", "exit:0"});
  QTest::mouseClick(primary(), Qt::LeftButton);
  // Before anything of the engine has landed (the actor has not run), the starting server can be
  // stopped: the primary button is Stop.
  EXPECT_TRUE(store.serverLifecycle().overviewStartingServerKeys().contains("/w/p\0Server"s));
  EXPECT_EQ(texts(primary()), (Texts{"Stop server after safety check", "Stop server", "Ready", ""}));
  testing::ScannedServer running(4200, "/w/p");
  running.instance = "inst-a";
  running.verified = true;
  // From here on a scan finds the server under the same root, which is the proof that turns a
  // starting server into a running one.
  h.answer("scan-processes", scanOf({running}));
  ASSERT_TRUE(
      h.runUntilAdvancing([&] { return store.statusText() == "Server process detected"; }, std::chrono::seconds(1)))
      << store.statusText();
  EXPECT_TRUE(says("Stop server"));
  // Once a scan has shown the server, its starting entry must be gone; the Stop button now rests
  // on the scanned process. The key checked earlier holds a NUL between root and name, which is
  // why it is written with the s suffix: a plain literal would end at "/w/p".
  EXPECT_TRUE(store.serverLifecycle().overviewStartingServerKeys().empty());

  // The server is gone; a Start the engine refuses shows the sheet with the engine's text.
  h.answer("scan-processes", scanOf({}));
  ASSERT_TRUE(h.runUntilAdvancing([&] { return says("Start server"); }, std::chrono::seconds(1)))
      << (primary() ? texts(primary()).tooltip.toStdString() + " / " + texts(primary()).value.toStdString() : "none");
  // The text goes to the error output and the command exits with 1; both must reach the sheet, the
  // text by way of the stored details.
  h.script("dispatch", {"err:The selected server is already running.", "exit:1"});
  QTest::mouseClick(primary(), Qt::LeftButton);
  QWidget* sheet = nullptr;
  // The sheet must be visible, not just present in the tree, and the view is refreshed on each
  // pass so that it picks up the store's new alert.
  ASSERT_TRUE(h.runUntil([&] {
    view->refresh();
    sheet = view->findChild<QWidget*>("failure-details-sheet");
    return sheet && sheet->isVisible();
  }));
  EXPECT_EQ(sheet->findChild<QLabel*>("failure-exit")->text(), "Exit 1");
  // The alert and its details are both optional, so they are asserted before the next line reads
  // through them.
  ASSERT_TRUE(store.serverActionSafetyAlert() && store.serverActionSafetyAlert()->details);
  EXPECT_NE(store.serverActionSafetyAlert()->details->fullOutput.find("already running"), std::string::npos);
  // A refused start must not leave the card on Stop: with no server running, Start is offered
  // again.
  EXPECT_TRUE(says("Start server"));
  view.reset();
}

}  // namespace
}  // namespace velmora::mac

namespace velmora::mac {
namespace {

// With VELMORA_SCREENSHOT_DIR set, the overview's states are saved there for people to look at
// (VELMORA_SCREENSHOT_APPEARANCE=light or dark chooses the appearance; QT_SCALE_FACTOR the scale).
class OverviewScreenshots : public OverviewCards {
 protected:
  void SetUp() override {
    // The base comes first because it creates the application that the appearance is then applied
    // to.
    OverviewCards::SetUp();
    const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
    // getenv gives null for a variable that is not set, and that must not be turned into a string.
    // A name that matches no mode changes nothing.
    if (const auto mode = applicationAppearanceModeFromRawValue(appearance ? appearance : ""))
      ApplicationAppearanceBridge::apply(*mode);
  }
  // The appearance belongs to the whole application, not to this page, so it is put back for the
  // tests that follow.
  void TearDown() override { ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::system); }
  // Lays the page out at its real compact width and natural height and writes an image if a folder
  // is given. Without the folder the layout still runs, so the test covers these states in an
  // ordinary run too.
  void save(const char* name, std::vector<OverviewCardModel> cards,
            OverviewResourceTotalsMode mode = OverviewResourceTotalsMode::overall) {
    // Has to be worked out before the cards are moved into page() on the next line. One card with
    // the switch is enough to change the width of the whole page.
    const bool lightning = std::ranges::any_of(cards, [](const auto& m) { return m.showsLightningSwitch; });
    auto& p = page(std::move(cards), mode);
    const int width = static_cast<int>(MainContentSizing::overviewCompactContentWidth(lightning, false));
    p.setFixedWidth(width);
    QTest::qWait(30);
    // The width is fixed first, since the natural height is asked for that width. Both waits let
    // the layout settle before the next step measures or grabs it.
    p.resize(width, static_cast<int>(*p.naturalContentHeight(width)) + 2);
    QTest::qWait(30);
    if (const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR")) {
      EXPECT_TRUE(p.grab().save(QString(dir) + "/" + name));
    }
  }
};

// The project's folder size as discovery reports it.
OverviewCardModel sized(OverviewCardModel m, std::uint64_t bytes) {
  // The entry is changed by copying its fields out, editing them and building a new entry, which
  // then replaces the old one in the group.
  auto fields = m.group.ide.fields();
  fields.diskUsage = IdeDiscoveryDiskUsage{bytes, 1'000'000'000'000, 500'000'000'000, 1};
  m.group.ide = IdeDiscoveryEntry(std::move(fields));
  return m;
}

// The port also serves as the process id, so ready cards shown together need different ports to
// remain different processes.
OverviewCardModel ready(const std::string& id, std::uint16_t port, const std::string& product = "PolicyCenter") {
  auto m = sized(card(id, "/w/" + id, product, {readyServer(port, "/w/" + id, port)}), 4'200'000'000);
  m.lifecycleControls = controls(Mode::lifecycleActions, Action::stop, true);
  m.runtimeStatus = ProjectRuntimeStatus::ready;
  m.browserTarget = Url::parse("http://localhost:" + std::to_string(port) + "/pc/PolicyCenter.do");
  return m;
}

TEST_F(OverviewScreenshots, SavesTheOverviewStates) {
  auto policy = ready("PolicyCenter-main", 8080);
  auto stopped = sized(card("claims-sandbox"), 1'300'000'000);
  save("overview-server-running.png", {policy, stopped});

  auto starting = sized(card("PolicyCenter-main"), 4'200'000'000);
  starting.lifecycleControls.inProgressAction = Action::start;
  starting.runtimeStatus = ProjectRuntimeStatus::starting;
  save("overview-action-in-progress.png", {starting, stopped});

  save("overview-empty.png", {});

  auto fast = ready("PolicyCenter-main", 8080);
  fast.showsLightningSwitch = true;
  fast.fastServerModeEnabled = true;
  auto fastOff = stopped;
  fastOff.showsLightningSwitch = true;
  save("overview-fast-server-mode.png", {fast, fastOff});

  std::vector<OverviewCardModel> many;
  // The first eight go to PolicyCenter and the last four to BillingCenter, with ids counting from
  // 1: policy-workspace-1 to 8, then billing-workspace-9 to 12.
  for (int i = 0; i < 12; ++i) {
    const std::string product = i < 8 ? "PolicyCenter" : "BillingCenter";
    const std::string id = (i < 8 ? "policy-workspace-" : "billing-workspace-") + std::to_string(i + 1);
    // The remainder by four spreads the states: 0, 4 and 8 are running on ports 8080, 8084 and
    // 8088; 1, 5 and 9 are starting; 2, 6 and 10 are refreshing; 3, 7 and 11 stay stopped.
    if (i % 4 == 0) {
      many.push_back(ready(id, static_cast<std::uint16_t>(8080 + i), product));
    } else {
      // The long path gives the layout something to shorten. The ULL suffix matters, because the
      // last size, 900,000,000 times 12, is 10.8 billion and does not fit into 32 bits.
      auto m = sized(card(id, "/Users/dev/Projects/customers/" + id, product), 900'000'000ULL * (i + 1));
      if (i % 4 == 1) m.lifecycleControls.inProgressAction = Action::start;
      if (i % 4 == 2) m.isActionable = false;
      many.push_back(std::move(m));
    }
  }
  save("overview-12-projects.png", many, OverviewResourceTotalsMode::perCategory);

  auto& focused = page({stopped});
  const int width = static_cast<int>(MainContentSizing::overviewCompactContentWidth(false, false));
  focused.setFixedWidth(width);
  QTest::qWait(30);
  focused.resize(width, static_cast<int>(*focused.naturalContentHeight(width)) + 2);
  focused.activateWindow();
  // A widget shows focus only in an active window, so the grab has to wait for the activation.
  EXPECT_TRUE(QTest::qWaitForWindowActive(&focused));
  // The Tab reason marks the focus as coming from the keyboard, which is the case the picture is
  // meant to show.
  one(focused, N::serverPrimary, "claims-sandbox")->setFocus(Qt::TabFocusReason);
  QTest::qWait(30);
  if (const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR")) {
    EXPECT_TRUE(focused.grab().save(QString(dir) + "/overview-focus.png"));
  }
}

}  // namespace
}  // namespace velmora::mac

namespace velmora::mac {
namespace {

// Delivers the event straight to the widget, so the hover can be played without moving the real
// pointer.
void enter(QWidget* widget) {
  QEnterEvent event(QPointF(5, 5), widget->mapToGlobal(QPointF(5, 5)), widget->mapToGlobal(QPointF(5, 5)));
  QApplication::sendEvent(widget, &event);
}
void leave(QWidget* widget) {
  QEvent event(QEvent::Leave);
  QApplication::sendEvent(widget, &event);
}

TEST(ProjectsHoverHelpIcon, HoverShowsAfterARestAndScrollableHelpPinsOnClick) {
  application();
  // The second value is a title made of spaces and the last one turns scrolling off; the checks
  // below depend on both.
  ProjectsHoverHelpIcon hover({"Help text", std::string("  "), {}, "Info", "info-icon", "info.circle", {}, false});
  // The real pointer stays away from the icon; the test plays its entering and leaving.
  QCursor::setPos(900, 900);
  hover.move(100, 100);
  hover.show();
  QTest::qWait(50);
  enter(&hover);
  leave(&hover);  // passed over in less than 0.2 s
  // Longer than the 0.2 s rest, so a timer that leaving had failed to stop would have opened the
  // popover by now.
  QTest::qWait(300);
  EXPECT_EQ(hover.popover(), nullptr);
  // Started before the pointer enters, so the measured time is never shorter than the rest the
  // icon has seen.
  QElapsedTimer resting;
  resting.start();
  enter(&hover);
  QTest::qWait(100);
  // Only a wait that ended inside the 0.2 s rest shows it: a busy machine can oversleep it.
  if (resting.elapsed() < 200) {
    EXPECT_EQ(hover.popover(), nullptr);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return hover.popover() != nullptr; }, 1000));
  EXPECT_EQ(hover.popover()->findChild<QLabel*>("help-popover-title"), nullptr);  // a blank title shows no heading
  EXPECT_EQ(hover.popover()->findChild<QWidget*>("help-popover-content")->width(), 280);
  leave(&hover);
  EXPECT_EQ(hover.presentation(), ProjectsHoverHelpIcon::Presentation::closed);

  // Two items, of which one has a title, and scrolling turned on. That gives the single title
  // label and the wider content of 380 instead of 280 checked below.
  ProjectsHoverHelpIcon scrolling({"",
                                   std::string("Lightweight IDE"),
                                   {{"a", "modules/configuration", "a path"}, {"b", "", "detail only"}},
                                   "Lightweight IDE help",
                                   "help-icon",
                                   "info.circle",
                                   {},
                                   true});
  scrolling.show();
  QTest::mouseClick(&scrolling, Qt::LeftButton);
  EXPECT_EQ(scrolling.presentation(), ProjectsHoverHelpIcon::Presentation::pinned);
  ASSERT_NE(scrolling.popover(), nullptr);
  EXPECT_EQ(scrolling.popover()->findChild<QWidget*>("help-popover-content")->width(), 380);
  EXPECT_EQ(scrolling.popover()->findChildren<QLabel*>("help-item-title").size(), 1);
  leave(&scrolling);  // pinned: the pointer leaving keeps it
  EXPECT_EQ(scrolling.presentation(), ProjectsHoverHelpIcon::Presentation::pinned);
  // The key goes to the popover itself, and closing it has to bring the icon's own state back to
  // closed.
  QTest::keyClick(scrolling.popover(), Qt::Key_Escape);
  EXPECT_EQ(scrolling.presentation(), ProjectsHoverHelpIcon::Presentation::closed);
}

TEST_F(OverviewCards, FastServerModeSwitchWithItsWarning) {
  auto m = card("pc");
  m.showsLightningSwitch = true;
  // One property is switched on while the others keep their defaults, so the mode is only partly
  // set up. Together with the flag below, this yields "On, Warning" instead of a plain "On".
  IdeDiscoveryFastServerMode partial;
  partial.boostPropertyEnabled = true;
  auto fields = m.group.ide.fields();
  fields.fastServerMode = partial;
  m.group.ide = IdeDiscoveryEntry(std::move(fields));
  m.fastServerModeEnabled = true;
  auto& p = page({m});
  auto* jumper = one(p, N::fastServerMode, "pc");
  EXPECT_EQ(value(jumper), "On, Warning");
  EXPECT_NE(p.findChild<QWidget*>("ide-fast-server-mode-warning-pc"), nullptr);
}

}  // namespace
}  // namespace velmora::mac

namespace velmora::mac {
namespace {

TEST(ProjectLogoView, ShowsAValidatedLogoAndTheBuildingOtherwise) {
  application();
  testing::TempDir dir;
  // The logo lies inside the project root used for the entry below, in the folder where the check
  // accepts it.
  const auto logos = dir.path() / "p/modules/configuration/webresources/logos";
  std::filesystem::create_directories(logos);
  QImage logo(40, 20, QImage::Format_ARGB32);
  logo.fill(Qt::red);
  ASSERT_TRUE(logo.save(QString::fromStdString((logos / "logo.png").string())));
  auto fields = testing::ide("p", (dir.path() / "p").string(), "Server", {"Server"}).fields();
  fields.logoPath = (logos / "logo.png").string();
  fields.companyName = "Dunmere";
  const IdeDiscoveryEntry withLogo(fields);
  const auto image = projectLogoImage(withLogo);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), QSize(40, 20));
  EXPECT_EQ(IDEProjectLogoView(withLogo, 32).accessibleName(), "Dunmere logo");
  // Still inside the project, but outside the logos folder, and no such file was written. The
  // lookup must answer with no image.
  fields.logoPath = (dir.path() / "p/elsewhere.png").string();
  EXPECT_FALSE(projectLogoImage(IdeDiscoveryEntry(fields)));
  // A card paints its watermark without trouble either way.
  OverviewProjectCard card(OverviewCardModel(OverviewIDEGroup{withLogo, {}, {}}),
                           std::make_shared<OverviewCardActions>());
  card.resize(228, 120);
  EXPECT_FALSE(card.grab().isNull());
}

}  // namespace
}  // namespace velmora::mac

namespace velmora::mac {
namespace {

TEST(ProjectsControls, WebResourcesButtonAndAdaptiveMemorySwitch) {
  application();
  int presses = 0;
  // The three buttons share one counter, so the single press expected at the end must come from
  // the ready one.
  ProjectWebResourcesButton stopping(ProjectWebResourcesButtonState::stopping, "p", [&] { ++presses; });
  EXPECT_EQ(stopping.objectName(), "project-web-resources-p");
  EXPECT_EQ(texts(&stopping), (Texts{"Stop", "Stopping Web Resources", "In progress", ""}));
  QTest::mouseClick(&stopping, Qt::LeftButton);
  ProjectWebResourcesButton ready(ProjectWebResourcesButtonState::ready, "p", [&] { ++presses; });
  QTest::mouseClick(&ready, Qt::LeftButton);
  EXPECT_EQ(presses, 1);
  ProjectWebResourcesButton hidden(ProjectWebResourcesButtonState::hidden, "p", [&] { ++presses; });
  EXPECT_TRUE(hidden.isHidden());

  std::vector<std::string> writes;
  ServerLaunchProfileSwitch adaptive(ServerLaunchProfile::Case::normal, testing::ide("p", "/w/p", "Server", {"Server"}),
                                     [&](ServerLaunchProfile profile) { writes.emplace_back(profile.rawValue()); });
  EXPECT_EQ(adaptive.objectName(), "projects-server-launch-profile-p");
  EXPECT_EQ(texts(&adaptive), (Texts{"Adaptive Memory: Off for p", "Adaptive Memory", "Off", ""}));
  // Setting the switch from code goes through the same path as a press: it reports the new profile
  // once, as "lightweight".
  adaptive.setChecked(true);
  EXPECT_EQ(writes, std::vector<std::string>{"lightweight"});
}

}  // namespace
}  // namespace velmora::mac

namespace velmora::mac {
namespace {

TEST(OpenServerWebUIButton, OpensOnlyALoopbackPageInBothPresentations) {
  application();
  FakeWorkspace workspace;
  // The rules for the address must not depend on how the button looks, so the same pair of
  // addresses is tried in both forms.
  for (const auto presentation :
       {OpenServerWebUIButtonPresentation::standalone, OpenServerWebUIButtonPresentation::labeled}) {
    std::unique_ptr<QAbstractButton> open(makeOpenServerWebUIButton(Url::parse("http://[::1]:8080/pc"), presentation));
    EXPECT_TRUE(open->isEnabled());
    EXPECT_EQ(texts(open.get()), (Texts{"Open the current server page in the default browser",
                                        "Open server page in the default browser", "Server page available", ""}));
    open->click();
    // The host is a loopback name just like the accepted one; the fragment at the end is what gets
    // this address refused.
    std::unique_ptr<QAbstractButton> refused(
        makeOpenServerWebUIButton(Url::parse("http://localhost:8080/pc#frag"), presentation));
    EXPECT_FALSE(refused->isEnabled());
    // click() does nothing on a disabled button, so this adds no entry to the list.
    refused->click();
  }
  // One entry for each presentation, both from the accepted address.
  EXPECT_EQ(workspace.opened, (std::vector<std::string>{"http://[::1]:8080/pc", "http://[::1]:8080/pc"}));
}

}  // namespace
}  // namespace velmora::mac
