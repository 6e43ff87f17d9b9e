/*
 * Serves as the notification service where no server exists: it reports itself unavailable and
 * fails each post with serverAbsent set, so the failure reads as nothing there rather than as a
 * refusal.
 */
#include "platform/desktop_notifications.hpp"

namespace velmora::mac {

namespace {

class AbsentDesktopNotificationService final : public DesktopNotificationService {
 public:
  bool isAvailable() override { return false; }
  std::expected<std::uint32_t, DesktopNotificationFailure> notify(const DesktopNotification&) override {
    return std::unexpected(DesktopNotificationFailure{true, "No desktop notification service is running."});
  }
};

}  // namespace

std::shared_ptr<DesktopNotificationService> absentDesktopNotificationService() {
  return std::make_shared<AbsentDesktopNotificationService>();
}

}  // namespace velmora::mac
