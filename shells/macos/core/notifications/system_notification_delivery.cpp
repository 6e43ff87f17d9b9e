/*
 * Answers whether notifications can be shown and posts them through the desktop notification
 * service. Each public call first asks center() for the service, which is null outside an app
 * bundle, and hands it to a coroutine that does the blocking work off the main actor and resumes
 * with a status or result. The object keeps no state between calls, so a status read need not
 * precede a delivery; a post finds out by itself whether a server is there.
 */
#include "notifications/system_notification_delivery.hpp"

#include "platform/logger.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

namespace {

using Status = SystemNotificationAuthorizationStatus;

const Logger& logger() {
  static const Logger log("SystemNotifications");
  return log;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The server's answer is awaited off the main thread; a cancelled task stops waiting for nothing
// (the bus call has its own time-out), so the status read is never left half done.
Async<Status> readStatus(TaskHandle task, std::shared_ptr<DesktopNotificationService> center) {
  if (!center) co_return Status::unavailable;
  // The lambda holds its own shared pointer, so the service stays alive until the background call
  // has ended, even if the delivery object is gone by then.
  OffMainAwaiter<bool> available(task->actor(), {}, [center](std::stop_token) { return center->isAvailable(); });
  const bool isAvailable = co_await available;
  co_return isAvailable ? Status::authorized : Status::unavailable;
}

Async<std::expected<void, SystemNotificationDeliveryFailure>> post(TaskHandle task,
                                                                   std::shared_ptr<DesktopNotificationService> center,
                                                                   SystemNotificationMessage message) {
  using Result = std::expected<void, SystemNotificationDeliveryFailure>;
  // Tested before the center, so an empty message succeeds even where notifications are
  // unavailable.
  if (message.body.empty()) co_return Result();
  if (!center) co_return std::unexpected(SystemNotificationDeliveryFailure(SystemNotificationDeliveryError::unavailable));
  // The status read is the post itself, one bus round trip: the status is whether a server is
  // there, and the bus answers a post with no server on it as such. That is the missing center, not
  // a refusal.
  const auto content = MacOSSystemNotificationDelivery::notificationContent(message);
  OffMainAwaiter<Result> posted(task->actor(), {}, [center, content](std::stop_token) -> Result {
    auto id = center->notify(content);
    // This case must come before the general one below; otherwise an absent server would be
    // reported as a refusal text and logged as an error.
    if (!id && id.error().serverAbsent)
      return std::unexpected(SystemNotificationDeliveryFailure(SystemNotificationDeliveryError::unavailable));
    if (!id) return std::unexpected(SystemNotificationDeliveryFailure(std::move(id.error().description)));
    return {};
  });
  auto result = co_await posted;
  // Just the server's own reason text is logged. An unavailable center is an ordinary state of the
  // desktop and goes back to the caller without a log entry.
  if (!result && std::holds_alternative<std::string>(result.error()))
    logger().error("Unable to deliver notification " + message.identifier + ": " + describe(result.error()));
  co_return result;
}

}  // namespace

std::string_view rawValue(SystemNotificationAuthorizationStatus status) {
  switch (status) {
    case Status::unknown: return "unknown";
    case Status::unavailable: return "unavailable";
    case Status::notDetermined: return "notDetermined";
    case Status::denied: return "denied";
    case Status::authorized: return "authorized";
  }
  // Reached for a value outside the named enumerators; without it such a value would run off the
  // end of the function.
  return "unknown";
}

bool SystemNotificationMessage::isCanonicalEventIdentifier(std::string_view text) {
  constexpr std::string_view prefix = "lifecycle-";
  if (text.starts_with(prefix)) {
    // The prefix has 10 characters, so a valid identifier of this form has exactly 74. Once the
    // prefix matches, the answer is settled in this branch and the UUID form is not tried.
    if (text.size() != prefix.size() + 64) return false;
    for (const char c : text.substr(prefix.size()))
      if (!isLowerHex(c)) return false;
    return true;
  }
  const auto uuid = canonicalLowercaseUUID(text);
  // Comparing with the canonical text rejects a UUID that parses but is spelled differently, such
  // as one with upper-case digits.
  return uuid && *uuid == text;
}

std::string describe(const SystemNotificationDeliveryFailure& failure) {
  if (const auto* text = std::get_if<std::string>(&failure)) return *text;
  switch (std::get<SystemNotificationDeliveryError>(failure)) {
    case SystemNotificationDeliveryError::unavailable: return "Notifications are unavailable.";
    case SystemNotificationDeliveryError::notAuthorized: return "Notifications are not authorized.";
  }
  return "Notifications are unavailable.";
}

MacOSSystemNotificationDelivery::MacOSSystemNotificationDelivery(AppBundle bundle,
                                                                 std::shared_ptr<DesktopNotificationService> service)
    : bundle_(std::move(bundle)), service_(std::move(service)) {}

std::shared_ptr<DesktopNotificationService> MacOSSystemNotificationDelivery::center() const {
  // The null returned here is what turns into the unavailable status in readStatus and the
  // unavailable error in post.
  if (!bundle_.isAppBundle()) return nullptr;
  return service_;
}

Async<Status> MacOSSystemNotificationDelivery::authorizationStatus(TaskHandle task) {
  return readStatus(std::move(task), center());
}

Async<Status> MacOSSystemNotificationDelivery::requestAuthorizationIfNeeded(TaskHandle task, bool) {
  // No server asks the user, so a request is a read.
  return readStatus(std::move(task), center());
}

Async<std::expected<void, SystemNotificationDeliveryFailure>> MacOSSystemNotificationDelivery::deliver(
    TaskHandle task, SystemNotificationMessage message) {
  return post(std::move(task), center(), std::move(message));
}

DesktopNotification MacOSSystemNotificationDelivery::notificationContent(const SystemNotificationMessage& message) {
  DesktopNotification content;
  content.appName = "Velmora";
  content.title = message.title;
  content.body = message.body;
  // Urgency 2 is critical and 1 is normal in the desktop notification convention.
  content.urgency = message.interruptionLevel == SystemNotificationInterruptionLevel::timeSensitive ? 2 : 1;
  content.playsSound = true;
  return content;
}

}  // namespace velmora::mac
