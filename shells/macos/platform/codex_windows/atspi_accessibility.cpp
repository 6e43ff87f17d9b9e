/*
 * Answers each question about an accessible element with blocking D-Bus calls on the accessibility
 * bus. A request passes through call(), which obtains the shared connection, and its reply through
 * firstArgument(), after which small decoders turn the Qt value into plain types. Properties take
 * the same path by way of the standard Properties interface. The connection is the sole shared
 * state, opened on demand under a mutex, so the methods need no set-up call. Elements are not
 * cached: each read asks the application again.
 */
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QString>
#include <QVariant>
#include <mutex>

#include "platform/codex_windows/accessibility.hpp"
#include "platform/codex_windows/session_bus.hpp"

namespace velmora::mac::codex {
namespace {

// A loaded machine's application can take well over half a second to answer its accessibility
// bridge; a hung one still ends each call within two seconds.
constexpr int kCallTimeoutMilliseconds = 2000;
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kRegistry = QStringLiteral("org.a11y.atspi.Registry");
const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");

// Errors and timeouts arrive as messages of another type than a reply, so this one test turns them
// into an absent value. A property comes wrapped in a variant, and one layer is removed: a
// ChildCount of 3 reaches the caller as the number itself.
std::optional<QVariant> firstArgument(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  QVariant value = reply.arguments().front();
  if (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
    value = qvariant_cast<QDBusVariant>(value).variant();
  return value;
}

// Reads one pair of bus name and object path at the argument's current position and moves past it.
// references() relies on this to step through an array.
std::optional<AccessibleElement> reference(const QDBusArgument& argument) {
  if (argument.currentType() != QDBusArgument::StructureType) return std::nullopt;
  QString bus;
  QDBusObjectPath path;
  argument.beginStructure();
  argument >> bus >> path;
  argument.endStructure();
  return AccessibleElement{bus.toStdString(), path.path().toStdString()};
}

std::optional<std::vector<AccessibleElement>> references(const QVariant& value) {
  if (value.userType() != qMetaTypeId<QDBusArgument>()) return std::nullopt;
  const auto argument = qvariant_cast<QDBusArgument>(value);
  if (argument.currentType() != QDBusArgument::ArrayType) return std::nullopt;
  std::vector<AccessibleElement> out;
  argument.beginArray();
  while (!argument.atEnd()) {
    auto element = reference(argument);
    // One entry of the wrong shape voids the whole list, so a caller does not take a partial list
    // for the full one.
    if (!element) return std::nullopt;
    out.push_back(std::move(*element));
  }
  argument.endArray();
  return out;
}

// Accepts both forms in which QtDBus may hand over an array of numbers: still marshalled as a
// QDBusArgument, or already converted to a list.
std::optional<std::vector<std::uint32_t>> unsignedList(const QVariant& value) {
  std::vector<std::uint32_t> out;
  if (value.userType() == qMetaTypeId<QDBusArgument>()) {
    const auto argument = qvariant_cast<QDBusArgument>(value);
    if (argument.currentType() != QDBusArgument::ArrayType) return std::nullopt;
    argument.beginArray();
    while (!argument.atEnd()) {
      uint item = 0;
      argument >> item;
      out.push_back(item);
    }
    argument.endArray();
    return out;
  }
  if (value.canConvert<QList<uint>>()) {
    for (const uint item : value.value<QList<uint>>()) out.push_back(item);
    return out;
  }
  return std::nullopt;
}

class AtspiAccessibility final : public AccessibilityTree {
 public:
  bool isEnabled() override {
    // Either property being true is enough, and one that cannot be read just passes the question
    // to the next. After that the answer depends on whether the accessibility bus can be reached.
    for (const char* property : {"IsEnabled", "ScreenReaderEnabled"}) {
      auto enabled = sessionBusProperty("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status", property,
                                        kCallTimeoutMilliseconds);
      if (enabled && enabled->typeId() == QMetaType::Bool && enabled->toBool()) return connection().has_value();
    }
    return false;
  }

  std::optional<AccessibleElement> application(pid_t pid) override {
    auto bus = connection();
    if (!bus) return std::nullopt;
    // The children of the registry's root are the registered applications. More than 4096 of them
    // counts as unreadable, and no process is then found.
    auto registered = children(AccessibleElement{kRegistry.toStdString(), kRootPath.toStdString()}, 4096);
    if (!registered) return std::nullopt;
    for (const auto& app : *registered) {
      // The process id is asked of the accessibility bus itself, because the names in the registry
      // belong to that bus and mean nothing on the session bus. An application whose lookup fails
      // is passed over.
      auto call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetConnectionUnixProcessID");
      call << QString::fromStdString(app.bus);
      const auto owner = firstArgument(bus->call(call, QDBus::Block, kCallTimeoutMilliseconds));
      if (owner && owner->toLongLong() == pid) return app;
    }
    return std::nullopt;
  }

  std::optional<std::vector<AccessibleElement>> children(const AccessibleElement& element,
                                                         std::size_t maximumCount) override {
    // The count is asked first so that an oversized list is never transferred: with a maximum of
    // 100 and a ChildCount of 5000 the answer is absent without GetChildren being called.
    const auto count = property(element, kAccessible, "ChildCount");
    bool ok = false;
    const long long n = count ? count->toLongLong(&ok) : -1;
    if (!ok || n < 0 || static_cast<unsigned long long>(n) > maximumCount) return std::nullopt;
    if (n == 0) return std::vector<AccessibleElement>{};
    const auto listed = call(element, kAccessible, "GetChildren");
    if (!listed) return std::nullopt;
    auto out = references(*listed);
    // The application may add children between the two calls, so the limit is checked again on the
    // list received.
    if (!out || out->size() > maximumCount) return std::nullopt;
    return out;
  }

  std::optional<AccessibleElement> parent(const AccessibleElement& element) override {
    const auto value = property(element, kAccessible, "Parent");
    if (!value || value->userType() != qMetaTypeId<QDBusArgument>()) return std::nullopt;
    auto out = reference(qvariant_cast<QDBusArgument>(*value));
    // The null reference: no parent.
    if (!out || out->path == "/org/a11y/atspi/null") return std::nullopt;
    return out;
  }

  std::optional<std::uint32_t> role(const AccessibleElement& element) override {
    const auto value = call(element, kAccessible, "GetRole");
    // The flag tells a role of 0 from a missing or non-numeric reply, which would also convert to
    // 0.
    bool ok = false;
    const uint out = value ? value->toUInt(&ok) : 0;
    if (!ok) return std::nullopt;
    return out;
  }

  std::optional<std::string> name(const AccessibleElement& element) override {
    return stringProperty(element, kAccessible, "Name");
  }
  std::optional<std::string> description(const AccessibleElement& element) override {
    return stringProperty(element, kAccessible, "Description");
  }

  std::optional<std::string> text(const AccessibleElement& element) override {
    if (!hasInterface(element, "org.a11y.atspi.Text")) return std::nullopt;
    // Offsets 0 to -1 ask for the text from its start to its end.
    const auto value = call(element, "org.a11y.atspi.Text", "GetText", {0, -1});
    if (!value || value->typeId() != QMetaType::QString) return std::nullopt;
    return value->toString().toStdString();
  }

  std::optional<AccessibleStates> states(const AccessibleElement& element) override {
    const auto value = call(element, kAccessible, "GetState");
    if (!value) return std::nullopt;
    const auto words = unsignedList(*value);
    if (!words || words->size() != 2) return std::nullopt;
    // The first word holds states 0 to 31 and the second 32 to 63. Words {4098, 0} set bits 1 and
    // 12, active and focused. The second word is widened before the shift, as shifting a 32-bit
    // value by 32 is undefined.
    return AccessibleStates{static_cast<std::uint64_t>((*words)[0]) | (static_cast<std::uint64_t>((*words)[1]) << 32)};
  }

  // The argument stays unsigned because QtDBus derives the wire type from the C++ type, and
  // GetExtents takes an unsigned coordinate type.
  std::optional<WindowFrame> extents(const AccessibleElement& element) override {
    // Coordinates relative to the screen.
    const auto value = call(element, "org.a11y.atspi.Component", "GetExtents", {0u});
    if (!value || value->userType() != qMetaTypeId<QDBusArgument>()) return std::nullopt;
    const auto argument = qvariant_cast<QDBusArgument>(*value);
    if (argument.currentType() != QDBusArgument::StructureType) return std::nullopt;
    int x = 0, y = 0, width = 0, height = 0;
    argument.beginStructure();
    argument >> x >> y >> width >> height;
    argument.endStructure();
    return WindowFrame{double(x), double(y), double(width), double(height)};
  }

  std::optional<std::vector<std::string>> actions(const AccessibleElement& element) override {
    const auto count = property(element, "org.a11y.atspi.Action", "NActions");
    bool ok = false;
    const int n = count ? count->toInt(&ok) : -1;
    // Each name costs a call of its own, so the limit of 64 also bounds how long one listing can
    // take.
    if (!ok || n < 0 || n > 64) return std::nullopt;
    std::vector<std::string> out;
    for (int index = 0; index < n; ++index) {
      const auto name = call(element, "org.a11y.atspi.Action", "GetName", {index});
      // A failed name voids the list instead of being skipped: a gap would shift the later
      // positions, and doAction() would then run a different action from the one chosen by name.
      if (!name || name->typeId() != QMetaType::QString) return std::nullopt;
      out.push_back(name->toString().toStdString());
    }
    return out;
  }

  // The index is a position in the list from actions(). False also covers a call without an answer
  // in time, so it does not prove that nothing happened.
  bool doAction(const AccessibleElement& element, int index) override {
    const auto done = call(element, "org.a11y.atspi.Action", "DoAction", {index});
    return done && done->typeId() == QMetaType::Bool && done->toBool();
  }

 private:
  // The accessibility bus, asked of the session bus once; a failed first try is tried again.
  std::optional<QDBusConnection> connection() {
    // Held through the whole connection attempt, so threads arriving together open one connection.
    // It is released before call() sends its message, so a slow application does not block reads
    // from other threads.
    const std::scoped_lock lock(mutex_);
    if (connection_) return connection_;
    const auto address =
        sessionBusCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", {}, kCallTimeoutMilliseconds);
    if (!address || address->typeId() != QMetaType::QString || address->toString().isEmpty()) return std::nullopt;
    auto bus = QDBusConnection::connectToBus(address->toString(), QStringLiteral("velmora-accessibility"));
    if (!bus.isConnected()) {
      // Qt keeps connections by name, and a later connectToBus with the same name would return the
      // failed one. Removing it lets the next attempt start afresh.
      QDBusConnection::disconnectFromBus(QStringLiteral("velmora-accessibility"));
      return std::nullopt;
    }
    connection_ = bus;
    return connection_;
  }

  std::optional<QVariant> call(const AccessibleElement& element, const QString& interface, const char* method,
                               const QVariantList& arguments = {}) {
    auto bus = connection();
    if (!bus) return std::nullopt;
    auto message = QDBusMessage::createMethodCall(QString::fromStdString(element.bus),
                                                  QString::fromStdString(element.path), interface, method);
    // Each value's Qt type fixes its D-Bus type, so callers must pass exactly what the method's
    // signature expects.
    message.setArguments(arguments);
    return firstArgument(bus->call(message, QDBus::Block, kCallTimeoutMilliseconds));
  }

  std::optional<QVariant> property(const AccessibleElement& element, const QString& interface, const char* name) {
    return call(element, QStringLiteral("org.freedesktop.DBus.Properties"), "Get",
                {interface, QString::fromLatin1(name)});
  }

  std::optional<std::string> stringProperty(const AccessibleElement& element, const QString& interface,
                                            const char* name) {
    const auto value = property(element, interface, name);
    // The type test keeps an empty string apart from a failure: an element with an empty name
    // gives "", an unanswered read gives nothing.
    if (!value || value->typeId() != QMetaType::QString) return std::nullopt;
    return value->toString().toStdString();
  }

  bool hasInterface(const AccessibleElement& element, const char* interface) {
    const auto value = call(element, kAccessible, "GetInterfaces");
    // A failed query yields false, so text() treats an unreachable element like one that has no
    // text.
    return value && value->toStringList().contains(QString::fromLatin1(interface));
  }

  std::mutex mutex_;
  std::optional<QDBusConnection> connection_;
};

}  // namespace

std::unique_ptr<AccessibilityTree> atspiAccessibility() { return std::make_unique<AtspiAccessibility>(); }

}  // namespace velmora::mac::codex
