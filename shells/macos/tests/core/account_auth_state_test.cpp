// The account state's derived members, when a new sign-in restarts the process services, and the
// automatic re-validation delays.

#include "account/account_auth_state.hpp"

#include <gtest/gtest.h>

namespace velmora::mac {
namespace {

using S = AccountAuthState;

// Takes only the parts of a profile that the identity checks vary; the email is the same in every
// case.
AccountProfile profile(std::string server, std::string user, std::string expiry) {
  return {std::move(server), AccountUser{std::move(user), "ann@example.com"}, std::move(expiry)};
}

TEST(AccountAuthState, MessagesProfilesAndEquality) {
  AccountPendingLogin pending{"pl-1", "pending_step_up", "secret", "2030-01-01T00:00:00Z", 2, {"email"}, {}};
  const auto signedIn = profile("https://a.example", "u1", "2030-01-01T00:00:00Z");
  struct Case {
    S state;
    std::optional<std::string> message;
    bool authenticated;
  };
  // Each row gives a state, the message it shows and whether it counts as signed in. A pending
  // login shows a fixed approval text, while the other texts are the ones handed in.
  const Case cases[] = {
      {S::unauthenticated(), std::nullopt, false},
      {S::unauthenticated("Signed out."), "Signed out.", false},
      {S::registrationRequested("Check your mail."), "Check your mail.", false},
      {S::pendingLogin(pending), S::pendingLoginApprovalMessage, false},
      {S::authenticated(signedIn), std::nullopt, true},
      // A saved session that cannot be used shows nothing signed in.
      {S::networkUnavailableWithCachedSession("Offline."), "Offline.", false},
      {S::checking(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.state.message(), c.message);
    // Signed-in content and a profile must come together, so both are checked against the same
    // flag.
    EXPECT_EQ(c.state.exposesAuthenticatedContent(), c.authenticated);
    EXPECT_EQ(c.state.profile().has_value(), c.authenticated);
  }
  // Changing the secret leaves the message as it was, so the text does not depend on the contents
  // of the pending login.
  pending.secret = "other";
  EXPECT_EQ(S::pendingLogin(pending).message(), S::pendingLoginApprovalMessage);
  // The message takes part in equality, so two signed-out states with different texts are
  // different states.
  EXPECT_NE(S::unauthenticated(), S::unauthenticated("Signed out."));
  EXPECT_EQ(S::authenticated(signedIn).profile(), signedIn);
}

TEST(AccountAuthState, ProcessServicesRestartForANewIdentityOnly) {
  const auto current = profile("https://a.example", "u1", "2030-01-01T00:00:00Z");
  const auto signedIn = S::authenticated(current);
  using AccountAuthenticatedServiceLifecyclePolicy::shouldStartProcessServices;
  // Neither a session still being checked nor an unusable saved one holds a profile to compare
  // with, so the sign-in starts the services.
  EXPECT_TRUE(shouldStartProcessServices(S::checking(), current));
  EXPECT_TRUE(shouldStartProcessServices(S::networkUnavailableWithCachedSession("x"), current));
  // Whitespace around the server address does not make a new identity, so the services keep
  // running.
  EXPECT_FALSE(shouldStartProcessServices(S::authenticated(profile(" https://a.example\n", "u1", "2030-01-01T00:00:00Z")),
                                          current));
  // Server, user and expiry must all match. One second's difference in the expiry alone is enough
  // for a restart.
  EXPECT_TRUE(shouldStartProcessServices(signedIn, profile("https://a.example", "u1", "2030-01-01T00:00:01Z")));
  EXPECT_TRUE(shouldStartProcessServices(signedIn, profile("https://a.example", "u2", "2030-01-01T00:00:00Z")));
  EXPECT_TRUE(shouldStartProcessServices(signedIn, profile("https://b.example", "u1", "2030-01-01T00:00:00Z")));
}

TEST(AccountAuthState, RetryDelaysGrowThenRepeat) {
  // Negative attempts count as attempt 0, which waits 1 second. The steps are then 2, 5, 10 and
  // 30, and later attempts repeat 30, so attempt 1000 neither runs past the steps nor grows
  // further.
  const std::pair<std::int64_t, std::uint64_t> table[] = {{-3, 1}, {0, 1}, {1, 2}, {2, 5},
                                                          {3, 10}, {4, 30}, {5, 30}, {1000, 30}};
  // The policy answers in nanoseconds: attempt 2 must give 5 times 1,000,000,000.
  for (const auto& [attempt, seconds] : table)
    EXPECT_EQ(AccountSessionRetryPolicy::delayNanoseconds(attempt), seconds * 1'000'000'000ULL) << attempt;
  EXPECT_EQ(description(AccountSessionAuthorityError::changedDuringAuthentication),
            "Saved account authority changed while authentication was in progress.");
}

}  // namespace
}  // namespace velmora::mac
