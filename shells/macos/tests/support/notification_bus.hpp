#pragma once
// A session bus of the test's own (dbus-daemon on a socket in a temporary folder, with no service
// activation) and, on it, the fake desktop notification server, whose Notify calls can be read back.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/mac_test_support.hpp"

namespace velmora::mac::testing {

struct RecordedNotification {
  std::string app;
  std::string summary;
  std::string body;
  int urgency = -1;
  bool operator==(const RecordedNotification&) const = default;
};

class PrivateNotificationBus {
 public:
  // With `withServer`, the server is started at once (failing its first `failures` Notify calls).
  explicit PrivateNotificationBus(bool withServer = true, int failures = 0);
  const std::string& address() const { return address_; }
  void startServer(int failures = 0);
  void stopServer() { server_.reset(); }
  // Every Notify call the server heard, in order.
  std::vector<RecordedNotification> notifications() const;

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace velmora::mac::testing
