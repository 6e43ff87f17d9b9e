// The Settings section over a real store: the six destinations, the Notifications page's groups,
// switches and feedback for the store's notification state, the Telegram header for each phase, and
// Connect ending in its failure text while this device has no account registration, the Webex
// card, the Workspace and Appearance pages' preferences, and the General, Performance and AI Tools
// pages over the login-item, Spotlight and Codex controllers. With VELMORA_SCREENSHOT_DIR set, the
// pages are saved there as PNG files (Notifications disconnected, pending, connected; Workspace;
// Appearance; General; Performance; AI Tools; "-dark" added with VELMORA_SCREENSHOT_APPEARANCE=dark).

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
#include "settings_components.hpp"
#include "settings_view.hpp"
#include "settings_webex_commands.hpp"
#include "spotlight_executors.hpp"
#include "support/notification_bus.hpp"
#include "support/scripted_login_items.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::application;
using Phase = TelegramNotificationBindingPhase;

// Does nothing unless VELMORA_SCREENSHOT_DIR is set, so an ordinary run writes no images. The
// directory is not created here: if the PNG cannot be written, save() returns false and the
// calling test fails with the path in its message.
void saveScreenshot(QWidget& widget, const std::string& name) {
  const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR");
  if (!dir) return;
  const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
  const bool dark = appearance && std::string_view(appearance) == "dark";
  const auto file = fs::path(dir) / (name + (dark ? "-dark" : "") + ".png");
  EXPECT_TRUE(widget.grab().save(QString::fromStdString(file.string()))) << file;
}

// Only the exact value "dark" changes anything; any other value, or none, leaves the appearance as
// it was. This does not depend on the screenshot directory, so the assertions can also be run in
// dark mode without saving images.
void applyScreenshotAppearance() {
  const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
  if (appearance && std::string_view(appearance) == "dark")
    ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::dark);
}

// Searches the whole tree below root by object name and type, and gives null when there is no
// match. The tests use that null to assert that a control is absent. Each call searches afresh, so
// a check made after a refresh reads the widget that is in the tree at that moment, not a pointer
// taken earlier.
template <class T>
T* named(QWidget& root, const char* name) {
  return root.findChild<T*>(QString::fromLatin1(name));
}

// The titles come in the order of this list of names, not in the order of the layout. A button
// counts as soon as it exists, even if it is hidden or disabled, because findChild does not look
// at either state.
QStringList buttonTitles(QWidget& root) {
  QStringList titles;
  for (const char* name : {"settings-connect-telegram", "settings-retry-telegram-cleanup", "settings-open-telegram",
                           "settings-cancel-telegram", "settings-disconnect-telegram"})
    if (auto* button = named<QPushButton>(root, name)) titles << button->accessibleName();
  return titles;
}

// Joins a private notification bus, a store and a shown settings view for one test. The comma
// expression in the initialiser runs application() first and then passes withServer on to the bus,
// so Qt is running before any member that needs it is built.
struct SettingsFixture {
  // The application comes first: the view is made with the fixture. `prepare` fills the
  // environment before the view first reads it.
  explicit SettingsFixture(bool withServer, std::function<void(SettingsFixture&)> prepare = {})
      : bus((application(), withServer)) {
    applyScreenshotAppearance();
    auto dependencies = h.dependencies();
    // Delivery gets an executable path inside an .app bundle and the address of the fixture's own
    // bus. With both fixed here, the tests differ in their notification state only through
    // withServer.
    dependencies.systemNotificationDelivery = std::make_shared<MacOSSystemNotificationDelivery>(
        AppBundle::forExecutable("/opt/Velmora.app/Contents/MacOS/VelmoraMac"),
        freedesktopNotificationService(bus.address()));
    h.make(dependencies);
    if (prepare) prepare(*this);
    // Connecting comes after prepare, so the controllers that prepare put into the environment are
    // already there, and before the first refresh, which reads them.
    environment.connect();
    view.resize(900, 1100);
    view.refresh(*h.store);
    view.show();
  }
  // Lets the store's work land and the view read it.
  void settle() {
    // The authorization request is waited for by itself before the rest of the store's work. The
    // result of this wait is not checked here, so a request that never ends shows up as a failed
    // expectation in the calling test.
    h.runUntil([&] { return !h.store->notifications().isSystemNotificationAuthorizationBusy(); });
    h.settle();
    view.refresh(*h.store);
    QCoreApplication::processEvents();
  }
  // Puts the view into a Telegram phase without a real connection by writing the store's values
  // directly. The current binding is copied first, so fields not named here, such as teamsEnabled,
  // keep their values.
  void setBinding(Phase phase, bool busy = false, std::optional<std::string> error = std::nullopt) {
    auto binding = h.store->telegramBinding();
    binding.phase = phase;
    // Derived from the phase, so the two cannot disagree: connected gives true, while pending and
    // cleanupPending give false.
    binding.enabled = phase == Phase::connected;
    // The default argument is nullopt, so a call without an error also clears the one left by an
    // earlier call.
    binding.lastError = std::move(error);
    h.store->telegramBinding.set(binding);
    h.store->isTelegramBindingBusy.set(busy);
    view.refresh(*h.store);
    QCoreApplication::processEvents();
  }

  // Members are built in this order and destroyed in reverse. The view comes last because it holds
  // a pointer to the environment, and the environment in turn may hold a pointer to the login
  // controller, so each must outlive what follows it.
  testing::PrivateNotificationBus bus;
  testing::StoreHarness h;
  // Stays null unless prepare creates a controller. The environment gets only the raw pointer, and
  // this member keeps the ownership.
  std::unique_ptr<LaunchAtLoginController> launchAtLogin;
  SettingsEnvironment environment;
  SettingsView view{nullptr, &environment};
};

TEST(SettingsView, SixDestinationsAndTheNotificationsPageFollowTheStore) {
  SettingsFixture f(true);
  QStringList destinations;
  // The expected list also fixes the order: findChildren returns the entries as they stand in the
  // widget tree, so moving a destination fails the test just as removing one does.
  for (auto* entry : f.view.findChildren<QPushButton*>())
    if (entry->objectName().startsWith("settings-destination-")) destinations << entry->objectName();
  EXPECT_EQ(destinations, (QStringList{"settings-destination-general", "settings-destination-appearance",
                                       "settings-destination-workspace", "settings-destination-performance",
                                       "settings-destination-ai-tools", "settings-destination-notifications"}));
  // No destination has been chosen yet, so General must be the page that the view opens with.
  EXPECT_NE(named<QWidget>(f.view, "settings-page-general"), nullptr);

  // Calls recorded while the fixture was set up are dropped, so the hook found below can only come
  // from opening the Notifications page.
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
  // The store is checked as well as the checkbox. The checkbox is looked up again because settle()
  // has refreshed the view since the click.
  EXPECT_TRUE(f.h.store->notifications().systemLifecycleNotificationsEnabled());
  EXPECT_TRUE(named<QCheckBox>(f.view, "settings-system-server-lifecycle-notifications")->isChecked());

  // Webex off with no provider status: its switch is disabled; Teams shows only while it is on.
  EXPECT_FALSE(named<QCheckBox>(f.view, "settings-webex-server-lifecycle-notifications")->isEnabled());
  EXPECT_EQ(named<QCheckBox>(f.view, "settings-teams-server-lifecycle-notifications"), nullptr);
  // Only teamsEnabled is changed in the copy, so the Teams switch appears although Telegram is
  // still not connected.
  auto binding = f.h.store->telegramBinding();
  binding.teamsEnabled = true;
  f.h.store->telegramBinding.set(binding);
  f.view.refresh(*f.h.store);
  ASSERT_NE(named<QCheckBox>(f.view, "settings-teams-server-lifecycle-notifications"), nullptr);
  EXPECT_TRUE(named<QCheckBox>(f.view, "settings-teams-server-lifecycle-notifications")->isEnabled());
  EXPECT_NE(named<QLabel>(f.view, "settings-teams-workflow-info"), nullptr);
}

// The only difference from the fixture of the previous test is the missing server, and the path
// still lies inside an app bundle. The message about the bundled app is therefore what a missing
// notification server leads to here.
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
  // Both lambdas search again on each call, because every setBinding() below refreshes the view
  // between two checks.
  const auto status = [&] { return named<QLabel>(f.view, "settings-telegram-status")->text(); };
  const auto telegramSwitch = [&] { return named<QCheckBox>(f.view, "settings-telegram-server-lifecycle-notifications"); };
  EXPECT_EQ(status(), "Not connected");
  EXPECT_EQ(buttonTitles(f.view), QStringList{"Connect"});
  EXPECT_FALSE(telegramSwitch()->isEnabled());
  saveScreenshot(f.view, "settings-notifications-disconnected");

  // This device has no account registration yet: Connect fails at once, and says so.
  named<QPushButton>(f.view, "settings-connect-telegram")->click();
  // The status text is the sign that the attempt has ended. Only then does settle() let the view
  // read the failure.
  ASSERT_TRUE(f.h.runUntil([&] { return f.h.store->statusText() == "Telegram setup failed"; }));
  f.settle();
  // The phase has not moved on, but the header shows the reason for the failure in place of "Not
  // connected".
  EXPECT_EQ(status(), "Wait for this device to finish account registration.");
  // The busy flag must be released on failure too, not only after a successful connection.
  EXPECT_FALSE(f.h.store->isTelegramBindingBusy());

  // Pending and busy together: both buttons exist but cannot be pressed, and the progress
  // indicator is present.
  f.setBinding(Phase::pending, true);
  EXPECT_EQ(status(), "Open Telegram and tap Start to connect");
  EXPECT_EQ(buttonTitles(f.view), (QStringList{"Open Telegram", "Cancel"}));
  EXPECT_FALSE(named<QPushButton>(f.view, "settings-open-telegram")->isEnabled());
  EXPECT_FALSE(named<QPushButton>(f.view, "settings-cancel-telegram")->isEnabled());
  EXPECT_NE(named<QWidget>(f.view, "settings-telegram-progress"), nullptr);
  saveScreenshot(f.view, "settings-notifications-pending");

  // Busy falls back to false here through the default argument, so the retry button is tested
  // outside a running operation.
  f.setBinding(Phase::cleanupPending);
  EXPECT_EQ(status(), "Local cleanup is required");
  EXPECT_EQ(buttonTitles(f.view), QStringList{"Retry Cleanup"});
  EXPECT_FALSE(telegramSwitch()->isEnabled());

  // An error on a connected binding replaces the word "Connected" in the header, while the button
  // offered is still the one that disconnects.
  f.setBinding(Phase::connected, false, std::string("The relay is unreachable."));
  EXPECT_EQ(status(), "The relay is unreachable.");
  EXPECT_EQ(buttonTitles(f.view), QStringList{"Disconnect Telegram"});
  // The same phase again without the error: the missing argument clears it, and the plain phase
  // text returns.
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
  // The class [a-z] has no hyphen, so "settings-webex-command-help" matches but its button
  // "settings-webex-command-help-copy" does not. Without the closing anchor the copy buttons would
  // join the list of rows.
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
  // This is the application's clipboard, so running the test replaces what it held before.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "/help");
  EXPECT_EQ(help->accessibleName(), "/help copied");
  // The copied mark belongs to one button: pressing help must not mark its neighbour.
  EXPECT_FALSE(status->isCopied());
  // A second press within the 2 s keeps the mark until 2 s after it.
  QTest::qWait(1200);
  help->click();
  QTest::qWait(1200);
  // By now about 2400 ms have passed since the first press but only 1200 ms since the second. If
  // the second press did not restart the 2 s, the mark would have gone about 400 ms ago.
  EXPECT_TRUE(help->isCopied());
  // About 800 ms of the mark are left, so a limit of 2000 ms leaves room for a slow machine.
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
  // The preference must start switched on, otherwise the click below would turn it on and the
  // checks for false would mean nothing.
  ASSERT_TRUE(forceClose && forceClose->isChecked());
  forceClose->click();
  f.settle();
  // Three places have to agree after the click: the store's live value, the stored preference and
  // the checkbox after its refresh.
  EXPECT_FALSE(f.h.store->forceCloseIDEOnTimeout());
  EXPECT_FALSE(ForceCloseIDEPreference::load(*f.h.defaults));
  EXPECT_FALSE(named<QCheckBox>(f.view, "settings-force-close-ide-on-timeout")->isChecked());
  saveScreenshot(f.view, "settings-workspace");

  QTest::mouseClick(named<QPushButton>(f.view, "settings-destination-appearance"), Qt::LeftButton);
  // The number in the name is the position of the choice, counted from 0, so 2 is the third one,
  // which sets the mode to none.
  named<QPushButton>(f.view, "settings-overview-resource-totals-2")->click();
  f.settle();
  EXPECT_EQ(f.h.store->overviewResourceTotalsMode(), OverviewResourceTotalsMode::none);
  EXPECT_TRUE(named<QPushButton>(f.view, "settings-overview-resource-totals-2")->isChecked());
  named<QCheckBox>(f.view, "settings-show-project-import-button")->click();
  // Read straight after the click with no settle() between, so the preference has to be written
  // during the click itself.
  EXPECT_TRUE(ProjectImportButtonPreference::load(*f.h.defaults));
  f.view.refresh(*f.h.store);
  QCoreApplication::processEvents();
  saveScreenshot(f.view, "settings-appearance");
}

// Looks for the feedback container first and then for the label inside it, because the label's
// name is shared with the feedback on the Notifications page. An empty string means that there is
// no feedback at all.
QString feedbackText(QWidget& root) {
  auto* feedback = named<QWidget>(root, "settings-launch-at-login-feedback");
  return feedback ? feedback->findChild<QLabel*>("settings-inline-feedback-message")->text() : QString();
}

TEST(SettingsView, OpenAtLoginFollowsTheControllerWithItsFeedback) {
  using S = LoginItemServiceStatus;
  {
    // No login-item service in this run: disabled, secondary text, no button.
    SettingsFixture f(true, [](SettingsFixture& f) {
      // A null service stands for a run in which login items cannot be managed.
      f.launchAtLogin = std::make_unique<LaunchAtLoginController>(*f.h.defaults, nullptr);
      f.environment.launchAtLogin = f.launchAtLogin.get();
    });
    EXPECT_FALSE(named<QCheckBox>(f.view, "settings-launch-at-login")->isEnabled());
    EXPECT_EQ(feedbackText(f.view), "Open at Login is unavailable in this run.");
    EXPECT_EQ(named<QPushButton>(f.view, "settings-open-login-items"), nullptr);
  }
  // Both locals are declared before the fixture, so they outlive the callbacks that refer to them.
  // The pointer only observes: the controller owns the service, and the pointer stays valid as
  // long as that controller lives.
  testing::ScriptedLoginItems* items = nullptr;
  std::vector<std::string> opened;
  SettingsFixture f(true, [&](SettingsFixture& f) {
    auto service = std::make_unique<testing::ScriptedLoginItems>(S::notRegistered);
    service->afterCall = S::notRegistered;  // the desktop does not take the entry
    // Taken before the move below, since the unique_ptr is empty after it.
    items = service.get();
    f.launchAtLogin = std::make_unique<LaunchAtLoginController>(*f.h.defaults, std::move(service));
    f.environment.launchAtLogin = f.launchAtLogin.get();
    f.environment.openLoginItems = [&opened] { opened.push_back("login items"); };
  });
  auto* toggle = named<QCheckBox>(f.view, "settings-launch-at-login");
  ASSERT_TRUE(toggle->isEnabled());
  EXPECT_TRUE(toggle->isChecked());  // the unsettled wish: on
  EXPECT_EQ(feedbackText(f.view), "The app has not been added to Login Items yet.");
  // The press reaches the callback in the environment, which here only records the call instead of
  // opening System Settings.
  named<QPushButton>(f.view, "settings-open-login-items")->click();
  EXPECT_EQ(opened, std::vector<std::string>{"login items"});

  // Off: the wish is stored and settled, nothing is left to say.
  toggle->click();
  QCoreApplication::processEvents();
  // Two keys are written: the wish itself, and a mark that it has been settled. The second tells a
  // stored "off" apart from a wish never expressed.
  EXPECT_EQ(f.h.defaults->object("launchAtLogin"), UserDefaults::Value(false));
  EXPECT_EQ(f.h.defaults->object("launchAtLoginConfigured"), UserDefaults::Value(true));
  EXPECT_FALSE(named<QCheckBox>(f.view, "settings-launch-at-login")->isChecked());
  EXPECT_EQ(named<QWidget>(f.view, "settings-launch-at-login-feedback"), nullptr);

  // The system asks for approval: shown (the view reads the item again each time it is shown) in
  // orange with the button.
  items->afterCall.reset();
  // The status changes behind the controller, which announces nothing, so the view can learn of it
  // only by reading the item again when it is shown.
  items->current = S::requiresApproval;
  f.view.hide();
  f.view.show();
  QCoreApplication::processEvents();
  // The checkbox is on although the stored wish was set to false above: a registration that waits
  // for approval counts as on.
  EXPECT_TRUE(named<QCheckBox>(f.view, "settings-launch-at-login")->isChecked());
  EXPECT_EQ(feedbackText(f.view), "macOS needs your approval before the app can open at login.");
  auto* message = f.view.findChild<QLabel*>("settings-inline-feedback-message");
  // The expected colour is worked out from the label's own palette, so the check holds in light
  // and in dark appearance.
  EXPECT_EQ(message->palette().color(QPalette::WindowText), settingsToneColor(SettingsTone::orange, message->palette()));
  EXPECT_NE(named<QPushButton>(f.view, "settings-open-login-items"), nullptr);
  saveScreenshot(f.view, "settings-general");

  // Approved: registered and nothing to say.
  items->current = S::enabled;
  // This time the view stays visible and only the controller is refreshed, so the change must
  // reach the page through what the controller publishes.
  f.launchAtLogin->refresh();
  QCoreApplication::processEvents();
  EXPECT_TRUE(named<QCheckBox>(f.view, "settings-launch-at-login")->isChecked());
  EXPECT_EQ(named<QWidget>(f.view, "settings-launch-at-login-feedback"), nullptr);
}

// Stands for the administrator command and status query of macOS: holds the command's answer.
struct HeldSpotlightSystem final : SpotlightIndexingCommandExecuting, SpotlightIndexingStatusQuerying {
  // Empty until execute() has been called, which lets a test wait for the command to arrive.
  // Calling it then ends the command at a moment the test chooses.
  std::function<void()> answer;
  void execute(const SpotlightIndexingCommand&, SpotlightReply<void> reply) override {
    // The reply is captured by copy because it is used after execute() has returned. The answer is
    // always the same failure, a cancelled authorization.
    answer = [reply] { reply(std::unexpected(SpotlightError{SpotlightIndexingExecutionError::authorizationCancelled})); };
  }
  void currentState(SpotlightReply<SpotlightIndexingSystemState> reply) override {
    // Unlike the command, the status query is answered within the call, so it never holds a test
    // up.
    reply(SpotlightIndexingSystemState::enabled);
  }
};

TEST(SettingsView, ThePerformancePageFollowsTheSpotlightController) {
  {
    // This desktop's executors: neither control exists; the exclusion row is off limits too.
    SettingsFixture f(true, [](SettingsFixture& f) {
      SystemSpotlightExecutors executors;
      SpotlightIndexingController::Configuration c;
      c.executor = executors.command;
      c.projectExclusionExecutor = executors.projectExclusions;
      c.isAvailable = SystemSpotlightIndexingCommandExecutor::isAvailable();
      c.projectExclusionsAreAvailable = SystemSpotlightIndexingCommandExecutor::projectExclusionsAreAvailable();
      f.environment.spotlight = SpotlightIndexingController::make(f.h.actor, *f.h.defaults, c);
    });
    f.view.select(SettingsDestination::performance);
    EXPECT_NE(named<QWidget>(f.view, "settings-page-performance"), nullptr);
    EXPECT_FALSE(named<QCheckBox>(f.view, "settings-exclude-projects-from-spotlight")->isEnabled());
    EXPECT_FALSE(named<QCheckBox>(f.view, "settings-disable-spotlight-indexing")->isEnabled());
    EXPECT_EQ(named<QLabel>(f.view, "settings-exclude-projects-from-spotlight-badge")->text(), "Recommended");
    auto* error = named<QLabel>(f.view, "settings-spotlight-error-status");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->accessibleName(), "Spotlight project exclusions are unavailable on this Mac.");
    // This block stores no mode, so the text shows the default: exclusions are wanted even though
    // they cannot be applied here.
    EXPECT_EQ(named<QLabel>(f.view, "settings-spotlight-mode-status")->accessibleDescription(),
              "project exclusions on, system-wide disable off");
    saveScreenshot(f.view, "settings-performance");
  }
  {
    // Disabled system-wide with the control gone: both rows are off limits.
    SettingsFixture f(true, [](SettingsFixture& f) {
      // The mode is stored before the controller is made, so that the controller starts from it.
      SpotlightIndexingPreference::persistMode(SpotlightIndexingMode::systemWideDisabled, *f.h.defaults,
                                               SpotlightIndexingPreference::modeKey,
                                               SpotlightIndexingPreference::defaultKey);
      SpotlightIndexingController::Configuration c;
      c.executor = std::make_shared<HeldSpotlightSystem>();
      c.projectExclusionExecutor = std::make_shared<UnavailableSpotlightProjectExclusionExecutor>();
      c.projectExclusionsAreAvailable = true;
      f.environment.spotlight = SpotlightIndexingController::make(f.h.actor, *f.h.defaults, c);
    });
    f.view.select(SettingsDestination::performance);
    // Being off limits does not hide the state: the checkbox still shows that indexing is disabled
    // system-wide.
    EXPECT_TRUE(named<QCheckBox>(f.view, "settings-disable-spotlight-indexing")->isChecked());
    EXPECT_FALSE(named<QCheckBox>(f.view, "settings-disable-spotlight-indexing")->isEnabled());
    EXPECT_FALSE(named<QCheckBox>(f.view, "settings-exclude-projects-from-spotlight")->isEnabled());
    EXPECT_EQ(named<QLabel>(f.view, "settings-spotlight-mode-status")->accessibleDescription(),
              "project exclusions off, system-wide disable on");
  }
  // The system control exists: a change shows busy while it runs, then its failure, each as the
  // controller publishes it.
  auto system = std::make_shared<HeldSpotlightSystem>();
  // The test keeps its own share of the system object, so it can give the held answer after the
  // controller has received the executor.
  SettingsFixture f(true, [&](SettingsFixture& f) {
    // Normal mode means that neither option is on, so the click below asks for the system-wide
    // disable.
    SpotlightIndexingPreference::persistMode(SpotlightIndexingMode::normal, *f.h.defaults,
                                             SpotlightIndexingPreference::modeKey,
                                             SpotlightIndexingPreference::defaultKey);
    SpotlightIndexingController::Configuration c;
    c.executor = system;
    c.projectExclusionExecutor = std::make_shared<UnavailableSpotlightProjectExclusionExecutor>();
    c.isAvailable = true;
    f.environment.spotlight = SpotlightIndexingController::make(f.h.actor, *f.h.defaults, c);
  });
  f.view.select(SettingsDestination::performance);
  EXPECT_FALSE(named<QCheckBox>(f.view, "settings-exclude-projects-from-spotlight")->isEnabled());
  EXPECT_EQ(named<QLabel>(f.view, "settings-spotlight-error-status"), nullptr);
  named<QCheckBox>(f.view, "settings-disable-spotlight-indexing")->click();
  // From here the command is held open, which keeps the controller busy long enough to check the
  // progress and the locked checkbox.
  ASSERT_TRUE(f.h.runUntil([&] { return system->answer != nullptr; }));
  QCoreApplication::processEvents();
  EXPECT_NE(named<QWidget>(f.view, "settings-spotlight-progress"), nullptr);
  EXPECT_FALSE(named<QCheckBox>(f.view, "settings-disable-spotlight-indexing")->isEnabled());
  // Delivers the cancelled authorization, and the wait that follows lets the controller finish
  // handling it.
  system->answer();
  ASSERT_TRUE(f.h.runUntil([&] { return !f.environment.spotlight->isBusy(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(named<QWidget>(f.view, "settings-spotlight-progress"), nullptr);
  // A failed change must not stick: the checkbox returns to unchecked and can be used again for
  // another try.
  EXPECT_FALSE(named<QCheckBox>(f.view, "settings-disable-spotlight-indexing")->isChecked());
  EXPECT_TRUE(named<QCheckBox>(f.view, "settings-disable-spotlight-indexing")->isEnabled());
  ASSERT_NE(named<QLabel>(f.view, "settings-spotlight-error-status"), nullptr);
  // Compared with the controller's own message and not with a fixed text, so the wording can
  // change without touching this test.
  EXPECT_EQ(named<QLabel>(f.view, "settings-spotlight-error-status")->accessibleName(),
            QString::fromStdString(*f.environment.spotlight->statusMessage()));
}

TEST(SettingsView, TheAIToolsSwitchesAreTheCodexControllers) {
  SettingsFixture f(true);
  QTest::mouseClick(named<QPushButton>(f.view, "settings-destination-ai-tools"), Qt::LeftButton);
  auto* shortcuts = named<QCheckBox>(f.view, "settings-show-codex-shortcuts-in-overview");
  ASSERT_TRUE(shortcuts);
  // Remembered before any click, because the end of the test compares against it whatever the
  // starting value is.
  const bool automation = f.h.store->showsCodexAutomationThreads();
  // Brings the shortcuts to "on" from either starting state, so the later click always turns them
  // off.
  if (!shortcuts->isChecked()) {
    shortcuts->click();
    f.view.refresh(*f.h.store);
  }
  EXPECT_TRUE(named<QCheckBox>(f.view, "settings-show-codex-automation-threads")->isEnabled());
  saveScreenshot(f.view, "settings-ai-tools");
  named<QCheckBox>(f.view, "settings-show-codex-shortcuts-in-overview")->click();
  f.view.refresh(*f.h.store);
  EXPECT_FALSE(f.h.store->showsCodexOverviewShortcuts());
  // The stored key is checked literally: renaming it would lose the choice that users have already
  // saved.
  EXPECT_EQ(f.h.defaults->object("overviewShowsCodexShortcuts.v1"), UserDefaults::Value(false));
  // Off limits while the shortcuts are off, and its stored value stays.
  auto* threads = named<QCheckBox>(f.view, "settings-show-codex-automation-threads");
  EXPECT_FALSE(threads->isEnabled());
  // Compared with the remembered value and not with false: turning the shortcuts off locks this
  // switch but must not reset it.
  EXPECT_EQ(threads->isChecked(), automation);
  EXPECT_EQ(f.h.store->showsCodexAutomationThreads(), automation);
}

}  // namespace
}  // namespace velmora::mac
