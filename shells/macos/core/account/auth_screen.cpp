/*
 * Keeps the state of the sign-in and sign-up screen and turns user actions and store changes into
 * AuthEffects: store calls for the caller to run in order, and a field to focus later. No store
 * call is made from here; the store is seen only through the AuthStoreView passed in. A submit
 * moves the flow into a waiting step, and handleAccountBusyChange or finishPasskeySignIn moves it
 * on once the result is known. The password lives both in passwordInput and in the flow, and the
 * two must be changed together.
 */
#include "account/auth_screen.hpp"

#include <chrono>
#include <cstdio>

#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace auth_screen_impl {

using Step = AuthenticationStep;
using Mode = AuthenticationMode;
using Call = AuthStoreCall;
using CallKind = AuthStoreCall::Kind;

// The account client's sentence for a not-activated account; the screen recognises the state by it.
constexpr const char* kAccountNotActivated =
    "Your account is not activated. Use the activation link sent to your email or resend it.";
constexpr const char* kPendingLoginApproval =
    "Approve this sign-in from email, Telegram, a passkey, or another trusted device.";

// The parameter shares its name with the namespace, but a name before :: is looked up only among
// namespaces and types, so text::trim still resolves.
std::string authTrimmed(const std::string& text) { return std::string(text::trim(text)); }

// An empty message counts as none, which keeps a blank feedback box from appearing.
std::optional<std::string> screenMessage(std::optional<std::string> text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The sign-up form counts the characters a user sees, within the account password's bounds.
bool registrationPasswordLengthIsValid(const std::string& password) {
  const std::size_t count = unicode::characterCount(password);
  return count >= AccountPasswordValidator::minimumLength && count <= AccountPasswordValidator::maximumLength;
}

// Two absent values do not count as the same, unlike with plain optional comparison.
bool sameWhenSet(const std::optional<std::string>& a, const std::optional<std::string>& b) { return b && a == b; }

std::string authFormatted(std::string format, const std::string& value) {
  // Only the first placeholder is replaced, and the inserted value is not scanned again, so an
  // email containing "%@" stays as typed.
  if (const auto at = format.find("%@"); at != std::string::npos) format.replace(at, 2, value);
  return format;
}

}  // namespace auth_screen_impl
using namespace auth_screen_impl;

// The pointer leads into this view's own state, so it must not outlive the view or a change of
// that state.
const AccountPendingLogin* AuthStoreView::pendingLogin() const {
  const auto* pending = std::get_if<AccountAuthState::PendingLogin>(&state.value);
  return pending ? &pending->login : nullptr;
}

// A restricted account still has a session, so it counts as signed in and completes the flow in
// handleAccountBusyChange.
bool AuthStoreView::isSignedIn() const {
  return std::holds_alternative<AccountAuthState::Authenticated>(state.value) ||
         std::holds_alternative<AccountAuthState::AccessRestricted>(state.value);
}

std::optional<std::string> AuthStoreView::storeMessage() const {
  if (const auto* s = std::get_if<AccountAuthState::Unauthenticated>(&state.value)) return s->message;
  if (const auto* s = std::get_if<AccountAuthState::RegistrationRequested>(&state.value)) return s->message;
  if (const auto* s = std::get_if<AccountAuthState::NetworkUnavailableWithCachedSession>(&state.value))
    return s->message;
  // A pending login has no message read from its state here, so a fixed sentence takes its place;
  // states not named in this method give none.
  if (pendingLogin()) return std::string(kPendingLoginApproval);
  return std::nullopt;
}

// `initial` has been moved from by the time the password is read, so it is taken from `flow`. This
// relies on `flow` being declared before passwordInput, since members are initialised in
// declaration order.
AuthScreen::AuthScreen(AuthenticationFlowState initial) : flow(std::move(initial)), passwordInput(flow.password()) {}

// An accepted registration is resumed only when the store still has its email, which the
// confirmation text needs. Otherwise the screen starts at the sign-in identifier step.
AuthenticationFlowState AuthScreen::restoredFlowState(const AuthStoreView& store) {
  if (std::holds_alternative<AccountAuthState::RegistrationRequested>(store.state.value) &&
      store.registrationContinuationEmail)
    return AuthenticationFlowState(Mode::createAccount, Step::registrationAccepted, *store.registrationContinuationEmail);
  return AuthenticationFlowState(Mode::signIn, Step::identifier);
}

bool AuthScreen::isBusy(const AuthStoreView& store) const {
  if (store.isAccountAuthBusy || store.isPasskeyOperationBusy) return true;
  // A pending login waits for the user, not for the service, so the screen must stay usable
  // although the flow may still be in submittingPassword. Only the store's own busy flags, tested
  // above, block it.
  if (store.pendingLogin()) return false;
  // The qualified name is needed: inside the class a plain isBusy would find this member and hide
  // the free function that takes a step.
  return velmora::mac::isBusy(flow.step());
}

bool AuthScreen::accountServerIsAvailable(const AuthStoreView& store) {
  return !text::trim(store.accountServerURL).empty();
}

bool AuthScreen::canSubmit(const AuthStoreView& store) const {
  // Worked out in both modes and handed to the flow as one flag. It needs valid details, loaded
  // documents that the server has confirmed, and the user's acknowledgement.
  const bool registration = registrationDetailsAreValid(passwordInput, confirmPassword) && store.legalDocuments &&
                            displayedLegalDocumentsAreServerConfirmed(store) && legalDocumentsAcknowledged;
  return flow.canContinue(accountServerIsAvailable(store), registration);
}

std::optional<std::string> AuthScreen::emailFieldMessage() const {
  // Holds the message back until the email field has lost focus once, or until a failed submit
  // sets the same flag.
  if (!emailHasBlurred) return std::nullopt;
  if (const auto error = flow.emailValidationError()) return description(*error);
  return std::nullopt;
}

std::optional<std::string> AuthScreen::accountNotActivatedMessage(const AuthStoreView& store) const {
  // The state is recognised by exact text, so the constant must match the client's sentence letter
  // for letter. The flow's error is looked at first, then the store's; an absent message never
  // equals the constant.
  if (flow.errorMessage() == kAccountNotActivated) return flow.errorMessage();
  if (const auto message = store.storeMessage(); message == kAccountNotActivated) return message;
  return std::nullopt;
}

// Shows the not-activated sentence beside the password field. formFeedback leaves that same
// sentence out, so it does not appear twice.
std::optional<std::string> AuthScreen::passwordFieldMessage(const AuthStoreView& store) const {
  if (flow.mode() != Mode::signIn || (flow.step() != Step::password && flow.step() != Step::submittingPassword) ||
      !accountNotActivatedMessage(store))
    return std::nullopt;
  return std::string(kAccountNotActivated);
}

std::optional<AuthFeedback> AuthScreen::formFeedback(const AuthStoreView& store) const {
  const auto emailMessage = emailFieldMessage();
  const auto notActivated = accountNotActivatedMessage(store);
  std::optional<std::string> message;
  // The flow's own error comes first, unless a field already shows it. If it does, the store's
  // message gets its turn under the same test, so a repeated email error does not hide a different
  // store message.
  if (flow.errorMessage() && !sameWhenSet(flow.errorMessage(), emailMessage) &&
      !sameWhenSet(flow.errorMessage(), notActivated)) {
    message = flow.errorMessage();
  } else {
    const auto stored = screenMessage(store.storeMessage());
    if (stored && !sameWhenSet(stored, emailMessage) && !sameWhenSet(stored, notActivated)) message = stored;
  }
  if (!message) return std::nullopt;
  const bool registration = std::holds_alternative<AccountAuthState::RegistrationRequested>(store.state.value);
  // The third member wraps the message in a longer phrase that tells a registration status from an
  // error; the visible message stays as it is.
  return AuthFeedback{*message, registration,
                      authFormatted(registration ? "Registration status: %@" : "Authentication error: %@", *message)};
}

// Chooses one message to announce: the accepted registration first, then the email field, the
// password field and last the form, so several problems do not speak at once.
std::optional<std::string> AuthScreen::announcedFeedbackMessage(const AuthStoreView& store) const {
  if (flow.step() == Step::registrationAccepted) return registrationAcceptedAnnouncement();
  if (auto m = emailFieldMessage()) return m;
  if (auto m = passwordFieldMessage(store)) return m;
  if (auto feedback = formFeedback(store)) return feedback->message;
  return std::nullopt;
}

std::string AuthScreen::registrationAcceptedAnnouncement() const {
  return authFormatted(
      "Registration request accepted for %@. If this email isn't already registered, check your email for an "
      "activation link.",
      flow.email());
}

bool AuthScreen::showsPasswordRecoveryAction() const {
  return flow.mode() == Mode::signIn && (flow.step() == Step::password || flow.step() == Step::submittingPassword);
}

// Offered only while the password step is idle. passwordFieldMessage also covers
// submittingPassword, so during a submission the sentence can stay while this action goes.
bool AuthScreen::showsActivationResendAction(const AuthStoreView& store) const {
  return accountNotActivatedMessage(store) && flow.mode() == Mode::signIn && flow.step() == Step::password;
}

bool AuthScreen::registrationEmailUsesNativeField() const {
  return flow.mode() == Mode::createAccount &&
         (flow.step() == Step::registrationDetails || flow.step() == Step::creatingAccount);
}

// The passwords come in as arguments, but the names are read from the members, so those must be
// current before the call.
bool AuthScreen::registrationDetailsAreValid(const std::string& password, const std::string& confirmation) const {
  return registrationPasswordLengthIsValid(password) && !confirmation.empty() && confirmation == password &&
         AccountPersonalNameFormatter::isValidComponent(firstName) &&
         AccountPersonalNameFormatter::isValidComponent(lastName);
}

bool AuthScreen::displayedLegalDocumentsAreServerConfirmed(const AuthStoreView& store) {
  // Having no display state counts as unconfirmed, so registration stays blocked until one is
  // known.
  return store.legalDisplayState && isServerConfirmed(*store.legalDisplayState);
}

bool AuthScreen::showsPasswordMismatch() const {
  // Stays quiet while the confirmation is being typed for the first time or is empty;
  // presentRegistrationValidation sets the blur flag so that a submit shows the mismatch at once.
  return confirmPasswordHasBlurred && !confirmPassword.empty() && confirmPassword != passwordInput;
}

std::optional<AuthField> AuthScreen::initialFocusField(const AuthStoreView& store) const {
  // Comes before the step, because the flow may still stand at a password step while the approval
  // code is being asked for.
  if (store.pendingLogin()) return AuthField::pendingConfirmation;
  switch (flow.step()) {
    case Step::password:
    case Step::submittingPassword: return AuthField::password;
    case Step::registrationAccepted:
    case Step::completed: return std::nullopt;
    default: return AuthField::email;
  }
}

std::string AuthScreen::headerTitle(const AuthStoreView& store) const {
  if (store.pendingLogin()) return "Approve this sign-in";
  // Must precede the mode test: an accepted registration is still in createAccount mode and would
  // otherwise get the sign-up title. headerSubtitle keeps the same order so that the two lines
  // match.
  if (flow.step() == Step::registrationAccepted) return "Check your email";
  if (flow.mode() == Mode::createAccount) return "Create your Velmora account";
  if (flow.step() == Step::password || flow.step() == Step::submittingPassword) return "Enter your password";
  return "Sign in to Velmora";
}

std::string AuthScreen::headerSubtitle(const AuthStoreView& store) const {
  if (store.pendingLogin()) return "We noticed a new device, location, or unusual sign-in activity";
  if (flow.step() == Step::registrationAccepted) return "Activation is required only for new accounts";
  if (flow.mode() == Mode::createAccount) return "Enter your email to get started";
  if (flow.step() == Step::password || flow.step() == Step::submittingPassword)
    return authFormatted("Continue as %@", flow.email());
  return "Enter your email to continue";
}

std::string AuthScreen::primaryActionTitle() const {
  return flow.mode() == Mode::createAccount && flow.step() == Step::registrationDetails ? "Create Account" : "Continue";
}

// Names the first thing in the way, in order: work in progress, no server, a bad email, then
// whatever the current step lacks. Only when nothing is missing does it describe the action
// itself.
std::string AuthScreen::primaryActionHelp(const AuthStoreView& store) const {
  if (isBusy(store)) return "Authentication is in progress.";
  if (!accountServerIsAvailable(store)) return "Account server is unavailable.";
  if (const auto error = flow.emailValidationError()) return description(*error);
  switch (flow.step()) {
    // These steps can get past the isBusy test above while a pending login is shown, so they still
    // need a text here.
    case Step::discoveringCredentials:
    case Step::requestingPasskey:
    case Step::submittingPassword:
    case Step::creatingAccount:
    case Step::registrationAccepted:
    case Step::completed: return "Authentication is in progress.";
    case Step::password: return "Sign in with your password.";
    case Step::registrationDetails:
      if (!store.legalDocuments) return "Load the current Terms of Use and Privacy Policy before creating your account.";
      if (!legalDocumentsAcknowledged)
        return "Agree to the Terms of Use and acknowledge the Privacy Policy to create your account.";
      if (displayedLegalDocumentsAreServerConfirmed(store)) return "Create your Velmora account.";
      return "Connect to verify the current Terms and Privacy Policy before creating your account.";
    case Step::identifier:
      return flow.mode() == Mode::createAccount ? "Continue creating your account."
                                              : "Continue with the best available sign-in method.";
  }
  return {};
}

std::string AuthScreen::modeSwitchPrompt() const {
  return flow.mode() == Mode::signIn ? "New to Velmora?" : "Already have an account?";
}
std::string AuthScreen::modeSwitchAction() const { return flow.mode() == Mode::signIn ? "Create account" : "Sign in"; }
std::string AuthScreen::modeSwitchAccessibilityLabel() const { return modeSwitchPrompt() + " " + modeSwitchAction(); }

// The live field may be ahead of passwordInput when a submit arrives. Equal text changes nothing
// and yields no calls; different text goes through the same path as an ordinary edit.
std::vector<AuthStoreCall> AuthScreen::synchronizePassword(const std::string& live) {
  if (live == passwordInput) return {};
  return handlePasswordChange(live).calls;
}

// The call is issued even when no attempt is held, so callers need not check first.
std::vector<AuthStoreCall> AuthScreen::cancelPasskey() {
  passkeyAttempt.reset();
  return {Call{CallKind::cancelPasskeySignIn}};
}

AuthEffects AuthScreen::submit(const AuthStoreView& store, const std::string& livePassword,
                               const std::string& liveConfirmation) {
  // A second submit during a running one is dropped whole, without clearing its messages.
  if (isBusy(store)) return {};
  flow.clearError();
  AuthEffects effects;
  // Old messages are cleared before the step runs: the flow's error directly, the store's by the
  // first call in the list. Placed later, the clearing would wipe an error the step has just
  // presented.
  effects.calls.push_back(Call{CallKind::clearAccountAuthMessage});
  AuthEffects next;
  switch (flow.step()) {
    case Step::identifier: next = submitIdentifier(store); break;
    case Step::password: next = submitPassword(store, livePassword); break;
    case Step::registrationDetails: next = submitRegistration(store, livePassword, liveConfirmation); break;
    default: break;
  }
  effects.calls.insert(effects.calls.end(), next.calls.begin(), next.calls.end());
  // Calls and focus are all that is carried over; the step methods do not set
  // presentsPasswordRecovery.
  effects.deferredFocus = next.deferredFocus;
  return effects;
}

AuthEffects AuthScreen::submitIdentifier(const AuthStoreView&) {
  const auto error = flow.emailValidationError();
  // An empty address may come without a validation error, so it is tested separately and reported
  // as empty. Marking the field as blurred lets emailFieldMessage show the problem too.
  if (error || flow.normalizedEmail().empty()) {
    emailHasBlurred = true;
    flow.presentError(description(error.value_or(AccountEmailValidationError::empty)));
    focusedField = AuthField::email;
    return {};
  }
  AuthEffects effects;
  if (flow.mode() == Mode::signIn) {
    const auto attempt = flow.continueFromIdentifier();
    if (!attempt) return {};
    focusedField.reset();
    // Kept so that finishPasskeySignIn can tell whether the attempt it finishes is still the one
    // the screen holds.
    passkeyAttempt = attempt;
    effects.calls.push_back(Call{.kind = CallKind::signInWithPasskey, .email = attempt->email, .attempt = attempt});
  } else {
    // Sign-up makes no store call here; the flow moves on by itself and focus goes to the
    // password.
    flow.continueFromIdentifier();
    effects.deferredFocus = AuthField::password;
  }
  return effects;
}

AuthEffects AuthScreen::submitPassword(const AuthStoreView& store, const std::string& livePassword) {
  AuthEffects effects;
  // Must come first, so that the password checked and sent is what the field holds now rather than
  // the last edit reported.
  effects.calls = synchronizePassword(livePassword);
  const std::string password = passwordInput;
  if (password.empty()) {
    flow.presentError(std::string("Enter your password."));
    focusedField = AuthField::password;
    return effects;
  }
  flow.updatePassword(password);
  // The flow has the final word on starting. It needs the updated password from the line above,
  // and a refusal is shown as an error instead of a login call being sent.
  if (!flow.beginPasswordSubmission()) {
    flow.presentError(std::string("Sign in could not start. Try again."));
    focusedField = AuthField::password;
    return effects;
  }
  focusedField.reset();
  effects.calls.push_back(Call{.kind = CallKind::loginAccount,
                               .serverURL = store.accountServerURL,
                               .email = authTrimmed(flow.email()),
                               .password = password});
  return effects;
}

AuthEffects AuthScreen::submitRegistration(const AuthStoreView& store, const std::string& livePassword,
                                           const std::string& liveConfirmation) {
  AuthEffects effects;
  effects.calls = synchronizePassword(livePassword);
  // The confirmation is taken from the live field as well, or a last keystroke could cause a false
  // mismatch.
  if (liveConfirmation != confirmPassword) confirmPassword = liveConfirmation;
  const std::string password = passwordInput;
  if (!registrationDetailsAreValid(password, confirmPassword) || !store.legalDocuments ||
      !legalDocumentsAcknowledged) {
    presentRegistrationValidation(store);
    return effects;
  }
  // Taken from the store's documents at this moment. The tick must belong to those same documents,
  // which is why handleLegalDocumentsChange clears it when they change.
  const auto legal = AccountLegalAcknowledgement::of(*store.legalDocuments);
  flow.updatePassword(password);
  // A refusal by the flow returns only the calls from the password sync, with no error and no
  // registration.
  if (!flow.beginAccountCreation()) return effects;
  focusedField.reset();
  effects.calls.push_back(Call{.kind = CallKind::registerAccount,
                               .serverURL = store.accountServerURL,
                               .email = authTrimmed(flow.email()),
                               .password = password,
                               .firstName = firstName,
                               .lastName = lastName,
                               .legal = legal});
  return effects;
}

AuthEffects AuthScreen::handleSubmit(const AuthStoreView& store, const std::string& livePassword,
                                     const std::string& liveConfirmation) {
  // A pending login takes the submit before the flow's step is considered; an incomplete code is
  // ignored without a message.
  if (store.pendingLogin()) {
    if (pendingLoginCodeEntry.isComplete()) return approvePendingLogin();
    return {};
  }
  switch (flow.step()) {
    case Step::identifier:
    case Step::password:
      if (canSubmit(store)) return submit(store, livePassword, liveConfirmation);
      // With the submit not possible, focus goes to the field of the current step instead; at the
      // identifier step the email error is also allowed to appear.
      if (flow.step() == Step::identifier) {
        emailHasBlurred = true;
        focusedField = AuthField::email;
      } else {
        focusedField = AuthField::password;
      }
      return {};
    case Step::registrationDetails:
      // Submitting walks through the form: email, password, confirmation, first name, last name,
      // acknowledgement. Only at the last is the registration attempted. No focus at all counts as
      // the last, so a submit from outside the fields also attempts it.
      switch (focusedField.value_or(AuthField::legalAcknowledgement)) {
        case AuthField::email:
          if (!flow.emailValidationError() && !flow.normalizedEmail().empty()) {
            focusedField = AuthField::password;
          } else {
            emailHasBlurred = true;
            focusedField = AuthField::email;
          }
          return {};
        case AuthField::password: focusedField = AuthField::confirmPassword; return {};
        case AuthField::confirmPassword: focusedField = AuthField::firstName; return {};
        case AuthField::firstName: focusedField = AuthField::lastName; return {};
        case AuthField::lastName: focusedField = AuthField::legalAcknowledgement; return {};
        case AuthField::pendingConfirmation: return {};
        case AuthField::legalAcknowledgement:
          if (canSubmit(store)) return submit(store, livePassword, liveConfirmation);
          presentRegistrationValidation(store);
          return {};
      }
      return {};
    // Only asks the store to cancel the waiting continuation. The step changes later, in
    // proceedToSignInAfterAcceptedRegistration, once the cancellation is known to have worked.
    case Step::registrationAccepted: {
      AuthEffects effects;
      effects.calls.push_back(Call{CallKind::cancelRegistrationContinuationForManualSignIn});
      return effects;
    }
    default: return {};
  }
}

void AuthScreen::markPasskeyRequesting(const AuthenticationAttempt& attempt) { flow.markPasskeyRequesting(attempt); }

AuthenticationPasskeyResolution AuthScreen::passkeyResolution(const PasskeySignInOutcome& outcome) {
  using K = PasskeySignInOutcome::Kind;
  using R = AuthenticationPasskeyResolution;
  switch (outcome.kind) {
    case K::discoveryFailed: return {R::DiscoveryFailed{outcome.message}};
    case K::failed:
      // The outcome's own message is dropped here for a fixed sentence that points to the
      // password; a discovery failure above passes its message through.
      return {R::VerificationFailed{"The passkey could not be verified. Continue with your password."}};
    case K::signedIn: return {R::Plain::signedIn};
    case K::cancelled: return {R::Plain::cancelled};
    case K::noCredential: return {R::Plain::noImmediateCredential};
    case K::unavailable: return {R::Plain::unavailable};
    case K::notStarted: return {R::Plain::notStarted};
  }
  return {R::Plain::unavailable};
}

AuthEffects AuthScreen::finishPasskeySignIn(const AuthenticationAttempt& attempt, const PasskeySignInOutcome& outcome,
                                            bool taskCancelled) {
  // A late result must not move a flow that has gone on, for instance after the email changed, so
  // this test stands before any change of state.
  if (taskCancelled || !flow.accepts(attempt)) return {};
  flow.resolvePasskey(passkeyResolution(outcome), attempt);
  // Cleared only when it is the attempt now finishing; a newer one stays held.
  if (passkeyAttempt == attempt) passkeyAttempt.reset();
  AuthEffects effects;
  // The step is read after resolvePasskey, so focus follows where the flow ended up: the password,
  // the email, or nowhere when sign-in is done.
  if (flow.step() == Step::password) effects.deferredFocus = AuthField::password;
  if (flow.step() == Step::identifier) effects.deferredFocus = AuthField::email;
  return effects;
}

// Acts when the store's work ends and reads the outcome from its state. A pending login is tested
// first and leaves the flow's step alone, so that returnFromPendingLogin can still finish the
// submission. A sign-in completes the flow; otherwise the waiting step decides which failure or
// acceptance applies.
AuthEffects AuthScreen::handleAccountBusyChange(bool busy, const AuthStoreView& store) {
  AuthEffects effects;
  if (busy) return effects;
  if (store.pendingLogin()) {
    effects.deferredFocus = AuthField::pendingConfirmation;
    return effects;
  }
  if (store.isSignedIn()) {
    flow.markCompleted();
    // The password and the other typed details are dropped as soon as the session exists.
    clearRegistrationSensitiveFields();
    return effects;
  }
  const auto message = store.storeMessage();
  const bool unauthenticated = std::holds_alternative<AccountAuthState::Unauthenticated>(store.state.value);
  if (flow.step() == Step::creatingAccount &&
      std::holds_alternative<AccountAuthState::RegistrationRequested>(store.state.value)) {
    flow.finishAcceptedAccountCreation();
    clearRegistrationSensitiveFields();
    emailHasBlurred = false;
    focusedField.reset();
  } else if (flow.step() == Step::creatingAccount && unauthenticated) {
    flow.finishAccountCreation(message);
    // A failed registration returns to the email field if that field has a message to show, else
    // to the password.
    effects.deferredFocus = emailFieldMessage() ? AuthField::email : AuthField::password;
  } else if (flow.step() == Step::submittingPassword && unauthenticated) {
    flow.finishPasswordSubmission(message);
    effects.deferredFocus = AuthField::password;
  }
  return effects;
}

AuthEffects AuthScreen::setEmail(const std::string& value) {
  // A field that reports the same text again must not cancel a passkey attempt or wipe the
  // password.
  if (value == flow.email()) return {};
  AuthEffects effects;
  effects.calls = cancelPasskey();
  flow.updateEmail(value);
  // A password and names typed for the previous address are not carried over to the new one.
  clearRegistrationSensitiveFields();
  effects.calls.push_back(Call{CallKind::clearAccountAuthMessage});
  return effects;
}

// Unlike setEmail, keeps the password and names, since the address is edited here within the same
// form as they are.
AuthEffects AuthScreen::setRegistrationEmail(const std::string& value) {
  if (value == flow.email()) return {};
  flow.updateRegistrationEmail(value);
  return {{Call{CallKind::clearAccountAuthMessage}}, std::nullopt, false};
}

AuthEffects AuthScreen::handlePasswordChange(const std::string& value) {
  // Both copies of the password change here, and the store's message goes because it referred to
  // the earlier entry.
  passwordInput = value;
  flow.updatePassword(value);
  return {{Call{CallKind::clearAccountAuthMessage}}, std::nullopt, false};
}

void AuthScreen::handleFocusChange(std::optional<AuthField> field) {
  // Blur is found by comparing the old focus with the new, so the old flag must be read before the
  // next line overwrites it. Moving from email to no field counts as leaving too.
  if (field != AuthField::email && emailWasFocused) emailHasBlurred = true;
  emailWasFocused = field == AuthField::email;
  if (confirmPasswordWasFocused && field != AuthField::confirmPassword) confirmPasswordHasBlurred = true;
  confirmPasswordWasFocused = field == AuthField::confirmPassword;
  focusedField = field;
}

AuthEffects AuthScreen::switchMode() {
  AuthEffects effects;
  effects.calls = cancelPasskey();
  // Worked out before the flow switches, because it also decides below whether documents are
  // loaded.
  const Mode to = flow.mode() == Mode::signIn ? Mode::createAccount : Mode::signIn;
  flow.switchMode(to, true);
  clearRegistrationSensitiveFields();
  emailHasBlurred = false;
  effects.calls.push_back(Call{CallKind::clearAccountAuthMessage});
  // Registration cannot be submitted without the legal documents, so opening sign-up asks for a
  // fresh copy.
  if (to == Mode::createAccount)
    effects.calls.push_back(Call{.kind = CallKind::loadAccountLegalDocuments, .forceRefresh = true});
  effects.deferredFocus = AuthField::email;
  return effects;
}

AuthEffects AuthScreen::changeAccount() {
  AuthEffects effects;
  effects.calls = cancelPasskey();
  flow.changeAccount();
  clearRegistrationSensitiveFields();
  emailHasBlurred = false;
  effects.calls.push_back(Call{CallKind::clearAccountAuthMessage});
  effects.deferredFocus = AuthField::email;
  return effects;
}

// Returns to the sign-in start without requesting focus or clearing the store's message, which
// sets it apart from changeAccount.
AuthEffects AuthScreen::resetAuthenticationPresentation() {
  AuthEffects effects;
  effects.calls = cancelPasskey();
  flow.changeAccount();
  flow.switchMode(Mode::signIn, true);
  clearRegistrationSensitiveFields();
  emailHasBlurred = false;
  emailWasFocused = false;
  focusedField.reset();
  return effects;
}

AuthEffects AuthScreen::forgotPassword() {
  focusedField.reset();
  AuthEffects effects;
  // The recovery screen is requested through this flag alone; the flow, the email and the password
  // stay as they are.
  effects.presentsPasswordRecovery = true;
  return effects;
}

AuthEffects AuthScreen::resendRegistrationActivation(const AuthStoreView& store, const std::string& livePassword) {
  AuthEffects effects;
  effects.calls = synchronizePassword(livePassword);
  // The resend call carries the password as well as the email, so an empty one is reported here
  // and nothing is sent. The flow keeps its step either way.
  if (passwordInput.empty()) {
    flow.presentError(std::string("Enter your password."));
    focusedField = AuthField::password;
    return effects;
  }
  focusedField.reset();
  effects.calls.push_back(Call{.kind = CallKind::resendRegistrationActivation,
                               .serverURL = store.accountServerURL,
                               .email = authTrimmed(flow.email()),
                               .password = passwordInput});
  return effects;
}

void AuthScreen::presentRegistrationValidation(const AuthStoreView& store) {
  // Removed first, so that a message about the documents does not linger beside a new error on
  // another field. The checks then follow the order of the form and report only the first failure.
  legalValidationMessage.reset();
  if (const auto error = flow.emailValidationError(); error || flow.normalizedEmail().empty()) {
    emailHasBlurred = true;
    flow.presentError(description(error.value_or(AccountEmailValidationError::invalidFormat)));
    focusedField = AuthField::email;
  } else if (!registrationPasswordLengthIsValid(passwordInput)) {
    // The bounds are spelled out in this text but tested through AccountPasswordValidator, so a
    // change to them has to be made in both places.
    flow.presentError(std::string("Use 15\u2013256 characters."));
    focusedField = AuthField::password;
  } else if (confirmPassword.empty()) {
    confirmPasswordHasBlurred = true;
    flow.presentError(std::string("Confirm your password."));
    focusedField = AuthField::confirmPassword;
  } else if (confirmPassword != passwordInput) {
    // Counts as a blur, so that showsPasswordMismatch agrees with the error presented here.
    confirmPasswordHasBlurred = true;
    flow.presentError(std::string("Passwords do not match."));
    focusedField = AuthField::confirmPassword;
  } else if (!AccountPersonalNameFormatter::isValidComponent(firstName)) {
    flow.presentError(std::string("First name must be 80 characters or fewer."));
    focusedField = AuthField::firstName;
  } else if (!AccountPersonalNameFormatter::isValidComponent(lastName)) {
    flow.presentError(std::string("Last name must be 80 characters or fewer."));
    focusedField = AuthField::lastName;
  } else if (!store.legalDocuments) {
    // Document problems go to their own message rather than the flow's error; the store's
    // explanation of a failed load is preferred when there is one.
    legalValidationMessage =
        store.legalDocumentsMessage.value_or("Load the current Terms of Use and Privacy Policy before creating your account.");
    focusedField = AuthField::legalAcknowledgement;
  } else if (!legalDocumentsAcknowledged) {
    legalValidationMessage = "Agree to the Terms of Use and acknowledge the Privacy Policy to create your account.";
    focusedField = AuthField::legalAcknowledgement;
  }
}

// Empties both copies of the password along with the rest of the form. The email and its blur flag
// are left alone, so callers that start afresh reset that flag themselves.
void AuthScreen::clearRegistrationSensitiveFields() {
  passwordInput.clear();
  flow.updatePassword("");
  confirmPassword.clear();
  firstName.clear();
  lastName.clear();
  legalDocumentsAcknowledged = false;
  legalValidationMessage.reset();
  confirmPasswordHasBlurred = false;
  confirmPasswordWasFocused = false;
}

void AuthScreen::handleLegalDocumentsChange() {
  // Agreement applies to the documents shown when it was given, so changed documents need a new
  // tick.
  legalDocumentsAcknowledged = false;
  legalValidationMessage.reset();
}

AuthEffects AuthScreen::proceedToSignInAfterAcceptedRegistration(bool continuationCancelled) {
  // The order of the test matters: the flow is asked to move on only after the continuation was
  // cancelled, and a refusal by either changes nothing.
  if (!continuationCancelled || !flow.proceedToSignInAfterAcceptedRegistration()) return {};
  emailHasBlurred = false;
  return {{Call{CallKind::clearAccountAuthMessage}}, AuthField::email, false};
}

AuthEffects AuthScreen::approvePendingLogin() {
  // The flow is not touched; the decision comes back through the store's state.
  AuthEffects effects;
  effects.calls.push_back(Call{.kind = CallKind::decidePendingLoginByEmail, .code = pendingLoginCodeEntry.joined()});
  return effects;
}

AuthEffects AuthScreen::returnFromPendingLogin() {
  AuthEffects effects;
  effects.calls = cancelPasskey();
  // The email is read before the flow may change account below.
  effects.calls.push_back(Call{.kind = CallKind::returnToSignInFromPendingLogin, .email = authTrimmed(flow.email())});
  pendingLoginCodeEntry = {};
  // An interrupted password submission is closed without a message, a flow already at the password
  // step stays there, and any other step starts over.
  if (flow.step() == Step::submittingPassword) flow.finishPasswordSubmission(std::nullopt);
  else if (flow.step() != Step::password) flow.changeAccount();
  passwordInput.clear();
  flow.updatePassword("");
  focusedField.reset();
  // Depends on the step reached above, so it must come after those changes.
  effects.deferredFocus = flow.step() == Step::password ? AuthField::password : AuthField::email;
  return effects;
}

AuthEffects AuthScreen::usePasskeyInstead() {
  AuthEffects effects;
  // No attempt is attached and passkeyAttempt is not set, so this request does not go through the
  // flow's own passkey step.
  effects.calls.push_back(Call{.kind = CallKind::signInWithPasskey, .email = authTrimmed(flow.email()), .interactive = true});
  return effects;
}

AuthEffects AuthScreen::handlePendingLoginChange(const std::optional<std::string>& id, const AuthStoreView& store) {
  // Cleared on every change, so that digits typed for one pending login are not sent for another.
  pendingLoginCodeEntry = {};
  AuthEffects effects;
  if (id) {
    effects.deferredFocus = AuthField::pendingConfirmation;
  } else if (flow.step() == Step::submittingPassword &&
             std::holds_alternative<AccountAuthState::Unauthenticated>(store.state.value)) {
    flow.finishPasswordSubmission(std::nullopt);
    passwordInput.clear();
    flow.updatePassword("");
    focusedField.reset();
    effects.deferredFocus = AuthField::password;
  }
  return effects;
}

void AuthScreen::applyDeferredFocus(AuthField field, const AuthStoreView& store) {
  // While busy the request is dropped, not kept for later. Otherwise it takes the ordinary focus
  // path, which keeps the blur flags right.
  if (isBusy(store)) return;
  handleFocusChange(field);
}

std::optional<AuthField> AuthScreen::takeInitialFocus(const AuthStoreView& store) {
  // Gives the opening focus once in the life of this object; the flag is set even when there is no
  // field to focus, so later calls cannot take focus from the user.
  if (didApplyInitialFocus) return std::nullopt;
  didApplyInitialFocus = true;
  return initialFocusField(store);
}

namespace AuthPendingLoginTiming {

std::string timeText(long long seconds) {
  char buffer[32];
  // Minutes are not carried into hours: 65 seconds gives "1:05" and 3600 gives "60:00".
  std::snprintf(buffer, sizeof buffer, "%lld:%02lld", seconds / 60, seconds % 60);
  return buffer;
}

long long secondsUntil(const std::optional<std::string>& timestamp, AccountInstant now) {
  if (!timestamp) return 0;
  const auto date = AccountPendingLogin::parseTimestamp(*timestamp);
  // A missing, unreadable or past time gives 0, so the rounding below sees only positive values.
  if (!date || *date <= now) return 0;
  const auto micros = (*date - now).count();
  // Rounds up to whole seconds: 1,500,000 microseconds gives 2 and a single microsecond gives 1,
  // so 0 appears only once the time has really come.
  return (micros + 999'999) / 1'000'000;
}

std::string expiryText(long long secondsLeft) {
  return secondsLeft < 1 ? "Code expired" : authFormatted("Code expires in %@", timeText(secondsLeft));
}

std::string resendHelp(long long resendWait) {
  return resendWait < 1 ? "Send a new code and invalidate the previous code."
                        : authFormatted("Another code can be sent in %@.", timeText(resendWait));
}

bool resendsAllowed(const AccountPendingLogin& login) {
  // No count from the service is read as no limit; a count of 0 forbids another code.
  return !login.emailResendsRemaining || *login.emailResendsRemaining > 0;
}

bool hasMethod(const AccountPendingLogin& login, const std::string& method) {
  for (const auto& m : login.availableMethods)
    if (m == method) return true;
  return false;
}

}  // namespace AuthPendingLoginTiming

}  // namespace velmora::mac
