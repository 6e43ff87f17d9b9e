// The session manager with the real client against the fake account service and the in-memory
// saved session: validation, refresh and rotation with their refusals (each refused new session
// signed out at the service), storing under the saved session's comparison, and the interactive
// operations' readings of the service's answers.

#include "account_session/account_auth_session_manager.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "account_client/account_client.hpp"

#include "support/account_service.hpp"

namespace velmora::mac {


namespace {

using testing::FakeAccountService;
using JSON = nlohmann::json;
using S = AccountAuthState;
using M = AccountAuthSessionManager;
using Kind = AccountClientError::Kind;

// The manager's clock stands still here.
const std::string kNow = "2030-01-01T00:00:00Z";
// Formats kNow plus an offset in seconds, so at(60) is 2030-01-01T00:01:00Z and a negative offset
// lies in the past. The number must stay the same instant as kNow, or every expiry in these tests
// shifts against the manager's clock.
std::string at(int seconds) {
  const std::time_t t = 1893456000 + seconds;  // kNow
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return text;
}

// The id and email match the user that authJSON reports, and the password is the one the
// successful logins send.
const JSON kUser = {{"id", "u1"}, {"email", "ann@example.com"}, {"password", "correct horse battery"}};

// A missing refresh token or expiry leaves its key out instead of writing null, so a response can
// be built with no refresh authority at all.
JSON sessionJSON(const std::string& access, const std::string& expires, std::optional<std::string> refresh,
                 std::optional<std::string> refreshExpires) {
  JSON out = {{"access_token", access}, {"expires_at", expires}};
  if (refresh) out["refresh_token"] = *refresh;
  if (refreshExpires) out["refresh_expires_at"] = *refreshExpires;
  return out;
}
JSON authJSON(JSON session, const std::string& userID = "u1") {
  return {{"session", std::move(session)}, {"user", {{"id", userID}, {"email", "ann@example.com"}}}};
}
// A string body is sent as it stands and other JSON is serialised first, so raw error bodies and
// built objects can both be passed. Zero for times or the delay leaves that key out of the script.
JSON route(const std::string& path, int status, const JSON& body, int times = 0, int delayMs = 0) {
  JSON r = {{"path", path}, {"status", status}, {"body", body.is_string() ? body.get<std::string>() : body.dump()}};
  if (times) r["times"] = times;
  if (delayMs) r["delay_ms"] = delayMs;
  return r;
}

// Gives nullopt for an error that does not come from the client, such as a changed saved session,
// so comparing with a Kind fails without dereferencing a null pointer.
std::optional<Kind> kindOf(const AccountAuthError& error) {
  const auto* client = AccountAuthErrors::clientError(error);
  return client ? std::optional(client->kind()) : std::nullopt;
}

// The member order matters, because members are initialised as declared: the service has to exist
// before its CA file and origin are read, and the client and store before the manager takes them.
struct Fixture {
  FakeAccountService service{script({})};
  // Stands before the client so that the variable already names the fake service's CA file when
  // the client is built.
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  std::shared_ptr<AccountClient> client = std::make_shared<AccountClient>(*AccountClient::make(service.origin()));
  std::shared_ptr<AccountSessionStore> store =
      std::make_shared<AccountSessionStore>("s", "a", AccountSessionStore::Mode::inMemory());
  // The clock returns kNow on each call, so expiry decisions such as 60 against 61 seconds left do
  // not depend on how long a test runs.
  M manager{client, store, [] { return *parseAccountTimestamp(kNow); }};

  // The scripted session at-1 with rt-1 is the same pair that save stores by default, so the
  // service knows the saved tokens. It is static because the service's own initialiser calls it
  // before the fixture is complete.
  static JSON script(JSON routes) {
    return {{"users", {kUser}},
            {"sessions", {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "u1"}}}},
            {"routes", std::move(routes)}};
  }
  // Replaces the whole script, with the same user and session but only the routes given here;
  // routes from an earlier call do not add up.
  void reply(JSON routes) { service.setScript(script(std::move(routes))); }
  // A saved session of this server with the given expiries.
  StoredAccountSession save(std::string expires, std::optional<std::string> refreshExpires,
                            std::optional<std::string> refresh = "rt-1", std::string access = "at-1") {
    // The session carries this service's origin, which the manager needs to treat it as its own.
    // The written value is returned so that a test can pass it on as the expected saved session.
    StoredAccountSession s{std::move(access), std::move(expires), refresh ? refresh : std::nullopt,
                           refreshExpires, std::nullopt, service.origin()};
    if (!refreshExpires) s.refreshToken = refresh;
    EXPECT_TRUE(store->writeSession(s));
    return s;
  }
  std::optional<StoredAccountSession> saved() const { return *store->readSession(); }
  // Keeps the order in which the service recorded the requests, so comparing the list checks the
  // sequence and also that nothing more was sent.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(r["path"].get<std::string>());
    return out;
  }
  // The access tokens signed out at the service.
  std::vector<std::string> revoked() const {
    std::vector<std::string> out;
    // The authorization header is the word Bearer, a space and the token. Dropping the first 7
    // characters leaves the token, at-2 from Bearer at-2.
    for (const auto& r : service.requests())
      if (r["path"] == "/v1/auth/logout") out.push_back(r["headers"]["authorization"].get<std::string>().substr(7));
    return out;
  }
};

TEST(AccountSessionManagerRules, ErrorsTimestampsAndSessionShapes) {
  // A 401 counts whether it arrives as a Kind or as a bare HTTP status. A 403 does not in either
  // form, so being forbidden is not taken as a rejected token.
  const std::pair<AccountAuthError, bool> authorization[] = {
      {accountAuthError(Kind::unauthorized), true},
      {AccountCallError(AccountClientError::httpStatus(401, "")), true},
      {AccountCallError(AccountClientError::httpStatus(403, "")), false},
      {accountAuthError(Kind::forbidden), false},
      {AccountSessionAuthorityError::changedDuringAuthentication, false},
  };
  for (const auto& [error, expected] : authorization) EXPECT_EQ(M::isAuthorizationFailure(error), expected);
  EXPECT_TRUE(M::isNetworkUnavailable(accountAuthError(Kind::networkUnavailable)));
  // The kind decides and not the wording: a failed request whose message says offline is still no
  // network outage.
  EXPECT_FALSE(M::isNetworkUnavailable(AccountCallError(AccountClientError::requestFailed("offline"))));

  // A message of blanks gives way to the general text, but one with content is returned as it is,
  // outer spaces included.
  EXPECT_EQ(M::safeMessage(AccountCallError(AccountClientError::requestFailed("   "))), "Account request failed.");
  EXPECT_EQ(M::safeMessage(AccountCallError(AccountClientError::requestFailed(" Busy. "))), " Busy. ");
  EXPECT_EQ(M::safeMessage(AccountCallError(CancellationError{})), "Account request failed.");
  EXPECT_EQ(M::safeMessage(AccountSessionAuthorityError::changedDuringAuthentication),
            "Saved account authority changed while authentication was in progress.");

  // Fractions of a second and a numeric offset are accepted; a space in place of the T is not.
  EXPECT_TRUE(M::parseTimestamp("2026-01-02T03:04:05Z"));
  EXPECT_TRUE(M::parseTimestamp("2026-01-02T03:04:05.678+01:00"));
  EXPECT_FALSE(M::parseTimestamp("2026-01-02 03:04:05Z"));

  struct Shape {
    AccountSessionResponse session;
    bool valid;
    bool complete;
  };
  // A refresh token and its expiry must come together or not at all, and half a pair makes the
  // whole response invalid. The check covers form only: an expiry equal to kNow is still valid.
  // Without the pair a session is valid but not complete.
  const Shape shapes[] = {
      {{"at", kNow}, true, false},
      {{"at", kNow, "rt", at(60)}, true, true},
      {{"", kNow}, false, false},
      {{"at", "tomorrow"}, false, false},
      {{"at", kNow, "rt", std::nullopt}, false, false},
      {{"at", kNow, std::nullopt, at(60)}, false, false},
      {{"at", kNow, "", at(60)}, false, false},
      {{"at", kNow, "rt", "later"}, false, false},
  };
  for (const auto& s : shapes) {
    EXPECT_EQ(M::isValidSessionResponse(s.session), s.valid) << s.session.expiresAt;
    EXPECT_EQ(M::hasCompleteRefreshAuthority(s.session), s.complete);
  }
  // The flag tells whether to retry automatically. A rejected sign-in needs the user, so it is
  // false; an outage may pass, so it is true, and the error's own message follows the fixed
  // sentence.
  EXPECT_EQ(M::deviceRecoveryFailureOutcome(accountAuthError(Kind::unauthorized)),
            (AccountDeviceSessionRecoveryOutcome{
                S::unauthenticated("Automatic sign-in expired. Sign in once to reconnect this Mac."), false}));
  EXPECT_EQ(M::deviceRecoveryFailureOutcome(accountAuthError(Kind::networkUnavailable)),
            (AccountDeviceSessionRecoveryOutcome{
                S::networkUnavailableWithCachedSession(
                    "Automatic sign-in is temporarily unavailable. Account server is unavailable."),
                true}));
}

TEST(AccountSessionManagerValidation, OutcomesAndTheSessionLeftSaved) {
  // The new access token runs 900 seconds in every case. The refresh expiry is a parameter because
  // a rotation must not move it, and one case does so on purpose.
  const auto refreshed = [](const std::string& refreshExpires) {
    return route("/v1/auth/refresh", 200, authJSON(sessionJSON("at-2", at(900), "rt-2", refreshExpires)));
  };
  struct Case {
    const char* name;
    std::string expires;
    std::optional<std::string> refreshExpires;
    std::optional<std::string> refresh;
    JSON routes;
    S expected;
    std::vector<std::string> paths;
    std::optional<std::string> savedAccess;  // the access token saved afterwards; none: deleted
    std::vector<std::string> revoked;
  };
  // The server address stays blank because each fixture has its own origin; the loop checks the
  // real one and clears it before comparing.
  const auto signedIn = [](const std::string& end) {
    return S::authenticated({"", AccountUser{"u1", "ann@example.com"}, end});
  };
  // More than 60 seconds left means the token is used, and exactly 60 rotates it first. A passed
  // refresh expiry deletes the session without a request. Without refresh authority a 401 signs
  // the user out but leaves the session saved. A refresh expiry of 86401 against the saved 86400
  // is refused, so at-2 is signed out and at-1 stays. A 500 keeps the session.
  const Case cases[] = {
      {"valid, a minute and a second left", at(61), at(86400), "rt-1", JSON::array(), signedIn(at(86400)),
       {"/v1/auth/me"}, "at-1", {}},
      {"exactly a minute left rotates", at(60), at(86400), "rt-1", JSON::array({refreshed(at(86400)), route("/v1/auth/me", 200, {{"user", {{"id", "u1"}, {"email", "ann@example.com"}}}})}),
       signedIn(at(86400)), {"/v1/auth/refresh", "/v1/auth/me"}, "at-2", {}},
      {"refresh expiry passed", at(-10), at(-1), "rt-1", JSON::array(), S::unauthenticated(), {}, std::nullopt, {}},
      {"no refresh authority: used until refused", at(3600), std::nullopt, std::nullopt,
       JSON::array({route("/v1/auth/me", 401, R"({"code":"","message":"expired"})")}), S::unauthenticated(),
       {"/v1/auth/me"}, "at-1", {}},
      {"a moved session end is refused and revoked", at(30), at(86400), "rt-1",
       JSON::array({refreshed(at(86401))}),
       S::networkUnavailableWithCachedSession("Account server response was invalid."), {"/v1/auth/refresh", "/v1/auth/logout"},
       "at-1", {"at-2"}},
      {"a refused access token rotates at once", at(3600), at(86400), "rt-1",
       JSON::array({route("/v1/auth/me", 401, R"({"code":"","message":"expired"})"), refreshed(at(86400))}),
       signedIn(at(86400)), {"/v1/auth/me", "/v1/auth/refresh"}, "at-2", {}},
      {"an outage keeps the session", at(3600), at(86400), "rt-1",
       JSON::array({route("/v1/auth/me", 500, R"({"code":"","message":"Try later."})")}),
       S::networkUnavailableWithCachedSession("Try later."), {"/v1/auth/me"}, "at-1", {}},
  };
  // A new fixture for each case keeps the recorded requests and the saved session from leaking
  // into the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.reply(c.routes);
    f.save(c.expires, c.refreshExpires, c.refresh);
    auto state = f.manager.validateStoredSession();
    if (auto* signedInState = std::get_if<S::Authenticated>(&state.value)) {
      EXPECT_EQ(signedInState->profile.serverURL, f.service.origin());
      signedInState->profile.serverURL.clear();
      // Keeps only the id and email, since the expected state sets no other member of the user.
      signedInState->profile.user = {signedInState->profile.user.id, signedInState->profile.user.email};
    }
    EXPECT_EQ(state, c.expected);
    EXPECT_EQ(f.paths(), c.paths);
    const auto left = f.saved();
    EXPECT_EQ(left ? std::optional(left->accessToken) : std::nullopt, c.savedAccess);
    EXPECT_EQ(f.revoked(), c.revoked);
  }
}

TEST(AccountSessionManagerValidation, SessionsOfAnotherServerOrUnreadableStayPut) {
  Fixture f;
  StoredAccountSession foreign{"at-1", at(3600), std::nullopt, std::nullopt, std::nullopt, ""};
  ASSERT_TRUE(f.store->writeSession(foreign));
  // The service would recognise at-1, but the session is not recorded as belonging to it. It is
  // therefore neither sent nor deleted, and a refresh reports unauthorized.
  EXPECT_EQ(f.manager.validateStoredSession(), S::networkUnavailableWithCachedSession(M::differentServerMessage));
  EXPECT_EQ(f.saved(), foreign);
  EXPECT_TRUE(f.paths().empty());
  EXPECT_EQ(f.manager.refreshStoredSessionIfNeeded(60).error(), accountAuthError(Kind::unauthorized));
}

TEST(AccountSessionManagerRefresh, ARejectedTokenRotatesAndANewerOneIsKept) {
  Fixture f;
  f.reply({route("/v1/auth/refresh", 200, authJSON(sessionJSON("at-2", at(7200), "rt-2", at(86400))))});
  const auto first = f.save(at(7200), at(86400));
  // Hours of access left, but the service refused this token.
  auto rotated = f.manager.refreshStoredSession("at-1", 60);
  // With 7200 seconds left and a margin of 60, the expiry alone would not cause a rotation. It
  // happens because the refused token is still the saved one.
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->accessToken, "at-2");
  EXPECT_EQ(f.saved(), rotated.value());
  // Another task already replaced the refused token: the newer session is used as it is.
  auto kept = f.manager.refreshStoredSession("at-1", 60);
  // The saved token is now at-2 and no longer matches the refused at-1, so it is returned without
  // a request. The single refresh in the path list shows that.
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->accessToken, "at-2");
  EXPECT_EQ(f.paths(), std::vector<std::string>{"/v1/auth/refresh"});
  EXPECT_EQ(f.manager.refreshStoredSession("", 60).error(), accountAuthError(Kind::unauthorized));
  (void)first;
}

TEST(AccountSessionManagerRefresh, ARotationThatLosesTheSavedSessionRevokesItsTokens) {
  Fixture f;
  // The 400 ms delay holds the answer back so that the other thread's write, after 150 ms, falls
  // between sending the refresh and storing its result.
  f.reply({route("/v1/auth/refresh", 200, authJSON(sessionJSON("at-2", at(900), "rt-2", at(86400))), 0, 400)});
  f.save(at(30), at(86400));
  // Another process signs in again while the refresh is on its way.
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(f.store->writeSession({"at-9", at(3600), "rt-9", at(86400), std::nullopt, f.service.origin()}));
  });
  auto result = f.manager.refreshStoredSessionIfNeeded(60);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  other.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<AccountSessionAuthorityError>(result.error()));
  // The newer sign-in wins and stays saved. The rotated at-2 was issued but could not be stored,
  // so it is signed out instead of being left valid with no owner.
  EXPECT_EQ(f.saved()->accessToken, "at-9");
  EXPECT_EQ(f.revoked(), std::vector<std::string>{"at-2"});
}

TEST(AccountSessionManagerStoring, NewAndRecoveredSessionsNeedTheExpectedSavedOne) {
  Fixture f;
  const AccountAuthResponse fresh{{"at-5", at(900), "rt-5", at(86400)}, {"u1", "ann@example.com"}};
  const auto existing = f.save(at(3600), at(86400));
  // Storing a new sign-in expects no saved session, so the existing one blocks it and is not
  // overwritten.
  auto refused = f.manager.storeAuthenticatedSession(fresh);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<AccountSessionAuthorityError>(refused.error()));
  EXPECT_TRUE(f.revoked().empty());  // the plain form leaves revoking to its caller
  // The same refusal as above, but this form signs the new session out itself.
  EXPECT_FALSE(f.manager.storeAuthenticatedSessionRevokingOnFailure(fresh));
  EXPECT_EQ(f.revoked(), std::vector<std::string>{"at-5"});

  // The caller names the saved session it expects. Naming none while one exists is refused without
  // an automatic retry; naming the existing one lets the recovered session replace it.
  EXPECT_EQ(f.manager.storeRecoveredSession(fresh, std::nullopt),
            (AccountDeviceSessionRecoveryOutcome{S::networkUnavailableWithCachedSession(M::authorityChangedInRecoveryMessage),
                                                 false}));
  auto recovered = f.manager.storeRecoveredSession(fresh, existing);
  EXPECT_TRUE(recovered.state.isAuthenticated());
  EXPECT_FALSE(recovered.shouldAutomaticallyRetry);
  EXPECT_EQ(f.saved()->accessToken, "at-5");
  // The profile's session end is the refresh expiry, 86400 seconds, and not the access token's
  // 900.
  EXPECT_EQ(recovered.state.profile()->sessionExpiresAt, at(86400));
}

// ---- Sign-in, pending logins, registration, sign-out ---------------------------------------------------

AccountPendingLogin pendingLogin(std::int64_t pollAfter = 2, std::string expires = at(600)) {
  // The held state that service answers are merged into: a secret, email as the only method, and
  // email delivery already marked as sent.
  return {"pl-1", "pending_step_up", "pls-1", std::move(expires), pollAfter, {"email"}, {"sent", std::nullopt}};
}
// Differs from pendingLogin on purpose: it has no secret, an earlier expiry and an empty delivery
// object. What the manager keeps from the held login can so be told apart from what it takes from
// the answer.
JSON pendingJSON(JSON methods, std::int64_t pollAfter = 2) {
  return {{"status", "pending_step_up"},
          {"pending_login",
           {{"id", "pl-1"}, {"status", "pending_step_up"}, {"expires_at", at(500)}, {"poll_after_seconds", pollAfter},
            {"available_methods", std::move(methods)}, {"fallback_delivery", JSON::object()}}}};
}

TEST(AccountSessionManagerSignIn, PreflightPendingLoginAndStoring) {
  {
    Fixture f;
    StoredAccountSession foreign{"x", at(60), std::nullopt, std::nullopt, std::nullopt, "https://elsewhere.example"};
    ASSERT_TRUE(f.store->writeSession(foreign));
    // A saved session stops the sign-in before anything is sent, even with the right password and
    // even when it belongs to another server.
    EXPECT_EQ(f.manager.login({"ann@example.com", "correct horse battery"}),
              S::networkUnavailableWithCachedSession(M::savedSessionPresentMessage));
    EXPECT_TRUE(f.paths().empty());
  }
  {
    Fixture f;
    auto state = f.manager.login({"ann@example.com", "correct horse battery"});
    ASSERT_TRUE(state.isAuthenticated());
    EXPECT_TRUE(f.saved()->hasRefreshAuthority());
    EXPECT_EQ(f.saved()->serverOrigin, f.service.origin());
  }
  {
    Fixture f;
    const auto wrong = f.manager.login({"ann@example.com", "wrong"});
    EXPECT_TRUE(wrong.is<S::Unauthenticated>());
    EXPECT_EQ(wrong.message(), "Incorrect password.");
    f.reply({route("/v1/auth/login", 202, pendingJSON({"email"}).dump())});
    JSON body = pendingJSON({"email"});
    // The first answer to a login has to hand over the secret, which pendingJSON leaves out.
    body["pending_login"]["secret"] = "pls-1";
    f.reply({route("/v1/auth/login", 202, body)});
    auto state = f.manager.login({"ann@example.com", "correct horse battery"});
    ASSERT_TRUE(state.is<S::PendingLogin>());
    EXPECT_EQ(state.message(), S::pendingLoginApprovalMessage);
    EXPECT_FALSE(f.saved());
    // A hook that fails signs the new session out and stores nothing.
    f.reply(JSON::array());
    // The hook runs after the service has issued a session and before it is stored. Its error
    // becomes the message of the signed-out state.
    auto refused = f.manager.login({"ann@example.com", "correct horse battery"}, [](const AccountAuthResponse&) {
      return AccountAuthResult<void>(std::unexpected(AccountAuthUnavailable{"Enrolment failed."}));
    });
    EXPECT_EQ(refused, S::unauthenticated("Enrolment failed."));
    EXPECT_FALSE(f.saved());
    // Only the number is compared, because the fake service picks this access token and the test
    // does not know it.
    EXPECT_EQ(f.revoked().size(), 1u);
  }
}

TEST(AccountSessionManagerPendingLogin, PollOutcomes) {
  // Lists no methods and asks for 7 seconds, so the waiting case shows the interval being taken
  // over while the held methods survive.
  const JSON waitingEmpty = pendingJSON(JSON::array(), 7);
  struct Case {
    const char* name;
    AccountPendingLogin pending;
    JSON routes;
    std::optional<std::int64_t> pollAfter;  // pendingLogin with this interval; none: unauthenticated
    bool sent;
  };
  auto noSecret = pendingLogin();
  noSecret.secret = "";
  // After a 503 the wait is the longer of 30 seconds and the held interval: 2 becomes 30 and 45
  // stays 45. A 404 ends the pending login, and an expired one or one without a secret ends before
  // a request is made.
  const Case cases[] = {
      {"expired: nothing sent", pendingLogin(2, at(-1)), JSON::array(), std::nullopt, false},
      {"no secret: nothing sent", noSecret, JSON::array(), std::nullopt, false},
      {"still waiting", pendingLogin(), JSON::array({route("/v1/auth/pending-logins/status", 202, waitingEmpty)}), 7,
       true},
      {"503 waits longer", pendingLogin(2), JSON::array({route("/v1/auth/pending-logins/status", 503, "")}), 30, true},
      {"503 keeps a longer wait", pendingLogin(45), JSON::array({route("/v1/auth/pending-logins/status", 503, "")}),
       45, true},
      {"404 ends it", pendingLogin(), JSON::array({route("/v1/auth/pending-logins/status", 404, "")}), std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.reply(c.routes);
    auto state = f.manager.pollPendingLogin(c.pending);
    EXPECT_EQ(!f.paths().empty(), c.sent);
    if (!c.pollAfter) {
      EXPECT_EQ(state, S::unauthenticated());
      continue;
    }
    // Asserted first because std::get throws when the state holds another alternative.
    ASSERT_TRUE(state.is<S::PendingLogin>());
    const auto& login = std::get<S::PendingLogin>(state.value).login;
    EXPECT_EQ(login.pollAfterSeconds, *c.pollAfter);
    // The secret, and methods the service no longer lists, are kept.
    EXPECT_EQ(login.secret, "pls-1");
    EXPECT_EQ(login.availableMethods, std::vector<std::string>{"email"});
    EXPECT_EQ(login.fallbackDelivery.email, "sent");
  }
}

TEST(AccountSessionManagerPendingLogin, DecisionsAndResends) {
  Fixture f;
  const auto pending = pendingLogin();
  // A refusal counts only when the service confirms it with accepted set to true; a denied status
  // alone is an invalid response.
  const std::pair<JSON, std::optional<Kind>> decisions[] = {
      {{{"accepted", false}, {"status", "denied"}}, Kind::invalidServerResponse},
      {{{"accepted", true}, {"status", "denied"}}, std::nullopt},
  };
  for (const auto& [body, kind] : decisions) {
    f.reply({route("/v1/auth/pending-logins/email-decisions", 200, body)});
    auto result = f.manager.decidePendingLoginByEmail(pending, "123456", "deny");
    if (kind) {
      EXPECT_EQ(kindOf(result.error()), kind);
    } else {
      EXPECT_EQ(result.value(), S::unauthenticated(M::deniedMessage));
    }
  }
  // A session in answer to a refusal is signed out again.
  f.reply({route("/v1/auth/pending-logins/email-decisions", 200,
                 authJSON(sessionJSON("at-7", at(900), "rt-7", at(86400))))});
  EXPECT_EQ(kindOf(f.manager.decidePendingLoginByEmail(pending, "123456", "deny").error()),
            Kind::invalidServerResponse);
  // The user refused this login, so its session must not stay usable or be saved.
  EXPECT_EQ(f.revoked(), std::vector<std::string>{"at-7"});
  EXPECT_FALSE(f.saved());

  // The held login offers only a passkey and has only a Telegram delivery, so the email entries
  // checked below must come from the resend.
  const auto resend = [&](int remaining) {
    f.reply({route("/v1/auth/pending-logins/email-code/resend", 200,
                   {{"accepted", true}, {"expires_at", at(900)}, {"email_resends_remaining", remaining}})});
    auto p = pending;
    p.availableMethods = {"passkey"};
    p.fallbackDelivery = {std::nullopt, "tg"};
    return f.manager.resendPendingLoginEmailCode(p);
  };
  // Counts of 3 and -1 are both refused as invalid, while 0 is accepted and means that no further
  // resend is left.
  EXPECT_EQ(kindOf(resend(3).error()), Kind::invalidServerResponse);
  EXPECT_EQ(kindOf(resend(-1).error()), Kind::invalidServerResponse);
  auto updated = resend(0);
  ASSERT_TRUE(updated);
  // Email is added after the held passkey and marked as sent, without losing the Telegram entry.
  // The expiry moves from 600 to the answered 900 seconds, and the secret is kept.
  EXPECT_EQ(updated->availableMethods, (std::vector<std::string>{"passkey", "email"}));
  EXPECT_EQ(updated->fallbackDelivery.email, "sent");
  EXPECT_EQ(updated->fallbackDelivery.telegram, "tg");
  EXPECT_EQ(updated->expiresAt, at(900));
  EXPECT_EQ(updated->emailResendsRemaining, 0);
  EXPECT_EQ(updated->secret, "pls-1");
}

TEST(AccountSessionManagerRegistration, OnlyTheFixedConfirmationIsAccepted) {
  const std::string confirmation = AccountRegistrationAcceptedResponse::expectedMessage;
  const AccountRegisterRequest request{};
  struct Case {
    const char* name;
    JSON route;
    AccountRegistrationAttemptOutcome expected;
  };
  // One extra trailing space is enough to reject a confirmation. An address that is already
  // registered gets the same outcome as a new one, so the answer does not reveal that an account
  // exists. Only changed legal documents set the flag.
  const Case cases[] = {
      {"accepted", route("/v1/auth/register", 202, {{"accepted", true}, {"message", confirmation}}),
       {S::registrationRequested(confirmation), false}},
      {"one character off", route("/v1/auth/register", 202, {{"accepted", true}, {"message", confirmation + " "}}),
       {S::unauthenticated("Account server response was invalid."), false}},
      {"already registered looks the same",
       route("/v1/auth/register", 409, R"({"code":"email_already_registered","message":"taken"})"),
       {S::registrationRequested(confirmation), false}},
      {"legal documents changed",
       route("/v1/auth/register", 409, R"({"code":"legal_documents_changed","message":"changed"})"),
       {S::unauthenticated(AccountClientError(Kind::legalDocumentsChanged).errorDescription()), true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.reply({c.route});
    EXPECT_EQ(f.manager.registerAttempt(request), c.expected);
  }
}

TEST(AccountSessionManagerSignOut, LocalRemovalFollowsWhateverTheServiceSays) {
  {
    // Another server's session is removed here and never sent anywhere.
    Fixture f;
    StoredAccountSession foreign{"x", at(60), std::nullopt, std::nullopt, std::nullopt, "https://elsewhere.example"};
    ASSERT_TRUE(f.store->writeSession(foreign));
    EXPECT_EQ(f.manager.logout(), S::unauthenticated(M::signedOutMessage));
    EXPECT_TRUE(f.paths().empty());
    EXPECT_FALSE(f.saved());
  }
  {
    // Another process signs in again while the service signs this session out.
    Fixture f;
    // The delay leaves room for the other thread to replace the session after the sign-out is sent
    // and before the local removal.
    f.reply({route("/v1/auth/logout", 200, {{"accepted", true}, {"message", "ok"}}, 0, 400)});
    f.save(at(3600), at(86400));
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      EXPECT_TRUE(f.store->writeSession({"at-9", at(3600), "rt-9", at(86400), std::nullopt, f.service.origin()}));
    });
    // The removal applies only to the session that was signed out. The newer at-9 is kept, and the
    // state reports the change instead of claiming a sign-out.
    EXPECT_EQ(f.manager.logout(), S::networkUnavailableWithCachedSession(M::authorityChangedInSignOutMessage));
    other.join();
    EXPECT_EQ(f.saved()->accessToken, "at-9");
  }
  {
    Fixture f;
    // With nothing saved the state carries no signed-out message, unlike the removal of a real
    // session.
    EXPECT_EQ(f.manager.logout(), S::unauthenticated());
    int resets = 0;
    // The second callback runs once even though no session is saved, and its failure is reported
    // as an unavailable saved session, not as a completed sign-out.
    EXPECT_EQ(f.manager.logout({}, [&]() -> AccountAuthResult<void> {
      ++resets;
      return std::unexpected(AccountAuthUnavailable{"no"});
    }),
              S::networkUnavailableWithCachedSession(M::savedSessionUnavailableMessage));
    EXPECT_EQ(resets, 1);
  }
}

}  // namespace
}  // namespace velmora::mac
