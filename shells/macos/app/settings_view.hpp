#pragma once
// The Settings section: a sidebar of six destinations and the selected destination's page. Every
// store value shown is read from the store when the view refreshes, and every control calls the
// store; the General and Performance pages also follow the login-item and Spotlight controllers
// as soon as those announce a change. The view keeps only the selected destination. The
// Notifications page gathers the desktop notifications, Telegram, Webex and Teams with their
// "Lifecycle alerts" switches; showing it refreshes the notification permission, then the
// account's relay channels. Each time the view is shown the login item is read again.

#include <QButtonGroup>
#include <QVBoxLayout>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pages.hpp"
#include "settings/settings_presentation.hpp"
#include "shell/launch_at_login_controller.hpp"
#include "spotlight/spotlight_indexing_controller.hpp"
#include "store/published.hpp"

namespace velmora::mac {

// What the application hands the Settings section besides the store: its login-item and
// Spotlight controllers (either may be absent, as in a window of a test), how the desktop's login
// items are shown, and one publisher that either controller announces its changes through.
struct SettingsEnvironment {
  LaunchAtLoginController* launchAtLogin = nullptr;
  std::shared_ptr<SpotlightIndexingController> spotlight;
  std::function<void()> openLoginItems;
  std::shared_ptr<ChangePublisher> changes = std::make_shared<ChangePublisher>();
  // Points both controllers' change hooks at `changes`.
  void connect();
};

// Shows the desktop's login items, its autostart folder, in the file manager: the folder itself
// once it exists, else the nearest folder above it that does.
void revealLoginItemsFolder(const std::string& folder);

class SettingsView final : public WorkspacePage {
 public:
  explicit SettingsView(QWidget* parent = nullptr, const SettingsEnvironment* environment = nullptr);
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
  QWidget* performancePage();
  QWidget* aiToolsPage();

  // What the General and Performance pages show of the two controllers.
  struct ControllerInputs {
    bool loginHasService = false;
    bool loginIsEnabled = false;
    LoginItemServiceStatus loginStatus = LoginItemServiceStatus::notFound;
    std::optional<std::string> loginError;
    std::optional<std::string> loginMessage;
    bool spotlightPresent = false;
    bool isDisabled = false;
    bool projectExclusionsEnabled = false;
    bool isBusy = false;
    bool isAvailable = false;
    bool projectExclusionsAreAvailable = false;
    std::optional<std::string> spotlightMessage;
    bool operator==(const ControllerInputs&) const = default;
  };
  ControllerInputs controllerInputs() const;
  // A controller announced a change before making it: the page is compared once it is made.
  void controllersWillChange();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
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
  const SettingsEnvironment* environment_;
  ChangePublisher::Subscription controllerChanges_;
  std::optional<ControllerInputs> builtControllers_;
  bool controllerCheckPending_ = false;
};

}  // namespace velmora::mac
