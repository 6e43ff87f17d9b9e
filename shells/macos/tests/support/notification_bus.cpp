/*
 * Runs a private D-Bus session bus on a socket in a temporary folder and reads back what the fake
 * notification service recorded. The constructor picks the address, writes the daemon's config
 * around it and starts the daemon; the service is given that same address and a record file in the
 * same folder, which is all that links it to the reader.
 */
#include "support/notification_bus.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace velmora::mac::testing {

PrivateNotificationBus::PrivateNotificationBus(bool withServer, int failures) {
  const auto socket = dir_.path() / "bus";
  address_ = "unix:path=" + socket.string();
  writeFile(dir_.path() / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>" +
                address_ +
                "</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // The daemon prints its address once it listens; it dies with the test.
  daemon_ = std::make_unique<ChildProcess>(
      "/usr/bin/setpriv", std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "dbus-daemon",
                                                   "--config-file=" + (dir_.path() / "bus.conf").string(),
                                                   "--nofork", "--print-address=1"},
      std::vector<std::string>{});
  if (withServer) startServer(failures);
}

// A running server is replaced only after its successor has been created, so the two overlap; call
// stopServer first if just one may be on the bus.
void PrivateNotificationBus::startServer(int failures) {
  server_ = std::make_unique<ChildProcess>(
      helperPath("fake_notification_service"),
      std::vector<std::string>{"fake_notification_service", address_, (dir_.path() / "notifications.jsonl").string(),
                               std::to_string(failures)},
      std::vector<std::string>{});
}

std::vector<RecordedNotification> PrivateNotificationBus::notifications() const {
  std::vector<RecordedNotification> recorded;
  std::ifstream in(dir_.path() / "notifications.jsonl");
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a blank or half-written line into a value that is no
    // object, so it is skipped.
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object()) continue;
    // Missing keys fall back to an empty string, or to -1 for the urgency.
    recorded.push_back({json.value("app", ""), json.value("summary", ""), json.value("body", ""),
                        json.value("urgency", -1)});
  }
  return recorded;
}

}  // namespace velmora::mac::testing
