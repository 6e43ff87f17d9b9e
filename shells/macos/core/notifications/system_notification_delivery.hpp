#pragma once
// The app's one way to the desktop's notifications: reading the permission, posting a notification
// and opening the system's notification settings. Here the desktop's notification server on the
// session bus stands in for the system's notification center: with a server the app is authorized
// (no per-app permission exists, so nothing is ever prompted), without one notifications are
// unavailable. Time-sensitive messages go out with critical urgency.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/app_bundle.hpp"
#include "platform/desktop_notifications.hpp"
#include "support/actor_task.hpp"
#include "support/main_coroutine.hpp"

namespace velmora::mac {

enum class SystemNotificationAuthorizationStatus { unknown, unavailable, notDetermined, denied, authorized };
std::string_view rawValue(SystemNotificationAuthorizationStatus status);

enum class SystemNotificationInterruptionLevel { active, timeSensitive };

struct SystemNotificationMessage {
  std::string identifier;
  std::string title;
  std::string body;
  SystemNotificationInterruptionLevel interruptionLevel = SystemNotificationInterruptionLevel::active;
  bool operator==(const SystemNotificationMessage&) const = default;

  // "lifecycle-" and 64 lower-case hexadecimal digits, or a UUID in its lower-case text.
  static bool isCanonicalEventIdentifier(std::string_view text);
};

enum class SystemNotificationDeliveryError { unavailable, notAuthorized };
// One of the two errors, or the notification server's own reason.
using SystemNotificationDeliveryFailure = std::variant<SystemNotificationDeliveryError, std::string>;
std::string describe(const SystemNotificationDeliveryFailure& failure);

class SystemNotificationDelivering {
 public:
  virtual ~SystemNotificationDelivering() = default;
  // Never fail; unusual outcomes are statuses. `task` cancels the wait for the server.
  virtual Async<SystemNotificationAuthorizationStatus> authorizationStatus(TaskHandle task) = 0;
  virtual Async<SystemNotificationAuthorizationStatus> requestAuthorizationIfNeeded(TaskHandle task,
                                                                                    bool allowingInitialPrompt) = 0;
  // Whether the notification settings were opened.
  virtual bool openSystemSettings() = 0;
  // Posts one notification at once; a message with an empty body is not posted and succeeds.
  virtual Async<std::expected<void, SystemNotificationDeliveryFailure>> deliver(TaskHandle task,
                                                                                SystemNotificationMessage message) = 0;
};

class MacOSSystemNotificationDelivery final : public SystemNotificationDelivering {
 public:
  // Outside an application bundle there is no notification center, whatever the bus holds.
  MacOSSystemNotificationDelivery(AppBundle bundle, std::shared_ptr<DesktopNotificationService> service);

  Async<SystemNotificationAuthorizationStatus> authorizationStatus(TaskHandle task) override;
  Async<SystemNotificationAuthorizationStatus> requestAuthorizationIfNeeded(TaskHandle task,
                                                                            bool allowingInitialPrompt) override;
  // The desktop has no notification pane of the app's to open.
  bool openSystemSettings() override { return false; }
  Async<std::expected<void, SystemNotificationDeliveryFailure>> deliver(TaskHandle task,
                                                                        SystemNotificationMessage message) override;

  // What the server is sent for a message.
  static DesktopNotification notificationContent(const SystemNotificationMessage& message);

 private:
  // The service, or none when the app does not run from its bundle.
  std::shared_ptr<DesktopNotificationService> center() const;

  AppBundle bundle_;
  std::shared_ptr<DesktopNotificationService> service_;
};

}  // namespace velmora::mac
