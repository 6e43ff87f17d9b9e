/*
 * Posts notifications through blocking D-Bus calls and sorts failures into two kinds: nothing
 * there to answer, or a server that refused. Both public calls take the lock, get the connection,
 * check that it is connected and then wait for the reply. The connection is either the shared
 * session bus or a private one, opened under its own name on first use and closed by the
 * destructor.
 */
#include "platform/desktop_notifications/freedesktop_notifications.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <mutex>

namespace velmora::mac {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// A server that does not answer within this is treated as absent; the calls run off the main thread.
constexpr int kCallTimeoutMilliseconds = 5000;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The bus's own answers when nothing owns the name or nothing answered in time; any other error is
// the server's refusal.
bool meansNoServer(const QString& errorName) {
  for (const char* name : {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
                           "org.freedesktop.DBus.Error.Disconnected", "org.freedesktop.DBus.Error.NoReply",
                           "org.freedesktop.DBus.Error.Timeout", "org.freedesktop.DBus.Error.TimedOut"})
    if (errorName == QLatin1String(name)) return true;
  return false;
}

class FreedesktopNotificationService final : public DesktopNotificationService {
 public:
  explicit FreedesktopNotificationService(std::optional<std::string> busAddress)
      : busAddress_(std::move(busAddress)) {}
  ~FreedesktopNotificationService() override {
    // Only a private connection is closed here. The session bus connection is shared by the whole
    // process, and other code may still be using it.
    if (connectionName_) QDBusConnection::disconnectFromBus(*connectionName_);
  }

  bool isAvailable() override {
    // Held for the whole round trip, so calls from several threads run one after another, and a
    // waiting caller may sit through another's time-out before its own starts.
    std::lock_guard hold(lock_);
    auto bus = connection();
    if (!bus.isConnected()) return false;
    const auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetServerInformation"));
    const auto reply = bus.call(call, QDBus::Block, kCallTimeoutMilliseconds);
    // Any reply that is not an error will do; its contents are not read.
    return reply.type() == QDBusMessage::ReplyMessage;
  }

  std::expected<std::uint32_t, DesktopNotificationFailure> notify(const DesktopNotification& notification) override {
    std::lock_guard hold(lock_);
    auto bus = connection();
    if (!bus.isConnected()) return std::unexpected(DesktopNotificationFailure{true, "The session bus is not reachable."});
    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    // The hint must travel as a D-Bus byte, so the value is wrapped as uchar; an int would go out
    // with a different type.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(notification.urgency));
    if (!notification.playsSound) hints.insert(QStringLiteral("suppress-sound"), true);
    // Order and types must match the signature of Notify: name, id to replace (0 asks for a new
    // notification), icon, title, body, actions, hints, and a time-out where -1 leaves the choice
    // to the server.
    call << qs(notification.appName) << static_cast<uint>(0) << QString() << qs(notification.title)
         << qs(notification.body) << QStringList() << hints << static_cast<int>(-1);
    const auto reply = bus.call(call, QDBus::Block, kCallTimeoutMilliseconds);
    if (reply.type() != QDBusMessage::ReplyMessage) {
      const auto name = reply.errorName().toStdString();
      const auto message = reply.errorMessage().toStdString();
      return std::unexpected(
          DesktopNotificationFailure{meansNoServer(reply.errorName()), name.empty() ? message : name + ": " + message});
    }
    const auto arguments = reply.arguments();
    if (arguments.isEmpty() || !arguments.first().canConvert<uint>())
      return std::unexpected(DesktopNotificationFailure{false, "The notification server answered Notify without an id."});
    return arguments.first().toUInt();
  }

 private:
  // Must be called with lock_ held, because the first call for a private bus sets connectionName_.
  QDBusConnection connection() {
    if (!busAddress_) return QDBusConnection::sessionBus();
    if (!connectionName_) {
      // QtDBus finds connections by name across the process, so the counter is shared by all
      // instances; with equal names, one service's destructor would close another's connection.
      static std::atomic<unsigned> counter{0};
      connectionName_ = QStringLiteral("velmora-notifications-%1").arg(counter.fetch_add(1));
      QDBusConnection::connectToBus(qs(*busAddress_), *connectionName_);
    }
    return QDBusConnection(*connectionName_);
  }

  std::optional<std::string> busAddress_;
  std::optional<QString> connectionName_;
  std::mutex lock_;
};

}  // namespace

std::shared_ptr<DesktopNotificationService> freedesktopNotificationService(std::optional<std::string> busAddress) {
  return std::make_shared<FreedesktopNotificationService>(std::move(busAddress));
}

}  // namespace velmora::mac
