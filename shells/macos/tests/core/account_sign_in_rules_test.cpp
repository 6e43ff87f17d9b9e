// The sign-in form's flow and the passkey ceremony options, both pure values.

#include <gtest/gtest.h>

#include "account/authentication_flow_state.hpp"
#include "account/passkey_ceremony_options.hpp"
#include "json/parse.hpp"

namespace velmora::mac {
namespace {

using Step = AuthenticationStep;
using Mode = AuthenticationMode;
using R = AuthenticationPasskeyResolution;
using E = AccountPasskeyModelError;

// The parse result is dereferenced unchecked, so the text must be well-formed JSON. The refused
// inputs in these tests are wrong in shape or content, never in syntax.
AccountPasskeyJSONValue options(const std::string& text) { return AccountPasskeyJSONValue::decode(*json::parse(text)); }

TEST(PasskeyCeremonyOptions, RequestOptionsAreCheckedMemberByMember) {
  // The blanks around the rpId are deliberate: a later check expects them to survive.
  const std::string rest = R"("challenge":"Y2hhbGxlbmdl","rpId":" accounts.example ")";
  struct Case {
    std::string text;
    // Empty means `make` has to succeed.
    std::optional<E> error;
  };
  // The usable row stays first because `cases[0]` is built again below. A missing allowCredentials
  // list is refused just like an empty one. A blank challenge counts as invalid options, while
  // "a+b" gets as far as decoding and fails there, since '+' is not in the base64url alphabet.
  // "Required" is refused for its capital letter.
  const Case cases[] = {
      {"{" + rest + R"(,"allowCredentials":[{"id":"AQI","transports":["usb",3,"nfc"]}]})", std::nullopt},
      {"{" + rest + R"(,"allowCredentials":[]})", E::invalidOptions},
      {"{" + rest + "}", E::invalidOptions},
      {R"({"challenge":"   ","rpId":"a","allowCredentials":[{"id":"AQI"}]})", E::invalidOptions},
      {R"({"challenge":"a+b","rpId":"a","allowCredentials":[{"id":"AQI"}]})", E::invalidBase64URL},
      {"{" + rest + R"(,"allowCredentials":[{"id":7}]})", E::invalidOptions},
      {"{" + rest + R"(,"allowCredentials":[{"id":"AQI"}],"userVerification":"Required"})", E::invalidOptions},
  };
  for (const auto& c : cases) {
    const auto made = AccountPasskeyRequestOptions::make(options(c.text));
    // Success and failure are folded into one optional, so a single comparison covers both and
    // `error()` is read only when there is one.
    EXPECT_EQ(made ? std::nullopt : std::optional(made.error()), c.error) << c.text;
  }
  const auto made = *AccountPasskeyRequestOptions::make(options(cases[0].text));
  EXPECT_EQ(made.relyingPartyID, " accounts.example ");
  EXPECT_EQ(made.challenge, "challenge");
  ASSERT_EQ(made.allowedCredentials.size(), 1u);
  // "AQI" is unpadded base64url for the bytes 01 02. The input names no type, so "public-key" is
  // filled in, and the number 3 among the transports is dropped without failing the credential.
  EXPECT_EQ(made.allowedCredentials[0], (AccountPasskeyCredentialDescriptor{"\x01\x02", "public-key", {"usb", "nfc"}}));
  EXPECT_EQ(made.userVerificationPreference, AccountPasskeyUserVerificationPreference::preferred);
}

TEST(PasskeyCeremonyOptions, CreationOptionsDefaultWhatTheyMay) {
  const std::string base = R"("rp":{"id":"accounts.example"},"user":{"name":"ann","id":"dTE","displayName":"Ann"},"challenge":"Y2g")";
  // An excludeCredentials that is not a list counts as empty, unlike allowCredentials in a
  // request, which must hold something.
  const auto plain = AccountPasskeyCreationOptions::make(options("{" + base + R"(,"excludeCredentials":"none","authenticatorSelection":{}})"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->excludedCredentials.empty());
  EXPECT_EQ(plain->userVerificationPreference, AccountPasskeyUserVerificationPreference::preferred);
  // "dTE" decodes to the two characters "u1", so the user ID is held as decoded bytes and not as
  // the text that was sent.
  EXPECT_EQ(plain->userID, "u1");
  EXPECT_EQ(plain->userDisplayName, "Ann");
  const auto required = AccountPasskeyCreationOptions::make(options(
      "{" + base + R"(,"excludeCredentials":[{"id":"AQI","type":"other"}],"authenticatorSelection":{"userVerification":"required"}})"));
  ASSERT_TRUE(required);
  // A type that is present is kept as sent; "public-key" is only the fallback.
  EXPECT_EQ(required->excludedCredentials[0].type, "other");
  EXPECT_EQ(required->userVerificationPreference, AccountPasskeyUserVerificationPreference::required);
  // This user has a name but neither id nor displayName.
  EXPECT_EQ(AccountPasskeyCreationOptions::make(options(R"({"rp":{"id":"a"},"user":{"name":"ann"},"challenge":"Y2g"})")).error(),
            E::invalidOptions);
  // An absent userVerification falls back to preferred, but one of the wrong JSON type is an
  // error.
  EXPECT_EQ(AccountPasskeyCreationOptions::make(
                options("{" + base + R"(,"authenticatorSelection":{"userVerification":1}})")).error(),
            E::invalidOptions);
}

TEST(AuthenticationFlow, SignInWithAPasskeyAttempt) {
  AuthenticationFlowState flow;
  // Both flags are true, so it is the empty address that holds the form back.
  EXPECT_FALSE(flow.canContinue(true, true));
  flow.updateEmail("  ann@example.com \n");
  EXPECT_TRUE(flow.canContinue(true, true));
  EXPECT_FALSE(flow.canContinue(false, true));
  const auto attempt = flow.continueFromIdentifier();
  ASSERT_TRUE(attempt);
  // The attempt and the flow both carry the address without its surrounding blanks and newline.
  EXPECT_EQ(attempt->email, "ann@example.com");
  EXPECT_EQ(flow.email(), "ann@example.com");
  EXPECT_EQ(flow.step(), Step::discoveringCredentials);
  EXPECT_FALSE(flow.canContinue(true, true));  // busy
  // Outside the identifier step nothing moves.
  const auto before = flow;
  // The copy is compared as a whole value, so a refused call may not leave a partial change
  // behind.
  EXPECT_FALSE(flow.continueFromIdentifier());
  EXPECT_EQ(flow, before);
  flow.markPasskeyRequesting(*attempt);
  EXPECT_EQ(flow.step(), Step::requestingPasskey);
  EXPECT_TRUE(flow.accountSupportsPasskey());
  // A failure with an empty message still moves on to the password step but shows no error.
  // Passkey support stays set, which is what leaves the retry open.
  flow.resolvePasskey({R::VerificationFailed{""}}, *attempt);
  EXPECT_EQ(flow.step(), Step::password);
  EXPECT_FALSE(flow.errorMessage());
  EXPECT_TRUE(flow.mayRetryPasskey());
  const auto retry = flow.beginPasskeyRetry();
  ASSERT_TRUE(retry);
  // The address has not changed between the two attempts, so the higher generation is what sets
  // the retry apart from the first.
  EXPECT_GT(retry->generation, attempt->generation);
  // The older attempt's late answer is dropped; the retry stays active.
  flow.resolvePasskey({R::Plain::signedIn}, *attempt);
  EXPECT_EQ(flow.step(), Step::requestingPasskey);
  EXPECT_EQ(flow.activeAttempt(), retry);
  flow.resolvePasskey({R::Plain::signedIn}, *retry);
  EXPECT_EQ(flow.step(), Step::completed);
  EXPECT_FALSE(flow.canContinue(true, true));
}

TEST(AuthenticationFlow, ResolutionsAndStaleAnswers) {
  struct Case {
    R resolution;
    Step step;
    bool supports, retry;
    std::optional<std::string> message;
  };
  // `unavailable` and a failed discovery leave the account without passkey support and so without
  // a retry; a cancelled prompt or no immediate credential keeps both. `markPasskeyRequesting` is
  // not called in this loop, so support is true there because of the resolution itself.
  const Case cases[] = {
      {{R::Plain::unavailable}, Step::password, false, false, std::nullopt},
      {{R::Plain::cancelled}, Step::password, true, true, std::nullopt},
      {{R::Plain::noImmediateCredential}, Step::password, true, true, std::nullopt},
      {{R::Plain::notStarted}, Step::identifier, false, false, std::nullopt},
      {{R::DiscoveryFailed{"No options."}}, Step::password, false, false, "No options."},
  };
  for (const auto& c : cases) {
    AuthenticationFlowState flow(Mode::signIn, Step::identifier, "ann@example.com", "pw");
    const auto attempt = *flow.continueFromIdentifier();
    // Typing a password while the attempt runs must not make it stale, or the resolution below
    // would be dropped.
    flow.updatePassword("typed");
    flow.resolvePasskey(c.resolution, attempt);
    EXPECT_EQ(flow.step(), c.step);
    EXPECT_EQ(flow.accountSupportsPasskey(), c.supports);
    EXPECT_EQ(flow.mayRetryPasskey(), c.retry);
    EXPECT_EQ(flow.errorMessage(), c.message);
    // This comes last because a retry that begins changes the flow the checks above read.
    EXPECT_EQ(flow.beginPasskeyRetry().has_value(), c.retry);
  }
  // Switching modes there and back makes the attempt stale.
  AuthenticationFlowState flow(Mode::signIn, Step::identifier, "ann@example.com");
  const auto attempt = *flow.continueFromIdentifier();
  flow.switchMode(Mode::createAccount, true);
  EXPECT_EQ(flow.step(), Step::registrationDetails);
  flow.switchMode(Mode::signIn, true);
  flow.resolvePasskey({R::Plain::signedIn}, attempt);
  // Had the old answer been accepted, the step would be `completed`.
  EXPECT_EQ(flow.step(), Step::identifier);
  // The same e-mail again changes nothing; an invalid one blocks the password step.
  AuthenticationFlowState typed(Mode::signIn, Step::password, "ann@example.com", "pw", "Shown.");
  typed.updateEmail("ann@example.com");
  EXPECT_EQ(typed.password(), "pw");
  EXPECT_EQ(typed.errorMessage(), "Shown.");
  // An empty message clears the error on show instead of presenting a blank one.
  typed.presentError("");
  EXPECT_FALSE(typed.errorMessage());
  AuthenticationFlowState invalid(Mode::signIn, Step::password, "not an address", "pw");
  EXPECT_FALSE(invalid.canContinue(true, true));
  AuthenticationFlowState badAddress(Mode::signIn, Step::identifier, "ann@");
  // Unlike a call outside the identifier step, this refusal leaves an error message for the user.
  EXPECT_FALSE(badAddress.continueFromIdentifier());
  EXPECT_TRUE(badAddress.errorMessage());
}

TEST(AuthenticationFlow, AccountCreation) {
  // The identifier step does not apply to account creation, so the constructor turns it into
  // `registrationDetails`.
  AuthenticationFlowState flow(Mode::createAccount, Step::identifier, "new@example.com", "secret pass");
  EXPECT_EQ(flow.step(), Step::registrationDetails);
  EXPECT_EQ(flow.canContinue(true, false), false);
  EXPECT_TRUE(flow.canContinue(true, true));
  ASSERT_TRUE(flow.beginAccountCreation());
  // A failed creation returns to the details with the password kept, so the next
  // `beginAccountCreation` works without retyping.
  flow.finishAccountCreation("Try again.");
  EXPECT_EQ(flow.step(), Step::registrationDetails);
  EXPECT_EQ(flow.password(), "secret pass");
  EXPECT_EQ(flow.errorMessage(), "Try again.");
  ASSERT_TRUE(flow.beginAccountCreation());
  flow.finishAcceptedAccountCreation();
  EXPECT_EQ(flow.step(), Step::registrationAccepted);
  EXPECT_FALSE(flow.canContinue(true, true));
  // Moving on to sign-in carries the new address over, so the identifier step starts filled in.
  ASSERT_TRUE(flow.proceedToSignInAfterAcceptedRegistration());
  EXPECT_EQ(flow.mode(), Mode::signIn);
  EXPECT_EQ(flow.step(), Step::identifier);
  EXPECT_EQ(flow.email(), "new@example.com");
  // Mode names match by exact case; an unknown one yields no mode rather than a default.
  EXPECT_EQ(authenticationMode("createAccount"), Mode::createAccount);
  EXPECT_FALSE(authenticationMode("CreateAccount"));
}

}  // namespace
}  // namespace velmora::mac
