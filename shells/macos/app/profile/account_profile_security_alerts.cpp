// The Security Alerts card: system notifications, Telegram, Webex and, where the server offers
// it, Teams, each with the control its state allows.

#include "profile/account_profile_settings_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "pages.hpp"
#include "profile/profile_components.hpp"
#include "settings_components.hpp"
#include "system_colors.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

}  // namespace

// Builds an empty card once and lets refreshAlerts() fill it from the store, so the build has to
// come first. Each refresh folds the state the rows depend on into a key, and rows are recreated
// only when that key changes. The system row comes from this Mac's notification state and is shown
// even before the account details arrive; the channel rows need those details. A switch sends the
// wish to the store and keeps its old position until a later refresh draws the reported state.
QWidget* AccountProfileSettingsView::buildAlertsSection() {
  alertsSection_ = new ProfileSettingsSection("Security Alerts", std::nullopt,
                                              systemColor(SystemColor::orange, palette()), "bell.badge");
  alertsSection_->setObjectName("profile-security-alerts");
  alertRows_ = new ProfileRowList;
  alertsSection_->content()->addWidget(alertRows_);
  return alertsSection_;
}

// Local helpers build the rows: makeSwitch makes a control, relay prepares one for Webex or Teams,
// and addRow places it beside the logo and texts.
void AccountProfileSettingsView::refreshAlerts() {
  const auto& details = store_.accountProfileSettings().accountProfileDetails();
  // Set before the key check, so the hint follows the verification state even when the rows stay
  // as they are. Without details there is no hint, since nothing is known about the email yet.
  alertsSection_->setSubtitle(details && !details->profile.currentEmailVerified
                                  ? std::optional<std::string>("Verify your email to receive security alerts.")
                                  : std::nullopt);
  const auto& notifications = store_.notifications();
  const auto status = notifications.systemNotificationAuthorizationStatus();
  const bool systemEnabled = notifications.systemNotificationsEnabled();
  const bool busy = store_.accountProfileSettings().isAccountProfileOperationBusy();
  const auto user = resolvedUser();
  // Whatever the rows read has to be in this key, or a change to it would leave an outdated row on
  // screen. Booleans become 1 or 0, so the busy flag turning on changes one digit and rebuilds the
  // rows with their switches disabled. For the device ID only its presence counts, because the
  // Telegram switch asks for no more than that.
  std::string key = std::to_string(static_cast<int>(status)) + std::to_string(systemEnabled) +
                    std::to_string(notifications.systemSecurityNotificationsEnabled()) +
                    std::to_string(notifications.isSystemNotificationAuthorizationBusy()) + std::to_string(busy) +
                    std::to_string(static_cast<int>(store_.telegramBinding().phase)) +
                    std::to_string(store_.accountDeviceServices().currentAccountDeviceID().has_value()) + (user ? user->email : "");
  // The arrival of details lengthens the key, which triggers the rebuild that adds the channel
  // rows. The Telegram preview is included because it is shown as that row's detail.
  if (details) {
    const auto& channels = details->profile.securityNotifications;
    key += std::to_string(static_cast<int>(channels.telegram.status)) + channels.telegram.recipientPreview.value_or("") +
           std::to_string(static_cast<int>(channels.webex.status)) + std::to_string(static_cast<int>(channels.teams.status));
  }
  if (!alertRows_->replaceRows(std::move(key))) return;
  // The control is required, while the information widget is optional and, when given, sits right
  // after the title with a stretch behind it. An absent or empty detail adds no caption, so no
  // blank line is left under the title.
  auto addRow = [this](SettingsChannelLogo logo, const std::string& name, const std::optional<std::string>& detail,
                       QWidget* control, QWidget* information = nullptr) {
    auto* line = new QWidget;
    auto* lineRow = new QHBoxLayout(line);
    lineRow->setContentsMargins(0, 4, 0, 4);
    lineRow->setSpacing(12);
    lineRow->addWidget(makeSettingsChannelLogo(logo));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QLabel(qs(name));
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    if (information) {
      auto* nameLine = new QHBoxLayout;
      nameLine->setSpacing(6);
      nameLine->addWidget(title);
      nameLine->addWidget(information);
      nameLine->addStretch(1);
      texts->addLayout(nameLine);
    } else {
      texts->addWidget(title);
    }
    if (detail && !detail->empty()) texts->addWidget(makeProfileCaption(*detail));
    lineRow->addLayout(texts, 1);
    lineRow->addWidget(control);
    line->ensurePolished();
    alertRows_->rows()->addWidget(line);
  };
  // Takes the state to show and whether it may be changed; both are fixed until the row is next
  // rebuilt.
  auto makeSwitch = [this](const std::string& label, const std::string& identifier, bool on, bool enabled,
                           std::function<void(bool)> change) {
    auto* toggle = new SettingsSwitch;
    toggle->setObjectName(qs(identifier));
    toggle->setAccessibleName(qs(label));
    toggle->setChecked(on);
    toggle->setEnabled(enabled);
    // Uses clicked, which setChecked() does not emit, so putting the switch back cannot call the
    // handler again. Clicking a switch that is off gives value true: it is set back to off, then
    // change(true) asks the store. If the store's state stays the same, the switch already shows
    // the right position without a rebuild.
    connect(toggle, &QCheckBox::clicked, this, [toggle, change = std::move(change)](bool value) {
      // The switch shows what the store reports, not what was clicked.
      toggle->setChecked(!value);
      change(value);
    });
    return toggle;
  };
  using Status = SystemNotificationAuthorizationStatus;
  // Shown as on only when both the preference and the macOS permission are there: with the
  // preference on but permission missing, it appears off and the detail asks for permission. It
  // stays clickable in that case unless the status is unavailable or an authorization is running.
  // Account operations do not disable it.
  addRow(SettingsChannelLogo::systemNotifications, "System Notifications",
         systemEnabled ? "Shows security alerts in macOS on this Mac" : "Requires permission in macOS Notifications",
         makeSwitch("Enable system security alerts", "profile-system-security-notifications",
                    notifications.systemSecurityNotificationsEnabled() && systemEnabled,
                    status != Status::unavailable && !notifications.isSystemNotificationAuthorizationBusy(),
                    [this](bool on) { store_.notifications().setSystemSecurityNotificationsEnabled(on); }));
  // Everything below reads the account's channels, so without details the card ends after the
  // system row.
  if (!details) return;
  const auto& channels = details->profile.securityNotifications;
  // Tells whether Telegram is connected in Settings, which is separate from
  // channels.telegram.status, the state of Telegram for the account's security alerts. The first
  // matters only while the second is notConnected.
  const bool telegramConnectedInSettings = store_.telegramBinding().phase == TelegramNotificationBindingPhase::connected;
  alertRows_->rows()->addWidget(makeSettingsRowDivider());
  std::string telegramDetail;
  QWidget* telegramControl = nullptr;
  // Each case must assign telegramControl, because addRow() puts it into the layout without a
  // check.
  switch (channels.telegram.status) {
    case AccountSecurityTelegramStatus::connected:
      telegramDetail = channels.telegram.recipientPreview.value_or("Security alerts enabled");
      telegramControl = makeSwitch("Enable Telegram security alerts", "profile-telegram-security-notifications", true,
                                   !busy, [this](bool on) {
                                     if (on) store_.accountProfileSettings().linkTelegramToAccountSecurity();
                                     else store_.accountProfileSettings().unlinkTelegramFromAccountSecurity();
                                   });
      break;
    case AccountSecurityTelegramStatus::notConnected:
      telegramDetail = telegramConnectedInSettings ? "Use the Telegram account already connected in Settings"
                                                   : "Connect Telegram in Settings, then enable security alerts here";
      // With Telegram connected in Settings, linking takes one switch, which also needs a current
      // device ID and no running operation. Otherwise there is nothing to link yet, and a button
      // leads to Settings instead.
      if (telegramConnectedInSettings) {
        telegramControl = makeSwitch("Enable Telegram security alerts", "profile-telegram-security-notifications",
                                     false, !busy && store_.accountDeviceServices().currentAccountDeviceID().has_value(), [this](bool on) {
                                       if (on) store_.accountProfileSettings().linkTelegramToAccountSecurity();
                                       else store_.accountProfileSettings().unlinkTelegramFromAccountSecurity();
                                     });
      } else {
        auto* setUp = makeProfileButton("Set Up", "", ProfileButtonLook::glass, "profile-telegram-open-settings");
        connect(setUp, &QPushButton::clicked, this, [this] {
          // Selects the Settings page first and then dismisses this dialog, so the user lands on
          // the page where Telegram is connected.
          store_.selection.set(AppStore::Selection::settings);
          reject();
        });
        telegramControl = setUp;
      }
      break;
    // No switch is offered here; a red label takes the control's place.
    case AccountSecurityTelegramStatus::unavailable: {
      telegramDetail = "Telegram security alerts are unavailable on this server";
      auto* label = new QLabel("Unavailable");
      QPalette pal = label->palette();
      pal.setColor(QPalette::WindowText, systemColor(SystemColor::red, pal));
      label->setPalette(pal);
      telegramControl = label;
      break;
    }
  }
  addRow(SettingsChannelLogo::telegram, "Telegram", telegramDetail, telegramControl);
  // The outer lambda may capture by reference because it is used only within this call. The click
  // handler outlives the call, so it copies the channel. An unavailable channel gives a switch
  // that is off and disabled, as enabled and unavailable are different values of one status.
  auto relay = [&](ServerLifecycleNotificationChannel channel, const AccountSecurityRelayChannel& state,
                   const std::string& name, const std::string& identifier) {
    return makeSwitch("Enable " + name + " security alerts", identifier,
                      state.status == AccountSecurityRelayChannelStatus::enabled,
                      state.status != AccountSecurityRelayChannelStatus::unavailable && !busy,
                      [this, channel](bool on) { store_.accountProfileSettings().setAccountSecurityRelayNotificationsEnabled(channel, on); });
  };
  alertRows_->rows()->addWidget(makeSettingsRowDivider());
  // This row stays even when Webex is unavailable, with its switch disabled. The detail is the
  // user's email, or nothing when no user is resolved.
  addRow(SettingsChannelLogo::webex, "Webex", user ? std::optional(user->email) : std::nullopt,
         relay(ServerLifecycleNotificationChannel::webex, channels.webex, "Webex",
               "profile-webex-security-notifications"));
  // Unlike Webex, an unavailable Teams channel gets no row at all. Its divider is added inside the
  // condition, so the card does not end in a stray line.
  if (channels.teams.status != AccountSecurityRelayChannelStatus::unavailable) {
    alertRows_->rows()->addWidget(makeSettingsRowDivider());
    addRow(SettingsChannelLogo::teams, "Teams", std::nullopt,
           relay(ServerLifecycleNotificationChannel::teams, channels.teams, "Teams",
                 "profile-teams-security-notifications"),
           new SettingsInformationIcon("Sends alerts through the Teams workflow configured on the account server",
                                       "About Teams security alerts", "profile-teams-security-notifications-info"));
  }
}

}  // namespace velmora::mac
