#pragma once
// The desktop's notification server as the app reaches it: whether one answers now, and posting one
// notification, which also says when no server was there to take it. Calls block (a bus round
// trip) and may come from any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace velmora::mac {

struct DesktopNotification {
  std::string appName;
  std::string title;
  std::string body;
  // 0 low, 1 normal, 2 critical (shown until dismissed, through do-not-disturb).
  std::uint8_t urgency = 1;
  bool playsSound = true;
  bool operator==(const DesktopNotification&) const = default;
};

struct DesktopNotificationFailure {
  // No server owned the name, or none answered: nothing was there to refuse the notification.
  bool serverAbsent = false;
  std::string description;
  bool operator==(const DesktopNotificationFailure&) const = default;
};

class DesktopNotificationService {
 public:
  virtual ~DesktopNotificationService() = default;
  // A notification server owns its bus name and answers now.
  virtual bool isAvailable() = 0;
  // The server's id of the posted notification, or why it was not posted.
  virtual std::expected<std::uint32_t, DesktopNotificationFailure> notify(const DesktopNotification& notification) = 0;
};

// A desktop without a notification server (builds without a bus client, and tests of that state).
std::shared_ptr<DesktopNotificationService> absentDesktopNotificationService();

}  // namespace velmora::mac
