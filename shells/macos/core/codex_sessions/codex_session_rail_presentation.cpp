/*
 * Turns session states, project names and times into the texts, symbols, colours and layout that
 * the rail's views draw. No function here keeps state between calls: the caller passes in what it
 * knows and gets back a plain value. The state phrase from stateText is the common root of the
 * tooltip, the spoken label and the menu title, so a change there shows up in each of them. The
 * button's value is built first by its factory, and its paint methods then read the failure flag
 * stored in it. The column is built from one sorted list, which feeds both the numbering and the
 * layout.
 */
#include "codex_sessions/codex_session_rail_presentation.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace S = CodexSessionRailStatusPresentation;
using Color = CodexRailColor;
using State = CodexSessionState;

// The inactive case leaves the switch and shares the final return, so a value outside the four
// enumerators also reads as "Inactive". There is no default label, which lets a compiler warn when
// a new state is added but not handled here.
std::string S::stateText(State state) {
  switch (state) {
    case State::active:
      return "In progress";
    case State::recentlyCompleted:
      return "Completed recently";
    case State::completed:
      return "Completed";
    case State::inactive:
      break;
  }
  return "Inactive";
}

std::string S::badgeSymbol(State state) {
  switch (state) {
    case State::active:
      return "bolt.fill";
    case State::recentlyCompleted:
      return "checkmark.circle.fill";
    case State::completed:
      return "checkmark";
    case State::inactive:
      break;
  }
  return "pause.fill";
}

// Completed and inactive share the secondary colour through the default label; their badges differ
// by symbol alone.
Color S::badgeColor(State state) {
  switch (state) {
    case State::active:
      return Color::systemOrange;
    case State::recentlyCompleted:
      return Color::systemGreen;
    default:
      return Color::secondaryLabel;
  }
}

// The three states that are not inactive get a stronger tint in the dark appearance, for example
// orange at 0.5 instead of 0.3. The inactive fill ignores `dark` and stays at 0.84.
CodexRailPaint S::fillColor(State state, bool dark) {
  switch (state) {
    case State::active:
      return {Color::systemOrange, dark ? 0.5 : 0.3};
    case State::recentlyCompleted:
      return {Color::systemGreen, dark ? 0.42 : 0.24};
    case State::completed:
      return {Color::systemGray, dark ? 0.22 : 0.14};
    case State::inactive:
      break;
  }
  return {Color::controlBackground, 0.84};
}

CodexRailPaint S::borderColor(State state) {
  switch (state) {
    case State::active:
      return {Color::systemOrange, 0.82};
    case State::recentlyCompleted:
      return {Color::systemGreen, 0.72};
    default:
      return {Color::separator, 0.68};
  }
}

// `lastActivity` arrives already formatted, so the text depends on no clock or locale here.
std::string CodexSessionRailTexts::cellTooltip(std::int64_t ordinal, const CodexSessionSummary& session,
                                               const std::string& lastActivity) {
  return "Session " + std::to_string(ordinal) + ": " + session.title + "\n" + S::stateText(session.state) +
         "\nLast activity: " + lastActivity + "\nBring window to foreground";
}

// Session 3 of project Atlas in the active state gives "ChatGPT Work session 3 for Atlas, in
// progress".
std::string CodexSessionRailTexts::sessionLabel(std::int64_t ordinal, const std::string& projectName, State state) {
  return "ChatGPT Work session " + std::to_string(ordinal) + " for " + projectName + ", " +
         unicode::lowercased(S::stateText(state));
}

std::string CodexSessionRailTexts::menuItemTitle(std::int64_t ordinal, const CodexSessionSummary& session) {
  return "Session " + std::to_string(ordinal) + " \u2014 " + session.title + " \u2014 " + S::stateText(session.state);
}

std::string CodexSessionRailTexts::railLabel(const std::string& projectName) {
  return "ChatGPT Work sessions for " + projectName;
}

// ICU hands over ownership of the formatter, hence the unique_ptr. A UDate counts milliseconds
// since 1970 as a floating-point number, so the time is cut to milliseconds before the conversion.
std::string CodexSessionRailTexts::lastActivityText(CodexSessionSummary::Date date) {
  const std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale::getDefault()));
  // Without a formatter the result is an empty text, not an error.
  if (!format) return {};
  icu::UnicodeString text;
  format->format(static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count()),
                 text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The order of the branches is the precedence: unavailable beats creating, creating beats a
// failure, and a failure beats ready. A failed button stays enabled, so the user can press it
// again.
CodexNewSessionButtonPresentation CodexNewSessionButtonPresentation::of(
    const std::string& projectName, bool isCreateAvailable, bool isCreating,
    const std::optional<std::string>& creationFailureMessage) {
  CodexNewSessionButtonPresentation p;
  // A message made of blanks alone trims to nothing and counts as no failure.
  const auto trimmed = creationFailureMessage ? std::string(text::trim(*creationFailureMessage)) : std::string();
  // This flag is set whatever state is chosen below. During a retry the badge gives way to the
  // progress indicator, yet fill and border still paint the button red because they look at the
  // flag and not at `state`.
  p.hasCreationFailure = !trimmed.empty();
  p.showsProgress = isCreating;
  p.showsFailureBadge = !isCreating && p.hasCreationFailure;
  p.accessibilityLabel = "New ChatGPT Work session for " + projectName;
  static constexpr const char* pressHint = "Press to create a session with this project selected";
  if (!isCreateAvailable) {
    p.state = State::unavailable;
    p.accessibilityValue = "Unavailable";
    p.accessibilityHint = "New ChatGPT Work sessions are unavailable for this project";
  } else if (isCreating) {
    p.state = State::creating;
    p.accessibilityValue = "Creating";
    p.accessibilityHint = "A new session is being created";
  } else if (p.hasCreationFailure) {
    p.state = State::failed;
    p.accessibilityValue = "Creation failed: " + trimmed;
    p.accessibilityHint = pressHint;
  } else {
    p.state = State::ready;
    p.accessibilityValue = "Ready";
    p.accessibilityHint = pressHint;
  }
  p.isEnabled = isCreateAvailable && !isCreating;
  return p;
}

CodexRailPaint CodexNewSessionButtonPresentation::fill(bool hovered) const {
  if (hasCreationFailure) return {Color::systemRed, hovered ? 0.2 : 0.12};
  return {Color::controlBackground, hovered ? 1.0 : 0.82};
}

// Focus is tested first, so a focused button shows the accent border even after a failure.
CodexRailPaint CodexNewSessionButtonPresentation::border(bool hovered, bool focused) const {
  if (focused) return {Color::accent, 1};
  if (hasCreationFailure) return {Color::systemRed, 0.84};
  return {Color::separator, hovered ? 0.9 : 0.62};
}

std::string CodexSessionRailOverflowTexts::label(const std::string& projectName) {
  return "More ChatGPT Work sessions for " + projectName;
}

std::string CodexSessionRailOverflowTexts::value(std::size_t hiddenCount) {
  return std::to_string(hiddenCount) + " hidden sessions";
}

std::int64_t CodexSessionRailColumn::ordinal(const std::string& sessionID) const {
  const auto it = ordinals.find(sessionID);
  return it == ordinals.end() ? 1 : it->second;
}

// Sorts once and uses that order for both numbering and layout, so a session's number and its slot
// come from the same list.
CodexSessionRailColumn CodexSessionRailColumn::of(const std::vector<CodexSessionSummary>& sessions,
                                                  const CodexSessionOrdinalRegistry& registry,
                                                  std::int64_t maximumSessionSlots) {
  const auto sorted = CodexSessionPresentation::sorted(sessions);
  // A copy: the rail's own registry is written only when its list changes or it comes on screen.
  auto updated = registry;
  updated.update(sorted);
  CodexSessionRailColumn column;
  // A session the registry gives no number is left out of the map, and ordinal() then answers 1
  // for it.
  for (const auto& session : sorted)
    if (const auto ordinal = updated.ordinal(session.id)) column.ordinals[session.id] = *ordinal;
  column.layout = CodexOverviewRailPresentation::layout(sorted, maximumSessionSlots);
  return column;
}

}  // namespace velmora::mac
