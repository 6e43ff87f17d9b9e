/*
 * Answers reads phrased in macOS accessibility names from a tree that addresses its elements by
 * bus name and object path. Each call converts the element to the tree's form, asks the tree
 * afresh and converts the result back, so nothing is cached between calls. An attribute name that
 * a method does not handle gives none, just as a tree read without a result does.
 */
#include "codex_routing/codex_atspi_reader.hpp"

namespace velmora::mac {

namespace {

codex::AccessibleElement platformElement(const CodexAccessibilityElement& element) {
  return {element.busName, element.objectPath};
}

std::optional<std::string> roleName(std::uint32_t role) {
  namespace R = codex::role;
  switch (role) {
    case R::pushButton:
      return "AXButton";
    case R::comboBox:
      return "AXPopUpButton";
    case R::staticText:
    case R::label:
      return "AXStaticText";
    case R::window:
    case R::frame:
      return "AXWindow";
    // A role that was read but is not listed still gives a string, so a caller can tell it from a
    // role that could not be read, which gives none.
    default:
      return "AXUnknown";
  }
}

}  // namespace

std::optional<std::string> CodexTreeAccessibilityReader::stringAttribute(const CodexAccessibilityElement& element,
                                                                         std::string_view name) {
  const auto e = platformElement(element);
  if (name == "AXRole") {
    const auto role = tree_.role(e);
    return role ? roleName(*role) : std::nullopt;
  }
  if (name == "AXTitle") return tree_.name(e);
  if (name == "AXDescription") return tree_.description(e);
  if (name == "AXValue") return tree_.text(e);
  return std::nullopt;
}

std::optional<bool> CodexTreeAccessibilityReader::booleanAttribute(const CodexAccessibilityElement& element,
                                                                   std::string_view name) {
  if (name != "AXEnabled") return std::nullopt;
  const auto states = tree_.states(platformElement(element));
  if (!states) return std::nullopt;
  // States that were read without the enabled flag give false; none is kept for states that could
  // not be read.
  return states->has(codex::state::enabled);
}

std::optional<CodexAccessibilityElement> CodexTreeAccessibilityReader::elementAttribute(
    const CodexAccessibilityElement& element, std::string_view name) {
  if (name != "AXParent") return std::nullopt;
  const auto parent = tree_.parent(platformElement(element));
  if (!parent) return std::nullopt;
  return CodexAccessibilityElement{parent->bus, parent->path};
}

CodexAccessibilityReader::Children CodexTreeAccessibilityReader::children(const CodexAccessibilityElement& element) {
  const auto read = tree_.children(platformElement(element), maximumChildren);
  if (!read) return {};
  // A list that was read and is empty is reported explicitly as having no children, while a failed
  // read returns the default value above.
  if (read->empty()) return {Children::Kind::none, {}};
  Children out{Children::Kind::elements, {}};
  for (const auto& child : *read) out.elements.push_back({child.bus, child.path});
  return out;
}

}  // namespace velmora::mac
