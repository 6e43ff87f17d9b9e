#pragma once
// What the Codex session rail beside an overview card shows, without a toolkit: the state
// vocabulary (texts, badge symbols, the named colours and their opacities per appearance), the
// texts of a session cell, of the new-session button in its four states, and of the overflow
// menu, and the rail's column (which sessions are cells, which sit behind the overflow button,
// and each one's ordinal). The views draw exactly this.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codex_routing/codex_session_presentation.hpp"

namespace velmora::mac {

// The system colours the rail paints with; the views give each its light and dark variant.
enum class CodexRailColor {
  systemOrange,
  systemGreen,
  systemGray,
  systemRed,
  separator,
  controlBackground,
  windowBackground,
  secondaryLabel,  // the secondary foreground style
  accent,
};

struct CodexRailPaint {
  CodexRailColor color = CodexRailColor::controlBackground;
  double opacity = 1;
  bool operator==(const CodexRailPaint&) const = default;
};

namespace CodexSessionRailStatusPresentation {
// "In progress", "Completed recently", "Completed", "Inactive".
std::string stateText(CodexSessionState state);
// "bolt.fill", "checkmark.circle.fill", "checkmark", "pause.fill".
std::string badgeSymbol(CodexSessionState state);
CodexRailColor badgeColor(CodexSessionState state);
CodexRailPaint fillColor(CodexSessionState state, bool darkAppearance);
CodexRailPaint borderColor(CodexSessionState state);
}  // namespace CodexSessionRailStatusPresentation

namespace CodexSessionRailTexts {
// "Session <n>: <title>", the state text, "Last activity: <date and time>",
// "Bring window to foreground", one a line.
std::string cellTooltip(std::int64_t ordinal, const CodexSessionSummary& session, const std::string& lastActivity);
// "ChatGPT Work session <n> for <project>, <state text in lower case>".
std::string sessionLabel(std::int64_t ordinal, const std::string& projectName, CodexSessionState state);
inline constexpr const char* sessionHint = "Press to bring its window to the foreground";
// "Session <n> — <title> — <state text>".
std::string menuItemTitle(std::int64_t ordinal, const CodexSessionSummary& session);
// "ChatGPT Work sessions for <project>".
std::string railLabel(const std::string& projectName);
// The last activity as the user's locale writes an abbreviated date and a short time.
std::string lastActivityText(CodexSessionSummary::Date date);
}  // namespace CodexSessionRailTexts

// The new-session button at the top of the rail.
struct CodexNewSessionButtonPresentation {
  enum class State { unavailable, creating, failed, ready };
  State state = State::ready;
  bool isEnabled = true;
  bool hasCreationFailure = false;
  bool showsProgress = false;     // the progress indicator in place of the plus
  bool showsFailureBadge = false;  // the red badge on the top right corner
  std::string accessibilityLabel;  // "New ChatGPT Work session for <project>"
  std::string accessibilityValue;  // "Unavailable", "Creating", "Creation failed: <message>", "Ready"
  std::string accessibilityHint;
  static constexpr const char* tooltip = "New ChatGPT Work session";

  static CodexNewSessionButtonPresentation of(const std::string& projectName, bool isCreateAvailable, bool isCreating,
                                              const std::optional<std::string>& creationFailureMessage);
  CodexRailPaint fill(bool hovered) const;
  CodexRailPaint border(bool hovered, bool focused) const;
  double borderWidth() const { return hasCreationFailure ? 1.5 : 1; }
  bool operator==(const CodexNewSessionButtonPresentation&) const = default;
};

namespace CodexSessionRailOverflowTexts {
std::string label(const std::string& projectName);  // "More ChatGPT Work sessions for <project>"
std::string value(std::size_t hiddenCount);         // "<n> hidden sessions"
inline constexpr const char* hint = "Open the menu to choose a session";
inline constexpr const char* tooltip = "More ChatGPT Work sessions";
}  // namespace CodexSessionRailOverflowTexts

// One refresh of a rail: the sessions sorted newest first, laid out for the slots, and numbered
// by the rail's registry updated with them (1 for a session without a number).
struct CodexSessionRailColumn {
  CodexOverviewRailPresentation::Layout layout;
  std::map<std::string, std::int64_t> ordinals;
  std::int64_t ordinal(const std::string& sessionID) const;
  static CodexSessionRailColumn of(const std::vector<CodexSessionSummary>& sessions,
                                   const CodexSessionOrdinalRegistry& registry, std::int64_t maximumSessionSlots);
  bool operator==(const CodexSessionRailColumn&) const = default;
};

}  // namespace velmora::mac
