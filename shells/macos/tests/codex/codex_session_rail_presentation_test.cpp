// What the rail draws, without a toolkit: the state vocabulary with its colours per appearance, the
// texts of cells and menu items, and the rail's column with its ordinals.

#include "codex_sessions/codex_session_rail_presentation.hpp"

#include <gtest/gtest.h>

namespace velmora::mac {
namespace {

namespace S = CodexSessionRailStatusPresentation;
using State = CodexSessionState;
using Color = CodexRailColor;

// Fill opacity depends on the appearance, while the border has one paint for both. The first three
// states are stronger in dark, such as 0.5 against 0.3 for active; inactive uses 0.84 in either.
TEST(CodexRailPresentation, TheStateVocabulary) {
  struct Case {
    State state;
    std::string text, symbol;
    Color badge;
    CodexRailPaint dark, light, border;
  } cases[] = {
      {State::active, "In progress", "bolt.fill", Color::systemOrange, {Color::systemOrange, 0.5},
       {Color::systemOrange, 0.3}, {Color::systemOrange, 0.82}},
      {State::recentlyCompleted, "Completed recently", "checkmark.circle.fill", Color::systemGreen,
       {Color::systemGreen, 0.42}, {Color::systemGreen, 0.24}, {Color::systemGreen, 0.72}},
      {State::completed, "Completed", "checkmark", Color::secondaryLabel, {Color::systemGray, 0.22},
       {Color::systemGray, 0.14}, {Color::separator, 0.68}},
      {State::inactive, "Inactive", "pause.fill", Color::secondaryLabel, {Color::controlBackground, 0.84},
       {Color::controlBackground, 0.84}, {Color::separator, 0.68}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S::stateText(c.state), c.text);
    EXPECT_EQ(S::badgeSymbol(c.state), c.symbol);
    EXPECT_EQ(S::badgeColor(c.state), c.badge);
    // The flag means a dark appearance, so true pairs with the dark column.
    EXPECT_EQ(S::fillColor(c.state, true), c.dark) << c.text;
    EXPECT_EQ(S::fillColor(c.state, false), c.light) << c.text;
    EXPECT_EQ(S::borderColor(c.state), c.border) << c.text;
  }
}

TEST(CodexRailPresentation, TextsAndTheColumn) {
  CodexSessionSummary s;
  s.id = "x";
  s.title = "Fix the rating";
  s.state = State::recentlyCompleted;
  // The number is written without a thousands separator, which is why the test uses 1234 and not a
  // small one.
  EXPECT_EQ(CodexSessionRailTexts::menuItemTitle(1234, s), "Session 1234 \u2014 Fix the rating \u2014 Completed recently");
  // Inside this sentence the state text starts in lower case, unlike in the menu item and the
  // tooltip.
  EXPECT_EQ(CodexSessionRailTexts::sessionLabel(1234, "PolicyCenter", s.state),
            "ChatGPT Work session 1234 for PolicyCenter, completed recently");
  // The date arrives as finished text, so this expectation doesn't depend on the machine's locale
  // or time zone.
  EXPECT_EQ(CodexSessionRailTexts::cellTooltip(2, s, "Mar 4, 2026, 12:00 PM"),
            "Session 2: Fix the rating\nCompleted recently\nLast activity: Mar 4, 2026, 12:00 PM\nBring window to "
            "foreground");
  // Just non-emptiness is checked, which pins no date format. The 500000 hours are about 57 years
  // after the epoch.
  EXPECT_FALSE(CodexSessionRailTexts::lastActivityText(CodexSessionSummary::Date{} + std::chrono::hours(500000)).empty());
  EXPECT_EQ(CodexSessionRailOverflowTexts::value(3), "3 hidden sessions");

  // A session the registry has no number for is numbered 1.
  EXPECT_EQ(CodexSessionRailColumn{}.ordinal("unknown"), 1);
  CodexSessionSummary a = s, b = s;
  a.id = "a";
  b.id = "b";
  // Hour 2 against hour 1 makes a the newer session, so b is due the lower number.
  a.createdAt = CodexSessionSummary::Date{} + std::chrono::hours(2);
  b.createdAt = CodexSessionSummary::Date{} + std::chrono::hours(1);
  // The registry is built from b alone, which gives b number 1. The column still has to number a,
  // and a gets the next one, 2, rather than the 1 an empty column gives.
  const CodexSessionOrdinalRegistry registry({b});
  const auto column = CodexSessionRailColumn::of({b, a}, registry, 1);
  EXPECT_EQ(column.ordinals, (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 1}}));
  // Calling front() needs at least one hidden session; two sessions with a third argument of 1
  // provide it.
  EXPECT_EQ(column.layout.hiddenSessions.front().id, "a");
  EXPECT_TRUE(column.layout.showsOverflow);
}

// A failure turns fill and border red. The flag of fill, and the first flag of border, raise the
// opacity.
TEST(CodexRailPresentation, TheNewSessionButtonsColours) {
  const auto failed = CodexNewSessionButtonPresentation::of("P", true, false, "boom");
  EXPECT_EQ(failed.fill(false), (CodexRailPaint{Color::systemRed, 0.12}));
  EXPECT_EQ(failed.fill(true), (CodexRailPaint{Color::systemRed, 0.2}));
  EXPECT_EQ(failed.border(false, false), (CodexRailPaint{Color::systemRed, 0.84}));
  // With both flags set the accent colour replaces the failure red, so the second flag outranks
  // the failure.
  EXPECT_EQ(failed.border(true, true), (CodexRailPaint{Color::accent, 1}));
  const auto ready = CodexNewSessionButtonPresentation::of("P", true, false, std::nullopt);
  EXPECT_EQ(ready.fill(false), (CodexRailPaint{Color::controlBackground, 0.82}));
  EXPECT_EQ(ready.fill(true), (CodexRailPaint{Color::controlBackground, 1}));
  EXPECT_EQ(ready.border(false, false), (CodexRailPaint{Color::separator, 0.62}));
  EXPECT_EQ(ready.border(true, false), (CodexRailPaint{Color::separator, 0.9}));
  // Creating with a failure left: the progress without the badge, the red look kept.
  const auto retrying = CodexNewSessionButtonPresentation::of("P", true, true, "boom");
  // The spoken value follows the running creation and not the message left from the last attempt.
  EXPECT_EQ(retrying.accessibilityValue, "Creating");
  EXPECT_TRUE(retrying.showsProgress);
  EXPECT_FALSE(retrying.showsFailureBadge);
  EXPECT_EQ(retrying.fill(false).color, Color::systemRed);
  // The exact comparison works because 1.5 has an exact binary form.
  EXPECT_EQ(retrying.borderWidth(), 1.5);
}

}  // namespace
}  // namespace velmora::mac
