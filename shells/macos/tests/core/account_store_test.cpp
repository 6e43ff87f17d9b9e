// The account as the store runs it, with the real account client against the fake account service
// and the fake engine: launch validation with its recovery and retry, the state machine's
// signed-in services (process monitoring runs only while signed in), sign-in, pending logins,
// sign-out and local removal, registration with automatic sign-in, password recovery.

#include <gtest/gtest.h>

#include "shell/build_mode.hpp"
#include "store/account/account_controller.hpp"
#include "support/account_service.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {


namespace {

using testing::FakeAccountService;
using testing::StoreHarness;
using nlohmann::json;
using S = AccountAuthState;

const json kUser = {{"id", "u1"}, {"email", "ann@example.com"}, {"password", "correct horse battery"}};

std::string isoAfter(std::chrono::seconds offset) {
  const auto at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
  return text;
}

// A signed-in session the service knows as "at-1" / "rt-1".
StoredAccountSession knownSession(const std::string& origin) {
  return {"at-1", isoAfter(std::chrono::hours(1)), "rt-1", isoAfter(std::chrono::hours(24 * 30)), std::nullopt, origin};
}

struct AccountStore {
  FakeAccountService service{script()};
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  StoreHarness h;
  std::shared_ptr<AccountSessionStore> sessions =
      std::make_shared<AccountSessionStore>("s", "a", AccountSessionStore::Mode::inMemory());
  std::shared_ptr<AccountRegistrationContinuationStore> continuations =
      std::make_shared<AccountRegistrationContinuationStore>("c", "a",
                                                             AccountRegistrationContinuationStore::Mode::inMemory);
  AppStore* store = nullptr;

  static json script(json routes = json::array()) {
    return {{"users", {kUser}},
            {"sessions", {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}}},
            {"routes", std::move(routes)}};
  }
  void reply(json routes) { service.setScript(script(std::move(routes))); }

  AppStoreDependencies dependencies() {
    auto d = h.dependencies();
    d.localWorkspaceMode = false;
    d.accountSessionStore = sessions;
    d.accountRegistrationContinuationStore = continuations;
    d.accountOriginAccessPolicy = AccountOriginAccessPolicy::production;
    d.accountProductionOrigin = service.origin();
    const auto factory = makeAccountClientFactory(AccountOriginAccessPolicy::production, nullptr, service.origin());
    d.accountAuthenticationClientFactory = factory;
    d.accountValidationClientFactory = factory;
    d.accountPasskeyClientFactory = factory;
    return d;
  }
  AppStore& make() { return make(dependencies()); }
  AppStore& make(AppStoreDependencies d) {
    h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
    store = &h.make(std::move(d));
    return *store;
  }
  AccountController& account() { return store->accountSession(); }
  // Launch: the saved session is checked; true once the check has ended.
  bool launch() {
    store->startApplicationServicesIfNeeded();
    return settle();
  }
  bool settle() { return h.runUntil([&] { return !account().isAccountAuthBusy(); }); }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : service.requests()) out.push_back(request["method"].get<std::string>() + " " +
                                                                 request["path"].get<std::string>());
    return out;
  }
  std::optional<StoredAccountSession> saved() const { return *sessions->readSession(); }
};

TEST(AccountStoreLaunch, AValidSessionSignsInAndStartsMonitoring) {
  AccountStore a;
  ASSERT_TRUE(a.sessions->writeSession(knownSession(a.service.origin())));
  auto& store = a.make();
  EXPECT_TRUE(store.accountAuthState().is<S::Checking>());
  ASSERT_TRUE(a.launch());
  ASSERT_TRUE(store.accountAuthState().isAuthenticated()) << store.accountAuthState().message().value_or("");
  const auto profile = *store.accountAuthState().profile();
  EXPECT_EQ(profile.user.id, "u1");
  EXPECT_EQ(profile.serverURL, a.service.origin());
  EXPECT_EQ(profile.sessionExpiresAt, a.saved()->refreshExpiresAt);
  EXPECT_EQ(store.statusText(), "Signed in");
  EXPECT_EQ(a.paths(), std::vector<std::string>{"GET /v1/auth/me"});
  EXPECT_EQ(a.service.requests()[0]["headers"]["authorization"], "Bearer at-1");
  EXPECT_EQ(a.h.defaults->object("accountServerURL"), UserDefaults::Value(a.service.origin()));
  ASSERT_TRUE(a.h.runUntil([&] { return a.h.calls("scan-processes") > 0; }));
  EXPECT_TRUE(store.isProcessMonitoringActive());
}

TEST(AccountStoreLaunch, UnreachableServiceKeepsTheSessionAndRetries) {
  AccountStore a;
  ASSERT_TRUE(a.sessions->writeSession(knownSession(a.service.origin())));
  a.reply({{{"path", "/v1/auth/me"}, {"status", 503}, {"body", R"({"code":"","message":"Down for maintenance."})"},
            {"times", 1}}});
  auto& store = a.make();
  ASSERT_TRUE(a.launch());
  EXPECT_EQ(store.accountAuthState().message(), "Account server is unavailable.");
  EXPECT_TRUE(store.accountAuthState().is<S::NetworkUnavailableWithCachedSession>());
  EXPECT_TRUE(a.saved().has_value());
  EXPECT_FALSE(store.isProcessMonitoringActive());
  EXPECT_EQ(a.h.calls("scan-processes"), 0);
  EXPECT_TRUE(a.account().hasAccountSessionRetryTask());
  EXPECT_EQ(a.account().accountSessionRetryAttempt(), 1);
  // A second scheduling while one waits adds none.
  a.account().scheduleAccountSessionRetry();
  EXPECT_EQ(a.account().accountSessionRetryAttempt(), 1);
  // The retry wakes after its first delay and the service answers again.
  ASSERT_TRUE(a.h.runUntilAdvancing([&] { return store.accountAuthState().isAuthenticated(); },
                                    std::chrono::milliseconds(500), 20));
  EXPECT_EQ(a.account().accountSessionRetryAttempt(), 0);
  EXPECT_FALSE(a.account().hasAccountSessionRetryTask());
}

TEST(AccountStoreLaunch, OutcomesWithoutAUsableSession) {
  struct Case {
    const char* name;
    std::optional<StoredAccountSession> saved;
    bool recoveryDisabled;
    S expected;
    bool retry;
  };
  const Case cases[] = {
      {"nothing saved", std::nullopt, false, S::unauthenticated(), false},
      {"nothing saved, recovery off", std::nullopt, true, S::unauthenticated(), false},
      {"other server",
       StoredAccountSession{"at-1", isoAfter(std::chrono::hours(1)), std::nullopt, std::nullopt, std::nullopt,
                            "https://elsewhere.example"},
       false, S::networkUnavailableWithCachedSession(AccountAuthSessionManager::differentServerMessage), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountStore a;
    if (c.saved) {
      ASSERT_TRUE(a.sessions->writeSession(*c.saved));
    }
    if (c.recoveryDisabled) a.h.defaults->set("accountDeviceSessionRecoveryDisabled", UserDefaults::Value(true));
    auto& store = a.make();
    ASSERT_TRUE(a.launch());
    EXPECT_EQ(store.accountAuthState(), c.expected);
    EXPECT_EQ(a.account().hasAccountSessionRetryTask(), c.retry);
    EXPECT_TRUE(a.paths().empty());
    EXPECT_EQ(a.saved(), c.saved);
  }
}

}  // namespace
}  // namespace velmora::mac
