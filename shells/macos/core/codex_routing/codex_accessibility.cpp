/*
 * Bounds a read of an element's children, compares window lists, collects one number per window
 * and polls until an application's windows can be read. The reads themselves come from the virtual
 * children call or from callbacks given by the caller, and nothing is kept between calls. A failed
 * read becomes an absent result or another look, so an empty list still means a successful read.
 */
#include "codex_routing/codex_accessibility.hpp"

#include <algorithm>

namespace velmora::mac {

std::optional<std::vector<CodexAccessibilityElement>> CodexAccessibilityReader::boundedChildren(
    const CodexAccessibilityElement& element, std::int64_t maximumCount) {
  if (maximumCount < 0) return std::nullopt;
  auto read = children(element);
  if (read.kind == Children::Kind::none) return std::vector<CodexAccessibilityElement>{};
  // The count is tested after the full read, so the limit bounds what callers handle, not what is
  // fetched.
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

std::optional<std::vector<std::uint32_t>> CodexAccessibilityWindows::directNativeWindowIDs(
    const std::vector<CodexAccessibilityElement>& windows,
    const std::function<std::optional<std::uint32_t>(const CodexAccessibilityElement&)>& windowNumber) {
  std::vector<std::uint32_t> out;
  for (const auto& window : windows) {
    const auto number = windowNumber(window);
    // Skipping the window instead would shift later numbers onto the wrong windows.
    if (!number) return std::nullopt;
    out.push_back(*number);
  }
  return out;
}

bool CodexAccessibilityWindows::waitForApplicationAccessibility(
    const std::function<std::optional<std::vector<CodexAccessibilityElement>>()>& readWindows,
    const CodexRoutingContext& routingContext, double timeout,
    const std::function<void(std::chrono::milliseconds)>& sleep) {
  using Clock = CodexRoutingContext::Clock;
  // A negative timeout counts as zero. With 2 s asked and 1.5 s left to the deadline, polling ends
  // after 1.5 s.
  const auto end = std::min(routingContext.deadline,
                            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(std::max(timeout, 0.0))));
  while (true) {
    if (!routingContext.canContinue()) return false;
    if (readWindows()) return true;
    sleep(std::chrono::milliseconds(50));
    // Tested after the sleep, so a zero timeout still gets one look.
    if (!(Clock::now() < end)) return false;
  }
}

}  // namespace velmora::mac
