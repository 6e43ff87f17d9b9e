// A desktop notification server for the app's tests, on the bus whose address it is given: it owns
// org.freedesktop.Notifications, answers GetServerInformation, GetCapabilities and Notify, and
// appends one JSON line per Notify call to the record file (app name, summary, body, urgency). The
// first FAIL Notify calls are answered with an error. It prints "ready" once it owns its name.
//
// Usage: fake_notification_service ADDRESS RECORD [FAIL]

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

class NotificationServer final : public QDBusVirtualObject {
 public:
  NotificationServer(QString record, int failures) : record_(std::move(record)), failures_(failures) {}

  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.freedesktop.Notifications\">"
        "<method name=\"GetServerInformation\"><arg type=\"s\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/>"
        "<arg type=\"s\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/></method>"
        "<method name=\"GetCapabilities\"><arg type=\"as\" direction=\"out\"/></method>"
        "<method name=\"Notify\"><arg type=\"s\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/>"
        "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
        "<arg type=\"as\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/>"
        "<arg type=\"u\" direction=\"out\"/></method></interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const auto member = message.member();
    if (member == QLatin1String("GetServerInformation")) {
      connection.send(message.createReply(QVariantList{QStringLiteral("fake"), QStringLiteral("velmora-tests"),
                                                       QStringLiteral("1"), QStringLiteral("1.2")}));
      return true;
    }
    if (member == QLatin1String("GetCapabilities")) {
      connection.send(message.createReply(QVariant(QStringList{QStringLiteral("body")})));
      return true;
    }
    if (member != QLatin1String("Notify")) return false;
    const auto arguments = message.arguments();
    QJsonObject line;
    if (arguments.size() == 8) {
      line.insert(QStringLiteral("app"), arguments[0].toString());
      line.insert(QStringLiteral("summary"), arguments[3].toString());
      line.insert(QStringLiteral("body"), arguments[4].toString());
      const auto hints = qdbus_cast<QVariantMap>(arguments[6]);
      line.insert(QStringLiteral("urgency"), hints.value(QStringLiteral("urgency")).toInt());
    }
    QFile file(record_);
    if (file.open(QIODevice::Append)) {
      file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
      file.close();
    }
    if (failures_ > 0) {
      --failures_;
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                               QStringLiteral("the server refused the notification")));
      return true;
    }
    connection.send(message.createReply(QVariant::fromValue<uint>(++lastID_)));
    return true;
  }

 private:
  QString record_;
  int failures_;
  uint lastID_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fake_notification_service ADDRESS RECORD [FAIL]\n");
    return 2;
  }
  // Never outlives the test that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  QCoreApplication app(argc, argv);
  auto bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("fake"));
  if (!bus.isConnected()) {
    std::fprintf(stderr, "fake_notification_service: no bus at %s\n", argv[1]);
    return 1;
  }
  NotificationServer server(QString::fromLocal8Bit(argv[2]), argc > 3 ? std::atoi(argv[3]) : 0);
  if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &server) ||
      !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
    std::fprintf(stderr, "fake_notification_service: the name is taken\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
