// The Telegram chat's pending actions: not polled yet.

#include "store/notifications/notifications_controller.hpp"

namespace velmora::mac {

void NotificationsController::reconcileTelegramRemoteActionPolling() {
  context_.noteHook("reconcileTelegramRemoteActionPolling");
  reconcileTelegramRemoteActionPollingNow();
}

void NotificationsController::reconcileTelegramRemoteActionPollingNow() {}

}  // namespace velmora::mac
