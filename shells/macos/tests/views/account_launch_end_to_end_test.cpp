// The production app signs in at launch with the session stored in its Keychain stand-in: a
// trusted production copy of the built bundle whose origin is the fake account service and whose
// engine is the fake engine. The service gets GET /v1/auth/me with the stored token and the engine
// is asked for `scan-processes` (process monitoring runs only signed in); with the service gone,
// no scan runs and the session stays stored. No token reaches the app's output.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QTest>

#include "private_state/account_session_store.hpp"
#include "qt_application.hpp"
#include "qt_main_actor.hpp"
#include "shell.hpp"
#include "shell/build_mode.hpp"
#include "store_bridge.hpp"
#include "support/account_service.hpp"
#include "support/store_harness.hpp"
#include "views/production_bundle.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::waitFor;

// Checks the stored-session sign-in from two sides. One struct starts the app as a separate
// process and judges it by what it leaves outside itself: the service's requests, the engine's
// calls file, a socket and the log. The other builds store, bridge and shell inside the test
// process and looks at the widgets. In both, the engine's script and the session have to be
// written before the app starts, and the session carries the origin of the service that the app is
// pointed at.
const std::string kAccess = "at_stored_8c41e2b7";
const std::string kRefresh = "rt_stored_19d0f6a3";

// Expiry times count from now, so the access token has its hour left whenever the test runs.
std::string isoAfter(std::chrono::seconds offset) { return testing::accountTimestampAfter(offset); }

// The session as the app's own store keeps it, in the copy's home.
void storeSession(const fs::path& home, const std::string& origin) {
  // The override comes before the store and is destroyed after it, so the store works on the
  // copy's home and not on that of the test process.
  testing::ScopedEnv inHome("HOME", home.string());
  AccountSessionStore store(AccountSessionStore::defaultService, AccountSessionStore::defaultAccount,
                            AccountSessionStore::Mode::keychain());
  ASSERT_TRUE(store.writeSession(
      {kAccess, isoAfter(std::chrono::hours(1)), kRefresh, isoAfter(std::chrono::hours(24 * 20)), std::nullopt, origin}));
}

std::optional<StoredAccountSession> storedSession(const fs::path& home) {
  testing::ScopedEnv inHome("HOME", home.string());
  AccountSessionStore store(AccountSessionStore::defaultService, AccountSessionStore::defaultAccount,
                            AccountSessionStore::Mode::keychain());
  auto read = store.readSession();
  // A failed read and an empty store both come back as nullopt, so `has_value()` covers the two at
  // once.
  return read ? *read : std::nullopt;
}

// The member order matters: `home` and `scripts` are derived from `dir`, and `copy`, declared
// last, is destroyed first, while its files still have their directory.
struct ProductionLaunch {
  testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path scripts = dir.path() / "engine-scripts";
  testing::RunningCopy copy;

  // The report must exist before the copy's first scan. The script file bears the name of the
  // engine command, and its `out-file:` line points at the report.
  ProductionLaunch() {
    fs::create_directories(scripts);
    testing::writeFile(scripts / "report.json", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}) + "\n");
    testing::writeFile(scripts / "scan-processes", "out-file:" + (scripts / "report.json").string() + "\n");
  }
  // The origin goes into the bundle, while the CA and the script directory are handed over at
  // start. A copy can therefore be started for a service that has already stopped, as long as its
  // CA file was kept.
  void start(const std::string& origin, const fs::path& ca) {
    const fs::path executable = testing::productionBundle(dir.path() / "bundle", origin, testing::fakeEngine());
    testing::startCopy(copy, executable, home, ca, {"FAKE_ENGINE_SCRIPT_DIR=" + scripts.string()});
  }
  // The size of the calls file is taken as the number of scans, one byte for each: 3 bytes read as
  // 3. A missing file means that no scan has run yet and gives 0.
  int scans() const {
    struct stat st {};
    return ::stat((scripts / "scan-processes.calls").c_str(), &st) == 0 ? static_cast<int>(st.st_size) : 0;
  }
  bool listening() const {
    return fs::exists(home / "Library/Application Support/Velmora/ApplicationInstances/production/activate.sock");
  }
  // Call it after `copy.stop()`, so that the log also holds what the app wrote while ending.
  void expectNoToken() {
    const std::string output = testing::readFile(copy.log);
    EXPECT_EQ(output.find(kAccess), std::string::npos);
    EXPECT_EQ(output.find(kRefresh), std::string::npos);
  }
};

TEST(AccountLaunchEndToEnd, AStoredSessionSignsInAtLaunchAndStartsMonitoring) {
  if (::geteuid() != 0) GTEST_SKIP() << "the production signature stand-in needs a root-owned manifest";
  testing::FakeAccountService service(
      {{"users", {{{"id", "u1"}, {"email", "ann@example.com"}, {"password", "pw"}}}},
       {"sessions", {{{"access_token", kAccess}, {"refresh_token", kRefresh}, {"user", "u1"}}}}});
  ProductionLaunch launch;
  storeSession(launch.home, service.origin());
  launch.start(service.origin(), service.caFile());
  // Scanning needs a signed-in account, so the first scan also tells that the service has
  // answered. The requests can be read below without a further wait.
  ASSERT_TRUE(waitFor([&] { return launch.scans() > 0; }, 30)) << testing::readFile(launch.copy.log);
  const auto requests = service.requests();
  ASSERT_FALSE(requests.empty());
  // The check has to be the very first request: a token renewal before it would fail here.
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/v1/auth/me");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer " + kAccess);
  launch.copy.stop();
  // Read once the copy has ended, so nothing can still change the session: signing in with it must
  // leave it stored.
  EXPECT_TRUE(storedSession(launch.home).has_value());
  launch.expectNoToken();
}

TEST(AccountLaunchEndToEnd, WithTheServiceGoneTheSessionStaysAndNothingIsMonitored) {
  if (::geteuid() != 0) GTEST_SKIP() << "the production signature stand-in needs a root-owned manifest";
  ProductionLaunch launch;
  std::string origin;
  fs::path ca = launch.dir.path() / "ca.pem";
  {
    testing::FakeAccountService service;
    origin = service.origin();
    // The CA is needed after the service object is gone, so it is copied to the launch's own
    // directory.
    fs::copy_file(service.caFile(), ca);
  }  // stopped: its port refuses connections now
  storeSession(launch.home, origin);
  launch.start(origin, ca);
  // With no service there is no request to wait for, so the socket marks the end of start-up. The
  // three seconds below then count from a running app and take in the first retry as well.
  ASSERT_TRUE(waitFor([&] { return launch.listening(); }, 30)) << testing::readFile(launch.copy.log);
  // The check ends at once (connection refused) and its first retry comes a second later.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(launch.scans(), 0);
  launch.copy.stop();
  const auto kept = storedSession(launch.home);
  ASSERT_TRUE(kept.has_value());
  // The token is compared too, since another session in its place would also have a value.
  EXPECT_EQ(kept->accessToken, kAccess);
  launch.expectNoToken();
}

// ---- The window over a production store ----------------------------------------------------------------

struct ProductionWindow {
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  fs::path scripts = dir.path() / "engine-scripts";
  testing::ScopedEnv engineScripts{"FAKE_ENGINE_SCRIPT_DIR", scripts.string()};
  QtMainActor actor{&testing::application()};
  // Shared with the store, so a test can read the session back after the app has worked with it.
  std::shared_ptr<AccountSessionStore> sessions =
      std::make_shared<AccountSessionStore>("s", "a", AccountSessionStore::Mode::inMemory());
  std::shared_ptr<AppStore> store;
  std::unique_ptr<StoreBridge> bridge;
  std::unique_ptr<Shell> shell;

  void open(const std::string& origin) {
    fs::create_directories(scripts);
    testing::writeFile(scripts / "report.json", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}) + "\n");
    testing::writeFile(scripts / "scan-processes", "out-file:" + (scripts / "report.json").string() + "\n");
    ASSERT_TRUE(sessions->writeSession({kAccess, isoAfter(std::chrono::hours(1)), kRefresh,
                                        isoAfter(std::chrono::hours(24 * 20)), std::nullopt, origin}));
    AppStoreDependencies d;
    d.actor = &actor;
    d.userDefaults = std::make_shared<UserDefaults>(dir.path() / "Library/Preferences/com.dunmere.velmora.json");
    d.localWorkspaceMode = false;
    d.accountSessionStore = sessions;
    d.accountRegistrationContinuationStore = std::make_shared<AccountRegistrationContinuationStore>(
        "c", "a", AccountRegistrationContinuationStore::Mode::inMemory);
    // The same origin goes into the session, the store's production origin and the client factory.
    // They have to agree for the stored session to belong to the service that the client talks to.
    d.accountOriginAccessPolicy = AccountOriginAccessPolicy::production;
    d.accountProductionOrigin = origin;
    d.accountValidationClientFactory = makeAccountClientFactory(AccountOriginAccessPolicy::production, nullptr, origin);
    d.accountAuthenticationClientFactory = d.accountValidationClientFactory;
    d.bundle = AppBundle::forExecutable(testing::fakeEngine());
    d.environment = {{"HOME", dir.path().string()}, {"VELMORA_CLI_PATH", testing::fakeEngine()}};
    d.processName = "VelmoraMac";
    d.homeDirectory = dir.path().string();
    d.currentDirectory = dir.path().string();
    store = AppStore::make(std::move(d));
    bridge = std::make_unique<StoreBridge>(store);
    shell = std::make_unique<Shell>(*bridge, SoftwareUpdateController::make(AppBundle::forExecutable(testing::fakeEngine())),
                                    [] {});
    // The window is up before the services start, so the checking screen can be seen as soon as
    // `open()` returns.
    shell->show();
    store->startApplicationServicesIfNeeded();
  }
  // Takes things down from the outside in: the shell refers to the bridge, and the bridge to the
  // store. The wait then lets running actor tasks finish while `actor` still exists, because
  // members are destroyed only after this body. `store` is null if `open()` returned early.
  ~ProductionWindow() {
    shell.reset();
    bridge.reset();
    if (store) store->stopProcessPolling();
    store.reset();
    EXPECT_TRUE(QTest::qWaitFor([] { return ActorTask::liveCount() == 0; }, 20000));
  }
  // The account screen showing now ("account-checking", "account-reconnect"), if one is.
  QString accountScreen() const {
    for (const char* name : {"account-checking", "account-reconnect"}) {
      // `findChild` also returns hidden widgets, hence the visibility test. With neither screen
      // showing, the result is an empty string.
      auto* screen = shell->window().findChild<QWidget*>(name);
      if (screen && screen->isVisible()) return name;
    }
    return {};
  }
  // The reconnect screen's server line, in full.
  QString reconnectServer() const {
    auto* screen = shell->window().findChild<QWidget*>("account-reconnect");
    if (!screen) return {};
    // The line is recognised by having a tool tip, not by an object name, so an earlier label with
    // a tool tip would be returned in its place.
    for (auto* label : screen->findChildren<QLabel*>())
      if (!label->toolTip().isEmpty()) return label->toolTip();
    return {};
  }
};

TEST(AccountLaunchWindow, LeavesCheckingForTheWorkspaceOrTheReconnectScreen) {
  {
    testing::FakeAccountService service(
        {{"users", {{{"id", "u1"}, {"email", "ann@example.com"}, {"password", "pw"}}}},
         {"sessions", {{{"access_token", kAccess}, {"refresh_token", kRefresh}, {"user", "u1"}}}}});
    // The client runs in this process, so the CA is set in the test's own environment, before the
    // window exists and until after it is gone.
    testing::ScopedEnv trust("SSL_CERT_FILE", service.caFile().string());
    ProductionWindow w;
    w.open(service.origin());
    EXPECT_EQ(w.accountScreen(), "account-checking");
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.store->accountAuthState().isAuthenticated(); }, 10000));
    // The store's state changes first and the window follows through the bridge, so the event loop
    // gets a moment before the screen is read.
    QTest::qWait(50);
    EXPECT_EQ(w.accountScreen(), "");
  }
  {
    std::string origin;
    fs::path ca;
    testing::TempDir keep;
    {
      testing::FakeAccountService service;
      origin = service.origin();
      ca = keep.path() / "ca.pem";
      fs::copy_file(service.caFile(), ca);
    }
    testing::ScopedEnv trust("SSL_CERT_FILE", ca.string());
    ProductionWindow w;
    w.open(origin);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return w.store->accountAuthState().is<AccountAuthState::NetworkUnavailableWithCachedSession>(); }, 10000));
    QTest::qWait(50);
    EXPECT_EQ(w.accountScreen(), "account-reconnect");
    EXPECT_EQ(w.reconnectServer(), QString::fromStdString(origin));
    // The outer `*` unwraps the read's result; what is tested is whether a session is in it.
    EXPECT_TRUE(*w.sessions->readSession());
  }
}

}  // namespace
}  // namespace velmora::mac

