#pragma once
// Lifecycle notifications meant for the desktop: the acknowledgement the app gives the engine for
// each event of a batch (delivered, or suppressed with a reason), and the two preference switches
// for lifecycle and security alerts.

#include <optional>
#include <string>
#include <string_view>

#include "platform/user_defaults.hpp"

namespace velmora::mac {

enum class NativeMacOSLifecycleNotificationSuppressionReason {
  preferenceDisabled,
  authorizationDenied,
  authorizationNotDetermined
};
std::string_view rawValue(NativeMacOSLifecycleNotificationSuppressionReason reason);
std::optional<NativeMacOSLifecycleNotificationSuppressionReason> suppressionReasonFromRawValue(std::string_view text);

class NativeMacOSLifecycleNotificationAcknowledgement {
 public:
  static NativeMacOSLifecycleNotificationAcknowledgement delivered() { return {}; }
  static NativeMacOSLifecycleNotificationAcknowledgement suppressed(
      NativeMacOSLifecycleNotificationSuppressionReason reason) {
    return NativeMacOSLifecycleNotificationAcknowledgement(reason);
  }
  // None for `delivered`.
  const std::optional<NativeMacOSLifecycleNotificationSuppressionReason>& suppressionReason() const { return reason_; }
  bool operator==(const NativeMacOSLifecycleNotificationAcknowledgement&) const = default;

 private:
  NativeMacOSLifecycleNotificationAcknowledgement() = default;
  explicit NativeMacOSLifecycleNotificationAcknowledgement(NativeMacOSLifecycleNotificationSuppressionReason reason)
      : reason_(reason) {}
  std::optional<NativeMacOSLifecycleNotificationSuppressionReason> reason_;
};

namespace NativeSystemNotificationPreference {
inline const std::string lifecycleAlertsKey = "velmora.nativeSystemNotifications.lifecycleAlerts";
inline const std::string securityAlertsKey = "velmora.nativeSystemNotifications.securityAlerts";
// The default when nothing is stored; otherwise the store's Boolean reading of the value.
bool load(const std::string& key, bool defaultValue, const UserDefaults& defaults);
void persist(bool value, const std::string& key, UserDefaults& defaults);
}  // namespace NativeSystemNotificationPreference

}  // namespace velmora::mac
