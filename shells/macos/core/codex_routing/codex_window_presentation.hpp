#pragma once
// Recognising a Codex window by what it shows when the logs cannot say which window shows a
// session: the header's conversation title and the enabled project button ("Project: <name>" or
// "Change project: <name>") or "Chat actions" button, or the plain chat mode's pop-up. The reads of
// a window's accessibility tree are breadth first and bounded in nodes, depth and children; a tree
// that cannot be read whole, or is too large, is unreadable, never proof that the window shows
// something else.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codex_routing/codex_accessibility.hpp"
#include "codex_routing/codex_local_project_state.hpp"
#include "codex_routing/codex_routing_context.hpp"
#include "codex_routing/codex_session_presentation.hpp"
#include "codex_routing/codex_window_order_matchers.hpp"

namespace velmora::mac {

// What the window of one session must show.
struct CodexExpectedWindowPresentation {
  std::string conversationTitle;     // normalised, never empty
  std::set<std::string> projectNames;  // trimmed, never empty

  // None when the title normalises to nothing or no project name comes from the roots.
  static std::optional<CodexExpectedWindowPresentation> make(const CodexSessionSummary& session,
                                                             const std::optional<CodexLocalProjectCatalog>& catalog);
  // Trimmed, then each leading "✱" marker removed (trimming again after each).
  static std::string normalizedConversationTitle(std::string_view title);
  // Some project name equals `projectName` ignoring letter case.
  bool matches(std::string_view projectName) const;
  bool operator==(const CodexExpectedWindowPresentation&) const = default;
};

// What one window shows: the title (empty in plain chat mode) and the project ("ChatGPT" in plain
// chat mode; absent when only a "Chat actions" header gave the title).
struct CodexWindowPresentationFingerprint {
  std::string conversationTitle;
  std::optional<std::string> projectName;
  bool operator==(const CodexWindowPresentationFingerprint&) const = default;
};

// The standard windows of one Codex process, in the order the accessibility interface lists them.
struct CodexProcessNativeWindows {
  std::int32_t processID = 0;
  std::vector<CodexAccessibilityElement> windows;
};

struct CodexPresentationResolution {
  enum class Kind { uniqueMatch, noMatch, incomplete };
  Kind kind = Kind::incomplete;
  std::int32_t processID = 0;         // uniqueMatch only
  CodexAccessibilityElement window;   // uniqueMatch only
  bool operator==(const CodexPresentationResolution&) const = default;
};

namespace CodexWindowPresentation {
std::optional<CodexWindowPresentationFingerprint> fingerprint(CodexAccessibilityReader& reader,
                                                              const CodexAccessibilityElement& window);
// The name after "Project:" or "Change project:" (labels ignoring letter case) in the control's
// description, title or value.
std::optional<std::string> projectName(CodexAccessibilityReader& reader, const CodexAccessibilityElement& control);
// The one static text title within three levels below `element` (at most 64 nodes).
std::optional<std::string> headerConversationTitle(CodexAccessibilityReader& reader,
                                                   const CodexAccessibilityElement& element);
bool isConversationActionsControl(CodexAccessibilityReader& reader, const CodexAccessibilityElement& control);
// An enabled button reading exactly "Project: <name>" or "Change project: <name>" below `element`.
bool hasExactProjectControl(CodexAccessibilityReader& reader, const CodexAccessibilityElement& element,
                            std::string_view expectedProjectName);
// The one window of all the processes that shows the expected presentation (an info line counts
// what was read).
CodexPresentationResolution resolve(CodexAccessibilityReader& reader, const CodexExpectedWindowPresentation& expected,
                                    const std::vector<CodexProcessNativeWindows>& processes);
// The resolution as a process id and a window position among that process's windows.
CodexWindowPresentationScan scan(const CodexPresentationResolution& resolution,
                                 const std::vector<CodexProcessNativeWindows>& processes);
// The initial answer checked again: the attempt may continue, every captured process is still the
// Codex process of its launch date and lists the same windows in the same order (`freshWindows`,
// absent when they cannot be read), and the presentation resolved again over those lists names the
// same window, or again none.
CodexWindowPresentationRoutingDecision revalidatedDecision(
    CodexAccessibilityReader& reader, const CodexExpectedWindowPresentation& expected,
    const CodexPresentationResolution& initialResolution, const std::vector<CodexProcessNativeWindows>& captured,
    const std::map<std::int32_t, CodexDate>& processLaunchDates, const CodexRoutingContext& routingContext,
    const std::function<bool(std::int32_t, CodexDate)>& processLaunchDateStillMatches,
    const std::function<std::optional<std::vector<CodexAccessibilityElement>>(std::int32_t)>& freshWindows);
// The only window of the process whose project (not its title) matches.
std::optional<CodexAccessibilityElement> uniqueProjectWindow(CodexAccessibilityReader& reader,
                                                             const CodexExpectedWindowPresentation& expected,
                                                             const std::vector<CodexAccessibilityElement>& windows);
}  // namespace CodexWindowPresentation

}  // namespace velmora::mac
