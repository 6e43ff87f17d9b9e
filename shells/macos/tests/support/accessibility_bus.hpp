#pragma once
// Switches the session's accessibility bus on, as a desktop does for assistive tools: only then do
// applications register their windows on it. Needs a QCoreApplication and QtDBus.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

namespace velmora::mac::testing {

inline bool enableAccessibilityBus() {
  auto call = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set");
  call << QString("org.a11y.Status") << QString("IsEnabled") << QVariant::fromValue(QDBusVariant(true));
  return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

}  // namespace velmora::mac::testing
