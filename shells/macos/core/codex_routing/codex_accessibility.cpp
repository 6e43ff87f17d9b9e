#include "codex_routing/codex_accessibility.hpp"

#include <algorithm>

namespace velmora::mac {

std::optional<std::vector<CodexAccessibilityElement>> CodexAccessibilityReader::boundedChildren(
    const CodexAccessibilityElement& element, std::int64_t maximumCount) {
  if (maximumCount < 0) return std::nullopt;
  auto read = children(element);
  if (read.kind == Children::Kind::none) return std::vector<CodexAccessibilityElement>{};
  if (read.kind != Children::Kind::elements || static_cast<std::int64_t>(read.elements.size()) > maximumCount)
    return std::nullopt;
  return std::move(read.elements);
}

bool CodexAccessibilityWindows::sameWindowOrder(const std::vector<CodexAccessibilityElement>& a,
                                                const std::vector<CodexAccessibilityElement>& b) {
  return a == b;
}

bool CodexAccessibilityWindows::sameWindowSet(const std::vector<CodexAccessibilityElement>& a,
                                              const std::vector<CodexAccessibilityElement>& b) {
  return a.size() == b.size() &&
         std::all_of(a.begin(), a.end(), [&](const auto& e) { return std::find(b.begin(), b.end(), e) != b.end(); });
}

}  // namespace velmora::mac
