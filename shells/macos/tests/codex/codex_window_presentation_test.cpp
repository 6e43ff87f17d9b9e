// Recognising a Codex window by its accessibility tree: the fingerprint, the header title, the
// project control, the search over every window and its scan, over trees of the test's own.

#include "codex_routing/codex_window_presentation.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/logger.hpp"

namespace velmora::mac {
namespace {

namespace W = CodexWindowPresentation;
using Element = CodexAccessibilityElement;
using Kind = CodexPresentationResolution::Kind;

// An accessibility tree: elements by path, each with its attributes and children.
class Tree : public CodexAccessibilityReader {
 public:
  struct Node {
    std::map<std::string, std::string> strings;
    std::optional<bool> enabled;
    std::optional<std::string> parent;
    std::vector<std::string> children;
    bool unreadableChildren = false;
  };
  std::map<std::string, Node> nodes;
  int childReads = 0;

  static Element at(const std::string& path) { return {":1.7", path}; }
  Node& add(const std::string& path, const std::string& parent, std::map<std::string, std::string> strings,
            std::optional<bool> enabled = std::nullopt) {
    auto& node = nodes[path];
    node.strings = std::move(strings);
    node.enabled = enabled;
    if (!parent.empty()) {
      node.parent = parent;
      nodes[parent].children.push_back(path);
    }
    return node;
  }

  std::optional<std::string> stringAttribute(const Element& e, std::string_view name) override {
    const auto& strings = nodes[e.objectPath].strings;
    const auto it = strings.find(std::string(name));
    if (it == strings.end()) return std::nullopt;
    return it->second;
  }
  std::optional<bool> booleanAttribute(const Element& e, std::string_view name) override {
    return name == "AXEnabled" ? nodes[e.objectPath].enabled : std::nullopt;
  }
  std::optional<Element> elementAttribute(const Element& e, std::string_view name) override {
    const auto& parent = nodes[e.objectPath].parent;
    if (name != "AXParent" || !parent) return std::nullopt;
    return at(*parent);
  }
  Children children(const Element& e) override {
    ++childReads;
    const auto& node = nodes[e.objectPath];
    if (node.unreadableChildren) return {};
    if (node.children.empty()) return {Children::Kind::none, {}};
    Children out{Children::Kind::elements, {}};
    for (const auto& child : node.children) out.elements.push_back(at(child));
    return out;
  }

  // A conversation window: a header group with the title text and the project button.
  void conversationWindow(const std::string& w, const std::string& title, const std::string& button,
                          bool enabled = true) {
    add(w, "", {{"AXRole", "AXWindow"}});
    add(w + "/main", w, {{"AXRole", "AXGroup"}});
    add(w + "/main/header", w + "/main", {{"AXRole", "AXGroup"}});
    add(w + "/main/header/title", w + "/main/header", {{"AXRole", "AXStaticText"}, {"AXValue", title}});
    add(w + "/main/header/project", w + "/main/header", {{"AXRole", "AXButton"}, {"AXTitle", button}}, enabled);
  }
};

CodexExpectedWindowPresentation expected(const std::string& title, const std::string& root) {
  CodexSessionSummary session;
  session.id = "A0000000-0000-4000-8000-000000000001";
  session.title = title;
  session.projectRoots = {root};
  return *CodexExpectedWindowPresentation::make(session, std::nullopt);
}

TEST(CodexWindowPresentation, AProjectWindowsFingerprintMatchesItsSession) {
  Tree tree;
  tree.conversationWindow("/w1", "\u2731 Fix login", "Project: billing");
  const auto shown = W::fingerprint(tree, Tree::at("/w1"));
  EXPECT_EQ(shown, (CodexWindowPresentationFingerprint{"Fix login", "billing"}));
  const auto want = expected("  fix LOGIN\n", "/work/Billing");
  EXPECT_EQ(want.conversationTitle, "fix LOGIN");
  EXPECT_TRUE(want.matches("billing"));
  EXPECT_EQ(W::resolve(tree, want, {{42, {Tree::at("/w1")}}}),
            (CodexPresentationResolution{Kind::uniqueMatch, 42, Tree::at("/w1")}));
  // "Change project:" names it too; a disabled button does not.
  tree.conversationWindow("/w2", "Fix login", "Change project:  billing ");
  EXPECT_EQ(W::fingerprint(tree, Tree::at("/w2"))->projectName, "billing");
  tree.conversationWindow("/w3", "Fix login", "Project: billing", false);
  EXPECT_FALSE(W::fingerprint(tree, Tree::at("/w3")));

  // No expected presentation for a blank title or without a project name.
  CodexSessionSummary session;
  session.title = " \n";
  session.projectRoots = {"/work/billing"};
  EXPECT_FALSE(CodexExpectedWindowPresentation::make(session, std::nullopt));
  session.title = "Fix login";
  session.projectRoots = {};
  EXPECT_FALSE(CodexExpectedWindowPresentation::make(session, std::nullopt));
  // A catalog adds the Codex project's own name.
  CodexLocalProjectCatalog catalog;
  catalog.matchesByCanonicalRoot["/work/billing"] = {"p1", " Billing Center ", "/work/billing"};
  session.projectRoots = {"/work/billing"};
  EXPECT_EQ(CodexExpectedWindowPresentation::make(session, catalog)->projectNames,
            (std::set<std::string>{"Billing Center", "billing"}));
}

TEST(CodexWindowPresentation, PlainChatAndChatActionsWindows) {
  Tree tree;
  tree.add("/chat", "", {{"AXRole", "AXWindow"}});
  tree.add("/chat/mode", "/chat", {{"AXRole", "AXPopUpButton"}, {"AXDescription", " switch mode, current mode: chatgpt "}});
  EXPECT_EQ(W::fingerprint(tree, Tree::at("/chat")), (CodexWindowPresentationFingerprint{"", "ChatGPT"}));

  // A header with "Chat actions" and no project button: the title alone.
  const auto actionsWindow = [&](const std::string& w, const std::vector<std::string>& titles) {
    tree.add(w, "", {{"AXRole", "AXWindow"}});
    for (std::size_t i = 0; i < titles.size(); ++i) {
      const auto header = w + "/h" + std::to_string(i);
      tree.add(header, w, {{"AXRole", "AXGroup"}});
      tree.add(header + "/t", header, {{"AXRole", "AXStaticText"}, {"AXTitle", titles[i]}});
      tree.add(header + "/a", header, {{"AXRole", "AXButton"}, {"AXDescription", "Chat actions"}}, true);
    }
  };
  actionsWindow("/actions", {"Fix login"});
  EXPECT_EQ(W::fingerprint(tree, Tree::at("/actions")), (CodexWindowPresentationFingerprint{"Fix login", std::nullopt}));
  actionsWindow("/same", {"Fix login", "fix login"});
  EXPECT_EQ(W::fingerprint(tree, Tree::at("/same"))->conversationTitle, "Fix login");
  actionsWindow("/differ", {"Fix login", "Fix logout"});
  EXPECT_FALSE(W::fingerprint(tree, Tree::at("/differ")));

  // The plain chat window is readable and matches nothing; the right title with no project
  // proves nothing, so the search is incomplete.
  const auto want = expected("Fix login", "/work/billing");
  std::vector<std::string> lines;
  Logger::setSink([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(W::resolve(tree, want, {{1, {Tree::at("/chat")}}}).kind, Kind::noMatch);
  EXPECT_EQ(W::resolve(tree, want, {{1, {Tree::at("/chat"), Tree::at("/actions")}}}).kind, Kind::incomplete);
  EXPECT_EQ(W::resolve(tree, want, {}).kind, Kind::incomplete);
  Logger::setSink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "com.dunmere.velmora/CodexWindowRouter info: Accessibility presentation scan: total windows 1, "
                       "readable fingerprints 1, exact matches 0, unreadable windows 0",
                       "com.dunmere.velmora/CodexWindowRouter info: Accessibility presentation scan: total windows 2, "
                       "readable fingerprints 1, exact matches 0, unreadable windows 1"}));
}

TEST(CodexWindowPresentation, HeadersAndBounds) {
  Tree tree;
  tree.add("/h", "", {{"AXRole", "AXGroup"}});
  tree.add("/h/a", "/h", {{"AXRole", "AXStaticText"}, {"AXValue", "Fix login"}});
  tree.add("/h/b", "/h", {{"AXRole", "AXStaticText"}, {"AXTitle", "\u2731 Fix login"}});
  EXPECT_EQ(W::headerConversationTitle(tree, Tree::at("/h")), "Fix login");  // the same text twice
  tree.add("/h/c", "/h", {{"AXRole", "AXStaticText"}, {"AXValue", "Other"}});
  EXPECT_FALSE(W::headerConversationTitle(tree, Tree::at("/h")));

  // Child lists: none is empty, 128 are read, 129 or an unreadable list make the tree unreadable.
  tree.add("/many", "", {{"AXRole", "AXWindow"}});
  for (int i = 0; i < 128; ++i) tree.add("/many/" + std::to_string(i), "/many", {{"AXRole", "AXGroup"}});
  tree.add("/many/mode", "/many", {{"AXRole", "AXPopUpButton"}, {"AXDescription", "Switch mode, current mode: ChatGPT"}});
  EXPECT_FALSE(W::fingerprint(tree, Tree::at("/many")));
  EXPECT_EQ(tree.boundedChildren(Tree::at("/many"), 129)->size(), 129u);
  EXPECT_FALSE(tree.boundedChildren(Tree::at("/many"), 128));
  EXPECT_EQ(tree.boundedChildren(Tree::at("/many/0"), 0), std::vector<Element>{});
  const int reads = tree.childReads;
  EXPECT_FALSE(tree.boundedChildren(Tree::at("/many"), -1));
  EXPECT_EQ(tree.childReads, reads);
  tree.nodes["/h"].unreadableChildren = true;
  EXPECT_FALSE(W::headerConversationTitle(tree, Tree::at("/h")));
}

TEST(CodexWindowPresentation, ExactProjectControlsSearchesAndScans) {
  Tree tree;
  tree.conversationWindow("/w1", "Fix login", "Project: billing");
  tree.conversationWindow("/w2", "Fix login", "Project: Billing");
  tree.conversationWindow("/w3", "Fix login", "project: billing");
  tree.conversationWindow("/w4", "Fix login", "Project: billing", false);
  struct Case {
    const char* window;
    bool exact;
  } cases[] = {{"/w1", true}, {"/w2", false}, {"/w3", false}, {"/w4", false}};
  for (const auto& c : cases) EXPECT_EQ(W::hasExactProjectControl(tree, Tree::at(c.window), "billing"), c.exact) << c.window;
  EXPECT_FALSE(W::hasExactProjectControl(tree, Tree::at("/w1"), ""));

  // /w1, /w2 and /w3 all show the session (names compare ignoring case); two processes each
  // showing it leave the search incomplete.
  const auto want = expected("Fix login", "/work/billing");
  // A window of another project is readable and does not match; the disabled button's window is
  // unreadable.
  tree.conversationWindow("/w5", "Another", "Project: payroll");
  EXPECT_EQ(W::resolve(tree, want, {{5, {Tree::at("/w4"), Tree::at("/w1")}}}).kind, Kind::incomplete);
  const std::vector<CodexProcessNativeWindows> one = {{5, {Tree::at("/w5"), Tree::at("/w1")}}};
  const auto found = W::resolve(tree, want, one);
  EXPECT_EQ(found, (CodexPresentationResolution{Kind::uniqueMatch, 5, Tree::at("/w1")}));
  EXPECT_EQ(W::resolve(tree, want, {{5, {Tree::at("/w1")}}, {6, {Tree::at("/w2")}}}).kind, Kind::incomplete);
  EXPECT_EQ(W::scan(found, one), CodexWindowPresentationScan::uniqueMatch(5, 1));
  EXPECT_EQ(W::scan(found, {{5, {Tree::at("/w1"), Tree::at("/w1")}}}), CodexWindowPresentationScan::incomplete());
  EXPECT_EQ(W::scan(found, {{6, {Tree::at("/w1")}}}), CodexWindowPresentationScan::incomplete());
  EXPECT_EQ(W::scan({Kind::noMatch, 0, {}}, one), CodexWindowPresentationScan::noMatch());
  // The project's one window, whatever its title.
  EXPECT_EQ(W::uniqueProjectWindow(tree, expected("x", "/work/payroll"), {Tree::at("/w1"), Tree::at("/w5")}),
            Tree::at("/w5"));
  EXPECT_FALSE(W::uniqueProjectWindow(tree, want, {Tree::at("/w1"), Tree::at("/w2")}));

  EXPECT_TRUE(CodexAccessibilityWindows::sameWindowSet({Tree::at("/a"), Tree::at("/b")}, {Tree::at("/b"), Tree::at("/a")}));
  EXPECT_FALSE(CodexAccessibilityWindows::sameWindowOrder({Tree::at("/a"), Tree::at("/b")}, {Tree::at("/b"), Tree::at("/a")}));
  EXPECT_FALSE(CodexAccessibilityWindows::sameWindowSet({Tree::at("/a")}, {Tree::at("/a"), Tree::at("/a")}));
}

TEST(CodexWindowPresentation, TheRevalidatedDecision) {
  using Decision = CodexWindowPresentationRoutingDecision;
  Tree tree;
  tree.conversationWindow("/w1", "Fix login", "Project: billing");
  tree.conversationWindow("/w2", "Another", "Project: payroll");
  const auto want = expected("Fix login", "/work/billing");
  const CodexDate launch = CodexDate{} + std::chrono::seconds(1'700'000'000);
  const std::vector<CodexProcessNativeWindows> captured = {{5, {Tree::at("/w2"), Tree::at("/w1")}}};
  const std::map<std::int32_t, CodexDate> launches = {{5, launch}};
  auto context = std::make_shared<CodexRoutingContext>(1, 1, CodexRoutingContext::Clock::now() + std::chrono::seconds(15),
                                                       13, std::make_shared<CodexRoutingRequestGate>(), std::stop_token{});
  bool sameLaunch = true;
  std::vector<Element> fresh = captured[0].windows;
  const auto decide = [&](const CodexPresentationResolution& initial, const std::vector<CodexProcessNativeWindows>& c,
                          const std::map<std::int32_t, CodexDate>& l) {
    return W::revalidatedDecision(
        tree, want, initial, c, l, *context, [&](std::int32_t, CodexDate) { return sameLaunch; },
        [&](std::int32_t) -> std::optional<std::vector<Element>> { return fresh; });
  };
  const auto initial = W::resolve(tree, want, captured);
  EXPECT_EQ(decide(initial, captured, launches), Decision::focusExistingWindow);
  sameLaunch = false;  // the process was restarted in between
  EXPECT_EQ(decide(initial, captured, launches), Decision::failClosed);
  sameLaunch = true;
  fresh = {Tree::at("/w1"), Tree::at("/w2")};  // the windows' order changed
  EXPECT_EQ(decide(initial, captured, launches), Decision::failClosed);
  EXPECT_EQ(decide(initial, {}, launches), Decision::failClosed);
  EXPECT_EQ(decide(initial, captured, {}), Decision::failClosed);

  // No window shows it, before and after: absent; unreadable afterwards: closed.
  const std::vector<CodexProcessNativeWindows> other = {{5, {Tree::at("/w2")}}};
  fresh = other[0].windows;
  const CodexPresentationResolution none{Kind::noMatch, 0, {}};
  EXPECT_EQ(decide(none, other, launches), Decision::targetAbsent);
  tree.nodes["/w2"].unreadableChildren = true;
  EXPECT_EQ(decide(none, other, launches), Decision::failClosed);
  tree.nodes["/w2"].unreadableChildren = false;
  context->requestGate->invalidate();
  EXPECT_EQ(decide(none, other, launches), Decision::failClosed);
}

TEST(CodexAccessibilityWindows, DirectWindowNumbersAndTheWaitForAccessibility) {
  namespace A = CodexAccessibilityWindows;
  const std::vector<Element> three = {Tree::at("/a"), Tree::at("/b"), Tree::at("/c")};
  EXPECT_EQ(A::directNativeWindowIDs({}, [](const Element&) { return std::optional<std::uint32_t>(1); }),
            std::vector<std::uint32_t>{});
  EXPECT_EQ(A::directNativeWindowIDs(three, [](const Element& e) { return std::optional<std::uint32_t>(e.objectPath == "/a" ? 0 : 7); }),
            (std::vector<std::uint32_t>{0, 7, 7}));
  EXPECT_FALSE(A::directNativeWindowIDs(three, [](const Element& e) {
    return e.objectPath == "/b" ? std::nullopt : std::optional<std::uint32_t>(7);
  }));

  using Clock = CodexRoutingContext::Clock;
  const auto context = [](Clock::duration left) {
    return std::make_shared<CodexRoutingContext>(1, 1, Clock::now() + left, 13, nullptr, std::stop_token{});
  };
  int sleeps = 0;
  const auto sleep = [&](std::chrono::milliseconds d) {
    ++sleeps;
    std::this_thread::sleep_for(d);
  };
  const auto readable = [] { return std::optional<std::vector<Element>>(std::vector<Element>{}); };
  const auto unreadable = [] { return std::optional<std::vector<Element>>(); };
  EXPECT_TRUE(A::waitForApplicationAccessibility(readable, *context(std::chrono::seconds(15)), 2, sleep));
  EXPECT_FALSE(A::waitForApplicationAccessibility(readable, *context(Clock::duration::zero()), 2, sleep));
  EXPECT_EQ(sleeps, 0);
  EXPECT_FALSE(A::waitForApplicationAccessibility(unreadable, *context(std::chrono::seconds(15)), 0.12, sleep));
  EXPECT_GE(sleeps, 1);  // it looked again before the time was up
  int reads = 0;
  EXPECT_TRUE(A::waitForApplicationAccessibility(
      [&] { return ++reads < 3 ? std::nullopt : std::optional<std::vector<Element>>(three); },
      *context(std::chrono::seconds(15)), 5, sleep));
  EXPECT_EQ(reads, 3);
}

}  // namespace
}  // namespace velmora::mac
