/*
 * Reads a window's accessibility tree to learn which conversation and project it shows, then
 * compares that with what a session is expected to show. The expected titles and project names are
 * built once from the session; `fingerprint` gives the observed side through bounded walks, and
 * `resolve` compares the two across the windows of every process. `scan` turns the resolved
 * element into a process id and list position, and `revalidatedDecision` repeats the resolution
 * over freshly listed windows before a decision is made. Missing or ambiguous readings become an
 * absent or incomplete result, so that `noMatch` is reported only after every window gave a usable
 * reading.
 */
#include "codex_routing/codex_window_presentation.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>

#include "platform/logger.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace W = CodexWindowPresentation;
using Element = CodexAccessibilityElement;
using Kind = CodexPresentationResolution::Kind;
using unicode::caseInsensitiveEqual;

namespace {

// One character but three bytes in UTF-8, which is why the title code strips it by `size()` rather
// than by one.
constexpr std::string_view kMarker = "\u2731";  // ✱
constexpr std::string_view kPlainChatMode = "Switch mode, current mode: ChatGPT";
constexpr std::string_view kChatActions = "Chat actions";
constexpr const char* kPlainChatProject = "ChatGPT";
constexpr std::int64_t kMaximumChildren = 128;

// The control's description, title and value that can be read, in that order.
std::vector<std::string> controlTexts(CodexAccessibilityReader& reader, const Element& element) {
  // An attribute that cannot be read is skipped, so an entry's index does not tell which attribute
  // it came from.
  std::vector<std::string> texts;
  for (const char* name : {"AXDescription", "AXTitle", "AXValue"})
    if (auto text = reader.stringAttribute(element, name)) texts.push_back(std::move(*text));
  return texts;
}

bool hasRole(CodexAccessibilityReader& reader, const Element& element, std::string_view role) {
  // An absent role compares unequal to any text, so an element whose role cannot be read never
  // passes.
  return reader.stringAttribute(element, "AXRole") == role;
}

bool isEnabled(CodexAccessibilityReader& reader, const Element& element) {
  // Comparing the optional with `true` makes an unreadable state count as disabled.
  return reader.booleanAttribute(element, "AXEnabled") == true;
}

// The depth is counted from the element where the walk started, which is 0.
struct Node {
  Element element;
  std::int64_t depth;
};

// A breadth-first walk of at most `maximumNodes` nodes that expands nodes up to `expandedDepth`;
// `visit` returns false to stop. Unreadable when a child list cannot be read or is too long, or
// nodes remain after the last one examined.
enum class Walk { exhausted, stopped, unreadable };
template <class Visit>
Walk walk(CodexAccessibilityReader& reader, const Element& start, std::int64_t maximumNodes,
          std::int64_t expandedDepth, Visit&& visit) {
  std::deque<Node> queue{{start, 0}};
  std::int64_t examined = 0;
  while (!queue.empty()) {
    // The limit is tested only while nodes are still queued, so a tree of exactly `maximumNodes`
    // nodes ends as exhausted and one more node makes it unreadable.
    if (examined == maximumNodes) return Walk::unreadable;
    // The node is moved out before `pop_front`, which destroys the queue's own element.
    const Node node = std::move(queue.front());
    queue.pop_front();
    ++examined;
    if (!visit(node)) return Walk::stopped;
    // Nodes one level below `expandedDepth` are still visited, but their children are not
    // requested. With `expandedDepth` 2 the walk visits depths 0 to 3, and anything deeper goes
    // unnoticed without making the result unreadable.
    if (node.depth <= expandedDepth) {
      const auto children = reader.boundedChildren(node.element, kMaximumChildren);
      if (!children) return Walk::unreadable;
      for (const auto& child : *children) queue.push_back({child, node.depth + 1});
    }
  }
  return Walk::exhausted;
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

}  // namespace

// Both sides of a title comparison pass through here, so a marker on either side does not matter.
// For example, " ✱ ✱ Fix build " becomes "Fix build", and a title of markers alone becomes empty.
std::string CodexExpectedWindowPresentation::normalizedConversationTitle(std::string_view title) {
  auto text = text::trim(title);
  while (text.starts_with(kMarker)) text = text::trim(text.substr(kMarker.size()));
  return std::string(text);
}

std::optional<CodexExpectedWindowPresentation> CodexExpectedWindowPresentation::make(
    const CodexSessionSummary& session, const std::optional<CodexLocalProjectCatalog>& catalog) {
  CodexExpectedWindowPresentation out;
  out.conversationTitle = normalizedConversationTitle(session.title);
  // Each root can add two names, the last component of its path and the catalog's display name,
  // and a window showing either one matches. A root "/work/app" displayed as "My App" yields "app"
  // and "My App"; the set drops repeats.
  for (const auto& root : session.projectRoots) {
    if (const auto path = CodexSessionPresentation::normalizedProjectPath(root)) {
      const auto name = trimmed(std::filesystem::path(*path).filename().string());
      if (!name.empty()) out.projectNames.insert(name);
    }
    if (catalog)
      if (const auto match = catalog->match(root)) {
        const auto name = trimmed(match->displayName);
        if (!name.empty()) out.projectNames.insert(name);
      }
  }
  // An empty title would equal the empty title of a plain chat fingerprint, so such an expectation
  // is never handed out.
  if (out.conversationTitle.empty() || out.projectNames.empty()) return std::nullopt;
  return out;
}

bool CodexExpectedWindowPresentation::matches(std::string_view projectName) const {
  // The set is ordered with letter case, so a lookup with `find` would miss names that differ only
  // in case; hence the linear search.
  return std::any_of(projectNames.begin(), projectNames.end(),
                     [&](const std::string& name) { return caseInsensitiveEqual(name, projectName); });
}

std::optional<std::string> W::projectName(CodexAccessibilityReader& reader, const Element& control) {
  for (const auto& text : controlTexts(reader, control)) {
    const auto line = text::trim(text);
    // Only the first colon separates label from name, so "Project: app: beta" gives "app: beta".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto label = text::trim(line.substr(0, colon));
    if (!caseInsensitiveEqual(label, "Project") && !caseInsensitiveEqual(label, "Change project")) continue;
    const auto name = text::trim(line.substr(colon + 1));
    // A label with nothing after it does not end the search; the next readable text of the control
    // may still carry the name.
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

bool W::isConversationActionsControl(CodexAccessibilityReader& reader, const Element& control) {
  const auto texts = controlTexts(reader, control);
  return std::any_of(texts.begin(), texts.end(),
                     [](const std::string& text) { return caseInsensitiveEqual(text::trim(text), kChatActions); });
}

std::optional<std::string> W::headerConversationTitle(CodexAccessibilityReader& reader, const Element& element) {
  // A set lets the same title appear in several texts, or in both attributes of one text, and
  // still count as one. Letter case counts here: "Build" and "build" are two titles and give no
  // answer.
  std::set<std::string> titles;
  const auto walked = walk(reader, element, 64, 2, [&](const Node& node) {
    if (hasRole(reader, node.element, "AXStaticText"))
      for (const char* name : {"AXTitle", "AXValue"})
        if (const auto text = reader.stringAttribute(node.element, name)) {
          auto title = CodexExpectedWindowPresentation::normalizedConversationTitle(*text);
          if (!title.empty()) titles.insert(std::move(title));
        }
    return true;
  });
  // A walk cut short could have missed a second title, so even a single title found is dropped
  // unless the walk was exhausted.
  if (walked != Walk::exhausted || titles.size() != 1) return std::nullopt;
  return *titles.begin();
}

// Three kinds of evidence are gathered in one walk and ranked. A project button whose header has a
// title ends the walk at once; a title from a "Chat actions" control comes next, and the plain
// chat pop-up last. The last two count only after the whole walk, since a stronger control could
// still follow.
std::optional<CodexWindowPresentationFingerprint> W::fingerprint(CodexAccessibilityReader& reader,
                                                                 const Element& window) {
  std::optional<std::string> remembered;
  bool plainChat = false, conflicting = false;
  std::optional<CodexWindowPresentationFingerprint> found;
  // The title is searched from the control's parent, because the title text is expected beside the
  // control rather than inside it. A control without a readable parent gives no title.
  const auto headerOf = [&](const Element& control) -> std::optional<std::string> {
    const auto parent = reader.elementAttribute(control, "AXParent");
    return parent ? headerConversationTitle(reader, *parent) : std::nullopt;
  };
  const auto walked = walk(reader, window, 256, 17, [&](const Node& node) {
    const auto role = reader.stringAttribute(node.element, "AXRole");
    if (role == "AXButton" && isEnabled(reader, node.element))
      if (auto project = projectName(reader, node.element))
        if (auto title = headerOf(node.element)) {
          found = CodexWindowPresentationFingerprint{std::move(*title), std::move(*project)};
          return false;
        }
    if ((role == "AXButton" || role == "AXPopUpButton") && isEnabled(reader, node.element) &&
        isConversationActionsControl(reader, node.element))
      if (auto title = headerOf(node.element)) {
        // Several "Chat actions" controls may agree on a title, ignoring letter case, and the
        // first spelling is kept. Two different titles mean the window cannot be tied to one
        // conversation.
        if (remembered && !caseInsensitiveEqual(*remembered, *title)) {
          conflicting = true;
          return false;
        }
        if (!remembered) remembered = std::move(*title);
      }
    // The pop-up is only noted here and need not be enabled; the walk goes on in case a
    // conversation header turns up.
    if (role == "AXPopUpButton")
      if (const auto description = reader.stringAttribute(node.element, "AXDescription");
          description && caseInsensitiveEqual(text::trim(*description), kPlainChatMode))
        plainChat = true;
    return true;
  });
  // Tested before the walk's result, because a walk ended by a project button reports `stopped`,
  // not `exhausted`.
  if (found) return found;
  if (conflicting || walked != Walk::exhausted) return std::nullopt;
  if (remembered) return CodexWindowPresentationFingerprint{*remembered, std::nullopt};
  if (plainChat) return CodexWindowPresentationFingerprint{"", kPlainChatProject};
  return std::nullopt;
}

bool W::hasExactProjectControl(CodexAccessibilityReader& reader, const Element& element,
                               std::string_view expectedProjectName) {
  // Without a name to look for there is nothing to prove, so the tree is not read.
  if (expectedProjectName.empty()) return false;
  bool found = false;
  // The walk's result is not needed: a hit stands whatever remains unread. False therefore means
  // that no such button was seen, not that the window has none.
  walk(reader, element, 256, 17, [&](const Node& node) {
    if (hasRole(reader, node.element, "AXButton") && isEnabled(reader, node.element))
      for (const auto& text : controlTexts(reader, node.element))
        if (CodexSessionPresentation::isExactProjectControlText(text, expectedProjectName)) {
          found = true;
          return false;
        }
    return true;
  });
  return found;
}

CodexPresentationResolution W::resolve(CodexAccessibilityReader& reader, const CodexExpectedWindowPresentation& expected,
                                       const std::vector<CodexProcessNativeWindows>& processes) {
  // The default result is `incomplete`, so having no processes to look at is not reported as
  // `noMatch`.
  if (processes.empty()) return {};
  std::int64_t total = 0, unreadable = 0;
  std::vector<std::pair<std::int32_t, Element>> matches;
  for (const auto& process : processes)
    for (const auto& window : process.windows) {
      ++total;
      const auto shown = fingerprint(reader, window);
      // A window without a fingerprint might be the one sought, so it counts against certainty
      // instead of being passed over.
      if (!shown) {
        ++unreadable;
        continue;
      }
      // A plain chat window has an empty title and thus differs from every expectation built by
      // `make`; it counts as read and not matching.
      if (!caseInsensitiveEqual(CodexExpectedWindowPresentation::normalizedConversationTitle(shown->conversationTitle),
                                expected.conversationTitle))
        continue;
      // The right title with no project to compare proves nothing either way.
      if (!shown->projectName) {
        ++unreadable;
        continue;
      }
      if (expected.matches(*shown->projectName)) matches.emplace_back(process.processID, window);
    }
  Logger("CodexWindowRouter")
      .info("Accessibility presentation scan: total windows " + std::to_string(total) + ", readable fingerprints " +
            std::to_string(total - unreadable) + ", exact matches " + std::to_string(matches.size()) +
            ", unreadable windows " + std::to_string(unreadable));
  // One unreadable window spoils even a single match, as it might be a second one. With three
  // windows, one matching and one unreadable, the result is `incomplete`; if the third is readable
  // and different, it is `uniqueMatch`.
  if (unreadable > 0 || matches.size() > 1) return {};
  if (matches.empty()) return {Kind::noMatch, 0, {}};
  return {Kind::uniqueMatch, matches.front().first, matches.front().second};
}

CodexWindowPresentationScan W::scan(const CodexPresentationResolution& resolution,
                                    const std::vector<CodexProcessNativeWindows>& processes) {
  if (resolution.kind == Kind::noMatch) return CodexWindowPresentationScan::noMatch();
  if (resolution.kind == Kind::incomplete) return CodexWindowPresentationScan::incomplete();
  const auto process = std::find_if(processes.begin(), processes.end(),
                                    [&](const auto& p) { return p.processID == resolution.processID; });
  // The resolution must be paired with the list it was made from; a process or window not found
  // there gives `incomplete` rather than a made-up position.
  if (process == processes.end()) return CodexWindowPresentationScan::incomplete();
  std::optional<std::int64_t> position;
  for (std::size_t i = 0; i < process->windows.size(); ++i)
    if (process->windows[i] == resolution.window) {
      // An element listed twice has no single position.
      if (position) return CodexWindowPresentationScan::incomplete();
      position = static_cast<std::int64_t>(i);
    }
  if (!position) return CodexWindowPresentationScan::incomplete();
  return CodexWindowPresentationScan::uniqueMatch(resolution.processID, *position);
}

CodexWindowPresentationRoutingDecision W::revalidatedDecision(
    CodexAccessibilityReader& reader, const CodexExpectedWindowPresentation& expected,
    const CodexPresentationResolution& initialResolution, const std::vector<CodexProcessNativeWindows>& captured,
    const std::map<std::int32_t, CodexDate>& processLaunchDates, const CodexRoutingContext& routingContext,
    const std::function<bool(std::int32_t, CodexDate)>& processLaunchDateStillMatches,
    const std::function<std::optional<std::vector<Element>>(std::int32_t)>& freshWindows) {
  // With nothing captured the loop below would run no check and leave `stable` true, so empty
  // input is refused first.
  if (!routingContext.canContinue() || captured.empty() || processLaunchDates.empty())
    return CodexWindowPresentationRoutingDecision::failClosed;
  std::vector<CodexProcessNativeWindows> fresh;
  bool stable = true;
  for (const auto& process : captured) {
    const auto launch = processLaunchDates.find(process.processID);
    // A process id can be reused after its process exits, so the id alone does not prove that this
    // is still the same process. This is checked before its windows are requested.
    if (launch == processLaunchDates.end() || !processLaunchDateStillMatches(process.processID, launch->second)) {
      stable = false;
      break;
    }
    auto windows = freshWindows(process.processID);
    // Positions in the initial and the repeated scan are comparable only if both lists hold the
    // same windows in the same order.
    if (!windows || !CodexAccessibilityWindows::sameWindowOrder(*windows, process.windows)) {
      stable = false;
      break;
    }
    fresh.push_back({process.processID, std::move(*windows)});
  }
  const auto initial = scan(initialResolution, captured);
  // The tree is read again over the fresh lists, because a window may have switched conversation
  // while its place in the list stayed the same. An unstable state skips that work.
  const auto revalidated = stable ? scan(resolve(reader, expected, fresh), fresh) : CodexWindowPresentationScan::incomplete();
  return CodexWindowPresentationRoutingPolicy::decision(initial, revalidated, stable, stable);
}

// Windows without a fingerprint or project are passed over here, unlike in `resolve`, so the
// answer is unique only among the windows that could be read. A second match gives none.
std::optional<Element> W::uniqueProjectWindow(CodexAccessibilityReader& reader,
                                              const CodexExpectedWindowPresentation& expected,
                                              const std::vector<Element>& windows) {
  std::optional<Element> kept;
  for (const auto& window : windows) {
    const auto shown = fingerprint(reader, window);
    if (!shown || !shown->projectName || !expected.matches(*shown->projectName)) continue;
    if (kept) return std::nullopt;
    kept = window;
  }
  return kept;
}

}  // namespace velmora::mac
