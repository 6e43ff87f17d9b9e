// The router's accessibility reads over a platform accessibility tree (one of the test's own, with
// AT-SPI's role and state numbers): the mapping of roles, texts, states, parents and children, and
// a window recognised through it.

#include "codex_routing/codex_atspi_reader.hpp"

#include <gtest/gtest.h>

#include <map>

#include "codex_routing/codex_window_presentation.hpp"

namespace velmora::mac {
namespace {

using Element = codex::AccessibleElement;

// Elements are found by path in a map, and every accessor but isEnabled, application, extents,
// actions and doAction looks the path up with at, which throws for a path that was not added. A
// misspelt path therefore stops the test instead of passing for a missing attribute.
class ScriptedTree : public codex::AccessibilityTree {
 public:
  struct Node {
    std::uint32_t role = 0;
    std::optional<std::string> name, description, text;
    std::uint64_t states = 0;
    std::optional<std::string> parent;
    std::vector<std::string> children;
    // Makes children fail as a whole while role, name, text and states still answer for the node.
    bool unreadable = false;
  };
  std::map<std::string, Node> nodes;
  // Links both ways: the node learns its parent and the parent lists the node, in the order of the
  // calls. An empty parent makes a root. The returned reference stays good after later calls,
  // because inserting into a std::map does not move its nodes.
  Node& add(const std::string& path, const std::string& parent, std::uint32_t role) {
    auto& node = nodes[path];
    node.role = role;
    if (!parent.empty()) {
      node.parent = parent;
      nodes[parent].children.push_back(path);
    }
    return node;
  }

  bool isEnabled() override { return true; }
  std::optional<Element> application(pid_t) override { return Element{":1.4", "/"}; }
  std::optional<std::vector<Element>> children(const Element& e, std::size_t maximumCount) override {
    const auto& node = nodes.at(e.path);
    // Too many children is a failed read, not a shortened list, so a caller cannot mistake a part
    // for the whole.
    if (node.unreadable || node.children.size() > maximumCount) return std::nullopt;
    std::vector<Element> out;
    // The bus of the element asked about is passed on, which keeps results equal to elements built
    // with the same bus and path.
    for (const auto& child : node.children) out.push_back({e.bus, child});
    return out;
  }
  std::optional<Element> parent(const Element& e) override {
    const auto& parent = nodes.at(e.path).parent;
    if (!parent) return std::nullopt;
    return Element{e.bus, *parent};
  }
  std::optional<std::uint32_t> role(const Element& e) override { return nodes.at(e.path).role; }
  std::optional<std::string> name(const Element& e) override { return nodes.at(e.path).name; }
  std::optional<std::string> description(const Element& e) override { return nodes.at(e.path).description; }
  std::optional<std::string> text(const Element& e) override { return nodes.at(e.path).text; }
  std::optional<codex::AccessibleStates> states(const Element& e) override {
    return codex::AccessibleStates{nodes.at(e.path).states};
  }
  std::optional<codex::WindowFrame> extents(const Element&) override { return std::nullopt; }
  std::optional<std::vector<std::string>> actions(const Element&) override { return std::nullopt; }
  bool doAction(const Element&, int) override { return false; }
};

TEST(CodexTreeAccessibilityReader, TheAccessibilityNamesOverAnAtspiTree) {
  ScriptedTree tree;
  tree.add("/w", "", codex::role::frame);
  tree.add("/w/header", "/w", 39 /* panel */);
  // The leading mark stays in the AXValue expected below but is gone from the title expected in
  // the fingerprint.
  tree.add("/w/header/title", "/w/header", codex::role::label).text = "\u2731 Fix login";
  auto& button = tree.add("/w/header/project", "/w/header", codex::role::pushButton);
  button.name = "Project: billing";
  // The state number is a bit position, so it has to be shifted into the mask rather than stored
  // as it is.
  button.states = std::uint64_t{1} << codex::state::enabled;
  tree.add("/w/mode", "/w", codex::role::comboBox).description = "Switch mode, current mode: ChatGPT";

  CodexTreeAccessibilityReader reader(tree);
  const auto at = [](const std::string& path) { return CodexAccessibilityElement{":1.4", path}; };
  // A value of nullopt expects the reader to report no such attribute. The combo box has a
  // description but no name, so its AXTitle is one of these.
  struct Case {
    std::string path, attribute;
    std::optional<std::string> value;
  } cases[] = {
      {"/w", "AXRole", "AXWindow"},
      {"/w/header", "AXRole", "AXUnknown"},
      {"/w/header/title", "AXRole", "AXStaticText"},
      {"/w/header/title", "AXValue", "\u2731 Fix login"},
      {"/w/header/project", "AXRole", "AXButton"},
      {"/w/header/project", "AXTitle", "Project: billing"},
      {"/w/mode", "AXRole", "AXPopUpButton"},
      {"/w/mode", "AXDescription", "Switch mode, current mode: ChatGPT"},
      {"/w/mode", "AXTitle", std::nullopt},
      {"/w", "AXSubrole", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reader.stringAttribute(at(c.path), c.attribute), c.value) << c.path << " " << c.attribute;
  EXPECT_EQ(reader.booleanAttribute(at("/w/header/project"), "AXEnabled"), true);
  // No states were set on the combo box, so its mask is 0 and the enabled bit reads as false.
  EXPECT_EQ(reader.booleanAttribute(at("/w/mode"), "AXEnabled"), false);
  EXPECT_EQ(reader.elementAttribute(at("/w/header/project"), "AXParent"), at("/w/header"));
  EXPECT_FALSE(reader.elementAttribute(at("/w"), "AXParent"));
  // A leaf gives an empty list, which must stay distinct from the failed read checked for the
  // header below.
  EXPECT_EQ(reader.boundedChildren(at("/w/header/title"), 128), std::vector<CodexAccessibilityElement>{});
  EXPECT_EQ(reader.boundedChildren(at("/w"), 128)->size(), 2u);
  tree.nodes["/w/header"].unreadable = true;
  EXPECT_FALSE(reader.boundedChildren(at("/w/header"), 128));
  // Made readable again because the title and the project that the fingerprint needs are both
  // children of the header.
  tree.nodes["/w/header"].unreadable = false;

  // The window, read through the mapping, shows the session's title and project.
  EXPECT_EQ(CodexWindowPresentation::fingerprint(reader, at("/w")),
            (CodexWindowPresentationFingerprint{"Fix login", "billing"}));
}

}  // namespace
}  // namespace velmora::mac
