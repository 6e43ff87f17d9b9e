// Desktop notifications end to end, in the sealed app under Xvfb with the real engine and the fake
// notification server on a private bus: the fixture server started from the Overview card makes
// "Velmora" notifications with the engine's bodies, each posted once and acknowledged (the engine's
// next list is empty); with "Lifecycle alerts" off the next start's events are acknowledged
// without a notification; with no notification server nothing is acknowledged and Settings says
// notifications are unavailable.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <set>

#include "engine_client/process_scanner_client.hpp"
#include "overview_object_names.hpp"
#include "overview_page.hpp"
#include "platform/desktop_notifications/freedesktop_notifications.hpp"
#include "qt_application.hpp"
#include "qt_main_actor.hpp"
#include "runner/engine_binary_locator.hpp"
#include "settings_view.hpp"
#include "shell/main_content.hpp"
#include "support/engine_fixtures.hpp"
#include "support/mac_test_support.hpp"
#include "support/notification_bus.hpp"
#include "views/launchable_project.hpp"
#include "views/sealed_app_window.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
namespace N = OverviewObjectNames;

constexpr const char* kHomeVariable = "VELMORA_NOTIFICATIONS_E2E_HOME";

TEST(NotificationsEndToEnd, ServerEventsReachTheDesktopOnceUnderXvfb) {
  testing::TempDir dir;
  const fs::path home = dir.path();
  const auto port = testing::freePortPair();
  testing::makeFakeJdk(home / "jdk");
  testing::makeLaunchableProject(home / "Projects/alpha", home / "jdk", port);
  testing::writeFile(home / "engine.toml",
                     "[monitoring]\nenabled = true\npoll_interval_ms = 50\nstartup_timeout_seconds = 20\n");

  platform::SpawnRequest request;
  request.program = testing::signedBundleOfThisTest(home / "bundle").string();
  request.argv = {request.program, "--gtest_also_run_disabled_tests",
                  "--gtest_filter=NotificationsEndToEndRun.DISABLED_StartStopAndTheSwitch"};
  for (auto& variable : platform::current_environment())
    if (!variable.starts_with("QT_QPA_PLATFORM=") &&
        (!variable.starts_with("VELMORA_") || variable.starts_with("VELMORA_SCREENSHOT_")))
      request.env.push_back(variable);
  request.env.push_back("QT_QPA_PLATFORM=xcb");
  request.env.push_back(std::string(kHomeVariable) + "=" + home.string());
  const auto run = testing::runLoggedOnScreen(std::move(request), "1280x900", home / "run.log", 240);
  EXPECT_TRUE(run.ended) << "the run did not start or end within 240 s";
  EXPECT_TRUE(run.exitedZero) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// The run itself, in the signed app under Xvfb; it runs only when started by the test above.
TEST(NotificationsEndToEndRun, DISABLED_StartStopAndTheSwitch) {
  const char* homeVariable = std::getenv(kHomeVariable);
  if (!homeVariable) GTEST_SKIP() << "started by NotificationsEndToEnd only";
  const fs::path home = homeVariable;
  ::setenv("HOME", home.c_str(), 1);
  testing::application();
  const std::string root = (home / "Projects/alpha").string();

  testing::PrivateNotificationBus bus;
  QtMainActor actor{&testing::application()};
  auto host = testing::sealedAppStoreHost(actor, home);
  host.userDefaults->set(StoredCommandSettings::configPathKey, (home / "engine.toml").string());
  host.userDefaults->set(NativeSystemNotificationPreference::lifecycleAlertsKey, UserDefaults::Value(true));
  host.desktopNotifications = freedesktopNotificationService(bus.address());
  testing::SealedAppWindow app(actor, host);
  const auto& store = app.store;

  // The engine's pending desktop records, listed as the app lists them (this test is the signed app).
  const auto pending = [&]() -> std::optional<std::size_t> {
    auto engine = EngineBinaryLocator::resolve(host.environment, host.bundle, host.currentDirectory);
    if (!engine) return std::nullopt;
    ProcessScannerClient client(std::make_shared<EngineCommandRunner>());
    auto listed = client.listNativeMacOSLifecycleNotifications(*engine, 15);
    if (!listed) return std::nullopt;
    return listed->size();
  };
  const auto card = [&]() -> OverviewProjectCard* {
    for (auto* widget : app.window().findChildren<QWidget*>("page-overview"))
      if (auto* page = dynamic_cast<OverviewPage*>(widget))
        for (const auto& [id, found] : page->cards())
          if (found->model().group.ide.projectRoot() == root) return found;
    return nullptr;
  };
  const auto primary = [&]() -> QAbstractButton* {
    OverviewProjectCard* shown = card();
    if (!shown) return nullptr;
    auto buttons = shown->findChildren<QAbstractButton*>(QRegularExpression(QString("^") + N::serverPrimary));
    return buttons.size() == 1 && buttons[0]->isVisible() ? buttons[0] : nullptr;
  };
  const auto says = [&](const char* name) {
    QAbstractButton* button = primary();
    return button && button->accessibleName() == name && button->isEnabled();
  };
  // Starts the server from the card, waits until it is ready, and stops it.
  const auto startAndStop = [&] {
    ASSERT_TRUE(QTest::qWaitFor([&] { return says("Start server"); }, 60000)) << store->statusText();
    QTest::mouseClick(primary(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return card() && card()->model().runtimeStatus == ProjectRuntimeStatus::ready; }, 60000))
        << store->statusText() << " / " << store->output();
    ASSERT_TRUE(QTest::qWaitFor([&] { return says("Stop server"); }, 10000));
    QTest::mouseClick(primary(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return says("Start server") && card()->model().group.servers.empty(); },
                                60000))
        << store->statusText();
  };
  auto& notifications = store->notifications();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return notifications.systemNotificationAuthorizationStatus() == SystemNotificationAuthorizationStatus::authorized; },
      10000));

  // 1. Posted once each and acknowledged: the engine lists nothing afterwards.
  startAndStop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return pending() == std::size_t{0} && !bus.notifications().empty(); }, 60000))
      << bus.notifications().size();
  QTest::qWait(1000);  // a later drain posts nothing again
  const auto posted = bus.notifications();
  std::set<std::string> bodies;
  for (const auto& n : posted) {
    EXPECT_EQ(n.app, "Velmora");
    EXPECT_EQ(n.summary, "Velmora");
    EXPECT_EQ(n.urgency, 2);
    EXPECT_FALSE(n.body.empty());
    EXPECT_TRUE(bodies.insert(n.body).second) << "posted twice: " << n.body;
  }
  EXPECT_GE(posted.size(), 2u) << "a start and a stop";

  // 2. The switch off: the next start's events are acknowledged and nothing is posted.
  notifications.setSystemLifecycleNotificationsEnabled(false);
  startAndStop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return pending() == std::size_t{0}; }, 60000));
  QTest::qWait(500);
  EXPECT_EQ(bus.notifications().size(), posted.size());

  // 3. No notification server: nothing is acknowledged, and Settings says so.
  bus.stopServer();
  notifications.setSystemLifecycleNotificationsEnabled(true);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return notifications.systemNotificationAuthorizationStatus() == SystemNotificationAuthorizationStatus::unavailable; },
      10000));
  startAndStop();
  QTest::qWait(1500);
  const auto left = pending();
  ASSERT_TRUE(left.has_value());
  EXPECT_GE(*left, 1u);
  EXPECT_TRUE(notifications.systemLifecycleNotificationsEnabled());
  const auto settings = [&]() -> SettingsView* {
    for (auto* widget : app.window().findChildren<QWidget*>("page-settings"))
      if (auto* view = dynamic_cast<SettingsView*>(widget)) return view;
    return nullptr;
  };
  store->selection.set(AppStore::Selection::settings);
  ASSERT_TRUE(QTest::qWaitFor([&] { return settings() != nullptr; }, 5000));
  settings()->select(SettingsDestination::notifications);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return app.window().findChild<QLabel*>("settings-inline-feedback-message") != nullptr; }, 5000));
  EXPECT_EQ(app.window().findChild<QLabel*>("settings-inline-feedback-message")->text(),
            "System notifications require the bundled Velmora app.");
  EXPECT_FALSE(app.window().findChild<QCheckBox*>("settings-system-server-lifecycle-notifications")->isEnabled());

  app.quit();
}

}  // namespace
}  // namespace velmora::mac
