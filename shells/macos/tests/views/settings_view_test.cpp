// The Settings section over a real store: the six destinations, the Notifications page's groups,
// switches and feedback for the store's notification state, the Telegram header for each phase, and
// Connect ending in its failure text while this device has no account registration, the Webex
// card, and the Workspace and Appearance pages' preferences. With VELMORA_SCREENSHOT_DIR set, the
// pages are saved there as PNG files (Notifications disconnected, pending, connected; Workspace;
// Appearance; "-dark" added with VELMORA_SCREENSHOT_APPEARANCE=dark).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "appearance_bridge.hpp"
#include "ide_config/stored_switches.hpp"
#include "overview/overview_resource_totals.hpp"
#include "workspace_client/project_switch_preferences.hpp"
#include "notifications/system_notification_delivery.hpp"
#include "platform/desktop_notifications/freedesktop_notifications.hpp"
#include "qt_application.hpp"
#include "settings_view.hpp"
#include "settings_webex_commands.hpp"
#include "support/notification_bus.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::application;
using Phase = TelegramNotificationBindingPhase;

void saveScreenshot(QWidget& widget, const std::string& name) {
  const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR");
  if (!dir) return;
  const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
  const bool dark = appearance && std::string_view(appearance) == "dark";
  const auto file = fs::path(dir) / (name + (dark ? "-dark" : "") + ".png");
  EXPECT_TRUE(widget.grab().save(QString::fromStdString(file.string()))) << file;
}

void applyScreenshotAppearance() {
  const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
  if (appearance && std::string_view(appearance) == "dark")
    ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::dark);
}

template <class T>
T* named(QWidget& root, const char* name) {
  return root.findChild<T*>(QString::fromLatin1(name));
}

QStringList buttonTitles(QWidget& root) {
  QStringList titles;
  for (const char* name : {"settings-connect-telegram", "settings-retry-telegram-cleanup", "settings-open-telegram",
                           "settings-cancel-telegram", "settings-disconnect-telegram"})
    if (auto* button = named<QPushButton>(root, name)) titles << button->accessibleName();
  return titles;
}

struct SettingsFixture {
  // The application comes first: the view is made with the fixture.
  explicit SettingsFixture(bool withServer) : bus((application(), withServer)) {
    applyScreenshotAppearance();
    auto dependencies = h.dependencies();
    dependencies.systemNotificationDelivery = std::make_shared<MacOSSystemNotificationDelivery>(
        AppBundle::forExecutable("/opt/Velmora.app/Contents/MacOS/VelmoraMac"),
        freedesktopNotificationService(bus.address()));
    h.make(dependencies);
    view.resize(900, 1100);
    view.refresh(*h.store);
    view.show();
  }
  // Lets the store's work land and the view read it.
  void settle() {
    h.runUntil([&] { return !h.store->notifications().isSystemNotificationAuthorizationBusy(); });
    h.settle();
    view.refresh(*h.store);
    QCoreApplication::processEvents();
  }
  void setBinding(Phase phase, bool busy = false, std::optional<std::string> error = std::nullopt) {
    auto binding = h.store->telegramBinding();
    binding.phase = phase;
    binding.enabled = phase == Phase::connected;
    binding.lastError = std::move(error);
    h.store->telegramBinding.set(binding);
    h.store->isTelegramBindingBusy.set(busy);
    view.refresh(*h.store);
    QCoreApplication::processEvents();
  }

  testing::PrivateNotificationBus bus;
  testing::StoreHarness h;
  SettingsView view;
};

TEST(SettingsView, SixDestinationsAndTheNotificationsPageFollowTheStore) {
  SettingsFixture f(true);
  QStringList destinations;
  for (auto* entry : f.view.findChildren<QPushButton*>())
    if (entry->objectName().startsWith("settings-destination-")) destinations << entry->objectName();
  EXPECT_EQ(destinations, (QStringList{"settings-destination-general", "settings-destination-appearance",
                                       "settings-destination-workspace", "settings-destination-performance",
                                       "settings-destination-ai-tools", "settings-destination-notifications"}));
  EXPECT_NE(named<QWidget>(f.view, "settings-page-general"), nullptr);

  f.h.hooks.clear();
  QTest::mouseClick(named<QPushButton>(f.view, "settings-destination-notifications"), Qt::LeftButton);
  EXPECT_TRUE(f.h.hooked("refreshSystemNotificationAuthorization"));
  f.settle();
  ASSERT_NE(named<QWidget>(f.view, "settings-page-notifications"), nullptr);
  for (const char* name : {"settings-automatically-apply-notifications-for-new-ides",
                           "settings-automatically-apply-detailed-messages-for-new-ides",
                           "settings-system-server-lifecycle-notifications",
                           "settings-telegram-server-lifecycle-notifications",
                           "settings-webex-server-lifecycle-notifications"})
    EXPECT_NE(named<QCheckBox>(f.view, name), nullptr) << name;
  EXPECT_NE(named<QLabel>(f.view, "settings-system-notifications-provider-header"), nullptr);
  EXPECT_NE(named<QLabel>(f.view, "settings-webex-provider-header"), nullptr);
  EXPECT_EQ(named<QLabel>(f.view, "settings-inline-feedback-message"), nullptr);  // authorized

  // The system switch shows on only with the permission, and turning it on persists it.
  auto* system = named<QCheckBox>(f.view, "settings-system-server-lifecycle-notifications");
  EXPECT_TRUE(system->isEnabled());
  EXPECT_FALSE(system->isChecked());
  system->click();
  f.settle();
  EXPECT_TRUE(f.h.store->notifications().systemLifecycleNotificationsEnabled());
  EXPECT_TRUE(named<QCheckBox>(f.view, "settings-system-server-lifecycle-notifications")->isChecked());

  // Webex off with no provider status: its switch is disabled; Teams shows only while it is on.
  EXPECT_FALSE(named<QCheckBox>(f.view, "settings-webex-server-lifecycle-notifications")->isEnabled());
  EXPECT_EQ(named<QCheckBox>(f.view, "settings-teams-server-lifecycle-notifications"), nullptr);
  auto binding = f.h.store->telegramBinding();
  binding.teamsEnabled = true;
  f.h.store->telegramBinding.set(binding);
  f.view.refresh(*f.h.store);
  ASSERT_NE(named<QCheckBox>(f.view, "settings-teams-server-lifecycle-notifications"), nullptr);
  EXPECT_TRUE(named<QCheckBox>(f.view, "settings-teams-server-lifecycle-notifications")->isEnabled());
  EXPECT_NE(named<QLabel>(f.view, "settings-teams-workflow-info"), nullptr);
}

TEST(SettingsView, WithoutANotificationServerTheSystemSwitchIsUnavailable) {
  SettingsFixture f(false);
  f.view.select(SettingsDestination::notifications);
  f.settle();
  auto* feedback = named<QLabel>(f.view, "settings-inline-feedback-message");
  ASSERT_NE(feedback, nullptr);
  EXPECT_EQ(feedback->text(), "System notifications require the bundled Velmora app.");
  EXPECT_EQ(named<QPushButton>(f.view, "settings-open-system-notifications"), nullptr);
  EXPECT_FALSE(named<QCheckBox>(f.view, "settings-system-server-lifecycle-notifications")->isEnabled());
}

TEST(SettingsView, TheTelegramHeaderForEachPhaseAndConnectWithoutRegistration) {
  SettingsFixture f(true);
  f.view.select(SettingsDestination::notifications);
  f.settle();
  const auto status = [&] { return named<QLabel>(f.view, "settings-telegram-status")->text(); };
  const auto telegramSwitch = [&] { return named<QCheckBox>(f.view, "settings-telegram-server-lifecycle-notifications"); };
  EXPECT_EQ(status(), "Not connected");
  EXPECT_EQ(buttonTitles(f.view), QStringList{"Connect"});
  EXPECT_FALSE(telegramSwitch()->isEnabled());
  saveScreenshot(f.view, "settings-notifications-disconnected");

  // This device has no account registration yet: Connect fails at once, and says so.
  named<QPushButton>(f.view, "settings-connect-telegram")->click();
  ASSERT_TRUE(f.h.runUntil([&] { return f.h.store->statusText() == "Telegram setup failed"; }));
  f.settle();
  EXPECT_EQ(status(), "Wait for this device to finish account registration.");
  EXPECT_FALSE(f.h.store->isTelegramBindingBusy());

  f.setBinding(Phase::pending, true);
  EXPECT_EQ(status(), "Open Telegram and tap Start to connect");
  EXPECT_EQ(buttonTitles(f.view), (QStringList{"Open Telegram", "Cancel"}));
  EXPECT_FALSE(named<QPushButton>(f.view, "settings-open-telegram")->isEnabled());
  EXPECT_FALSE(named<QPushButton>(f.view, "settings-cancel-telegram")->isEnabled());
  EXPECT_NE(named<QWidget>(f.view, "settings-telegram-progress"), nullptr);
  saveScreenshot(f.view, "settings-notifications-pending");

  f.setBinding(Phase::cleanupPending);
  EXPECT_EQ(status(), "Local cleanup is required");
  EXPECT_EQ(buttonTitles(f.view), QStringList{"Retry Cleanup"});
  EXPECT_FALSE(telegramSwitch()->isEnabled());

  f.setBinding(Phase::connected, false, std::string("The relay is unreachable."));
  EXPECT_EQ(status(), "The relay is unreachable.");
  EXPECT_EQ(buttonTitles(f.view), QStringList{"Disconnect Telegram"});
  f.setBinding(Phase::connected);
  EXPECT_EQ(status(), "Connected");
  EXPECT_TRUE(telegramSwitch()->isEnabled());
  EXPECT_TRUE(telegramSwitch()->isChecked());
  EXPECT_EQ(named<QWidget>(f.view, "settings-telegram-progress"), nullptr);
  saveScreenshot(f.view, "settings-notifications-connected");
}

TEST(SettingsView, TheWebexCardCopiesEachCommandAndShowsItCopiedForTwoSeconds) {
  SettingsFixture f(true);
  f.view.select(SettingsDestination::notifications);
  f.settle();
  QStringList rows;
  for (auto* row : f.view.findChildren<QWidget*>(QRegularExpression("^settings-webex-command-[a-z]+$")))
    rows << row->objectName();
  EXPECT_EQ(rows, (QStringList{"settings-webex-command-help", "settings-webex-command-status",
                               "settings-webex-command-devices", "settings-webex-command-projects",
                               "settings-webex-command-refresh"}));
  auto* help = f.view.findChild<WebexCommandCopyButton*>("settings-webex-command-help-copy");
  auto* status = f.view.findChild<WebexCommandCopyButton*>("settings-webex-command-status-copy");
  ASSERT_TRUE(help && status);
  EXPECT_EQ(help->accessibleName(), "Copy /help");
  help->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "/help");
  EXPECT_EQ(help->accessibleName(), "/help copied");
  EXPECT_FALSE(status->isCopied());
  // A second press within the 2 s keeps the mark until 2 s after it.
  QTest::qWait(1200);
  help->click();
  QTest::qWait(1200);
  EXPECT_TRUE(help->isCopied());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !help->isCopied(); }, 2000));
  EXPECT_EQ(help->toolTip(), "Copy command");
}

TEST(SettingsView, TheWorkspaceAndAppearancePagesWriteTheirPreferences) {
  SettingsFixture f(true);
  QTest::mouseClick(named<QPushButton>(f.view, "settings-destination-workspace"), Qt::LeftButton);
  for (const char* name : {"settings-automatically-apply-power-save-mode-for-ide", "settings-use-lightweight-ide",
                           "settings-use-build-accelerator", "settings-automatically-apply-lightweight-mode",
                           "settings-automatically-apply-fast-server-mode", "settings-use-minimal-ui-theme",
                           "settings-block-server-start-on-low-memory"})
    EXPECT_NE(named<QCheckBox>(f.view, name), nullptr) << name;
  auto* forceClose = named<QCheckBox>(f.view, "settings-force-close-ide-on-timeout");
  ASSERT_TRUE(forceClose && forceClose->isChecked());
  forceClose->click();
  f.settle();
  EXPECT_FALSE(f.h.store->forceCloseIDEOnTimeout());
  EXPECT_FALSE(ForceCloseIDEPreference::load(*f.h.defaults));
  EXPECT_FALSE(named<QCheckBox>(f.view, "settings-force-close-ide-on-timeout")->isChecked());
  saveScreenshot(f.view, "settings-workspace");

  QTest::mouseClick(named<QPushButton>(f.view, "settings-destination-appearance"), Qt::LeftButton);
  named<QPushButton>(f.view, "settings-overview-resource-totals-2")->click();
  f.settle();
  EXPECT_EQ(f.h.store->overviewResourceTotalsMode(), OverviewResourceTotalsMode::none);
  EXPECT_TRUE(named<QPushButton>(f.view, "settings-overview-resource-totals-2")->isChecked());
  named<QCheckBox>(f.view, "settings-show-project-import-button")->click();
  EXPECT_TRUE(ProjectImportButtonPreference::load(*f.h.defaults));
  f.view.refresh(*f.h.store);
  QCoreApplication::processEvents();
  saveScreenshot(f.view, "settings-appearance");
}

}  // namespace
}  // namespace velmora::mac
