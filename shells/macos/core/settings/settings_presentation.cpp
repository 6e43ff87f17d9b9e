/*
 * Derives what the settings window shows from plain state values: texts, tones, identifiers,
 * buttons and whether a control is usable. The functions keep no state apart from two constant
 * lists built on first use. Destination lookup by raw value goes through the same presentation
 * table that supplies the titles, so the two cannot drift apart. For Telegram, the text and the
 * tone both put an error before the phase, while the buttons and the switch depend on the phase
 * without looking at the error.
 */
#include "settings/settings_presentation.hpp"

#include "text/text.hpp"

namespace velmora::mac {

namespace {

using Phase = TelegramNotificationBindingPhase;
using Status = SystemNotificationAuthorizationStatus;

}  // namespace

// settingsDestination searches this list, so a destination left out of it could not be found by
// its raw value.
const std::vector<SettingsDestination>& allSettingsDestinations() {
  static const std::vector<SettingsDestination> all{SettingsDestination::general,     SettingsDestination::appearance,
                                                    SettingsDestination::workspace,   SettingsDestination::performance,
                                                    SettingsDestination::aiTools,     SettingsDestination::notifications};
  return all;
}

SettingsDestinationPresentation presentation(SettingsDestination destination) {
  // Both identifiers are built from the raw value: "ai-tools" gives "settings-page-ai-tools" and
  // "settings-destination-ai-tools". Renaming a raw value therefore changes them too.
  const auto make = [](std::string raw, std::string title, std::string symbol) {
    return SettingsDestinationPresentation{raw, std::move(title), std::move(symbol), "settings-page-" + raw,
                                           "settings-destination-" + raw};
  };
  switch (destination) {
    case SettingsDestination::general: return make("general", "General", "gearshape");
    case SettingsDestination::appearance: return make("appearance", "Appearance", "paintpalette");
    case SettingsDestination::workspace: return make("workspace", "Workspace", "wrench.and.screwdriver");
    case SettingsDestination::performance: return make("performance", "Performance", "speedometer");
    case SettingsDestination::aiTools: return make("ai-tools", "AI Tools", "sparkles");
    case SettingsDestination::notifications: return make("notifications", "Notifications", "bell");
  }
  // Reached only for a value outside the declared enumerators.
  return make("general", "General", "gearshape");
}

// Compares against the raw values in presentation rather than keeping a second list of names.
std::optional<SettingsDestination> settingsDestination(std::string_view rawValue) {
  for (const auto destination : allSettingsDestinations())
    if (presentation(destination).rawValue == rawValue) return destination;
  return std::nullopt;
}

namespace GeneralSettingsPresentation {

std::optional<LaunchAtLoginFeedback> launchAtLoginFeedback(bool hasService, bool isEnabled,
                                                           LoginItemServiceStatus status,
                                                           const std::optional<std::string>& errorMessage,
                                                           const std::optional<std::string>& statusMessage) {
  // The status message decides whether anything appears; an error message on its own shows
  // nothing.
  if (!statusMessage) return std::nullopt;
  // A pending approval counts only while the setting is on.
  const bool requiresApproval = isEnabled && status == LoginItemServiceStatus::requiresApproval;
  LaunchAtLoginFeedback feedback{*statusMessage, requiresApproval || errorMessage.has_value(), false};
  // The button has a wider condition than the warning: a setting that is on while the service
  // reports some other status than enabled offers the button even without a warning. Without a
  // service there is no button in any case.
  feedback.offersLoginItems = hasService && (requiresApproval || errorMessage.has_value() ||
                                             (isEnabled && status != LoginItemServiceStatus::enabled));
  return feedback;
}

}  // namespace GeneralSettingsPresentation

namespace PerformanceSettingsPresentation {

// With indexing off system-wide and no control available to restore it, the row stays disabled
// even though exclusions are supported.
bool projectExclusionRowIsEnabled(bool projectExclusionsAreAvailable, bool isDisabled, bool isAvailable) {
  return projectExclusionsAreAvailable && (!isDisabled || isAvailable);
}

std::string spotlightModeStatusValue(bool isDisabled, bool projectExclusionsEnabled) {
  // Tested first, so if both inputs are true the text reports the system-wide setting and calls
  // the exclusions off.
  if (isDisabled) return "project exclusions off, system-wide disable on";
  if (projectExclusionsEnabled) return "project exclusions on, system-wide disable off";
  return "project exclusions off, system-wide disable off";
}

}  // namespace PerformanceSettingsPresentation

namespace NotificationsSettingsPresentation {

// Only the denied status offers the settings button; statuses other than these two need no
// feedback.
std::optional<InlineFeedback> systemNotificationsFeedback(Status status) {
  if (status == Status::unavailable)
    return InlineFeedback{"System notifications require the bundled Velmora app.", Tone::orange, false};
  if (status == Status::denied)
    return InlineFeedback{"Notifications are blocked by macOS. Allow Velmora in System Settings.", Tone::orange, true};
  return std::nullopt;
}

// The lifecycle preference shows as off while notifications are off, but its own value is not
// changed here, so it shows again once they are on.
bool systemLifecycleSwitchIsOn(bool lifecycleEnabled, bool notificationsEnabled) {
  return lifecycleEnabled && notificationsEnabled;
}

// A denied status does not disable the switch; only an unavailable service or an authorization in
// progress does.
bool systemLifecycleSwitchIsEnabled(Status status, bool isAuthorizationBusy) {
  return status != Status::unavailable && !isAuthorizationBusy;
}

std::string telegramStatusText(const TelegramNotificationBindingState& binding) {
  // An empty error string counts as no error, so the line falls back to the phase text and is not
  // left blank.
  if (binding.lastError && !binding.lastError->empty()) return *binding.lastError;
  switch (binding.phase) {
    case Phase::cleanupPending: return "Local cleanup is required";
    case Phase::pending: return "Open Telegram and tap Start to connect";
    case Phase::connected: return "Connected";
    case Phase::expired: return "Connection expired";
    case Phase::disconnected:
    case Phase::notFound: return "Not connected";
  }
  return "Not connected";
}

Tone telegramStatusTone(const TelegramNotificationBindingState& binding) {
  // Must test the error the same way as telegramStatusText, or an error text could appear in the
  // colour of a healthy phase: a connected binding with an error is red, not green.
  if (binding.lastError && !binding.lastError->empty()) return Tone::red;
  switch (binding.phase) {
    case Phase::pending: return Tone::orange;
    case Phase::connected: return Tone::green;
    case Phase::cleanupPending:
    case Phase::expired: return Tone::red;
    case Phase::disconnected:
    case Phase::notFound: return Tone::secondary;
  }
  return Tone::secondary;
}

// Retrying the cleanup and cancelling a pending connection send the same cancel action; only
// title, symbol and identifier differ. Disconnect is the one button marked destructive, and the
// one with its own accessibility label.
std::vector<TelegramButton> telegramButtons(Phase phase) {
  switch (phase) {
    case Phase::disconnected:
    case Phase::expired:
    case Phase::notFound: return {{"Connect", "link", "settings-connect-telegram", TelegramAction::connect, false, ""}};
    case Phase::cleanupPending:
      return {{"Retry Cleanup", "arrow.clockwise", "settings-retry-telegram-cleanup", TelegramAction::cancel, false, ""}};
    case Phase::pending:
      return {{"Open Telegram", "paperplane", "settings-open-telegram", TelegramAction::openLink, false, ""},
              {"Cancel", "xmark", "settings-cancel-telegram", TelegramAction::cancel, false, ""}};
    case Phase::connected:
      return {{"Disconnect", "", "settings-disconnect-telegram", TelegramAction::disconnect, true,
               "Disconnect Telegram"}};
  }
  // Reached only for a value outside the declared phases, which then gets no buttons.
  return {};
}

// Before the binding is connected the switch stays disabled, also while a connection is pending.
bool telegramSwitchIsEnabled(Phase phase, bool isBusy) { return phase == Phase::connected && !isBusy; }

std::optional<std::string> displayedWebexProfileEmail(const std::optional<std::string>& email) {
  if (!email) return std::nullopt;
  std::string trimmed(text::trim(*email));
  // An address of blanks only is treated like a missing one, so callers need no separate check for
  // empty text.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool relayChannelSwitchIsEnabled(bool localPreferenceEnabled,
                                 const std::optional<AccountSecurityRelayChannelStatus>& providerStatus) {
  // A missing provider status counts as not offered. A preference that is already on keeps the
  // switch usable regardless, so the user can still turn it off.
  return localPreferenceEnabled || (providerStatus && *providerStatus != AccountSecurityRelayChannelStatus::unavailable);
}

bool shouldShowTeamsLifecycleRow(bool localPreferenceEnabled,
                                 const std::optional<AccountSecurityRelayChannelStatus>& providerStatus) {
  // Uses the switch's own rule, so a row that is shown has a switch that this rule allows.
  return relayChannelSwitchIsEnabled(localPreferenceEnabled, providerStatus);
}

const std::vector<WebexCommandReference>& webexCommandReferences() {
  // Each id is the command without its slash, and the order here is the display order.
  static const std::vector<WebexCommandReference> commands{
      {"help", "/help", "Open the Webex control menu with buttons."},
      {"status", "/status", "Check your devices and project health."},
      {"devices", "/devices", "Show your registered devices and select one."},
      {"projects", "/projects", "Show projects on the selected device and available actions."},
      {"refresh", "/refresh", "Ask the selected device for its latest status."},
  };
  return commands;
}

}  // namespace NotificationsSettingsPresentation

}  // namespace velmora::mac
