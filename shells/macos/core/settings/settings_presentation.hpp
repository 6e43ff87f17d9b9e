#pragma once
// The settings window's rules without a toolkit: its six destinations (titles, symbols, page and
// sidebar identifiers), the "Open at Login" feedback, the Spotlight rows' enabling and status
// value, and what the Notifications page shows for the store's state: the system
// notifications' feedback and switch, the Telegram status line, buttons and switch, and when the
// Webex and Teams switches are usable and the Teams group is shown.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notifications/system_notification_delivery.hpp"
#include "preferences/launch_at_login.hpp"
#include "store/neighbour_services.hpp"

namespace velmora::mac {

enum class SettingsDestination { general, appearance, workspace, performance, aiTools, notifications };

struct SettingsDestinationPresentation {
  std::string rawValue;
  std::string title;
  std::string systemImage;
  std::string pageIdentifier;
  // "settings-destination-" and the raw value.
  std::string accessibilityIdentifier;
};

// Every destination, in sidebar order.
const std::vector<SettingsDestination>& allSettingsDestinations();
SettingsDestinationPresentation presentation(SettingsDestination destination);
// Exactly one of the six raw values (case-sensitive); nothing for any other text.
std::optional<SettingsDestination> settingsDestination(std::string_view rawValue);

namespace GeneralSettingsPresentation {

// The feedback under "Open at Login": shown while the controller has a status message; orange
// for an approval or an error, else secondary; with the "Open Login Items" button where the
// user can do something about it in the system's settings.
struct LaunchAtLoginFeedback {
  std::string message;
  bool isWarning = false;
  bool offersLoginItems = false;
  bool operator==(const LaunchAtLoginFeedback&) const = default;
};
std::optional<LaunchAtLoginFeedback> launchAtLoginFeedback(bool hasService, bool isEnabled,
                                                           LoginItemServiceStatus status,
                                                           const std::optional<std::string>& errorMessage,
                                                           const std::optional<std::string>& statusMessage);

}  // namespace GeneralSettingsPresentation

namespace PerformanceSettingsPresentation {

// The project exclusion row: only with project exclusions, and while indexing is off system-wide
// only when that control is available to turn it back on.
bool projectExclusionRowIsEnabled(bool projectExclusionsAreAvailable, bool isDisabled, bool isAvailable);
// The status text's accessibility value; never both options on.
std::string spotlightModeStatusValue(bool isDisabled, bool projectExclusionsEnabled);

}  // namespace PerformanceSettingsPresentation

namespace NotificationsSettingsPresentation {

enum class Tone { secondary, green, orange, red };

struct InlineFeedback {
  std::string message;
  Tone tone = Tone::orange;
  // The button that opens the system's notification settings.
  bool offersNotificationSettings = false;
  bool operator==(const InlineFeedback&) const = default;
};
std::optional<InlineFeedback> systemNotificationsFeedback(SystemNotificationAuthorizationStatus status);
bool systemLifecycleSwitchIsOn(bool lifecycleEnabled, bool notificationsEnabled);
bool systemLifecycleSwitchIsEnabled(SystemNotificationAuthorizationStatus status, bool isAuthorizationBusy);

// The Telegram status line: the binding's error when it has one, else its phase's text.
std::string telegramStatusText(const TelegramNotificationBindingState& binding);
Tone telegramStatusTone(const TelegramNotificationBindingState& binding);

enum class TelegramAction { connect, openLink, cancel, disconnect };
struct TelegramButton {
  std::string title;
  std::string systemImage;  // empty: text only
  std::string identifier;
  TelegramAction action = TelegramAction::connect;
  bool isDestructive = false;
  std::string accessibilityLabel;
  bool operator==(const TelegramButton&) const = default;
};
std::vector<TelegramButton> telegramButtons(TelegramNotificationBindingPhase phase);
bool telegramSwitchIsEnabled(TelegramNotificationBindingPhase phase, bool isBusy);

// The address trimmed of white space and line breaks; nothing when that leaves nothing.
std::optional<std::string> displayedWebexProfileEmail(const std::optional<std::string>& email);
// A relay channel's switch: usable while it is on here, or while the account server offers it.
bool relayChannelSwitchIsEnabled(bool localPreferenceEnabled,
                                 const std::optional<AccountSecurityRelayChannelStatus>& providerStatus);
bool shouldShowTeamsLifecycleRow(bool localPreferenceEnabled,
                                 const std::optional<AccountSecurityRelayChannelStatus>& providerStatus);

// One text command of the Webex bot, as the reference card lists it.
struct WebexCommandReference {
  std::string id;
  std::string command;
  std::string summary;
  bool operator==(const WebexCommandReference&) const = default;
};
// The five commands, in display order.
const std::vector<WebexCommandReference>& webexCommandReferences();

}  // namespace NotificationsSettingsPresentation

}  // namespace velmora::mac
