// The account as the store runs it, with the real account client against the fake account service
// and the fake engine: launch validation with its recovery and retry, the state machine's
// signed-in services (process monitoring runs only while signed in), sign-in, pending logins,
// sign-out and local removal, and a run's log that shows no secret.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "json/parse.hpp"
#include "shell/build_mode.hpp"

#include "support/account_store_fixture.hpp"

namespace velmora::mac {
namespace {

using namespace account_store;

namespace fs = std::filesystem;

TEST(AccountStoreLaunch, AValidSessionSignsInAndStartsMonitoring) {
  AccountStore a;
  // The session is stored before the store is made, because launch validation works from what is
  // already saved.
  ASSERT_TRUE(a.sessions->writeSession(knownSession(a.service.origin())));
  auto& store = a.make();
  // With a session to validate, the account is neither signed in nor signed out until the launch
  // has asked the service.
  EXPECT_TRUE(store.accountAuthState().is<S::Checking>());
  ASSERT_TRUE(a.launch());
  ASSERT_TRUE(store.accountAuthState().isAuthenticated()) << store.accountAuthState().message().value_or("");
  const auto profile = *store.accountAuthState().profile();
  EXPECT_EQ(profile.user.id, "u1");
  EXPECT_EQ(profile.serverURL, a.service.origin());
  // The profile carries the expiry of the refresh token, not that of the access token, so the date
  // shown is when the whole session ends.
  EXPECT_EQ(profile.sessionExpiresAt, a.saved()->refreshExpiresAt);
  EXPECT_EQ(store.statusText(), "Signed in");
  // The complete list is compared, so a needless token refresh or a second validation would fail
  // here as well.
  EXPECT_EQ(a.paths(), std::vector<std::string>{"GET /v1/auth/me"});
  EXPECT_EQ(a.service.requests()[0]["headers"]["authorization"], "Bearer at-1");
  EXPECT_EQ(a.h.defaults->object("accountServerURL"), UserDefaults::Value(a.service.origin()));
  // Monitoring starts after the sign-in and runs on its own, so the test waits for the engine's
  // first scan before it looks at the flag.
  ASSERT_TRUE(a.h.runUntil([&] { return a.h.calls("scan-processes") > 0; }));
  EXPECT_TRUE(store.isProcessMonitoringActive());
}

TEST(AccountStoreLaunch, UnreachableServiceKeepsTheSessionAndRetries) {
  AccountStore a;
  ASSERT_TRUE(a.sessions->writeSession(knownSession(a.service.origin())));
  // This answer serves one request. The retry further down then meets the ordinary answer and
  // succeeds.
  a.reply({{{"path", "/v1/auth/me"}, {"status", 503}, {"body", R"({"code":"","message":"Down for maintenance."})"},
            {"times", 1}}});
  auto& store = a.make();
  ASSERT_TRUE(a.launch());
  // The service's own sentence, "Down for maintenance.", is replaced by a fixed one when it
  // answers with 503.
  EXPECT_EQ(store.accountAuthState().message(), "Account server is unavailable.");
  EXPECT_TRUE(store.accountAuthState().is<S::NetworkUnavailableWithCachedSession>());
  // An outage says nothing about whether the session is valid, so it stays saved, while the
  // signed-in services stay off until it has been confirmed.
  EXPECT_TRUE(a.saved().has_value());
  EXPECT_FALSE(store.isProcessMonitoringActive());
  EXPECT_EQ(a.h.calls("scan-processes"), 0);
  EXPECT_TRUE(a.account().hasAccountSessionRetryTask());
  // The attempt is counted when it is scheduled and not when it runs, so it already reads 1 while
  // the first delay is passing.
  EXPECT_EQ(a.account().accountSessionRetryAttempt(), 1);
  // A second scheduling while one waits adds none.
  a.account().scheduleAccountSessionRetry();
  EXPECT_EQ(a.account().accountSessionRetryAttempt(), 1);
  // The retry wakes after its first delay and the service answers again.
  ASSERT_TRUE(a.h.runUntilAdvancing([&] { return store.accountAuthState().isAuthenticated(); },
                                    std::chrono::milliseconds(500), 20));
  // Success sets the count back to zero, so a later outage starts counting from the beginning.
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
  // The first two rows end alike whether recovery is on or off. In the third, the saved session
  // belongs to a server other than the configured one, so it is reported and kept, and no retry is
  // planned because waiting would not change the mismatch.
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
    // Set before the store is made, so that the setting is already in place when the launch
    // begins.
    if (c.recoveryDisabled) a.h.defaults->set("accountDeviceSessionRecoveryDisabled", UserDefaults::Value(true));
    auto& store = a.make();
    ASSERT_TRUE(a.launch());
    EXPECT_EQ(store.accountAuthState(), c.expected);
    EXPECT_EQ(a.account().hasAccountSessionRetryTask(), c.retry);
    // None of these outcomes may contact the service. For the third row this means that a token is
    // not sent to a server that did not issue it.
    EXPECT_TRUE(a.paths().empty());
    // Compares the whole record, so the session of the other server must survive the launch
    // unchanged.
    EXPECT_EQ(a.saved(), c.saved);
  }
}

// ---- Password sign-in and pending logins -----------------------------------------------------------

TEST(AccountStoreSignIn, APasswordSignInStartsTheSignedInServices) {
  AccountStore a;
  // Begins with recovery turned off, as a sign-out leaves it, so that the test can see a sign-in
  // turn it on again.
  a.h.defaults->set("accountDeviceSessionRecoveryDisabled", UserDefaults::Value(true));
  auto& store = a.make();
  a.account().applyAccountAuthState(S::unauthenticated(), std::nullopt, false);
  // The spaces and the line break around the address must be gone from the request.
  ASSERT_TRUE(a.signIn("  ann@example.com \n", "correct horse battery"));
  ASSERT_TRUE(store.accountAuthState().isAuthenticated()) << store.accountAuthState().message().value_or("");
  EXPECT_EQ(a.lastBody("/v1/auth/login")["email"], "ann@example.com");
  // The server's origin is saved with the session. A later launch compares it with the configured
  // server before using the tokens.
  EXPECT_EQ(a.saved()->serverOrigin, a.service.origin());
  EXPECT_FALSE(a.account().isAccountDeviceSessionRecoveryDisabled());
  // The key is removed and not set to false, so a missing key is what stands for recovery being
  // allowed.
  EXPECT_FALSE(a.h.defaults->object("accountDeviceSessionRecoveryDisabled"));
  EXPECT_EQ(store.statusText(), "Signed in");
  ASSERT_TRUE(a.h.runUntil([&] { return a.h.calls("scan-processes") > 0; }));
}

TEST(AccountStoreSignIn, AWrongPasswordKeepsTheUserSignedOut) {
  AccountStore a;
  auto& store = a.make();
  ASSERT_TRUE(a.signIn("ann@example.com", "wrong"));
  // A refused password is an ordinary signed-out state with a message, not the unavailable state
  // used for outages, and no session is saved.
  EXPECT_EQ(store.accountAuthState(), S::unauthenticated("Incorrect password."));
  EXPECT_FALSE(store.isProcessMonitoringActive());
  EXPECT_FALSE(a.saved());
}

TEST(AccountStoreSignIn, AHeldSignInIsApprovedWithTheEmailedCode) {
  AccountStore a;
  auto& store = a.make();
  // The spaces belong to the password. It must be sent exactly as typed, although addresses and
  // codes are trimmed.
  ASSERT_TRUE(a.signIn("bob@example.com", "  spaced password "));
  ASSERT_NE(a.pending(), nullptr);
  EXPECT_EQ(a.lastBody("/v1/auth/login")["password"], "  spaced password ");
  EXPECT_EQ(store.statusText(), "Waiting for sign-in approval");
  // Polling runs beside the code entry, so the sign-in can finish through either one.
  EXPECT_TRUE(a.account().hasPendingLoginPollTask());
  EXPECT_FALSE(store.isProcessMonitoringActive());
  // Codes that are not six digits are ignored without a word.
  for (const char* code : {"12345", "1234567", "12345a"}) {
    // One digit too few, one too many, and a letter among the digits. Busy is read right after the
    // call, so it would show a request that had just been started.
    a.account().decidePendingLoginByEmail(code, true);
    EXPECT_FALSE(a.account().isAccountAuthBusy()) << code;
  }
  // The spaces are removed before the digits are counted, so eight typed characters become a valid
  // code of six. The second argument chooses the decision: true is sent as "approve", and false as
  // "deny" in the next test.
  a.account().decidePendingLoginByEmail(" 123456 ", true);
  EXPECT_TRUE(a.account().isAccountAuthBusy());
  ASSERT_TRUE(a.settle());
  ASSERT_TRUE(store.accountAuthState().isAuthenticated()) << store.accountAuthState().message().value_or("");
  EXPECT_EQ(a.lastBody("/v1/auth/pending-logins/email-decisions")["decision"], "approve");
  EXPECT_EQ(store.accountAuthState().profile()->user.id, "u2");
  EXPECT_TRUE(a.saved().has_value());
  // The sign-in is complete, so the poll has to stop. Left running, it would go on asking about a
  // login that is already settled.
  EXPECT_FALSE(a.account().hasPendingLoginPollTask());
}

TEST(AccountStoreSignIn, ARefusedCodeKeepsWaitingAndPollingGoesOn) {
  AccountStore a;
  auto& store = a.make();
  ASSERT_TRUE(a.signIn("bob@example.com", "  spaced password "));
  ASSERT_NE(a.pending(), nullptr);
  // Only the decision is refused. Status requests keep their ordinary answer, which is what lets
  // the polling below continue.
  a.reply({{{"path", "/v1/auth/pending-logins/email-decisions"}, {"status", 429},
            {"body", R"({"code":"","message":"slow down"})"}}});
  a.account().decidePendingLoginByEmail("654321", false);
  ASSERT_TRUE(a.settle());
  // A refused decision does not end the pending login. The reason goes into the separate
  // pending-login message, so the waiting state itself is left as it was.
  ASSERT_NE(a.pending(), nullptr);
  EXPECT_EQ(a.lastBody("/v1/auth/pending-logins/email-decisions")["decision"], "deny");
  EXPECT_EQ(a.account().pendingLoginMessage(), "Too many code attempts. Wait before trying again.");
  EXPECT_TRUE(a.account().hasPendingLoginPollTask());
  // The poll runs on its interval and keeps the waiting screen.
  const auto polls = [&] {
    // Counts status requests alone, so the sign-in and the refused decision do not make it look as
    // if polling had begun.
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
  // A copy, because `pending` points to the login of the current state and the next call leaves
  // that state.
  const auto held = *a.pending();
  // The address is trimmed before it is stored with the parked login. The comparison with a later
  // sign-in is made against that form.
  a.account().returnToSignInFromPendingLogin(" bob@example.com ");
  EXPECT_EQ(a.store->accountAuthState(), S::unauthenticated());
  ASSERT_TRUE(a.account().parkedAccountPendingLogin());
  EXPECT_EQ(a.account().parkedAccountPendingLogin()->normalizedEmail, "bob@example.com");
  // A parked login is not polled. It waits for the next sign-in attempt to take it up.
  EXPECT_FALSE(a.account().hasPendingLoginPollTask());

  // A failed attempt with the same address sends the continuation and keeps it parked.
  ASSERT_TRUE(a.signIn("bob@example.com", "wrong"));
  // The parked id travels with the login request, so the service can return to the login it
  // already holds instead of opening another.
  EXPECT_EQ(a.lastBody("/v1/auth/login")["pending_login_continuation"]["pending_login_id"], held.id);
  ASSERT_NE(a.pending(), nullptr);  // the service still holds it
  // Parks it again, since the attempt above brought the account back to the pending state.
  a.account().returnToSignInFromPendingLogin("bob@example.com");
  ASSERT_TRUE(a.account().parkedAccountPendingLogin());
  // Another address drops it.
  ASSERT_TRUE(a.signIn("ann@example.com", "wrong"));
  // Another address must neither send the continuation nor keep it, or one person's held login
  // would be tied to another person's sign-in.
  EXPECT_FALSE(a.lastBody("/v1/auth/login").contains("pending_login_continuation"));
  EXPECT_FALSE(a.account().parkedAccountPendingLogin());
  // Going back from a state that is not a pending login changes nothing.
  a.account().returnToSignInFromPendingLogin("bob@example.com");
  // The account is signed out after the failed attempt, so there is no pending login to park and
  // the dropped one does not come back.
  EXPECT_FALSE(a.account().parkedAccountPendingLogin());
}

TEST(AccountStoreSignIn, PollingWaitsWithinItsBoundsAndEndsQuietlyAtExpiry) {
  using std::chrono::seconds;
  AccountPendingLogin login{"pl", "pending_step_up", "s", "", 0, {"email"}, {}};
  // Each row gives the interval asked for, the time left and the delay expected. An interval of 0
  // is raised to 1 second, 120 is lowered to 30, 10 with 5 seconds left is cut to 5, and 3 lies
  // within the bounds and is used as it is.
  const std::tuple<std::int64_t, seconds, seconds> table[] = {
      {0, seconds(600), seconds(1)}, {120, seconds(600), seconds(30)}, {10, seconds(5), seconds(5)}, {3, seconds(600), seconds(3)}};
  for (const auto& [interval, left, expected] : table) {
    login.pollAfterSeconds = interval;
    EXPECT_EQ(AccountController::pendingLoginPollDelay(login, left), expected) << interval;
  }
  // With no time left the delay is the smallest positive one and not zero, so the wait still ends
  // at once but is never empty.
  EXPECT_EQ(AccountController::pendingLoginPollDelay(login, std::chrono::nanoseconds(0)), std::chrono::nanoseconds(1));

  AccountStore a;
  auto& store = a.make();
  // The service holds the sign-in for three seconds only and never approves it.
  JSON held = {{"status", "pending_step_up"},
               {"pending_login",
                {{"id", "pl-9"}, {"status", "pending_step_up"}, {"secret", "pls-9"}, {"expires_at", isoAfter(std::chrono::seconds(3))},
                 {"poll_after_seconds", 1}, {"available_methods", {"email"}}, {"fallback_delivery", JSON::object()}}}};
  // The login and the status requests get the same pending answer, so expiry is the only way this
  // sign-in can end.
  a.reply({{{"path", "/v1/auth/login"}, {"status", 202}, {"body", held.dump()}},
           {{"path", "/v1/auth/pending-logins/status"}, {"status", 202}, {"body", held.dump()}}});
  ASSERT_TRUE(a.signIn("ann@example.com", "correct horse battery"));
  ASSERT_NE(a.pending(), nullptr);
  // Equality with the plain signed-out state includes its message, so the expiry must leave no
  // text behind. That is the quiet end the test is named for.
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
  // Counts the requests that reached the service, which is how a resend held back by the store is
  // told from one the service refused.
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
  // The service's answer renews the pending login, including the number of resends left, and the
  // login stays the current one.
  EXPECT_EQ(a.pending()->emailResendsRemaining, 2);
  // The service's window is still closed (30 s).
  a.account().resendPendingLoginEmailCode();
  // The closed window is noticed before any request is made: the account is not busy after the
  // call, and the count stays at one.
  EXPECT_FALSE(a.account().isAccountAuthBusy());
  EXPECT_EQ(resends(), 1);
}

// ---- Sign-out and local removal -------------------------------------------------------------------

// Holds the account authority lock from another process for `seconds`, then lets go; with a
// `replacement` it overwrites the saved session's item with those bytes while it holds the lock.
std::unique_ptr<testing::ChildProcess> foreignAuthority(double seconds, const std::optional<fs::path>& item = {},
                                                        const std::optional<fs::path>& replacement = {}) {
  // The path is handed to the shell as an argument and not written into the script, so spaces or
  // quotes in it need no escaping.
  const std::string lock = AccountAuthorityLock::directory().rootPath();
  // With `sh -c`, the argument after the script becomes `$0`, here the lock's path, and the next
  // two become `$1` and `$2`. The file is opened for reading on descriptor 9, and the lock lasts
  // as long as that descriptor stays open, so it ends with the processes holding it.
  std::string script = "exec 9<\"$0\"; flock -x 9; ";
  // The copy comes after the lock and before the sleep, so the item changes while this process has
  // the authority.
  if (item) script += "cp \"$1\" \"$2\"; ";
  script += "sleep " + std::to_string(seconds);
  std::vector<std::string> argv{"sh", "-c", script, lock};
  // An `item` needs a `replacement` too, since it is dereferenced here. The replacement is pushed
  // first because `cp` takes its source from `$1` and its target from `$2`.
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
  // Monitoring has to be running before the sign-out, or finding it off at the end would prove
  // nothing.
  ASSERT_TRUE(a.h.runUntil([&] { return store.isProcessMonitoringActive(); }));
  // Another process holds the authority for a moment: sign-out waits for it.
  auto holder = foreignAuthority(1);
  store.account().logoutAccount();
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(store.accountAuthState(), S::unauthenticated("Signed out."));
  EXPECT_FALSE(a.saved());
  EXPECT_TRUE(a.account().isAccountDeviceSessionRecoveryDisabled());
  // The choice is written to the defaults as well as held in memory, so it still applies after the
  // app is started again.
  EXPECT_EQ(a.h.defaults->object("accountDeviceSessionRecoveryDisabled"), UserDefaults::Value(true));
  EXPECT_FALSE(store.isProcessMonitoringActive());
  // The refresh token goes to the service with the sign-out, so it must be read from the saved
  // session before that is removed.
  EXPECT_EQ(a.lastBody("/v1/auth/logout")["refresh_token"], "rt-1");
}

TEST(AccountStoreSignOut, AnUnreachableServiceOrRefusedOriginStillSignsOutLocally) {
  for (const bool refusedOrigin : {false, true}) {
    SCOPED_TRACE(refusedOrigin);
    AccountStore a;
    ASSERT_TRUE(a.sessions->writeSession(knownSession(a.service.origin())));
    // This answer matters to the first pass alone. In the second, no request is sent at all.
    a.reply({{{"path", "/v1/auth/logout"}, {"status", 503}, {"body", ""}}});
    auto& store = a.make();
    // Changed after the session was saved, so the session's origin and the configured server no
    // longer agree when the sign-out begins.
    if (refusedOrigin) store.accountServerURL.set("https://elsewhere.example");
    store.account().logoutAccount();
    ASSERT_TRUE(a.settle());
    EXPECT_EQ(store.accountAuthState(), S::unauthenticated("Signed out."));
    EXPECT_FALSE(a.saved());
    // With a refused origin the tokens are sent nowhere. Otherwise there is one request, and its
    // failure is not tried again.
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
  // One session has been written so far, so the file found here is taken to be its item. It is
  // remembered so that the second item can be told from it.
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
  // The newer session is copied out of the keychain's directory, and the shell later puts that
  // copy over the first item. Writing it through a store first gives it the format that a reader
  // expects.
  const fs::path copy = a.h.home.path() / "newer-session";
  fs::copy_file(replacement, copy);

  // The delay holds the sign-out open for 800 ms after its request, which is the time in which the
  // other process has to act.
  a.reply({{{"path", "/v1/auth/logout"}, {"status", 200}, {"body", R"({"accepted":true,"message":"ok"})"}, {"delay_ms", 800}}});
  auto& store = a.make();
  store.account().logoutAccount();
  // Runs for the full 250 ms, so the sign-out is under way before the item changes. The
  // replacement is then made well before the answer at about 800 ms, and the sign-out returns to
  // find a session it did not start with.
  a.h.actor.runUntil([] { return false; }, std::chrono::milliseconds(250));
  auto holder = foreignAuthority(0.1, item, copy);
  ASSERT_TRUE(a.settle());
  // The sign-out must not report success here, because a session is still stored. The state says
  // so, and the newer token below shows that it was not removed.
  EXPECT_EQ(store.accountAuthState(),
            S::networkUnavailableWithCachedSession(AccountAuthSessionManager::authorityChangedInSignOutMessage));
  ASSERT_TRUE(a.saved());
  EXPECT_EQ(a.saved()->accessToken, "at-9");
}

TEST(AccountStoreSignOut, RemovingTheLocalSessionStopsAValidationInFlight) {
  AccountStore a;
  ASSERT_TRUE(a.sessions->writeSession(knownSession(a.service.origin())));
  // The answer would sign the user in, but it comes 500 ms late, so the removal below happens
  // first.
  a.reply({{{"path", "/v1/auth/me"}, {"status", 200}, {"body", R"({"user":{"id":"u1","email":"ann@example.com"}})"},
            {"delay_ms", 500}}});
  auto& store = a.make();
  // Starts the services without waiting for them to settle, so the validation is still in flight
  // at the next line.
  store.startApplicationServicesIfNeeded();
  store.account().clearLocalAccountSession();
  // Removal takes effect within the call: the state, the saved session and the recovery setting
  // are all checked before anything else may run.
  EXPECT_EQ(store.accountAuthState(), S::unauthenticated());
  EXPECT_FALSE(a.saved());
  EXPECT_TRUE(a.account().isAccountDeviceSessionRecoveryDisabled());
  // The validation's answer arrives and is dropped.
  a.h.settle();
  // Lasts 700 ms, longer than the 500 ms delay, so the late answer has had time to come in and
  // would show in the state if it were used.
  a.h.actor.runUntil([] { return false; }, std::chrono::milliseconds(700));
  EXPECT_EQ(store.accountAuthState(), S::unauthenticated());
  EXPECT_FALSE(store.isProcessMonitoringActive());
}

// ---- Nothing secret is written anywhere the user or a log can see ---------------------------------

// Everything the process writes to standard error while it lives.
class CapturedStandardError {
 public:
  // Standard error is flushed first, so text buffered before the capture still goes to its old
  // place and not into the file.
  explicit CapturedStandardError(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    // Keeps a second descriptor for the old standard error, which `restore` needs to put it back.
    saved_ = ::dup(2);
    // The close-on-exec flag applies to this descriptor and not to the copy made at 2, so child
    // processes inherit the redirected standard error and their output is captured as well.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // A failed assertion leaves the test early. Standard error is put back even then, so that later
  // tests can be heard.
  ~CapturedStandardError() { restore(); }
  // Reading ends the capture. What is written afterwards goes to the old standard error and is
  // missing from the text.
  std::string text() {
    restore();
    return testing::readFile(file_);
  }

 private:
  // May run twice, once from `text` and once from the destructor. The second time `saved_` is
  // negative and nothing happens. The flush comes before the switch, so buffered text still lands
  // in the file.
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
  // Starts before the store is made, so its construction is covered too. Being declared after `a`,
  // it is destroyed first, and its file lies in a home directory that still exists at that point.
  CapturedStandardError captured(a.h.home.path() / "stderr.log");
  std::vector<std::string> shown;  // every text the store published on the way
  auto& store = a.make();
  // Called after each step, because the next step overwrites these texts and a secret shown for a
  // moment would otherwise be missed.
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
  // Copied before the sign-out, which removes the saved session. The tokens are needed at the end
  // as texts to search for.
  const auto session = *a.saved();
  a.account().logoutAccount();
  ASSERT_TRUE(a.settle());
  note();
  a.account().resendRegistrationActivation(a.service.origin(), "new@example.com", "another password");
  ASSERT_TRUE(a.settle());
  note();
  EXPECT_EQ(store.accountAuthState(), S::unauthenticated("A new activation link has been sent."));
  // Done before the capture is read, so anything written during the release is part of the
  // searched text.
  a.h.release();
  std::string everything = captured.text();
  for (const auto& text : shown) everything += "\n" + text;
  // The addresses and the codes, the wrong one included, count as secrets beside the tokens and
  // passwords. "spaced password" is listed without its outer spaces, so it is found whether or not
  // they were trimmed.
  std::vector<std::string> secrets = {session.accessToken, *session.refreshToken, "not the password",
                                      "spaced password", "another password", "123456", "654321",
                                      "ann@example.com", "bob@example.com", "new@example.com"};
  // The secrets of held logins come from the service during the run, so they are collected from
  // the requests that carried them.
  for (const auto& request : a.service.requests()) {
    // The last argument turns off exceptions, so a body that is empty or not JSON yields a
    // discarded value, which the next line skips.
    const JSON body = JSON::parse(request["body"].get<std::string>(), nullptr, false);
    if (!body.is_discarded() && body.contains("pending_login_secret"))
      secrets.push_back(body["pending_login_secret"].get<std::string>());
  }
  for (const auto& secret : secrets) EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace velmora::mac
