// Passkey sign-in as the store runs it, with a software authenticator against the fake account
// service: the sign-in, a Mac without passkeys, and the failures before, during and after the prompt.

#include <gtest/gtest.h>

#include "shell/build_mode.hpp"

#include "support/account_store_fixture.hpp"

namespace velmora::mac {
namespace {

using namespace account_store;

// Joins a store, the fake service and a software authenticator whose passkey is registered for
// `kUser`. The callbacks write into this object, so it has to stay in place until the outcome has
// arrived.
struct PasskeyStore {
  AccountStore a;
  // Built from the service's origin, so it must be declared after `a`.
  std::shared_ptr<testing::SoftwarePasskeyAuthenticator> authenticator =
      std::make_shared<testing::SoftwarePasskeyAuthenticator>(a.service.origin());
  // Empty until the sign-in reports its end; `signIn` waits on exactly that.
  std::optional<PasskeySignInOutcome> outcome;
  bool readied = false;

  explicit PasskeyStore(bool withPasskeyService = true, JSON routes = JSON::array()) {
    JSON user = kUser;
    // The registration comes from the same authenticator that later answers the prompt, which lets
    // the service match the two.
    user["passkeys"] = {authenticator->registration()};
    JSON script = AccountStore::script(std::move(routes));
    script["users"] = {user, kHeldUser};
    a.service.setScript(script);
    auto d = a.dependencies();
    if (withPasskeyService) d.passkeyAuthorizer = authenticator;
    a.make(std::move(d));
    // Puts the store in the signed-out state from which the sign-ins start.
    a.account().applyAccountAuthState(S::unauthenticated(), std::nullopt, false);
  }
  // Returns without waiting, so a test can step in while the sign-in is under way.
  void start(const std::string& email) {
    a.account().signInWithPasskey(email, PasskeySignInInteraction::automatic, [this] { readied = true; },
                                  [this](PasskeySignInOutcome o) { outcome = std::move(o); });
  }
  // `outcome` is not cleared here: a second call on the same object must reset it first, or the
  // wait ends at once with the old result. A wait that runs out is recorded as a failure and
  // yields a default outcome, because a fatal assertion cannot be used in a function that returns
  // a value.
  PasskeySignInOutcome signIn(const std::string& email) {
    start(email);
    EXPECT_TRUE(a.h.runUntil([&] { return outcome.has_value(); }));
    return outcome.value_or(PasskeySignInOutcome{});
  }
};

TEST(AccountStorePasskeySignIn, ASoftwareAuthenticatorSignsIn) {
  PasskeyStore p;
  // Blanks and capitals in the typed address do not stop it from matching the account.
  EXPECT_EQ(p.signIn(" Ann@Example.com "), PasskeySignInOutcome{PasskeySignInOutcome::Kind::signedIn});
  EXPECT_TRUE(p.readied);
  ASSERT_TRUE(p.a.store->accountAuthState().isAuthenticated());
  // The whole list is compared, so an extra request or a changed order fails too.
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
  // The missing passkey service is noticed before the account service is asked for options.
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
    JSON routes;
    // Empty lets the authenticator answer the prompt normally.
    std::optional<PasskeyAuthorizationError> prompt;
    PasskeySignInOutcome outcome;
    S state;
    bool revoked;
  };
  // A complete, unexpired session, but for user u9 instead of the one signing in.
  const auto other = JSON{{"session", {{"access_token", "at-x"}, {"expires_at", isoAfter(std::chrono::minutes(15))},
                                       {"refresh_token", "rt-x"}, {"refresh_expires_at", isoAfter(std::chrono::hours(9))}}},
                          {"user", {{"id", "u9"}, {"email", "mallory@example.com"}}}};
  // A failed row carries its sentence in both the outcome and the store's state. Cancelling or
  // having no credential leaves the state plainly signed out, with no message.
  const Case cases[] = {
      {"no passkey for the address", "bob@example.com", JSON::array(), std::nullopt, {K::unavailable}, S::unauthenticated(), false},
      {"completion refused", "ann@example.com",
       JSON::array({{{"path", "/v1/auth/passkeys/login/complete"}, {"status", 401}, {"body", R"({"code":"","message":""})"}}}),
       std::nullopt, {K::failed, mismatch}, S::unauthenticated(mismatch), false},
      {"another account came back", "ann@example.com",
       JSON::array({{{"path", "/v1/auth/passkeys/login/complete"}, {"status", 200}, {"body", other.dump()}}}),
       std::nullopt, {K::failed, mismatch}, S::unauthenticated(mismatch), true},
      {"the user cancelled", "ann@example.com", JSON::array(),
       PasskeyAuthorizationError(PasskeyAuthorizationError::Kind::cancelled), {K::cancelled}, S::unauthenticated(), false},
      {"nothing at hand", "ann@example.com", JSON::array(),
       PasskeyAuthorizationError(PasskeyAuthorizationError::Kind::noCredential), {K::noCredential}, S::unauthenticated(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasskeyStore p(true, c.routes);
    p.authenticator->nextError = c.prompt;
    EXPECT_EQ(p.signIn(c.email), c.outcome) << p.outcome->message;
    EXPECT_EQ(p.a.store->accountAuthState(), c.state);
    // This includes the row where the service answered 200 with tokens: a session for another
    // account is not saved.
    EXPECT_FALSE(p.a.saved());
    EXPECT_FALSE(p.a.account().isAccountAuthBusy());
    EXPECT_FALSE(p.a.account().isPasskeyOperationBusy());
    // Only that row expects a logout request, since there the service has issued a session that
    // has to be ended.
    bool loggedOut = false;
    for (const auto& path : p.a.paths()) loggedOut |= path == "POST /v1/auth/logout";
    EXPECT_EQ(loggedOut, c.revoked);
  }
}

TEST(AccountStorePasskeySignIn, RefusedBeforeStartingAndCancelledMidway) {
  using K = PasskeySignInOutcome::Kind;
  {
    PasskeyStore p;
    // The session is written behind the store's back, after it was set to signed out. The sign-in
    // finds it and stops before any request, and the state then reports a cached session.
    ASSERT_TRUE(p.a.sessions->writeSession(knownSession(p.a.service.origin())));
    EXPECT_EQ(p.signIn("ann@example.com"),
              (PasskeySignInOutcome{K::failed, AccountAuthSessionManager::savedSessionPresentMessage}));
    EXPECT_EQ(p.a.store->accountAuthState(),
              S::networkUnavailableWithCachedSession(AccountAuthSessionManager::savedSessionPresentMessage));
    EXPECT_TRUE(p.a.paths().empty());
  }
  {
    PasskeyStore p;
    // The password sign-in has only been started when the passkey one is asked for, so the second
    // is turned away as not started. Settling afterwards lets the first finish.
    p.a.account().loginAccount(p.a.service.origin(), "ann@example.com", "correct horse battery");
    EXPECT_EQ(p.signIn("ann@example.com"), PasskeySignInOutcome{K::notStarted});
    ASSERT_TRUE(p.a.settle());
  }
  {
    // Cancelled while the options are on their way: the late answer changes nothing.
    PasskeyStore p(true, JSON::array({{{"path", "/v1/auth/passkeys/login/options"}, {"status", 404}, {"body", ""},
                                       {"delay_ms", 300}}}));
    p.start("ann@example.com");
    // The condition is never true, so this runs the loop for its full 50 ms, well inside the 300
    // ms the options answer is delayed.
    p.a.h.actor.runUntil([] { return false; }, std::chrono::milliseconds(50));
    p.a.account().cancelPasskeySignIn();
    // The busy flag drops within the cancel call itself, before the loop runs again.
    EXPECT_FALSE(p.a.account().isAccountAuthBusy());
    ASSERT_TRUE(p.a.h.runUntil([&] { return p.outcome.has_value(); }));
    EXPECT_EQ(*p.outcome, PasskeySignInOutcome{K::cancelled});
    EXPECT_EQ(p.a.store->accountAuthState(), S::unauthenticated());
    // A new sign-in can start at once.
    p.outcome.reset();
    // The new script drops the delayed 404 route. It replaces the users as well, so the passkey
    // has to be registered again.
    p.a.service.setScript([&] {
      JSON user = kUser;
      user["passkeys"] = {p.authenticator->registration()};
      JSON script = AccountStore::script();
      script["users"] = {user};
      return script;
    }());
    EXPECT_EQ(p.signIn("ann@example.com"), PasskeySignInOutcome{K::signedIn});
  }
  // An empty text means there is nothing to show, in line with the cancelled row above, whose
  // outcome has no message.
  EXPECT_EQ(AccountController::passkeySafeMessage({PasskeyAuthorizationError(PasskeyAuthorizationError::Kind::cancelled)}), "");
}

}  // namespace
}  // namespace velmora::mac
