#pragma once
// The Settings section: a sidebar of six destinations and the selected destination's page (the
// Performance and AI Tools pages are still empty here). Every
// value shown is read from the store when the view refreshes, and every control calls the store;
// the view keeps only the selected destination. The Notifications page gathers the desktop
// notifications, Telegram, Webex and Teams with their "Lifecycle alerts" switches; showing it
// refreshes the notification permission, then the account's relay channels.

#include <QButtonGroup>
#include <QVBoxLayout>
#include <optional>
#include <vector>

#include "pages.hpp"
#include "settings/settings_presentation.hpp"

namespace velmora::mac {

class SettingsView final : public WorkspacePage {
 public:
  explicit SettingsView(QWidget* parent = nullptr);
  void refresh(AppStore& store) override;
  SettingsDestination selectedDestination() const { return selected_; }
  void select(SettingsDestination destination);

  // What the Notifications page shows, read from the store.
  struct NotificationsInputs {
    TelegramNotificationBindingState telegramBinding;
    bool isTelegramBindingBusy = false;
    SystemNotificationAuthorizationStatus authorizationStatus = SystemNotificationAuthorizationStatus::unknown;
    bool systemNotificationsEnabled = false;
    bool systemLifecycleNotificationsEnabled = false;
    bool isSystemNotificationAuthorizationBusy = false;
    bool appliesNotificationsByDefault = true;
    bool appliesDetailedMessagesByDefault = false;
    std::optional<std::string> webexProfileEmail;
    std::optional<AccountSecurityRelayChannelStatus> webexProviderStatus;
    std::optional<AccountSecurityRelayChannelStatus> teamsProviderStatus;
    bool operator==(const NotificationsInputs&) const = default;
  };
  static NotificationsInputs notificationsInputs(const AppStore& store);

 private:
  void rebuildPage();
  QWidget* notificationsPage(const NotificationsInputs& inputs);
  QWidget* generalPage();
  QWidget* appearancePage();
  QWidget* workspacePage();
  // The values the General, Appearance and Workspace pages show, in one list.
  static std::vector<int> preferenceInputs(const AppStore& store);
  void confirmTelegramRemoval();

  AppStore* store_ = nullptr;
  SettingsDestination selected_ = SettingsDestination::general;
  QButtonGroup* sidebar_;
  QVBoxLayout* pageLayout_;
  QWidget* page_ = nullptr;
  std::optional<SettingsDestination> builtDestination_;
  std::optional<NotificationsInputs> builtInputs_;
  std::vector<int> builtPreferences_;
};

}  // namespace velmora::mac
