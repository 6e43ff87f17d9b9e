// The account as the store runs it, with the real account client against the fake account service
// and the fake engine: launch validation with its recovery and retry, the state machine's
// signed-in services (process monitoring runs only while signed in), sign-in, pending logins,
// sign-out and local removal, registration with automatic sign-in, password recovery.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "account/legal_document_store.hpp"
#include "digest/sha256.hpp"
#include "json/parse.hpp"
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
// Held for an e-mailed code ("123456").
const json kHeldUser = {{"id", "u2"}, {"email", "bob@example.com"}, {"password", "  spaced password "}, {"step_up", true}};
namespace fs = std::filesystem;

std::string isoAfter(std::chrono::seconds offset) { return testing::accountTimestampAfter(offset); }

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
    return {{"users", {kUser, kHeldUser}},
            {"sessions", {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}}},
            {"routes", std::move(routes)}};
  }
  void reply(json routes) { service.setScript(script(std::move(routes))); }
  json lastBody(const std::string& path) const {
    json found;
    for (const auto& r : service.requests())
      if (r["path"] == path) found = json::parse(r["body"].get<std::string>(), nullptr, false);
    return found;
  }
  const AccountPendingLogin* pending() const {
    const auto* p = std::get_if<S::PendingLogin>(&store->accountAuthState().value);
    return p ? &p->login : nullptr;
  }
  // Signs in with the password and waits for the outcome.
  bool signIn(const std::string& email, const std::string& password) {
    account().loginAccount(service.origin(), email, password);
    return settle();
  }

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

// ---- Password sign-in and pending logins -----------------------------------------------------------

TEST(AccountStoreSignIn, APasswordSignInStartsTheSignedInServices) {
  AccountStore a;
  a.h.defaults->set("accountDeviceSessionRecoveryDisabled", UserDefaults::Value(true));
  auto& store = a.make();
  a.account().applyAccountAuthState(S::unauthenticated(), std::nullopt, false);
  ASSERT_TRUE(a.signIn("  ann@example.com \n", "correct horse battery"));
  ASSERT_TRUE(store.accountAuthState().isAuthenticated()) << store.accountAuthState().message().value_or("");
  EXPECT_EQ(a.lastBody("/v1/auth/login")["email"], "ann@example.com");
  EXPECT_EQ(a.saved()->serverOrigin, a.service.origin());
  EXPECT_FALSE(a.account().isAccountDeviceSessionRecoveryDisabled());
  EXPECT_FALSE(a.h.defaults->object("accountDeviceSessionRecoveryDisabled"));
  EXPECT_EQ(store.statusText(), "Signed in");
  ASSERT_TRUE(a.h.runUntil([&] { return a.h.calls("scan-processes") > 0; }));
}

TEST(AccountStoreSignIn, AWrongPasswordKeepsTheUserSignedOut) {
  AccountStore a;
  auto& store = a.make();
  ASSERT_TRUE(a.signIn("ann@example.com", "wrong"));
  EXPECT_EQ(store.accountAuthState(), S::unauthenticated("Incorrect password."));
  EXPECT_FALSE(store.isProcessMonitoringActive());
  EXPECT_FALSE(a.saved());
}

TEST(AccountStoreSignIn, AHeldSignInIsApprovedWithTheEmailedCode) {
  AccountStore a;
  auto& store = a.make();
  ASSERT_TRUE(a.signIn("bob@example.com", "  spaced password "));
  ASSERT_NE(a.pending(), nullptr);
  EXPECT_EQ(a.lastBody("/v1/auth/login")["password"], "  spaced password ");
  EXPECT_EQ(store.statusText(), "Waiting for sign-in approval");
  EXPECT_TRUE(a.account().hasPendingLoginPollTask());
  EXPECT_FALSE(store.isProcessMonitoringActive());
  // Codes that are not six digits are ignored without a word.
  for (const char* code : {"12345", "1234567", "12345a"}) {
    a.account().decidePendingLoginByEmail(code, true);
    EXPECT_FALSE(a.account().isAccountAuthBusy()) << code;
  }
  a.account().decidePendingLoginByEmail(" 123456 ", true);
  EXPECT_TRUE(a.account().isAccountAuthBusy());
  ASSERT_TRUE(a.settle());
  ASSERT_TRUE(store.accountAuthState().isAuthenticated()) << store.accountAuthState().message().value_or("");
  EXPECT_EQ(a.lastBody("/v1/auth/pending-logins/email-decisions")["decision"], "approve");
  EXPECT_EQ(store.accountAuthState().profile()->user.id, "u2");
  EXPECT_TRUE(a.saved().has_value());
  EXPECT_FALSE(a.account().hasPendingLoginPollTask());
}

TEST(AccountStoreSignIn, ARefusedCodeKeepsWaitingAndPollingGoesOn) {
  AccountStore a;
  auto& store = a.make();
  ASSERT_TRUE(a.signIn("bob@example.com", "  spaced password "));
  ASSERT_NE(a.pending(), nullptr);
  a.reply({{{"path", "/v1/auth/pending-logins/email-decisions"}, {"status", 429},
            {"body", R"({"code":"","message":"slow down"})"}}});
  a.account().decidePendingLoginByEmail("654321", false);
  ASSERT_TRUE(a.settle());
  ASSERT_NE(a.pending(), nullptr);
  EXPECT_EQ(a.lastBody("/v1/auth/pending-logins/email-decisions")["decision"], "deny");
  EXPECT_EQ(a.account().pendingLoginMessage(), "Too many code attempts. Wait before trying again.");
  EXPECT_TRUE(a.account().hasPendingLoginPollTask());
  // The poll runs on its interval and keeps the waiting screen.
  const auto polls = [&] {
    int n = 0;
    for (const auto& r : a.service.requests()) n += r["path"] == "/v1/auth/pending-logins/status";
    return n;
  };
  ASSERT_TRUE(a.h.runUntilAdvancing([&] { return polls() >= 1; }, std::chrono::milliseconds(500), 10));
  EXPECT_NE(a.pending(), nullptr);
  EXPECT_EQ(store.statusText(), "Waiting for sign-in approval");
}

TEST(AccountStoreSignIn, AParkedPendingLoginContinuesOnlyForTheSameAddress) {
  AccountStore a;
  a.make();
  ASSERT_TRUE(a.signIn("bob@example.com", "  spaced password "));
  ASSERT_NE(a.pending(), nullptr);
  const auto held = *a.pending();
  a.account().returnToSignInFromPendingLogin(" bob@example.com ");
  EXPECT_EQ(a.store->accountAuthState(), S::unauthenticated());
  ASSERT_TRUE(a.account().parkedAccountPendingLogin());
  EXPECT_EQ(a.account().parkedAccountPendingLogin()->normalizedEmail, "bob@example.com");
  EXPECT_FALSE(a.account().hasPendingLoginPollTask());

  // A failed attempt with the same address sends the continuation and keeps it parked.
  ASSERT_TRUE(a.signIn("bob@example.com", "wrong"));
  EXPECT_EQ(a.lastBody("/v1/auth/login")["pending_login_continuation"]["pending_login_id"], held.id);
  ASSERT_NE(a.pending(), nullptr);  // the service still holds it
  a.account().returnToSignInFromPendingLogin("bob@example.com");
  ASSERT_TRUE(a.account().parkedAccountPendingLogin());
  // Another address drops it.
  ASSERT_TRUE(a.signIn("ann@example.com", "wrong"));
  EXPECT_FALSE(a.lastBody("/v1/auth/login").contains("pending_login_continuation"));
  EXPECT_FALSE(a.account().parkedAccountPendingLogin());
  // Going back from a state that is not a pending login changes nothing.
  a.account().returnToSignInFromPendingLogin("bob@example.com");
  EXPECT_FALSE(a.account().parkedAccountPendingLogin());
}

TEST(AccountStoreSignIn, PollingWaitsWithinItsBoundsAndEndsQuietlyAtExpiry) {
  using std::chrono::seconds;
  AccountPendingLogin login{"pl", "pending_step_up", "s", "", 0, {"email"}, {}};
  const std::tuple<std::int64_t, seconds, seconds> table[] = {
      {0, seconds(600), seconds(1)}, {120, seconds(600), seconds(30)}, {10, seconds(5), seconds(5)}, {3, seconds(600), seconds(3)}};
  for (const auto& [interval, left, expected] : table) {
    login.pollAfterSeconds = interval;
    EXPECT_EQ(AccountController::pendingLoginPollDelay(login, left), expected) << interval;
  }
  EXPECT_EQ(AccountController::pendingLoginPollDelay(login, std::chrono::nanoseconds(0)), std::chrono::nanoseconds(1));

  AccountStore a;
  auto& store = a.make();
  // The service holds the sign-in for three seconds only and never approves it.
  json held = {{"status", "pending_step_up"},
               {"pending_login",
                {{"id", "pl-9"}, {"status", "pending_step_up"}, {"secret", "pls-9"}, {"expires_at", isoAfter(std::chrono::seconds(3))},
                 {"poll_after_seconds", 1}, {"available_methods", {"email"}}, {"fallback_delivery", json::object()}}}};
  a.reply({{{"path", "/v1/auth/login"}, {"status", 202}, {"body", held.dump()}},
           {{"path", "/v1/auth/pending-logins/status"}, {"status", 202}, {"body", held.dump()}}});
  ASSERT_TRUE(a.signIn("ann@example.com", "correct horse battery"));
  ASSERT_NE(a.pending(), nullptr);
  ASSERT_TRUE(a.h.runUntilAdvancing([&] { return store.accountAuthState() == S::unauthenticated(); },
                                    std::chrono::milliseconds(500), 20));
  EXPECT_FALSE(a.account().hasPendingLoginPollTask());
  EXPECT_FALSE(a.account().pendingLoginMessage());
}

TEST(AccountStoreSignIn, ResendRespectsItsWindowAndCount) {
  AccountStore a;
  a.make();
  ASSERT_TRUE(a.signIn("bob@example.com", "  spaced password "));
  ASSERT_NE(a.pending(), nullptr);
  const auto resends = [&] {
    int n = 0;
    for (const auto& r : a.service.requests()) n += r["path"] == "/v1/auth/pending-logins/email-code/resend";
    return n;
  };
  a.account().resendPendingLoginEmailCode();
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(resends(), 1);
  EXPECT_EQ(a.account().pendingLoginMessage(), "A new code was sent. The previous code no longer works.");
  ASSERT_NE(a.pending(), nullptr);
  EXPECT_EQ(a.pending()->emailResendsRemaining, 2);
  // The service's window is still closed (30 s).
  a.account().resendPendingLoginEmailCode();
  EXPECT_FALSE(a.account().isAccountAuthBusy());
  EXPECT_EQ(resends(), 1);
}

// ---- Sign-out and local removal -------------------------------------------------------------------

// Holds the account authority lock from another process for `seconds`, then lets go; with a
// `replacement` it overwrites the saved session's item with those bytes while it holds the lock.
std::unique_ptr<testing::ChildProcess> foreignAuthority(double seconds, const std::optional<fs::path>& item = {},
                                                        const std::optional<fs::path>& replacement = {}) {
  const std::string lock = AccountAuthorityLock::directory().rootPath();
  std::string script = "exec 9<\"$0\"; flock -x 9; ";
  if (item) script += "cp \"$1\" \"$2\"; ";
  script += "sleep " + std::to_string(seconds);
  std::vector<std::string> argv{"sh", "-c", script, lock};
  if (item) {
    argv.push_back(replacement->string());
    argv.push_back(item->string());
  }
  return std::make_unique<testing::ChildProcess>("/bin/sh", argv, std::vector<std::string>{});
}

TEST(AccountStoreSignOut, SigningOutRemovesLocalAuthorityAndKeepsRecoveryOff) {
  AccountStore a;
  ASSERT_TRUE(a.sessions->writeSession(knownSession(a.service.origin())));
  auto& store = a.make();
  ASSERT_TRUE(a.launch());
  ASSERT_TRUE(store.accountAuthState().isAuthenticated());
  ASSERT_TRUE(a.h.runUntil([&] { return store.isProcessMonitoringActive(); }));
  // Another process holds the authority for a moment: sign-out waits for it.
  auto holder = foreignAuthority(1);
  store.account().logoutAccount();
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(store.accountAuthState(), S::unauthenticated("Signed out."));
  EXPECT_FALSE(a.saved());
  EXPECT_TRUE(a.account().isAccountDeviceSessionRecoveryDisabled());
  EXPECT_EQ(a.h.defaults->object("accountDeviceSessionRecoveryDisabled"), UserDefaults::Value(true));
  EXPECT_FALSE(store.isProcessMonitoringActive());
  EXPECT_EQ(a.lastBody("/v1/auth/logout")["refresh_token"], "rt-1");
}

TEST(AccountStoreSignOut, AnUnreachableServiceOrRefusedOriginStillSignsOutLocally) {
  for (const bool refusedOrigin : {false, true}) {
    SCOPED_TRACE(refusedOrigin);
    AccountStore a;
    ASSERT_TRUE(a.sessions->writeSession(knownSession(a.service.origin())));
    a.reply({{{"path", "/v1/auth/logout"}, {"status", 503}, {"body", ""}}});
    auto& store = a.make();
    if (refusedOrigin) store.accountServerURL.set("https://elsewhere.example");
    store.account().logoutAccount();
    ASSERT_TRUE(a.settle());
    EXPECT_EQ(store.accountAuthState(), S::unauthenticated("Signed out."));
    EXPECT_FALSE(a.saved());
    EXPECT_EQ(a.paths().size(), refusedOrigin ? 0u : 1u);
  }
}

TEST(AccountStoreSignOut, AnotherProcessReplacingTheSessionKeepsItsSession) {
  AccountStore a;
  // The keychain stand-in, which another process can reach.
  a.sessions = std::make_shared<AccountSessionStore>(AccountSessionStore::defaultService, AccountSessionStore::defaultAccount,
                                                     AccountSessionStore::Mode::keychain());
  ASSERT_TRUE(a.sessions->writeSession(knownSession(a.service.origin())));
  const fs::path items = fs::path(std::getenv("HOME")) / "Library/Keychains/Velmora";
  fs::path item;
  for (const auto& entry : fs::recursive_directory_iterator(items))
    if (entry.is_regular_file()) item = entry.path();
  ASSERT_FALSE(item.empty());
  // The other process's newer session, as the store writes it.
  AccountSessionStore elsewhere("other-service", "other", AccountSessionStore::Mode::keychain());
  auto newer = knownSession(a.service.origin());
  newer.accessToken = "at-9";
  ASSERT_TRUE(elsewhere.writeSession(newer));
  fs::path replacement;
  for (const auto& entry : fs::recursive_directory_iterator(items))
    if (entry.is_regular_file() && entry.path() != item) replacement = entry.path();
  const fs::path copy = a.h.home.path() / "newer-session";
  fs::copy_file(replacement, copy);

  a.reply({{{"path", "/v1/auth/logout"}, {"status", 200}, {"body", R"({"accepted":true,"message":"ok"})"}, {"delay_ms", 800}}});
  auto& store = a.make();
  store.account().logoutAccount();
  a.h.actor.runUntil([] { return false; }, std::chrono::milliseconds(250));
  auto holder = foreignAuthority(0.1, item, copy);
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(store.accountAuthState(),
            S::networkUnavailableWithCachedSession(AccountAuthSessionManager::authorityChangedInSignOutMessage));
  ASSERT_TRUE(a.saved());
  EXPECT_EQ(a.saved()->accessToken, "at-9");
}

TEST(AccountStoreSignOut, RemovingTheLocalSessionStopsAValidationInFlight) {
  AccountStore a;
  ASSERT_TRUE(a.sessions->writeSession(knownSession(a.service.origin())));
  a.reply({{{"path", "/v1/auth/me"}, {"status", 200}, {"body", R"({"user":{"id":"u1","email":"ann@example.com"}})"},
            {"delay_ms", 500}}});
  auto& store = a.make();
  store.startApplicationServicesIfNeeded();
  store.account().clearLocalAccountSession();
  EXPECT_EQ(store.accountAuthState(), S::unauthenticated());
  EXPECT_FALSE(a.saved());
  EXPECT_TRUE(a.account().isAccountDeviceSessionRecoveryDisabled());
  // The validation's answer arrives and is dropped.
  a.h.settle();
  a.h.actor.runUntil([] { return false; }, std::chrono::milliseconds(700));
  EXPECT_EQ(store.accountAuthState(), S::unauthenticated());
  EXPECT_FALSE(store.isProcessMonitoringActive());
}

// ---- Passkey sign-in ---------------------------------------------------------------------------------

struct PasskeyStore {
  AccountStore a;
  std::shared_ptr<testing::SoftwarePasskeyAuthenticator> authenticator =
      std::make_shared<testing::SoftwarePasskeyAuthenticator>(a.service.origin());
  std::optional<PasskeySignInOutcome> outcome;
  bool readied = false;

  explicit PasskeyStore(bool withPasskeyService = true, json routes = json::array()) {
    json user = kUser;
    user["passkeys"] = {authenticator->registration()};
    json script = AccountStore::script(std::move(routes));
    script["users"] = {user, kHeldUser};
    a.service.setScript(script);
    auto d = a.dependencies();
    if (withPasskeyService) d.passkeyAuthorizer = authenticator;
    a.make(std::move(d));
    a.account().applyAccountAuthState(S::unauthenticated(), std::nullopt, false);
  }
  void start(const std::string& email) {
    a.account().signInWithPasskey(email, PasskeySignInInteraction::automatic, [this] { readied = true; },
                                  [this](PasskeySignInOutcome o) { outcome = std::move(o); });
  }
  PasskeySignInOutcome signIn(const std::string& email) {
    start(email);
    EXPECT_TRUE(a.h.runUntil([&] { return outcome.has_value(); }));
    return outcome.value_or(PasskeySignInOutcome{});
  }
};

TEST(AccountStorePasskeySignIn, ASoftwareAuthenticatorSignsIn) {
  PasskeyStore p;
  EXPECT_EQ(p.signIn(" Ann@Example.com "), PasskeySignInOutcome{PasskeySignInOutcome::Kind::signedIn});
  EXPECT_TRUE(p.readied);
  ASSERT_TRUE(p.a.store->accountAuthState().isAuthenticated());
  EXPECT_EQ(p.a.paths(), (std::vector<std::string>{"POST /v1/auth/passkeys/login/options",
                                                   "POST /v1/auth/passkeys/login/complete"}));
  EXPECT_TRUE(p.a.saved().has_value());
  EXPECT_FALSE(p.a.account().isAccountAuthBusy());
  EXPECT_FALSE(p.a.account().isPasskeyOperationBusy());
  EXPECT_EQ(p.a.store->statusText(), "Signed in");
}

TEST(AccountStorePasskeySignIn, AMacWithoutPasskeysAsksNothing) {
  PasskeyStore p(false);
  EXPECT_EQ(p.signIn("ann@example.com"), PasskeySignInOutcome{PasskeySignInOutcome::Kind::unavailable});
  EXPECT_TRUE(p.a.paths().empty());
  EXPECT_EQ(p.a.store->accountAuthState(), S::unauthenticated());
  EXPECT_FALSE(p.a.account().isAccountAuthBusy());
}

TEST(AccountStorePasskeySignIn, FailuresBeforeAndAfterThePrompt) {
  using K = PasskeySignInOutcome::Kind;
  const std::string mismatch = "Passkey could not verify this account. Use your password.";
  struct Case {
    const char* name;
    std::string email;
    json routes;
    std::optional<PasskeyAuthorizationError> prompt;
    PasskeySignInOutcome outcome;
    S state;
    bool revoked;
  };
  const auto other = json{{"session", {{"access_token", "at-x"}, {"expires_at", isoAfter(std::chrono::minutes(15))},
                                       {"refresh_token", "rt-x"}, {"refresh_expires_at", isoAfter(std::chrono::hours(9))}}},
                          {"user", {{"id", "u9"}, {"email", "mallory@example.com"}}}};
  const Case cases[] = {
      {"no passkey for the address", "bob@example.com", json::array(), std::nullopt, {K::unavailable}, S::unauthenticated(), false},
      {"completion refused", "ann@example.com",
       json::array({{{"path", "/v1/auth/passkeys/login/complete"}, {"status", 401}, {"body", R"({"code":"","message":""})"}}}),
       std::nullopt, {K::failed, mismatch}, S::unauthenticated(mismatch), false},
      {"another account came back", "ann@example.com",
       json::array({{{"path", "/v1/auth/passkeys/login/complete"}, {"status", 200}, {"body", other.dump()}}}),
       std::nullopt, {K::failed, mismatch}, S::unauthenticated(mismatch), true},
      {"the user cancelled", "ann@example.com", json::array(),
       PasskeyAuthorizationError(PasskeyAuthorizationError::Kind::cancelled), {K::cancelled}, S::unauthenticated(), false},
      {"nothing at hand", "ann@example.com", json::array(),
       PasskeyAuthorizationError(PasskeyAuthorizationError::Kind::noCredential), {K::noCredential}, S::unauthenticated(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasskeyStore p(true, c.routes);
    p.authenticator->nextError = c.prompt;
    EXPECT_EQ(p.signIn(c.email), c.outcome) << p.outcome->message;
    EXPECT_EQ(p.a.store->accountAuthState(), c.state);
    EXPECT_FALSE(p.a.saved());
    EXPECT_FALSE(p.a.account().isAccountAuthBusy());
    EXPECT_FALSE(p.a.account().isPasskeyOperationBusy());
    bool loggedOut = false;
    for (const auto& path : p.a.paths()) loggedOut |= path == "POST /v1/auth/logout";
    EXPECT_EQ(loggedOut, c.revoked);
  }
}

TEST(AccountStorePasskeySignIn, RefusedBeforeStartingAndCancelledMidway) {
  using K = PasskeySignInOutcome::Kind;
  {
    PasskeyStore p;
    ASSERT_TRUE(p.a.sessions->writeSession(knownSession(p.a.service.origin())));
    EXPECT_EQ(p.signIn("ann@example.com"),
              (PasskeySignInOutcome{K::failed, AccountAuthSessionManager::savedSessionPresentMessage}));
    EXPECT_EQ(p.a.store->accountAuthState(),
              S::networkUnavailableWithCachedSession(AccountAuthSessionManager::savedSessionPresentMessage));
    EXPECT_TRUE(p.a.paths().empty());
  }
  {
    PasskeyStore p;
    p.a.account().loginAccount(p.a.service.origin(), "ann@example.com", "correct horse battery");
    EXPECT_EQ(p.signIn("ann@example.com"), PasskeySignInOutcome{K::notStarted});
    ASSERT_TRUE(p.a.settle());
  }
  {
    // Cancelled while the options are on their way: the late answer changes nothing.
    PasskeyStore p(true, json::array({{{"path", "/v1/auth/passkeys/login/options"}, {"status", 404}, {"body", ""},
                                       {"delay_ms", 300}}}));
    p.start("ann@example.com");
    p.a.h.actor.runUntil([] { return false; }, std::chrono::milliseconds(50));
    p.a.account().cancelPasskeySignIn();
    EXPECT_FALSE(p.a.account().isAccountAuthBusy());
    ASSERT_TRUE(p.a.h.runUntil([&] { return p.outcome.has_value(); }));
    EXPECT_EQ(*p.outcome, PasskeySignInOutcome{K::cancelled});
    EXPECT_EQ(p.a.store->accountAuthState(), S::unauthenticated());
    // A new sign-in can start at once.
    p.outcome.reset();
    p.a.service.setScript([&] {
      json user = kUser;
      user["passkeys"] = {p.authenticator->registration()};
      json script = AccountStore::script();
      script["users"] = {user};
      return script;
    }());
    EXPECT_EQ(p.signIn("ann@example.com"), PasskeySignInOutcome{K::signedIn});
  }
  EXPECT_EQ(AccountController::passkeySafeMessage({PasskeyAuthorizationError(PasskeyAuthorizationError::Kind::cancelled)}), "");
}

// ---- Registration and the automatic sign-in after activation --------------------------------------

// The engine's registration claim, until its signing commands are wired: a claim of the form the
// service takes.
class ClaimSigner final : public AccountRegistrationDeviceClaimProviding {
 public:
  DeviceProofResult<AccountRegistrationDeviceClaim> registrationDeviceClaim(
      std::string_view, std::string_view deviceID, std::string_view displayName, std::string_view platform,
      const std::optional<std::string>& appVersion, const std::optional<std::string>& deviceKind,
      std::string_view requestSigningPublicKey, std::stop_token) override {
    return AccountRegistrationDeviceClaim{std::string(deviceID), std::string(displayName), std::string(platform),
                                          appVersion, deviceKind, std::string(requestSigningPublicKey),
                                          isoAfter(std::chrono::seconds(0)), "nonce", "signature"};
  }
};

AccountLegalDocumentsResponse legalDocuments(const std::string& version = "2026-08-17") {
  const auto document = [&](AccountLegalDocumentKind kind, const std::string& body) {
    return json{{"title", fixedTitle(kind)}, {"version", version}, {"url", canonicalURL(kind)},
                {"body_sha256", digest::sha256_hex(body)}, {"body_markdown", body}};
  };
  const json wire = {{"terms_of_use", document(AccountLegalDocumentKind::termsOfUse, "# Terms\n")},
                     {"privacy_policy", document(AccountLegalDocumentKind::privacyPolicy, "# Privacy\n")}};
  return *AccountLegalDocumentsResponse::decode(*velmora::json::parse(wire.dump()));
}

struct RegistrationStore {
  AccountStore a;
  std::shared_ptr<testing::SoftwareDeviceProofSource> proofs = std::make_shared<testing::SoftwareDeviceProofSource>();

  RegistrationStore() {
    auto d = a.dependencies();
    d.accountCloneTransferIdentity = [](const std::string& preferred, std::stop_token) {
      return AccountAuthResult<AccountRegistrationTransferIdentity>(AccountRegistrationTransferIdentity{preferred, std::string(64, 'a')});
    };
    d.accountRegistrationDeviceClaimProvider = std::make_shared<ClaimSigner>();
    d.accountDeviceSecurityProofProvider = proofs;
    a.reply({});
    a.make(std::move(d));
    a.account().applyAccountAuthState(S::unauthenticated(), std::nullopt, false);
  }
  void reply(json routes) {
    json script = AccountStore::script(std::move(routes));
    script["device_keys"] = proofs->deviceKeys();
    a.service.setScript(script);
  }
  void showDocuments(AccountLegalDocumentDisplayState state, const std::string& version = "2026-08-17") {
    a.store->accountLegal().accountLegalDocuments.set(legalDocuments(version));
    a.store->accountLegal().accountLegalDocumentDisplayState.set(state);
  }
  AccountLegalAcknowledgement acknowledgement() const { return AccountLegalAcknowledgement::of(legalDocuments()); }
  std::optional<StoredAccountRegistrationContinuation> continuation() const { return *a.continuations->readContinuation(); }
};

TEST(AccountStoreRegistration, NamesAndTheLegalAcceptanceAreCheckedBeforeAnythingIsSent) {
  const std::string legalMessage = "Agree to the Terms of Use and acknowledge the Privacy Policy.";
  struct Case {
    const char* name;
    std::string first, last;
    std::optional<AccountLegalDocumentDisplayState> shown;
    std::string version;  // of the acknowledged documents
    std::string message;
  };
  const auto current = AccountLegalDocumentDisplayState::current;
  const Case cases[] = {
      {"first name too long", std::string(81, 'a'), std::string(81, 'b'), current, "2026-08-17",
       "First name must be 80 characters or fewer."},
      {"control character", std::string(79, 'a') + "\x07", "Lee", current, "2026-08-17",
       "First name must be 80 characters or fewer."},
      {"last name too long", "Ann", std::string(81, 'b'), current, "2026-08-17", "Last name must be 80 characters or fewer."},
      {"no documents", "Ann", "Lee", std::nullopt, "2026-08-17", legalMessage},
      {"only the offline copy", "Ann", "Lee", AccountLegalDocumentDisplayState::offlineCopy, "2026-08-17", legalMessage},
      {"an older version accepted", "Ann", "Lee", current, "2026-01-01", legalMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationStore r;
    if (c.shown) r.showDocuments(*c.shown);
    r.a.account().registerAccount(r.a.service.origin(), "new@example.com", "a long password", c.first, c.last,
                                  AccountLegalAcknowledgement::of(legalDocuments(c.version)));
    EXPECT_FALSE(r.a.account().isAccountAuthBusy());
    EXPECT_EQ(r.a.store->accountAuthState(), S::unauthenticated(c.message));
    r.a.h.settle();
    for (const auto& path : r.a.paths()) EXPECT_NE(path, "POST /v1/auth/register");
  }
}

TEST(AccountStoreRegistration, AnAcceptedRegistrationWaitsThenSignsInOnActivation) {
  RegistrationStore r;
  r.showDocuments(AccountLegalDocumentDisplayState::current);
  r.a.account().registerAccount(r.a.service.origin(), "  New@Example.COM ", "a long password", " Ann ", "Lee",
                                r.acknowledgement());
  ASSERT_TRUE(r.a.settle());
  EXPECT_EQ(r.a.store->accountAuthState(),
            S::registrationRequested(AccountRegistrationAcceptedResponse::expectedMessage));
  const auto body = r.a.lastBody("/v1/auth/register");
  EXPECT_EQ(body["email"], "new@example.com");
  EXPECT_EQ(body["first_name"], "Ann");
  EXPECT_EQ(body["device"]["platform"], "macos");
  EXPECT_EQ(r.a.store->statusText(), "Activation email requested");
  EXPECT_TRUE(r.a.account().isRegistrationContinuationWaiting());
  EXPECT_EQ(r.a.account().registrationContinuationEmail(), "new@example.com");
  ASSERT_TRUE(r.continuation());
  EXPECT_EQ(r.continuation()->email, "new@example.com");

  // The service keeps it waiting once, then answers with the activated account's session.
  const json activated = {{"session", {{"access_token", "at-new"}, {"expires_at", isoAfter(std::chrono::minutes(15))},
                                       {"refresh_token", "rt-new"}, {"refresh_expires_at", isoAfter(std::chrono::hours(9))}}},
                          {"user", {{"id", "u7"}, {"email", "new@example.com"}}}};
  r.reply({{{"path", "/v1/auth/registration-continuations/status"}, {"status", 202},
            {"body", R"({"status":"pending_activation","poll_after_seconds":1})"}, {"times", 1}},
           {{"path", "/v1/auth/registration-continuations/status"}, {"status", 200}, {"body", activated.dump()}}});
  ASSERT_TRUE(r.a.h.runUntilAdvancing([&] { return r.a.store->accountAuthState().isAuthenticated(); },
                                      std::chrono::milliseconds(500), 30));
  EXPECT_EQ(r.a.store->accountAuthState().profile()->user.id, "u7");
  EXPECT_FALSE(r.continuation());
  EXPECT_EQ(r.a.saved()->accessToken, "at-new");
  EXPECT_FALSE(r.a.account().isRegistrationContinuationWaiting());
  EXPECT_FALSE(r.a.account().registrationContinuationMessage());
  int statusRequests = 0;
  for (const auto& request : r.a.service.requests())
    if (request["path"] == "/v1/auth/registration-continuations/status") {
      ++statusRequests;
      EXPECT_EQ(request["proof"], "verified");
    }
  EXPECT_EQ(statusRequests, 2);
}

TEST(AccountStoreRegistration, AnotherAccountFromTheActivationIsSignedOutAgain) {
  RegistrationStore r;
  r.showDocuments(AccountLegalDocumentDisplayState::current);
  r.a.account().registerAccount(r.a.service.origin(), "new@example.com", "a long password", "Ann", "Lee",
                                r.acknowledgement());
  ASSERT_TRUE(r.a.settle());
  const json other = {{"session", {{"access_token", "at-x"}, {"expires_at", isoAfter(std::chrono::minutes(15))}}},
                      {"user", {{"id", "u8"}, {"email", "other@example.com"}}}};
  r.reply({{{"path", "/v1/auth/registration-continuations/status"}, {"status", 200}, {"body", other.dump()}},
           {{"path", "/v1/auth/logout"}, {"status", 200}, {"body", R"({"accepted":true,"message":"ok"})"}}});
  ASSERT_TRUE(r.a.h.runUntilAdvancing([&] { return !r.a.account().isRegistrationContinuationWaiting(); },
                                      std::chrono::milliseconds(500), 30));
  EXPECT_EQ(r.a.account().registrationContinuationMessage(), "Automatic sign-in returned an unexpected account. Use Sign In.");
  EXPECT_EQ(r.a.store->accountAuthState(), S::registrationRequested(AccountRegistrationAcceptedResponse::expectedMessage));
  EXPECT_FALSE(r.a.saved());
  EXPECT_FALSE(r.continuation());
  bool revoked = false;
  for (const auto& request : r.a.service.requests())
    revoked |= request["path"] == "/v1/auth/logout" && request["headers"]["authorization"] == "Bearer at-x";
  EXPECT_TRUE(revoked);
}

TEST(AccountStoreRegistration, AStoredContinuationResumesAtLaunchUnlessASessionIsStored) {
  for (const bool withSession : {false, true}) {
    SCOPED_TRACE(withSession);
    AccountStore a;
    a.h.defaults->set("Velmora.accountDeviceID", UserDefaults::Value(std::string("6b1f0c2e-3d4a-4b5c-8d6e-7f8091a2b3c4")));
    const StoredAccountRegistrationContinuation continuation{
        a.service.origin(), "new@example.com", "0f1e2d3c-4b5a-4968-8776-655443322110",
        "velmora_registration_continuation_" + std::string(64, 'a'), "6b1f0c2e-3d4a-4b5c-8d6e-7f8091a2b3c4",
        isoAfter(std::chrono::hours(1))};
    ASSERT_TRUE(a.continuations->replaceContinuation(std::nullopt, continuation));
    if (withSession) {
      ASSERT_TRUE(a.sessions->writeSession(knownSession(a.service.origin())));
    }
    auto& store = a.make();
    store.startApplicationServicesIfNeeded();
    if (withSession) {
      ASSERT_TRUE(a.settle());
      EXPECT_TRUE(store.accountAuthState().isAuthenticated());
      EXPECT_FALSE(*a.continuations->readContinuation());
      continue;
    }
    EXPECT_EQ(store.accountAuthState(), S::registrationRequested(AccountRegistrationAcceptedResponse::expectedMessage));
    EXPECT_TRUE(a.account().isRegistrationContinuationWaiting());
    EXPECT_TRUE(a.account().hasRegistrationContinuationPollTask());
    // A manual sign-in takes it away.
    EXPECT_TRUE(a.account().cancelRegistrationContinuationForManualSignIn());
    EXPECT_FALSE(*a.continuations->readContinuation());
    EXPECT_FALSE(a.account().isRegistrationContinuationWaiting());
  }
  EXPECT_EQ(AccountController::registrationContinuationBackoff(1), 2);
  EXPECT_EQ(AccountController::registrationContinuationBackoff(8), 16);
  EXPECT_EQ(AccountController::registrationContinuationBackoff(16), 30);
}

TEST(AccountStoreRegistration, ActivationResendAnswersWithTheServicesSentence) {
  AccountStore a;
  a.make();
  a.account().resendRegistrationActivation(a.service.origin(), " New@Example.com ", "a long password");
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(a.store->accountAuthState(), S::unauthenticated("A new activation link has been sent."));
  EXPECT_EQ(a.lastBody("/v1/auth/activation/resend")["email"], "new@example.com");
}

// ---- Password recovery ---------------------------------------------------------------------------------

TEST(AccountStorePasswordRecovery, RequestsResetsAndRefusals) {
  using State = AccountPasswordRecoveryOperationState;
  AccountStore a;
  a.make();
  auto& account = a.account();
  account.requestPasswordRecovery("not an address");
  EXPECT_EQ(account.passwordRecoveryOperationState(), State::idle);
  EXPECT_TRUE(account.passwordRecoveryMessage());
  a.reply({{{"path", "/v1/auth/password-recovery-requests"}, {"status", 200},
            {"body", R"({"accepted":false,"message":"Check your inbox."})"}, {"delay_ms", 300}}});
  account.requestPasswordRecovery("  Ann@Example.com ");
  EXPECT_EQ(account.passwordRecoveryOperationState(), State::requesting);
  account.requestPasswordRecovery("other@example.com");  // ignored while one runs
  ASSERT_TRUE(a.h.runUntil([&] { return account.passwordRecoveryOperationState() != State::requesting; }));
  EXPECT_EQ(account.passwordRecoveryOperationState(), State::emailSent);
  EXPECT_EQ(account.passwordRecoveryMessage(), "Check your inbox.");
  EXPECT_EQ(a.lastBody("/v1/auth/password-recovery-requests")["email"], "Ann@Example.com");
  int sent = 0;
  for (const auto& path : a.paths()) sent += path == "POST /v1/auth/password-recovery-requests";
  EXPECT_EQ(sent, 1);
  // Reopening the sheet cancels a request in flight; its answer is never shown.
  account.requestPasswordRecovery("ann@example.com");
  account.resetPasswordRecoveryFlow();
  EXPECT_EQ(account.passwordRecoveryOperationState(), State::idle);
  a.h.actor.runUntil([] { return false; }, std::chrono::milliseconds(600));
  EXPECT_EQ(account.passwordRecoveryOperationState(), State::idle);
  EXPECT_FALSE(account.passwordRecoveryMessage());
}

// ---- Nothing secret is written anywhere the user or a log can see ---------------------------------

// Everything the process writes to standard error while it lives.
class CapturedStandardError {
 public:
  explicit CapturedStandardError(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStandardError() { restore(); }
  std::string text() {
    restore();
    return testing::readFile(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

TEST(AccountStoreLog, ASignInSignOutAndFailureRunShowsNoSecret) {
  AccountStore a;
  CapturedStandardError captured(a.h.home.path() / "stderr.log");
  std::vector<std::string> shown;  // every text the store published on the way
  auto& store = a.make();
  const auto note = [&] {
    shown.push_back(store.statusText());
    shown.push_back(store.output());
    shown.push_back(store.accountAuthState().message().value_or(""));
    shown.push_back(a.account().pendingLoginMessage().value_or(""));
  };
  a.account().applyAccountAuthState(S::unauthenticated(), std::nullopt, false);
  ASSERT_TRUE(a.signIn("ann@example.com", "not the password"));
  note();
  ASSERT_TRUE(a.signIn("bob@example.com", "  spaced password "));
  note();
  a.account().decidePendingLoginByEmail("654321", true);  // a wrong code
  ASSERT_TRUE(a.settle());
  note();
  a.account().decidePendingLoginByEmail("123456", true);
  ASSERT_TRUE(a.settle());
  note();
  ASSERT_TRUE(store.accountAuthState().isAuthenticated());
  const auto session = *a.saved();
  a.account().logoutAccount();
  ASSERT_TRUE(a.settle());
  note();
  a.account().resendRegistrationActivation(a.service.origin(), "new@example.com", "another password");
  ASSERT_TRUE(a.settle());
  note();
  EXPECT_EQ(store.accountAuthState(), S::unauthenticated("A new activation link has been sent."));
  a.h.release();
  std::string everything = captured.text();
  for (const auto& text : shown) everything += "\n" + text;
  std::vector<std::string> secrets = {session.accessToken, *session.refreshToken, "not the password",
                                      "spaced password", "another password", "123456", "654321",
                                      "ann@example.com", "bob@example.com", "new@example.com"};
  for (const auto& request : a.service.requests()) {
    const json body = json::parse(request["body"].get<std::string>(), nullptr, false);
    if (!body.is_discarded() && body.contains("pending_login_secret"))
      secrets.push_back(body["pending_login_secret"].get<std::string>());
  }
  for (const auto& secret : secrets) EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace velmora::mac
