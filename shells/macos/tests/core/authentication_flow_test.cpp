// The sign-in form's flow value: its steps, the stale-attempt guard and the Continue rule.

#include <gtest/gtest.h>

#include "account/authentication_flow.hpp"

namespace velmora::mac {
namespace {

using Step = AuthenticationStep;
using Mode = AuthenticationMode;
using R = AuthenticationPasskeyResolution;

// Drives a fresh flow to the password step through the same calls the form makes. The padded
// address exercises trimming on the way, and resolving as unavailable leaves both passkey flags
// false. The attempt is dereferenced unchecked, so the address passed in must be one the flow
// accepts.
AuthenticationFlowState atPassword(const std::string& email = "a@example.com") {
  AuthenticationFlowState flow(Mode::signIn, Step::identifier, "  " + email + "\n");
  const auto attempt = flow.continueFromIdentifier();
  flow.resolvePasskey({R::Kind::unavailable}, *attempt);
  return flow;
}

TEST(AuthenticationFlowState, ContinuesWithTheTrimmedAddressAndOnlyFromTheIdentifierStep) {
  AuthenticationFlowState flow(Mode::signIn, Step::identifier, "  a@example.com \n", "typed");
  const auto attempt = flow.continueFromIdentifier();
  ASSERT_TRUE(attempt);
  // Equality covers the trimmed address, the mode and the number, which is 1 for a flow's first
  // attempt.
  EXPECT_EQ(*attempt, (AuthenticationAttempt{"a@example.com", Mode::signIn, 1}));
  EXPECT_EQ(flow.email, "a@example.com");
  // Continuing drops a password that was typed before the address was confirmed.
  EXPECT_EQ(flow.password, "");
  EXPECT_EQ(flow.step, Step::discoveringCredentials);
  // Comparing with a copy of the value shows that the refused second call altered nothing, without
  // naming fields one by one.
  const auto before = flow;
  EXPECT_FALSE(flow.continueFromIdentifier());
  EXPECT_EQ(flow, before);

  AuthenticationFlowState invalid(Mode::signIn, Step::identifier, "   ");
  EXPECT_FALSE(invalid.continueFromIdentifier());
  EXPECT_EQ(invalid.errorMessage, "Enter an email address.");
  EXPECT_EQ(invalid.step, Step::identifier);

  // No method is called here: the constructor itself turns an identifier step in createAccount
  // mode into registrationDetails.
  AuthenticationFlowState create(Mode::createAccount, Step::identifier);
  EXPECT_EQ(create.step, Step::registrationDetails);
}

TEST(AuthenticationFlowState, PasskeyResolutionsLandByTheTable) {
  struct Case {
    R resolution;
    Step step;
    std::optional<std::string> error;
    bool supports, retry;
    std::string password;
  };
  // An empty failure message becomes no error at all. Retry is offered only in rows that land on
  // the password step with passkey support established, so signedIn keeps support but offers no
  // retry.
  const std::vector<Case> cases{
      {{R::Kind::discoveryFailed, "No options."}, Step::password, "No options.", false, false, "p"},
      {{R::Kind::verificationFailed, ""}, Step::password, std::nullopt, true, true, "p"},
      {{R::Kind::signedIn}, Step::completed, std::nullopt, true, false, ""},
      {{R::Kind::unavailable}, Step::password, std::nullopt, false, false, "p"},
      {{R::Kind::cancelled}, Step::password, std::nullopt, true, true, "p"},
      {{R::Kind::noImmediateCredential}, Step::password, std::nullopt, true, true, "p"},
      {{R::Kind::notStarted}, Step::identifier, std::nullopt, false, false, ""},
  };
  for (const auto& c : cases) {
    AuthenticationFlowState flow(Mode::signIn, Step::identifier, "a@example.com");
    const auto attempt = flow.continueFromIdentifier();
    // Set after continuing, because continuing clears the password. The rows that expect an empty
    // string therefore show the resolution itself clearing it.
    flow.password = "p";
    flow.resolvePasskey(c.resolution, *attempt);
    EXPECT_EQ(flow.step, c.step) << static_cast<int>(c.resolution.kind);
    EXPECT_EQ(flow.errorMessage, c.error);
    EXPECT_EQ(flow.accountSupportsPasskey, c.supports);
    EXPECT_EQ(flow.mayRetryPasskey, c.retry);
    EXPECT_EQ(flow.password, c.password);
    // Each resolution in the table consumes the attempt, even the one that returns to the
    // identifier step.
    EXPECT_FALSE(flow.activeAttempt());
  }
}

TEST(AuthenticationFlowState, StaleAttemptsChangeNothing) {
  AuthenticationFlowState flow(Mode::signIn, Step::identifier, "a@example.com");
  const auto first = *flow.continueFromIdentifier();
  flow.updateEmail("b@example.com");  // editing abandons the attempt
  EXPECT_EQ(flow.step, Step::identifier);
  const auto second = *flow.continueFromIdentifier();
  // Were the old attempt accepted, signedIn would complete the flow for an address that is no
  // longer in the field.
  flow.resolvePasskey({R::Kind::signedIn}, first);
  EXPECT_EQ(flow.step, Step::discoveringCredentials);
  EXPECT_EQ(flow.activeAttempt(), second);  // the newer attempt survives

  // The round trip restores the mode and address that the second attempt was made with, so
  // matching those two alone would not expose it as stale. Neither late call may move the step.
  flow.switchMode(Mode::createAccount, true);
  flow.switchMode(Mode::signIn, true);
  flow.markPasskeyRequesting(second);
  flow.resolvePasskey({R::Kind::signedIn}, second);
  EXPECT_EQ(flow.step, Step::identifier);
  EXPECT_EQ(flow.email, "b@example.com");

  // The field must still hold the attempt's address.
  AuthenticationFlowState edited(Mode::signIn, Step::identifier, "a@example.com");
  const auto attempt = *edited.continueFromIdentifier();
  // Writing the field directly bypasses updateEmail, so accepts has to compare the address itself.
  edited.email = "c@example.com";
  EXPECT_FALSE(edited.accepts(attempt));
}

TEST(AuthenticationFlowState, RetryPasswordAndRegistrationSteps) {
  auto unavailable = atPassword();
  // An account without an available passkey has nothing to retry.
  EXPECT_FALSE(unavailable.beginPasskeyRetry());

  AuthenticationFlowState flow(Mode::signIn, Step::identifier, "a@example.com");
  const auto attempt = *flow.continueFromIdentifier();
  flow.resolvePasskey({R::Kind::cancelled}, attempt);
  // A retry goes straight to requestingPasskey, without a second discovery, and hands out an
  // attempt of its own to resolve.
  const auto retry = flow.beginPasskeyRetry();
  ASSERT_TRUE(retry);
  EXPECT_EQ(flow.step, Step::requestingPasskey);
  flow.resolvePasskey({R::Kind::cancelled}, *retry);
  EXPECT_TRUE(flow.mayRetryPasskey);

  EXPECT_FALSE(flow.beginPasswordSubmission());  // no password yet
  flow.updatePassword("   ");
  EXPECT_TRUE(flow.beginPasswordSubmission());  // spaces are a password
  // An empty message ends the submission without an error, not with a blank one.
  flow.finishPasswordSubmission("");
  EXPECT_EQ(flow.step, Step::password);
  EXPECT_EQ(flow.errorMessage, std::nullopt);
  flow.beginPasswordSubmission();
  flow.finishPasswordSubmission("Incorrect password.");
  EXPECT_EQ(flow.errorMessage, "Incorrect password.");

  AuthenticationFlowState create(Mode::createAccount, Step::registrationDetails, "n@example.com", "secret");
  EXPECT_TRUE(create.beginAccountCreation());
  // A failed creation keeps the password for another try; acceptance clears it.
  create.finishAccountCreation("Email is taken.");
  EXPECT_EQ(create.step, Step::registrationDetails);
  EXPECT_EQ(create.password, "secret");
  create.beginAccountCreation();
  create.finishAcceptedAccountCreation();
  EXPECT_EQ(create.step, Step::registrationAccepted);
  EXPECT_EQ(create.password, "");
  EXPECT_TRUE(create.proceedToSignInAfterAcceptedRegistration());
  EXPECT_EQ(create.mode, Mode::signIn);
  EXPECT_EQ(create.step, Step::identifier);
  EXPECT_EQ(create.email, "n@example.com");
}

TEST(AuthenticationFlowState, ContinueNeedsAServerAnIdleStepAndAValidAddress) {
  auto password = atPassword();
  password.password = "p";
  // The second flag is false here and does not matter at the password step; at registrationDetails
  // below it decides.
  EXPECT_TRUE(password.canContinue(true, false));
  EXPECT_FALSE(password.canContinue(false, true));
  password.email = "not an address";
  EXPECT_FALSE(password.canContinue(true, true));

  AuthenticationFlowState details(Mode::createAccount, Step::registrationDetails, "a@example.com");
  EXPECT_TRUE(details.canContinue(true, true));
  EXPECT_FALSE(details.canContinue(true, false));
  // Address, password and both flags are all favourable, so the step alone causes the refusal.
  for (const auto step : {Step::registrationAccepted, Step::completed, Step::submittingPassword}) {
    AuthenticationFlowState flow(Mode::signIn, step, "a@example.com", "p");
    EXPECT_FALSE(flow.canContinue(true, true)) << static_cast<int>(step);
  }
  AuthenticationFlowState same(Mode::signIn, Step::identifier, "a@example.com");
  const auto attempt = *same.continueFromIdentifier();
  // Setting the same address again is not an edit and leaves the attempt valid.
  same.updateEmail("a@example.com");
  EXPECT_TRUE(same.accepts(attempt));
}

}  // namespace
}  // namespace velmora::mac
