/*
 * Makes one blocking method call on the session bus and hands back the first value of the reply. A
 * property read is the same call sent to the standard Properties interface, so both fail in the
 * same way.
 */
#include "platform/codex_windows/session_bus.hpp"

#include <QDBusConnection>
#include <QDBusVariant>

namespace velmora::mac::codex {

std::optional<QVariant> sessionBusCall(const char* service, const char* path, const char* interface,
                                       const char* method, const QVariantList& arguments, int timeoutMilliseconds) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  auto message = QDBusMessage::createMethodCall(service, path, interface, method);
  message.setArguments(arguments);
  const auto reply = bus.call(message, QDBus::Block, timeoutMilliseconds);
  // A reply without arguments counts as absent too, so a method that returns nothing looks the
  // same here as one that failed.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  QVariant value = reply.arguments().front();
  if (value.userType() == qMetaTypeId<QDBusVariant>()) value = qvariant_cast<QDBusVariant>(value).variant();
  return value;
}

std::optional<QVariant> sessionBusProperty(const char* service, const char* path, const char* interface,
                                           const char* property, int timeoutMilliseconds) {
  return sessionBusCall(service, path, "org.freedesktop.DBus.Properties", "Get",
                        {QString::fromLatin1(interface), QString::fromLatin1(property)}, timeoutMilliseconds);
}

}  // namespace velmora::mac::codex
