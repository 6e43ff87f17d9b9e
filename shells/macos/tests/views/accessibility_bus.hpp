#pragma once
// What the end-to-end runs of the sealed app use to drive it as assistive technology does: waiting
// for a condition, finding an element by name (and role) below a root, pressing it, and a
// connection to the accessibility bus.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <chrono>
#include <deque>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/codex_windows/accessibility.hpp"
#include "platform/spawn.hpp"
#include "production_bundle.hpp"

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

// Types `text` through the accessibility bus's keyboard: key presses into the focused window.
inline bool typeKeys(const QDBusConnection& bus, const std::string& text) {
  auto call = QDBusMessage::createMethodCall("org.a11y.atspi.Registry", "/org/a11y/atspi/registry/deviceeventcontroller",
                                             "org.a11y.atspi.DeviceEventController", "GenerateKeyboardEvent");
  call << 0 << QString::fromStdString(text) << 4u;  // ATSPI_KEY_STRING: the whole string
  return bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

// The Return key, by its key symbol, through the accessibility bus's keyboard.
inline bool pressReturnKey(const QDBusConnection& bus) {
  auto call = QDBusMessage::createMethodCall("org.a11y.atspi.Registry", "/org/a11y/atspi/registry/deviceeventcontroller",
                                             "org.a11y.atspi.DeviceEventController", "GenerateKeyboardEvent");
  call << 0xff0d << QString() << 3u;  // ATSPI_KEY_SYM
  return bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

// A click of the bus's mouse at the middle of `element`, which gives its window the focus.
inline bool clickMiddle(const QDBusConnection& bus, codex::AccessibilityTree& tree,
                        const codex::AccessibleElement& element) {
  const auto box = tree.extents(element);
  if (!box) return false;
  auto click = QDBusMessage::createMethodCall("org.a11y.atspi.Registry", "/org/a11y/atspi/registry/deviceeventcontroller",
                                              "org.a11y.atspi.DeviceEventController", "GenerateMouseEvent");
  click << static_cast<int>(box->x + box->width / 2) << static_cast<int>(box->y + box->height / 2) << QString("b1c");
  const bool clicked = bus.call(click, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return clicked;
}

// Replaces the text of an editable element, as a screen reader's edit does.
inline bool setEditableText(const QDBusConnection& bus, const codex::AccessibleElement& element, const std::string& text) {
  auto call = QDBusMessage::createMethodCall(QString::fromStdString(element.bus), QString::fromStdString(element.path),
                                             "org.a11y.atspi.EditableText", "SetTextContents");
  call << QString::fromStdString(text);
  const auto reply = bus.call(call, QDBus::Block, 5000);
  return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
}

// The sealed copy a run starts on its display, registered on the accessibility bus; ended as the
// desktop ends an app, expecting status 0, when this goes away.
struct LaunchedCopy {
  std::unique_ptr<codex::AccessibilityTree> tree;
  std::optional<codex::AccessibleElement> app;
  platform::SpawnedChild child;
  std::filesystem::path log;
  pid_t pid = 0;
  LaunchedCopy() = default;
  LaunchedCopy(const LaunchedCopy&) = delete;
  LaunchedCopy& operator=(const LaunchedCopy&) = delete;
  ~LaunchedCopy() { endCopy(child, log, std::chrono::seconds(10)); }
};

// Turns the accessibility bus on and starts the copy the outer test names in `<prefix>_APP`, with
// `<prefix>_HOME` as its home, `<prefix>_CA` as its CA bundle and its output in `<prefix>_LOG`;
// each of `extraEnvironment` ("NAME=value") replaces what this process has of that name.
inline void launchCopy(LaunchedCopy& copy, const std::string& prefix,
                       const std::vector<std::string>& extraEnvironment = {}) {
  static int argc = 1;
  static char name[] = "mac_views_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  const auto variable = [&](const char* suffix) { return std::string(std::getenv((prefix + suffix).c_str())); };
  auto set = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set");
  set << QString("org.a11y.Status") << QString("IsEnabled") << QVariant::fromValue(QDBusVariant(true));
  ASSERT_EQ(QDBusConnection::sessionBus().call(set, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
  copy.tree = codex::atspiAccessibility();

  platform::SpawnRequest request;
  request.program = variable("_APP");
  request.argv = {request.program};
  const auto replaced = [&](const std::string& entry) {
    for (const auto& extra : extraEnvironment)
      if (entry.starts_with(extra.substr(0, extra.find('=') + 1))) return true;
    return false;
  };
  for (auto& entry : platform::current_environment())
    if (!entry.starts_with("HOME=") && !entry.starts_with("VELMORA_") && !entry.starts_with("SSL_CERT_") &&
        !replaced(entry))
      request.env.push_back(entry);
  request.env.insert(request.env.end(), extraEnvironment.begin(), extraEnvironment.end());
  request.env.push_back("HOME=" + variable("_HOME"));
  request.env.push_back("SSL_CERT_FILE=" + variable("_CA"));
  request.env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
  // No GL on the display: Mesa's GLX driver keeps what Qt's start-up probe of a GL configuration
  // allocates until exit, in a module unloaded before the leak check can name it to suppress it;
  // the widgets these runs drive draw without GL.
  request.env.push_back("QT_XCB_GL_INTEGRATION=none");
  copy.log = variable("_LOG");
  platform::UniqueFd log(::open(copy.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  request.out = platform::Stdio::from_fd(log.get());
  request.err = platform::Stdio::from_fd(log.get());
  auto child = platform::spawn(request);
  ASSERT_TRUE(child.has_value());
  copy.child = std::move(*child);
  copy.pid = copy.child.pid;
  ASSERT_TRUE(eventually([&] { return (copy.app = copy.tree->application(copy.pid)).has_value(); },
                         std::chrono::seconds(40)));
}

}  // namespace velmora::mac::testing
