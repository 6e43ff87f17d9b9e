// The sign-in screen's rules over the store's published account state: the step machine as the
// screen drives it, what each handler asks of the store, the messages, focus and the registration
// and pending-approval rules.

#include <gtest/gtest.h>

#include "account/auth_screen.hpp"
#include "account_client/account_client_error.hpp"

namespace velmora::mac {
namespace {

using Step = AuthenticationStep;
using Mode = AuthenticationMode;
using Kind = AuthStoreCall::Kind;
using Outcome = PasskeySignInOutcome::Kind;

// The server address has spaces around it on purpose, so that a test can tell whether the screen
// passes it on as stored. The default state carries no message.
AuthStoreView idleStore(AccountAuthState state = {AccountAuthState::Unauthenticated{}}) {
  AuthStoreView store;
  store.state = std::move(state);
  store.accountServerURL = " https://accounts.example ";
  return store;
}

// The order of the calls is kept, so comparisons against this list check the sequence as well as
// the presence of each call.
std::vector<Kind> kinds(const AuthEffects& effects) {
  std::vector<Kind> out;
  for (const auto& c : effects.calls) out.push_back(c.kind);
  return out;
}

// The content is the same on each call, so an acknowledgement built from a second call equals the
// one the screen sends. The results are dereferenced unchecked, so the titles, dates and addresses
// here have to stay acceptable to the factories.
AccountLegalDocumentsResponse documents() {
  const auto url = [](const char* tail) { return *Url::parse("https://" + AccountLegalWebsite::host() + tail); };
  auto terms = AccountLegalDocumentMetadata::make("Terms of Use", "2026-08-17", url("/velmora/terms/"), "# Terms\n");
  auto privacy =
      AccountLegalDocumentMetadata::make("Privacy Policy", "2026-08-17", url("/velmora/privacy/"), "# Privacy\n");
  return *AccountLegalDocumentsResponse::make(*terms, *privacy);
}

// An e-mail typed and continued: the passkey is tried first.
AuthenticationAttempt continueWithEmail(AuthScreen& screen, const AuthStoreView& store, const std::string& typed) {
  // The e-mail has to be in the flow before submit, which takes only the two password texts as
  // typed input. Those are empty because this step does not ask for a password.
  screen.setEmail(typed);
  const auto effects = screen.submit(store, "", "");
  EXPECT_EQ(kinds(effects), (std::vector{Kind::clearAccountAuthMessage, Kind::signInWithPasskey}));
  // The attempt identifies this request; finishPasskeySignIn needs it to tell a current outcome
  // from a late one.
  return *effects.calls.back().attempt;
}

TEST(AuthScreen, PasswordSignInFromTheEmailStepToTheStoreAndBack) {
  AuthScreen screen;
  auto store = idleStore();
  // The attempt holds the trimmed address, while the flow itself can keep the text as typed, as
  // the end of the registration test shows.
  const auto attempt = continueWithEmail(screen, store, "  user@example.com ");
  EXPECT_EQ(attempt.email, "user@example.com");
  EXPECT_EQ(screen.flow.step(), Step::discoveringCredentials);
  EXPECT_TRUE(screen.isBusy(store));

  // No passkeys here: the password step follows with no message.
  const auto resolved = screen.finishPasskeySignIn(attempt, {Outcome::unavailable}, false);
  EXPECT_EQ(screen.flow.step(), Step::password);
  EXPECT_EQ(screen.flow.errorMessage(), std::nullopt);
  EXPECT_EQ(resolved.deferredFocus, AuthField::password);
  EXPECT_EQ(screen.headerSubtitle(store), "Continue as user@example.com");
  EXPECT_TRUE(screen.showsPasswordRecoveryAction());

  // The native field may hold keystrokes the screen has not received yet: submitting reads it.
  screen.handlePasswordChange("  spaced");
  // The text handed in here is longer than what the change handler received, and it is the
  // handed-in text that must reach the login call.
  const auto submitted = screen.handleSubmit(store, "  spaced secret ", "");
  ASSERT_EQ(kinds(submitted), (std::vector{Kind::clearAccountAuthMessage, Kind::clearAccountAuthMessage,
                                           Kind::loginAccount}));
  const auto& login = submitted.calls.back();
  EXPECT_EQ(login.serverURL, " https://accounts.example ");  // untrimmed, as the store expects
  EXPECT_EQ(login.email, "user@example.com");
  // Spaces around a password are part of it, so unlike the e-mail it is sent without trimming.
  EXPECT_EQ(login.password, "  spaced secret ");
  EXPECT_EQ(screen.flow.step(), Step::submittingPassword);

  store.isAccountAuthBusy = true;
  screen.handleAccountBusyChange(true, store);
  store.isAccountAuthBusy = false;
  store.state = {AccountAuthState::Unauthenticated{"Incorrect password."}};
  // The handler reads the store's state when the busy flag drops, so the new state has to be in
  // place before this call. The failure text then moves into the form and the user is put back in
  // the password field.
  const auto ended = screen.handleAccountBusyChange(false, store);
  EXPECT_EQ(screen.flow.step(), Step::password);
  EXPECT_EQ(ended.deferredFocus, AuthField::password);
  ASSERT_TRUE(screen.formFeedback(store));
  EXPECT_EQ(screen.formFeedback(store)->message, "Incorrect password.");
  EXPECT_EQ(screen.formFeedback(store)->accessibilityLabel, "Authentication error: Incorrect password.");

  // Typing again clears both messages.
  EXPECT_EQ(kinds(screen.handlePasswordChange("x")), std::vector{Kind::clearAccountAuthMessage});
  EXPECT_EQ(screen.flow.errorMessage(), std::nullopt);

  // Signed in: the flow completes and the typed secrets are gone.
  store.state = {AccountAuthState::Authenticated{}};
  // The step is already back at password, and no new busy period was reported, yet the flow
  // completes: the authenticated state decides it. Both copies of the password, the screen's and
  // the flow's, are emptied.
  screen.handleAccountBusyChange(false, store);
  EXPECT_EQ(screen.flow.step(), Step::completed);
  EXPECT_EQ(screen.passwordInput, "");
  EXPECT_EQ(screen.flow.password(), "");
}

TEST(AuthScreen, PasskeyOutcomesAndStaleResults) {
  // An empty error means that the step changes without a message, and an empty focus that no field
  // asks for it.
  struct Case {
    PasskeySignInOutcome outcome;
    Step step;
    std::optional<std::string> error;
    std::optional<AuthField> focus;
  };
  // The text of a failed passkey is replaced by a fixed sentence, while that of a failed discovery
  // is shown as it came. A cancelled prompt or a missing credential leads quietly to the password.
  // A request that did not start returns to the e-mail.
  const std::vector<Case> cases{
      {{Outcome::failed, "raw server text"}, Step::password,
       "The passkey could not be verified. Continue with your password.", AuthField::password},
      {{Outcome::discoveryFailed, "Account server is unavailable."}, Step::password, "Account server is unavailable.",
       AuthField::password},
      {{Outcome::cancelled}, Step::password, std::nullopt, AuthField::password},
      {{Outcome::noCredential}, Step::password, std::nullopt, AuthField::password},
      {{Outcome::notStarted}, Step::identifier, std::nullopt, AuthField::email},
      {{Outcome::signedIn}, Step::completed, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // An outcome ends its attempt, so each row needs a new screen with a request still open.
    AuthScreen screen;
    const auto attempt = continueWithEmail(screen, idleStore(), "user@example.com");
    const auto effects = screen.finishPasskeySignIn(attempt, c.outcome, false);
    // The number printed on failure is the outcome kind, which tells the rows of the table apart.
    EXPECT_EQ(screen.flow.step(), c.step) << static_cast<int>(c.outcome.kind);
    EXPECT_EQ(screen.flow.errorMessage(), c.error);
    EXPECT_EQ(effects.deferredFocus, c.focus);
  }

  // Editing the e-mail while the request is open cancels it; the late outcome changes nothing.
  AuthScreen screen;
  const auto attempt = continueWithEmail(screen, idleStore(), "user@example.com");
  EXPECT_EQ(kinds(screen.setEmail("other@example.com")),
            (std::vector{Kind::cancelPasskeySignIn, Kind::clearAccountAuthMessage}));
  // Even a successful sign-in is ignored here, because the attempt belongs to the address that was
  // typed before the edit.
  screen.finishPasskeySignIn(attempt, {Outcome::signedIn}, false);
  EXPECT_EQ(screen.flow.step(), Step::identifier);

  // A cancelled task applies nothing either; closing the window keeps the e-mail.
  AuthScreen closing;
  const auto open = continueWithEmail(closing, idleStore(), "user@example.com");
  // The last argument says that the task was cancelled. With false, the same outcome would move
  // the screen to the password step; here it stays in discovery until the presentation is reset.
  closing.finishPasskeySignIn(open, {Outcome::unavailable}, true);
  EXPECT_EQ(closing.flow.step(), Step::discoveringCredentials);
  // Resetting has to cancel the passkey request as well as move the step, because the store may
  // still have it open.
  EXPECT_EQ(kinds(closing.resetAuthenticationPresentation()), std::vector{Kind::cancelPasskeySignIn});
  EXPECT_EQ(closing.flow.step(), Step::identifier);
  EXPECT_EQ(closing.flow.mode(), Mode::signIn);
  EXPECT_EQ(closing.flow.email(), "user@example.com");
}

TEST(AuthScreen, LocalRefusalsMakeNoStoreCall) {
  AuthScreen screen;
  auto store = idleStore();
  const auto attempt = continueWithEmail(screen, store, "user@example.com");
  screen.finishPasskeySignIn(attempt, {Outcome::unavailable}, false);
  // The message clear is still asked for, but no login call follows it: the empty password is
  // caught on the screen.
  EXPECT_EQ(kinds(screen.submit(store, "", "")), std::vector{Kind::clearAccountAuthMessage});
  EXPECT_EQ(screen.flow.errorMessage(), "Enter your password.");
  EXPECT_EQ(screen.focusedField, AuthField::password);

  // A blank server: Continue is off and Return only shows the e-mail's own error.
  AuthScreen blank;
  auto noServer = idleStore();
  // An address made only of spaces counts as missing.
  noServer.accountServerURL = "  ";
  blank.setEmail("user@example.com");
  EXPECT_FALSE(blank.canSubmit(noServer));
  // The e-mail is valid, so it is the missing server that stops the submit, before even a message
  // clear is asked for. Marking the field as blurred and focusing it is all that happens.
  EXPECT_TRUE(blank.handleSubmit(noServer, "", "").calls.empty());
  EXPECT_TRUE(blank.emailHasBlurred);
  EXPECT_EQ(blank.focusedField, AuthField::email);
  EXPECT_EQ(blank.primaryActionHelp(noServer), "Account server is unavailable.");

  AuthScreen invalid;
  invalid.setEmail("not-an-address");
  invalid.submit(store, "", "");
  EXPECT_EQ(invalid.flow.errorMessage(), "Email must contain one @ sign.");
  EXPECT_EQ(invalid.emailFieldMessage(), "Email must contain one @ sign.");
  EXPECT_FALSE(invalid.formFeedback(store));  // shown under the field, not repeated below
}

TEST(AuthScreen, NotActivatedAccountShowsTheNoticeAndTheResendAction) {
  // The test relies on the exact wording: the store state below carries this text and nothing else
  // that sets it apart from a wrong password.
  EXPECT_EQ(AccountClientError(AccountClientError::Kind::accountNotActivated).description(),
            "Your account is not activated. Use the activation link sent to your email or resend it.");
  AuthScreen screen;
  auto store = idleStore();
  const auto attempt = continueWithEmail(screen, store, "new@example.com");
  screen.finishPasskeySignIn(attempt, {Outcome::unavailable}, false);
  screen.submit(store, "a long enough password", "");
  store.state = {AccountAuthState::Unauthenticated{
      AccountClientError(AccountClientError::Kind::accountNotActivated).description()}};
  // A wrong password was shown as form feedback in the first test. This message goes to the
  // password field instead and brings up the resend action.
  screen.handleAccountBusyChange(false, store);
  EXPECT_TRUE(screen.passwordFieldMessage(store));
  EXPECT_FALSE(screen.formFeedback(store));
  EXPECT_TRUE(screen.showsActivationResendAction(store));
  // Resending needs the password again along with the e-mail held by the flow, so the current text
  // of the field is passed in.
  const auto resend = screen.resendRegistrationActivation(store, "a long enough password");
  ASSERT_EQ(kinds(resend), std::vector{Kind::resendRegistrationActivation});
  EXPECT_EQ(resend.calls[0].email, "new@example.com");
  // A copy keeps the refused sign-in in place, so the empty password is the one thing that differs
  // from the resend that worked.
  AuthScreen empty = screen;
  empty.passwordInput.clear();
  EXPECT_TRUE(empty.resendRegistrationActivation(store, "").calls.empty());
  EXPECT_EQ(empty.flow.errorMessage(), "Enter your password.");
}

TEST(AuthScreen, RegistrationValidatesInOrderAndSendsTheAcknowledgedDocuments) {
  AuthScreen screen;
  auto store = idleStore();
  // Switching cancels the passkey sign-in even though none was started on this screen. It then
  // loads the legal documents with a forced refresh, since creating an account depends on their
  // current text.
  const auto toCreate = screen.switchMode();
  EXPECT_EQ(kinds(toCreate), (std::vector{Kind::cancelPasskeySignIn, Kind::clearAccountAuthMessage,
                                          Kind::loadAccountLegalDocuments}));
  EXPECT_TRUE(toCreate.calls.back().forceRefresh);
  EXPECT_EQ(screen.flow.step(), Step::registrationDetails);
  EXPECT_EQ(screen.headerTitle(store), "Create your Velmora account");
  EXPECT_EQ(screen.primaryActionTitle(), "Create Account");

  // Fifteen is the lowest accepted length; the rows below try 14 and 257, just outside both ends
  // of the range.
  const std::string good(15, 'p');
  // Field errors go to the flow and legal ones to a message of their own, so a row fills in one of
  // the two and expects the other to be empty.
  struct Row {
    std::string email, password, confirmation, first, last;
    bool documents, acknowledged;
    std::optional<std::string> error, legal;
    std::optional<AuthField> focus;
  };
  // One character over the limit of 80.
  const std::string name81(81, 'n');
  // The rows follow the order of the checks, and the first failure wins: "bad" with the password
  // "short" reports only the e-mail. The name "A\tB" has three characters but is refused for its
  // tab, with the same sentence as a name that is too long. Ticking the acknowledgement does not
  // help when the documents are absent.
  const std::vector<Row> rows{
      {"bad", "short", "", "", "", true, true, "Email must contain one @ sign.", std::nullopt, AuthField::email},
      {"a@example.com", std::string(14, 'p'), "", "", "", true, true, "Use 15\u2013256 characters.", std::nullopt,
       AuthField::password},
      {"a@example.com", std::string(257, 'p'), "", "", "", true, true, "Use 15\u2013256 characters.", std::nullopt,
       AuthField::password},
      {"a@example.com", good, "", "", "", true, true, "Confirm your password.", std::nullopt,
       AuthField::confirmPassword},
      {"a@example.com", good, good + "x", "", "", true, true, "Passwords do not match.", std::nullopt,
       AuthField::confirmPassword},
      {"a@example.com", good, good, "A\tB", "", true, true, "First name must be 80 characters or fewer.",
       std::nullopt, AuthField::firstName},
      {"a@example.com", good, good, "", name81, true, true, "Last name must be 80 characters or fewer.",
       std::nullopt, AuthField::lastName},
      {"a@example.com", good, good, "", "", false, true, std::nullopt,
       "Terms and Privacy are unavailable in this installation.", AuthField::legalAcknowledgement},
      {"a@example.com", good, good, "", "", true, false, std::nullopt,
       "Agree to the Terms of Use and acknowledge the Privacy Policy to create your account.",
       AuthField::legalAcknowledgement},
  };
  for (const auto& row : rows) {
    // The flow starts directly at the registration details, so no mode switch or document load
    // comes before the check.
    AuthScreen form(AuthenticationFlowState(Mode::createAccount, Step::registrationDetails, row.email));
    auto s = idleStore();
    if (row.documents) {
      s.legalDocuments = documents();
      s.legalDisplayState = AccountLegalDocumentDisplayState::current;
    } else {
      s.legalDocumentsMessage = "Terms and Privacy are unavailable in this installation.";
    }
    form.legalDocumentsAcknowledged = row.acknowledged;
    form.firstName = row.first;
    form.lastName = row.last;
    const auto calls = kinds(form.submit(s, row.password, row.confirmation));
    // Other calls, such as clearing a message, are allowed on a refused submit; what must not
    // appear is a registration.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Kind::registerAccount), 0) << row.password;
    EXPECT_EQ(form.flow.errorMessage(), row.error) << row.password;
    EXPECT_EQ(form.legalValidationMessage, row.legal);
    EXPECT_EQ(form.focusedField, row.focus);
  }

  // All valid: the store gets the trimmed e-mail, the names as typed and both documents' digests.
  AuthScreen form(AuthenticationFlowState(Mode::createAccount, Step::registrationDetails, " a@example.com "));
  store.legalDocuments = documents();
  store.legalDisplayState = AccountLegalDocumentDisplayState::current;
  form.legalDocumentsAcknowledged = true;
  form.firstName = "  Ada  ";
  form.passwordInput = good;
  form.confirmPassword = good;
  EXPECT_TRUE(form.canSubmit(store));
  // Having the documents is not enough: an offline copy turns the button off although every field
  // is valid and the box is ticked.
  store.legalDisplayState = AccountLegalDocumentDisplayState::offlineCopy;
  EXPECT_FALSE(form.canSubmit(store));
  store.legalDisplayState = AccountLegalDocumentDisplayState::current;
  const auto sent = form.handleSubmit(store, good, good);
  // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
  // sent.
  ASSERT_FALSE(sent.calls.empty());
  ASSERT_EQ(kinds(sent).back(), Kind::registerAccount);
  // Only the call gets the trimmed address. The flow keeps its spaces, which the last check of
  // this test reads back.
  EXPECT_EQ(sent.calls.back().email, "a@example.com");
  EXPECT_EQ(sent.calls.back().firstName, "  Ada  ");
  EXPECT_EQ(sent.calls.back().legal, AccountLegalAcknowledgement::of(documents()));

  store.state = {AccountAuthState::RegistrationRequested{"Check your email."}};
  // Once the request is accepted, the passwords and the acknowledgement are cleared, so another
  // registration would need them entered again.
  form.handleAccountBusyChange(false, store);
  EXPECT_EQ(form.flow.step(), Step::registrationAccepted);
  EXPECT_EQ(form.passwordInput, "");
  EXPECT_EQ(form.confirmPassword, "");
  EXPECT_FALSE(form.legalDocumentsAcknowledged);
  EXPECT_EQ(form.headerTitle(store), "Check your email");
  EXPECT_EQ(form.formFeedback(store)->accessibilityLabel, "Registration status: Check your email.");
  // With false nothing moves, neither the step nor the store; with true the screen returns to
  // sign-in and focuses the e-mail.
  EXPECT_TRUE(form.proceedToSignInAfterAcceptedRegistration(false).calls.empty());
  EXPECT_EQ(form.flow.step(), Step::registrationAccepted);
  EXPECT_EQ(form.proceedToSignInAfterAcceptedRegistration(true).deferredFocus, AuthField::email);
  EXPECT_EQ(form.flow.mode(), Mode::signIn);
  EXPECT_EQ(form.flow.email(), " a@example.com ");
}

TEST(AuthScreen, PendingApprovalTakesTheCodeAndGoesBack) {
  AuthScreen screen;
  auto store = idleStore();
  const auto attempt = continueWithEmail(screen, store, "user@example.com");
  screen.finishPasskeySignIn(attempt, {Outcome::unavailable}, false);
  screen.submit(store, "a long enough password", "");
  AccountPendingLogin pending;
  pending.id = "p1";
  pending.availableMethods = {"email"};
  store.state = {AccountAuthState::PendingLogin{pending}};
  // The screen is still in the step that submits the password, so the pending login in the store's
  // state is what moves the focus to the code field.
  EXPECT_EQ(screen.handleAccountBusyChange(false, store).deferredFocus, AuthField::pendingConfirmation);
  EXPECT_FALSE(screen.isBusy(store));  // the approval is interactive though the step still submits
  EXPECT_EQ(screen.headerTitle(store), "Approve this sign-in");

  // Five digits are one short, so submitting makes no call.
  screen.pendingLoginCodeEntry.apply("12345", 0);
  EXPECT_TRUE(screen.handleSubmit(store, "", "").calls.empty());
  // The space is dropped from the entry, which leaves the six digits that the approval call
  // carries.
  screen.pendingLoginCodeEntry.apply("123 456", 3);
  const auto approve = screen.handleSubmit(store, "", "");
  ASSERT_EQ(kinds(approve), std::vector{Kind::decidePendingLoginByEmail});
  EXPECT_EQ(approve.calls[0].code, "123456");

  // Going back has to tell the store as well as the flow, or the pending login would remain in the
  // store's state. The typed code and the password are both dropped, so neither is carried into
  // the next try.
  const auto back = screen.returnFromPendingLogin();
  EXPECT_EQ(kinds(back), (std::vector{Kind::cancelPasskeySignIn, Kind::returnToSignInFromPendingLogin}));
  EXPECT_EQ(screen.flow.step(), Step::password);
  EXPECT_EQ(screen.passwordInput, "");
  EXPECT_EQ(back.deferredFocus, AuthField::password);
  EXPECT_EQ(screen.pendingLoginCodeEntry, PendingLoginCodeEntry{});
}

TEST(AuthScreen, PendingLoginTimingTexts) {
  // A fixed current time makes the results below independent of the clock.
  const AccountInstant now = *AccountPendingLogin::parseTimestamp("2026-12-30T00:00:00Z");
  EXPECT_EQ(AuthPendingLoginTiming::secondsUntil("2026-12-30T00:01:01Z", now), 61);
  // With 200 milliseconds left the code is still valid; rounding down would give 0 and show it as
  // expired too early.
  EXPECT_EQ(AuthPendingLoginTiming::secondsUntil("2026-12-30T00:00:00.200Z", now), 1);  // rounds up
  // A moment five seconds in the past gives 0 and not -5, so the texts do not have to handle
  // negative numbers.
  EXPECT_EQ(AuthPendingLoginTiming::secondsUntil("2026-12-29T23:59:55Z", now), 0);
  // A timestamp that cannot be read also counts as 0, the same as one that has passed.
  EXPECT_EQ(AuthPendingLoginTiming::secondsUntil("yesterday", now), 0);
  // 61 seconds are 1 minute and 1 second, and the seconds are padded to two digits.
  EXPECT_EQ(AuthPendingLoginTiming::expiryText(61), "Code expires in 1:01");
  EXPECT_EQ(AuthPendingLoginTiming::expiryText(0), "Code expired");
  // Minutes are not carried over into hours: 3600 / 60 = 60.
  EXPECT_EQ(AuthPendingLoginTiming::timeText(3600), "60:00");
  EXPECT_EQ(AuthPendingLoginTiming::resendHelp(42), "Another code can be sent in 0:42.");
  EXPECT_EQ(AuthPendingLoginTiming::resendHelp(0), "Send a new code and invalidate the previous code.");
  AccountPendingLogin login;
  // A login that states no remaining count allows resending; an explicit 0 forbids it.
  EXPECT_TRUE(AuthPendingLoginTiming::resendsAllowed(login));
  login.emailResendsRemaining = 0;
  EXPECT_FALSE(AuthPendingLoginTiming::resendsAllowed(login));
}

}  // namespace
}  // namespace velmora::mac
