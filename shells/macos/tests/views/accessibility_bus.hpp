#pragma once
// What the end-to-end runs of the sealed app use to drive it as assistive technology does: waiting
// for a condition, finding an element by name (and role) below a root, pressing it, and a
// connection to the accessibility bus.

#include <QDBusConnection>
#include <QDBusMessage>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/codex_windows/accessibility.hpp"

namespace velmora::mac::testing {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The first element below `root` (breadth first, bounded) named `name`, of `role` when given.
inline std::optional<codex::AccessibleElement> find(codex::AccessibilityTree& tree,
                                                    const codex::AccessibleElement& root, const std::string& name,
                                                    std::optional<std::uint32_t> role = std::nullopt) {
  std::deque<codex::AccessibleElement> queue{root};
  for (int examined = 0; !queue.empty() && examined < 2048; ++examined) {
    const auto element = queue.front();
    queue.pop_front();
    if (tree.name(element) == name && (!role || tree.role(element) == role)) return element;
    if (const auto children = tree.children(element, 256)) queue.insert(queue.end(), children->begin(), children->end());
  }
  return std::nullopt;
}

inline std::optional<codex::AccessibleElement> waitFor(codex::AccessibilityTree& tree,
                                                       const codex::AccessibleElement& root, const std::string& name,
                                                       std::optional<std::uint32_t> role = std::nullopt) {
  std::optional<codex::AccessibleElement> found;
  eventually([&] { return (found = find(tree, root, name, role)).has_value(); });
  return found;
}

// Presses `element` through its first action once it is enabled.
inline bool press(codex::AccessibilityTree& tree, const codex::AccessibleElement& element) {
  return eventually([&] {
    const auto states = tree.states(element);
    return states && states->has(codex::state::enabled) && tree.doAction(element, 0);
  });
}

// The session's accessibility bus, connected under `connectionName`.
inline QDBusConnection accessibilityBus(const QString& connectionName) {
  auto call = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
  const auto reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
  return QDBusConnection::connectToBus(reply.arguments().value(0).toString(), connectionName);
}

}  // namespace velmora::mac::testing
