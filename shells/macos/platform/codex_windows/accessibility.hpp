#pragma once
// The accessibility tree of other applications: what the macOS Accessibility API gives, here the
// AT-SPI registry on the accessibility bus. An element is named by its bus name and object path
// (two reads of one window give equal elements). Every read is one D-Bus call bounded by 500 ms;
// a failed or timed-out call gives an absent answer, never an exception. An interface, so the
// routing flows run on scripted trees; `atspiAccessibility()` is the real one.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/codex_windows/native_windows.hpp"

namespace velmora::mac::codex {

struct AccessibleElement {
  std::string bus;
  std::string path;
  bool operator==(const AccessibleElement&) const = default;
};

struct AccessibleElementHash {
  std::size_t operator()(const AccessibleElement& element) const noexcept {
    return std::hash<std::string>{}(element.bus) * 31 + std::hash<std::string>{}(element.path);
  }
};

// The roles and states the router reads, by their AT-SPI numbers.
namespace role {
inline constexpr std::uint32_t dialog = 16;
inline constexpr std::uint32_t frame = 23;
inline constexpr std::uint32_t label = 29;
inline constexpr std::uint32_t menu = 33;
inline constexpr std::uint32_t menuBar = 34;
inline constexpr std::uint32_t menuItem = 35;
inline constexpr std::uint32_t popupMenu = 41;
inline constexpr std::uint32_t pushButton = 43;
inline constexpr std::uint32_t comboBox = 11;
inline constexpr std::uint32_t staticText = 116;
inline constexpr std::uint32_t window = 69;
}  // namespace role

namespace state {
inline constexpr unsigned active = 1;
inline constexpr unsigned enabled = 8;
inline constexpr unsigned focused = 12;
inline constexpr unsigned iconified = 15;
inline constexpr unsigned sensitive = 24;
inline constexpr unsigned showing = 25;
inline constexpr unsigned visible = 30;
}  // namespace state

struct AccessibleStates {
  std::uint64_t bits = 0;
  bool has(unsigned which) const { return which < 64 && ((bits >> which) & 1u) != 0; }
};

class AccessibilityTree {
 public:
  virtual ~AccessibilityTree() = default;
  // The accessibility bus exists and applications are asked to register on it.
  virtual bool isEnabled() = 0;
  // The application element of the process registered as `pid`; absent when it is not registered.
  virtual std::optional<AccessibleElement> application(pid_t pid) = 0;
  // The element's children in order: an empty list for none, absent when the list cannot be read
  // or holds more than `maximumCount` (then nothing beyond the count is fetched).
  virtual std::optional<std::vector<AccessibleElement>> children(const AccessibleElement& element,
                                                                 std::size_t maximumCount) = 0;
  virtual std::optional<AccessibleElement> parent(const AccessibleElement& element) = 0;
  virtual std::optional<std::uint32_t> role(const AccessibleElement& element) = 0;
  virtual std::optional<std::string> name(const AccessibleElement& element) = 0;
  virtual std::optional<std::string> description(const AccessibleElement& element) = 0;
  // The element's text contents where it has the Text interface; absent otherwise.
  virtual std::optional<std::string> text(const AccessibleElement& element) = 0;
  virtual std::optional<AccessibleStates> states(const AccessibleElement& element) = 0;
  // The element's extents on the screen as the application reports them: device pixels for a
  // Chromium-based app such as Codex, like the window list's frames (Qt's own bridge says logical
  // pixels instead).
  virtual std::optional<WindowFrame> extents(const AccessibleElement& element) = 0;
  // The names of the element's actions, in their index order.
  virtual std::optional<std::vector<std::string>> actions(const AccessibleElement& element) = 0;
  // Runs the action at `index`; true when the application reports it done.
  virtual bool doAction(const AccessibleElement& element, int index) = 0;
};

// The AT-SPI tree over QtDBus; connects to the accessibility bus at its first use. Needs a running
// QCoreApplication; calls may come from any thread.
std::unique_ptr<AccessibilityTree> atspiAccessibility();

}  // namespace velmora::mac::codex
