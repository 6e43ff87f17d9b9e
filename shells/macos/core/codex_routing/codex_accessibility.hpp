#pragma once
// Reading the Codex app's windows through the accessibility interface, as the router needs it:
// typed attributes of an element and a bounded read of its children. The reader is an interface
// (the platform's reads of the accessibility bus, or a test's tree); the vocabulary is the
// accessibility API's attribute and role names ("AXRole", "AXButton", ...), which a reader maps
// its own roles to. Every failure of a read is an absent result, never an error.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_routing/codex_routing_context.hpp"
#include "codex_routing/codex_window_route.hpp"

namespace velmora::mac {

class CodexAccessibilityReader {
 public:
  virtual ~CodexAccessibilityReader() = default;

  struct Children {
    enum class Kind {
      elements,     // the children, in order
      none,         // the element has no children attribute, or no value
      unreadable,   // any other failure
    };
    Kind kind = Kind::unreadable;
    std::vector<CodexAccessibilityElement> elements;
  };

  virtual std::optional<std::string> stringAttribute(const CodexAccessibilityElement& element,
                                                     std::string_view name) = 0;
  virtual std::optional<bool> booleanAttribute(const CodexAccessibilityElement& element, std::string_view name) = 0;
  virtual std::optional<CodexAccessibilityElement> elementAttribute(const CodexAccessibilityElement& element,
                                                                    std::string_view name) = 0;
  virtual Children children(const CodexAccessibilityElement& element) = 0;

  // The children when there are at most `maximumCount` (none: an empty list); absent for a
  // negative count (nothing read), more children or a failed read.
  std::optional<std::vector<CodexAccessibilityElement>> boundedChildren(const CodexAccessibilityElement& element,
                                                                        std::int64_t maximumCount);
};

namespace CodexAccessibilityWindows {
// The same windows in the same order.
bool sameWindowOrder(const std::vector<CodexAccessibilityElement>& a, const std::vector<CodexAccessibilityElement>& b);
// The same windows, in any order (as many on both sides).
bool sameWindowSet(const std::vector<CodexAccessibilityElement>& a, const std::vector<CodexAccessibilityElement>& b);
// One window number per window, in order, from `windowNumber`; absent as soon as one fails (a
// number of 0 is kept: the binding check refuses it later).
std::optional<std::vector<std::uint32_t>> directNativeWindowIDs(
    const std::vector<CodexAccessibilityElement>& windows,
    const std::function<std::optional<std::uint32_t>(const CodexAccessibilityElement&)>& windowNumber);
// Whether the application's window list becomes readable (an empty list counts) before the
// earlier of the attempt's deadline and `timeout` seconds from now, looking every 50 ms (`sleep`)
// while the attempt may continue; the first look comes before any sleep.
bool waitForApplicationAccessibility(
    const std::function<std::optional<std::vector<CodexAccessibilityElement>>()>& readWindows,
    const CodexRoutingContext& routingContext, double timeout,
    const std::function<void(std::chrono::milliseconds)>& sleep);
}  // namespace CodexAccessibilityWindows

}  // namespace velmora::mac
