#pragma once
// The freedesktop notification server (org.freedesktop.Notifications) over QtDBus: available when
// GetServerInformation answers, posting through Notify.

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop_notifications.hpp"

namespace velmora::mac {

// On the session bus, or on the bus at `busAddress` (a private bus of a test).
std::shared_ptr<DesktopNotificationService> freedesktopNotificationService(
    std::optional<std::string> busAddress = std::nullopt);

}  // namespace velmora::mac
