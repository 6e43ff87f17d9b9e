// The Codex session rail beside an Overview card, offscreen: which sessions are cells and which sit
// behind the overflow button for a number of slotCount, the ordinals in creation order and their
// stability, the cells' texts and presses, the new-session button's four states, the overflow
// menu, and the rails on the Overview page sized by their cards' heights. Controls are found by
// object name and read through their accessible texts.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QMenu>
#include <QPointer>
#include <QTest>

#include "codex_session_rail.hpp"
#include "overview_page.hpp"
#include "qt_application.hpp"
#include "support/mac_records.hpp"

namespace velmora::mac {
namespace {

using testing::application;
using State = CodexSessionState;
using Date = CodexSessionSummary::Date;

// Builds Codex session rails from hand-made models and checks what they show and report. session
// and model make the input, recording turns the rail's callbacks into lists of ids and roots, and
// all, named and value read the built widgets back. Tests construct a rail or call update, then
// compare cells, overflow and new-session button with the expected texts, and one test lets an
// OverviewPage size the rail. Times are offsets from the fixed kBase, so creation order never
// depends on the clock.
const Date kBase = Date{} + std::chrono::hours(24 * 365 * 56);

// An empty title becomes "Title " plus the id, so this helper cannot make an untitled session.
// With nullopt for createdMinutes, createdAt stays unset, which is how the undated case is made.
CodexSessionSummary session(const std::string& id, std::optional<int> createdMinutes, State state = State::active,
                            const std::string& title = "") {
  CodexSessionSummary s;
  s.id = id;
  s.title = title.empty() ? "Title " + id : title;
  if (createdMinutes) s.createdAt = kBase + std::chrono::minutes(*createdMinutes);
  // The same for every session, so last activity cannot influence the order that the tests expect.
  s.lastActivityAt = kBase + std::chrono::hours(1);
  s.state = state;
  return s;
}

// Creation is available by default, and tests that need another state change the returned model.
// The project name ends up in the accessible names and the root in the object names.
CodexSessionRailModel model(std::vector<CodexSessionSummary> sessions, std::int64_t slotCount) {
  CodexSessionRailModel m;
  m.projectName = "PolicyCenter";
  m.projectRoot = "/w/pc";
  m.sessions = std::move(sessions);
  m.isCreateAvailable = true;
  // Signed, and passed on unchanged, so that zero and negative slot counts reach the rail.
  m.maximumSessionSlots = slotCount;
  return m;
}

// The rail's controls are no QObject classes of their own: found by widget and type.
template <class T>
std::vector<T*> all(QWidget& root) {
  // The search covers all descendants but not root itself. The result follows the child order, not
  // the place on screen, so callers that care about position sort it by y.
  std::vector<T*> out;
  for (auto* widget : root.findChildren<QWidget*>())
    if (auto* typed = dynamic_cast<T*>(widget)) out.push_back(typed);
  return out;
}
// With no name given, the first widget of the type matches, which is enough where a rail has a
// single one. Gives nullptr when nothing matches, which tests also use to prove that a control is
// absent.
template <class T>
T* named(QWidget& root, const QString& name = {}) {
  for (auto* typed : all<T>(root))
    if (name.isEmpty() || typed->objectName() == name) return typed;
  return nullptr;
}

// Reads the value as assistive technology would get it. The interface belongs to Qt and is not
// deleted here; a widget without one yields an empty string.
QString value(QWidget* widget) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
  return accessible ? accessible->text(QAccessible::Value) : QString();
}

// The rail's cells from the top, by accessible name.
std::vector<std::string> cellLabels(CodexSessionRail& rail) {
  std::vector<std::string> out;
  auto cells = all<CodexSessionRailCell>(rail);
  // Positions are read here even for rails that were never shown, so the rail has to place its
  // cells without waiting for a show event.
  std::sort(cells.begin(), cells.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
  for (auto* cell : cells) out.push_back(cell->accessibleName().toStdString());
  return out;
}

struct Recorded {
  std::vector<std::string> opened;
  std::vector<std::string> created;
};
// The callbacks keep a reference to into, so the Recorded must outlive every rail that holds these
// actions. Tests therefore declare it before the rail.
std::shared_ptr<CodexSessionRailActions> recording(Recorded& into) {
  auto actions = std::make_shared<CodexSessionRailActions>();
  actions->onOpen = [&into](const CodexSessionSummary& s) { into.opened.push_back(s.id); };
  actions->onCreate = [&into](const std::string& root) { into.created.push_back(root); };
  return actions;
}

TEST(CodexSessionRail, CellsAndTheOverflowForTheSlots) {
  application();
  const auto sessions = [](int count) {
    std::vector<CodexSessionSummary> out;
    for (int i = 0; i < count; ++i) out.push_back(session("s" + std::to_string(i), i));
    return out;
  };
  // When the sessions fit, each gets a cell. Otherwise the overflow button takes one slot itself:
  // 4 sessions in 3 slots give 2 cells and 2 hidden, and 2 sessions in 1 slot give no cell and 2
  // hidden. With zero or negative slots there is not even an overflow button.
  struct Case {
    int sessions;
    std::int64_t slotCount;
    std::size_t cells;
    std::optional<std::string> overflow;
  } cases[] = {{0, 2, 0, std::nullopt},  {3, 3, 3, std::nullopt},           {4, 3, 2, "2 hidden sessions"},
               {2, 1, 0, "2 hidden sessions"}, {1, 1, 1, std::nullopt}, {3, 0, 0, std::nullopt},
               {3, -4, 0, std::nullopt}};
  for (const auto& c : cases) {
    Recorded recorded;
    CodexSessionRail rail(model(sessions(c.sessions), c.slotCount), recording(recorded));
    EXPECT_EQ(all<CodexSessionRailCell>(rail).size(), c.cells) << c.sessions << "/" << c.slotCount;
    auto* overflow = named<CodexSessionRailOverflowButton>(rail, "codex-session-overflow");
    // Stops the test on a mismatch, so the block below reads c.overflow only when it holds a text.
    ASSERT_EQ(overflow != nullptr, c.overflow.has_value()) << c.sessions << "/" << c.slotCount;
    if (overflow) {
      EXPECT_EQ(value(overflow).toStdString(), *c.overflow);
    }
    // The new-session button does not count against the slots: it is expected even with a slot
    // count of 0 or -4.
    EXPECT_NE(named<CodexNewSessionRailButton>(rail, "codex-new-session-/w/pc"), nullptr);
    EXPECT_EQ(rail.objectName(), "codex-session-rail-/w/pc");
    EXPECT_EQ(rail.accessibleName(), "ChatGPT Work sessions for PolicyCenter");
  }
}

TEST(CodexSessionRail, OrdinalsInCreationOrderStayWhileListed) {
  application();
  Recorded recorded;
  std::vector<CodexSessionSummary> five;
  // Passed newest last; shown newest first.
  for (int i = 1; i <= 5; ++i) five.push_back(session("s" + std::to_string(i), i * 10));
  // Ten slots for at most six sessions, so nothing is hidden and every ordinal can be read from a
  // cell.
  CodexSessionRail rail(model(five, 10), recording(recorded));
  const auto label = [](int n) { return "ChatGPT Work session " + std::to_string(n) + " for PolicyCenter, in progress"; };
  EXPECT_EQ(cellLabels(rail), (std::vector<std::string>{label(5), label(4), label(3), label(2), label(1)}));
  auto six = five;
  six.push_back(session("s6", 60));
  // update returns true when the model differs from the one held.
  EXPECT_TRUE(rail.update(model(six, 10)));
  EXPECT_EQ(cellLabels(rail), (std::vector<std::string>{label(6), label(5), label(4), label(3), label(2), label(1)}));
  auto without2 = six;
  // Removes s2, the second oldest. The others keep their numbers, leaving a gap between 3 and 1
  // instead of moving up.
  without2.erase(without2.begin() + 1);
  rail.update(model(without2, 10));
  EXPECT_EQ(cellLabels(rail), (std::vector<std::string>{label(6), label(5), label(4), label(3), label(1)}));
  auto seventh = without2;
  seventh.push_back(session("s7", 70));
  rail.update(model(seventh, 10));
  // Five sessions were left before s7 came, so numbering by count would give 6, which s6 already
  // has. The new session gets 7.
  EXPECT_EQ(cellLabels(rail).front(), label(7));
  EXPECT_FALSE(rail.update(model(seventh, 10)));  // unchanged: nothing rebuilt

  // Equal creation times by id, undated sessions last.
  CodexSessionRail ties(model({session("b", 5), session("undated", std::nullopt), session("a", 5)}, 5),
                        recording(recorded));
  std::vector<std::string> ids;
  auto cells = all<CodexSessionRailCell>(ties);
  std::sort(cells.begin(), cells.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
  for (auto* cell : cells) ids.push_back(cell->session().id);
  ties.show();
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "undated"}));
}

TEST(CodexSessionRail, ACellsTextsAndPress) {
  application();
  Recorded recorded;
  // Created a minute before the other one, so it has ordinal 1 although it is passed first and
  // shown below.
  auto active = session("11111111-2222-4333-8444-555555555555", 1, State::active, "Fix the rating engine");
  auto other = session("other", 2, State::completed);
  CodexSessionRail rail(model({active, other}, 3), recording(recorded));
  auto* cell = named<CodexSessionRailCell>(rail, "codex-session-" + QString::fromStdString(active.id));
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->accessibleName(), "ChatGPT Work session 1 for PolicyCenter, in progress");
  EXPECT_EQ(value(cell), "Fix the rating engine");
  EXPECT_EQ(cell->accessibleDescription(), "Press to bring its window to the foreground");
  const auto lines = cell->toolTip().split('\n');
  ASSERT_EQ(lines.size(), 4);
  EXPECT_EQ(lines[0], "Session 1: Fix the rating engine");
  EXPECT_EQ(lines[1], "In progress");
  EXPECT_TRUE(lines[2].startsWith("Last activity: ")) << lines[2].toStdString();
  // The prefix alone is 15 characters, so this asks for at least six more, proving that a time
  // follows without fixing its format.
  EXPECT_GT(lines[2].size(), 20);
  EXPECT_EQ(lines[3], "Bring window to foreground");
  // The point lies inside the rounded square. The press must report this cell's session id,
  // exactly once.
  QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(14, 14));
  EXPECT_EQ(recorded.opened, std::vector<std::string>{active.id});
  // The corner outside the rounded square takes no press.
  QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(1, 1));
  EXPECT_EQ(recorded.opened.size(), 1u);
  EXPECT_EQ(named<CodexSessionRailCell>(rail, "codex-session-other")->accessibleName(),
            "ChatGPT Work session 2 for PolicyCenter, completed");
}

TEST(CodexSessionRail, TheNewSessionButtonsFourStates) {
  application();
  // The rows fix the precedence: unavailable wins over creating, and creating over a failure. The
  // first row still shows progress, because isCreating is set even though the text says
  // "Unavailable". A failure message is trimmed before display, and one of only whitespace counts
  // as none, giving "Ready" with the thin border.
  struct Case {
    bool available, creating;
    std::optional<std::string> failure;
    QString value, hint;
    bool enabled;
    double borderWidth;
    bool progress, badge;
  } cases[] = {
      {false, true, "boom", "Unavailable", "New ChatGPT Work sessions are unavailable for this project", false, 1.5, true, false},
      {true, true, " boom ", "Creating", "A new session is being created", false, 1.5, true, false},
      {true, false, "  Couldn\u2019t open\n", "Creation failed: Couldn\u2019t open",
       "Press to create a session with this project selected", true, 1.5, false, true},
      {true, false, " \n ", "Ready", "Press to create a session with this project selected", true, 1, false, false},
      {true, false, std::nullopt, "Ready", "Press to create a session with this project selected", true, 1, false, false},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so the count after the click belongs to this case alone.
    Recorded recorded;
    auto m = model({}, 2);
    m.isCreateAvailable = c.available;
    m.isCreating = c.creating;
    m.creationFailureMessage = c.failure;
    CodexSessionRail rail(m, recording(recorded));
    auto* button = named<CodexNewSessionRailButton>(rail, "codex-new-session-/w/pc");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(value(button), c.value);
    EXPECT_EQ(button->accessibleDescription(), c.hint);
    EXPECT_EQ(button->accessibleName(), "New ChatGPT Work session for PolicyCenter");
    EXPECT_EQ(button->toolTip(), "New ChatGPT Work session");
    EXPECT_EQ(button->isEnabled(), c.enabled);
    EXPECT_EQ(button->presentation().borderWidth(), c.borderWidth);
    EXPECT_EQ(button->presentation().showsProgress, c.progress);
    EXPECT_EQ(button->presentation().showsFailureBadge, c.badge);
    // The click is sent in every state; a disabled button must swallow it, leaving created empty.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(14, 14));
    EXPECT_EQ(recorded.created.size(), c.enabled ? 1u : 0u) << c.value.toStdString();
  }
}

TEST(CodexSessionRail, TheOverflowMenuOpensHiddenSessions) {
  application();
  Recorded recorded;
  std::vector<CodexSessionSummary> sessions;
  // Five sessions in three slots leave cells for s5 and s4, while s3, s2 and s1 go to the menu in
  // that order. s1 is inactive so that a second state text appears there.
  for (int i = 1; i <= 5; ++i) sessions.push_back(session("s" + std::to_string(i), i, i == 1 ? State::inactive : State::active));
  CodexSessionRail rail(model(sessions, 3), recording(recorded));
  CodexSessionRail another(model(sessions, 3), recording(recorded));
  auto* overflow = named<CodexSessionRailOverflowButton>(rail);
  ASSERT_NE(overflow, nullptr);
  // Two rails built from equal models give the button the same object name, so the name cannot
  // come from a counter or an address.
  EXPECT_EQ(overflow->objectName(), named<CodexSessionRailOverflowButton>(another)->objectName());
  EXPECT_EQ(overflow->accessibleName(), "More ChatGPT Work sessions for PolicyCenter");
  EXPECT_EQ(value(overflow), "3 hidden sessions");
  EXPECT_EQ(overflow->accessibleDescription(), "Open the menu to choose a session");
  EXPECT_EQ(overflow->toolTip(), "More ChatGPT Work sessions");
  const auto items = overflow->menu()->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->text(), "Session 3 \u2014 Title s3 \u2014 In progress");
  EXPECT_EQ(items[2]->text(), "Session 1 \u2014 Title s1 \u2014 Inactive");
  EXPECT_EQ(items[2]->toolTip(), "ChatGPT Work session 1 for PolicyCenter, inactive");
  EXPECT_FALSE(items[2]->icon().isNull());
  // Runs the action without opening the menu; the hidden session must reach the same onOpen
  // callback as a cell's press.
  items[2]->trigger();
  EXPECT_EQ(recorded.opened, std::vector<std::string>{"s1"});
  // The hidden sessions have no cell of their own.
  EXPECT_EQ(named<CodexSessionRailCell>(rail, "codex-session-s1"), nullptr);
}

// A refresh while the overflow menu is open keeps the menu; the rail takes the new value once the
// menu closes.
TEST(CodexSessionRail, AnOpenOverflowMenuOutlivesARefresh) {
  application();
  Recorded recorded;
  std::vector<CodexSessionSummary> sessions;
  for (int i = 1; i <= 5; ++i) sessions.push_back(session("s" + std::to_string(i), i, State::active));
  CodexSessionRail rail(model(sessions, 3), recording(recorded));
  rail.show();
  // A QPointer turns null when the button is destroyed, which lets the test see whether the rail
  // replaced it.
  QPointer<CodexSessionRailOverflowButton> overflow = named<CodexSessionRailOverflowButton>(rail);
  ASSERT_TRUE(overflow);
  // The click has to return while the menu is still open, because the refresh below runs on this
  // same thread.
  overflow->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return overflow->menu()->isVisible(); }, 2000));

  sessions.push_back(session("s6", 6, State::active));
  // True although the visible controls stay as they are for now: the new value is accepted and its
  // rebuild put off.
  EXPECT_TRUE(rail.update(model(sessions, 3)));
  // Lets the event loop run, so that a rebuild or deletion queued by update would show up in the
  // checks below.
  QTest::qWait(50);
  ASSERT_TRUE(overflow);
  EXPECT_TRUE(overflow->menu()->isVisible());
  EXPECT_EQ(value(overflow), "3 hidden sessions");

  overflow->menu()->hide();
  // The old button goes only after the menu has closed, so the test waits for it before looking up
  // its successor.
  ASSERT_TRUE(QTest::qWaitFor([&] { return overflow.isNull(); }, 2000));
  // Six sessions in three slots: two cells and four hidden. No second update was needed to get
  // here.
  EXPECT_EQ(value(named<CodexSessionRailOverflowButton>(rail)), "4 hidden sessions");
  EXPECT_EQ(rail.model().sessions.size(), 6u);
  // With the menu closed a refresh rebuilds at once.
  sessions.pop_back();
  EXPECT_TRUE(rail.update(model(sessions, 3)));
  EXPECT_EQ(value(named<CodexSessionRailOverflowButton>(rail)), "3 hidden sessions");
}

TEST(CodexSessionRail, ADisabledRailTakesNoPointer) {
  application();
  Recorded recorded;
  auto m = model({session("s", 1)}, 2);
  m.isEnabled = false;
  CodexSessionRail rail(m, recording(recorded));
  // Qt reports a child as disabled while its parent is, whatever the child's own setting, which is
  // what the button check below relies on.
  EXPECT_FALSE(rail.isEnabled());
  EXPECT_TRUE(rail.testAttribute(Qt::WA_TransparentForMouseEvents));
  // The new-session button is enabled by its own state; the rail's disabling wins.
  EXPECT_FALSE(named<CodexNewSessionRailButton>(rail)->isEnabled());
}

TEST(CodexSessionRail, RailsOnTheOverviewPageFollowTheirCardsHeights) {
  application();
  auto actions = std::make_shared<OverviewCardActions>();
  Recorded recorded;
  std::vector<bool> visibility;
  // The page gets the rail's actions together with a callback for shortcut visibility. Both write
  // to locals declared above, which must outlive the page.
  OverviewPage page(actions, nullptr, {recording(recorded), [&](bool visible) { visibility.push_back(visible); }});
  OverviewPageInputs inputs;
  const auto ide = testing::ide("pc", "/w/pc", "Server", {"Server"}, "PolicyCenter");
  inputs.sections = OverviewProcessGrouping(std::optional(testing::snapshot({})), {ide}).productSections();
  OverviewCardModel card(inputs.sections.at(0).ideGroups.at(0));
  card.isActionable = true;
  inputs.cards.emplace("pc", card);
  inputs.showsCodexShortcuts = true;
  std::vector<CodexSessionSummary> sessions;
  for (int i = 1; i <= 6; ++i) sessions.push_back(session("s" + std::to_string(i), i));
  // The slot count of 0 is only a placeholder: the page replaces it with one worked out from the
  // card's height.
  inputs.rails.emplace("pc", model(sessions, 0));
  page.resize(400, 600);
  page.present(inputs);
  page.show();
  // The card's height and the positions read below are only meaningful once the window has been
  // laid out and exposed.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  EXPECT_EQ(visibility, std::vector<bool>{true});
  auto* holder = page.findChild<QWidget*>("overview-codex-shortcuts-pc");
  ASSERT_NE(holder, nullptr);
  auto* rail = page.rails().at("pc");
  EXPECT_EQ(rail->parentWidget(), holder);
  // The slotCount come from the card's measured height: floor((h - 26) / 31).
  const int height = page.cards().at("pc")->height();
  // 26 is the square's height and 5 the gap, so each session needs 31. A card 119 high gives 93 /
  // 31 = 3 slots, and one of 118 gives 2.
  const auto slotCount = CodexOverviewRailPresentation::sessionSlotCapacity(height, 26, 5);
  EXPECT_EQ(rail->model().maximumSessionSlots, slotCount);
  // 9 points between the card and the rail's squares.
  EXPECT_EQ(holder->x() + 1 - (page.cards().at("pc")->x() + page.cards().at("pc")->width()), 9);
  inputs.showsCodexShortcuts = false;
  inputs.rails.clear();
  // The card stays in the inputs and only the rails go. The holder must have left the page's
  // children by the time present returns, since no events are processed before the lookup.
  page.present(inputs);
  EXPECT_TRUE(page.rails().empty());
  EXPECT_EQ(page.findChild<QWidget*>("overview-codex-shortcuts-pc"), nullptr);
  page.hide();
  // Over the whole test exactly one true and one false are reported, so repeated states must not
  // be sent again.
  EXPECT_EQ(visibility, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace velmora::mac
