#pragma once
// The router's accessibility reads over the platform's accessibility tree: its elements as
// (bus name, object path), its roles as the accessibility API's role names the presentation rules
// compare ("AXButton" for a push button, "AXPopUpButton" for a combo box, "AXStaticText" for a
// static text or label, "AXWindow" for a window or frame), the name as "AXTitle", the description
// as "AXDescription", the text contents as "AXValue", the enabled state as "AXEnabled" and the
// parent as "AXParent".

#include "codex_routing/codex_accessibility.hpp"
#include "platform/codex_windows/accessibility.hpp"

namespace velmora::mac {

class CodexTreeAccessibilityReader final : public CodexAccessibilityReader {
 public:
  explicit CodexTreeAccessibilityReader(codex::AccessibilityTree& tree) : tree_(tree) {}

  std::optional<std::string> stringAttribute(const CodexAccessibilityElement& element, std::string_view name) override;
  std::optional<bool> booleanAttribute(const CodexAccessibilityElement& element, std::string_view name) override;
  std::optional<CodexAccessibilityElement> elementAttribute(const CodexAccessibilityElement& element,
                                                            std::string_view name) override;
  Children children(const CodexAccessibilityElement& element) override;

  // Children read beyond this count make the list unreadable (the rules ask for far fewer).
  static constexpr std::size_t maximumChildren = 4096;

 private:
  codex::AccessibilityTree& tree_;
};

}  // namespace velmora::mac
