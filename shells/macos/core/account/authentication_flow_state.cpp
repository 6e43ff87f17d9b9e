/*
 * Keeps the state of a sign-in or account-creation form behind private members, so that changes to
 * it pass through guarded transitions. Most resets go through restartAt, which wipes secrets,
 * message and passkey flags, makes the earlier attempt stale and then sets the step. Passkey work
 * is tied to an attempt value that the caller carries from continueFromIdentifier or
 * beginPasskeyRetry to resolvePasskey. Password submission and account creation instead rely on
 * the step set by their begin method, which the matching finish method requires.
 */
#include "account/authentication_flow_state.hpp"

#include "text/text.hpp"

namespace velmora::mac {

using Step = AuthenticationStep;
using Mode = AuthenticationMode;

std::string rawValue(AuthenticationMode mode) { return mode == Mode::signIn ? "signIn" : "createAccount"; }

// Accepts just the two spellings that rawValue produces, compared with case; other text yields
// nullopt rather than a default mode.
std::optional<AuthenticationMode> authenticationMode(const std::string& rawValue) {
  if (rawValue == "signIn") return Mode::signIn;
  if (rawValue == "createAccount") return Mode::createAccount;
  return std::nullopt;
}

bool isBusy(AuthenticationStep step) {
  return step == Step::discoveringCredentials || step == Step::requestingPasskey || step == Step::submittingPassword ||
         step == Step::creatingAccount;
}

// The step correction reads the parameters mode and step, not the members. The message is stored
// as given, without passing through nonEmpty.
AuthenticationFlowState::AuthenticationFlowState(AuthenticationMode mode, AuthenticationStep step, std::string email,
                                                 std::string password, std::optional<std::string> errorMessage,
                                                 bool accountSupportsPasskey, bool mayRetryPasskey)
    : mode_(mode),
      step_(mode == Mode::createAccount && step == Step::identifier ? Step::registrationDetails : step),
      email_(std::move(email)),
      password_(std::move(password)),
      errorMessage_(std::move(errorMessage)),
      accountSupportsPasskey_(accountSupportsPasskey),
      mayRetryPasskey_(mayRetryPasskey) {}

// Worked out on demand: email_ keeps the text as typed, spaces included, until
// continueFromIdentifier stores the trimmed form.
std::string AuthenticationFlowState::normalizedEmail() const { return std::string(text::trim(email_)); }

std::optional<AccountEmailValidationError> AuthenticationFlowState::emailValidationError() const {
  return AccountEmailValidator::validationErrorForNormalizedEmail(normalizedEmail());
}

std::optional<std::string> AuthenticationFlowState::nonEmpty(const std::optional<std::string>& message) {
  if (message && message->empty()) return std::nullopt;
  return message;
}

// Both halves matter: dropping the attempt rejects answers now, and the new number keeps an old
// answer from matching a later attempt for the same address and mode.
void AuthenticationFlowState::advanceGeneration() {
  ++generation_;
  activeAttempt_.reset();
}

void AuthenticationFlowState::resetPasskeyFlags() {
  accountSupportsPasskey_ = false;
  mayRetryPasskey_ = false;
}

// Keeps mode_ and email_, so callers change those before or after as they need. An attempt meant
// to survive must be stored after this call.
void AuthenticationFlowState::restartAt(AuthenticationStep step) {
  password_.clear();
  errorMessage_.reset();
  resetPasskeyFlags();
  advanceGeneration();
  step_ = step;
}

// The early return keeps a repeated, unchanged value from wiping the password and dropping a
// running attempt.
void AuthenticationFlowState::updateEmail(const std::string& email) {
  if (email == email_) return;
  email_ = email;
  restartAt(Step::identifier);
}

// Needs no new generation, because no attempt is running in registrationDetails; the password and
// step are kept.
void AuthenticationFlowState::updateRegistrationEmail(const std::string& email) {
  if (mode_ != Mode::createAccount || step_ != Step::registrationDetails || email == email_) return;
  email_ = email;
  errorMessage_.reset();
}

void AuthenticationFlowState::updatePassword(const std::string& password) {
  password_ = password;
  errorMessage_.reset();
}

void AuthenticationFlowState::presentError(const std::optional<std::string>& message) { errorMessage_ = nonEmpty(message); }

void AuthenticationFlowState::switchMode(AuthenticationMode to, bool retainsEmail) {
  if (to == mode_) return;
  mode_ = to;
  if (!retainsEmail) email_.clear();
  restartAt(to == Mode::createAccount ? Step::registrationDetails : Step::identifier);
}

// On an invalid address only the message changes. In createAccount mode nullopt is also the normal
// result, so callers must read step() to see whether the form moved.
std::optional<AuthenticationAttempt> AuthenticationFlowState::continueFromIdentifier() {
  if (step_ != Step::identifier) return std::nullopt;
  const std::string trimmed = normalizedEmail();
  if (const auto error = AccountEmailValidator::validationErrorForNormalizedEmail(trimmed)) {
    errorMessage_ = description(*error);
    return std::nullopt;
  }
  email_ = trimmed;
  if (mode_ == Mode::createAccount) {
    restartAt(Step::registrationDetails);
    return std::nullopt;
  }
  restartAt(Step::discoveringCredentials);
  // Built after restartAt so that it carries the new number: from generation 2, restartAt moves to
  // 3 and the attempt holds 3. Built earlier, it would be cleared.
  activeAttempt_ = AuthenticationAttempt{trimmed, Mode::signIn, generation_};
  return activeAttempt_;
}

// False when no attempt is active, so an answer arriving after cancel or completion is ignored. A
// match on address alone is not enough, since a retry uses the same address with a higher
// generation.
bool AuthenticationFlowState::accepts(const AuthenticationAttempt& attempt) const {
  return activeAttempt_ && *activeAttempt_ == attempt && attempt.mode == mode_ && attempt.email == normalizedEmail();
}

// Records that the account has a passkey before the outcome is known; the attempt stays active for
// resolvePasskey.
void AuthenticationFlowState::markPasskeyRequesting(const AuthenticationAttempt& attempt) {
  if (!accepts(attempt)) return;
  accountSupportsPasskey_ = true;
  step_ = Step::requestingPasskey;
}

void AuthenticationFlowState::resolvePasskey(const AuthenticationPasskeyResolution& resolution,
                                             const AuthenticationAttempt& attempt) {
  if (!accepts(attempt)) return;
  // An attempt is settled once: a repeated answer finds no active attempt and returns at the guard
  // above.
  activeAttempt_.reset();
  // Leaves password_ untouched, so text typed before a passkey retry is still there when the retry
  // fails or is cancelled.
  const auto toPassword = [this](std::optional<std::string> message, bool supports, bool retry) {
    step_ = Step::password;
    errorMessage_ = nonEmpty(message);
    accountSupportsPasskey_ = supports;
    mayRetryPasskey_ = retry;
  };
  using Plain = AuthenticationPasskeyResolution::Plain;
  // DiscoveryFailed is the first alternative, so a default-built resolution lands here with an
  // empty message, which nonEmpty turns into no message.
  if (const auto* failed = std::get_if<AuthenticationPasskeyResolution::DiscoveryFailed>(&resolution.value)) {
    toPassword(failed->message, false, false);
    return;
  }
  if (const auto* failed = std::get_if<AuthenticationPasskeyResolution::VerificationFailed>(&resolution.value)) {
    toPassword(failed->message, true, true);
    return;
  }
  // Both failure alternatives have returned by now, which leaves Plain for this get.
  switch (std::get<Plain>(resolution.value)) {
    case Plain::signedIn:
      step_ = Step::completed;
      password_.clear();
      errorMessage_.reset();
      accountSupportsPasskey_ = true;
      mayRetryPasskey_ = false;
      break;
    case Plain::unavailable:
      toPassword(std::nullopt, false, false);
      break;
    case Plain::cancelled:
    case Plain::noImmediateCredential:
      toPassword(std::nullopt, true, true);
      break;
    case Plain::notStarted:
      step_ = Step::identifier;
      password_.clear();
      errorMessage_.reset();
      resetPasskeyFlags();
      break;
  }
}

// Does not use restartAt, which would erase the typed password and the retry flag this method
// depends on. The attempt is replaced rather than cleared.
std::optional<AuthenticationAttempt> AuthenticationFlowState::beginPasskeyRetry() {
  if (mode_ != Mode::signIn || step_ != Step::password || !mayRetryPasskey_) return std::nullopt;
  ++generation_;
  activeAttempt_ = AuthenticationAttempt{normalizedEmail(), Mode::signIn, generation_};
  errorMessage_.reset();
  step_ = Step::requestingPasskey;
  return activeAttempt_;
}

// The password stays in the state for the caller to read and send; an empty one is refused without
// changing anything.
bool AuthenticationFlowState::beginPasswordSubmission() {
  if (mode_ != Mode::signIn || step_ != Step::password || password_.empty()) return false;
  advanceGeneration();
  errorMessage_.reset();
  step_ = Step::submittingPassword;
  return true;
}

void AuthenticationFlowState::finishPasswordSubmission(const std::optional<std::string>& message) {
  if (mode_ != Mode::signIn || step_ != Step::submittingPassword) return;
  step_ = Step::password;
  errorMessage_ = nonEmpty(message);
}

bool AuthenticationFlowState::beginAccountCreation() {
  if (mode_ != Mode::createAccount || step_ != Step::registrationDetails) return false;
  advanceGeneration();
  errorMessage_.reset();
  step_ = Step::creatingAccount;
  return true;
}

// Goes back to the details with the entered values intact, so the user can correct them. An
// accepted creation takes finishAcceptedAccountCreation instead, which clears the password.
void AuthenticationFlowState::finishAccountCreation(const std::optional<std::string>& message) {
  if (mode_ != Mode::createAccount || step_ != Step::creatingAccount) return;
  step_ = Step::registrationDetails;
  errorMessage_ = nonEmpty(message);
}

void AuthenticationFlowState::finishAcceptedAccountCreation() {
  if (mode_ != Mode::createAccount || step_ != Step::creatingAccount) return;
  restartAt(Step::registrationAccepted);
}

// Only the mode and step change hands here; the address stays in email_ for the sign-in that
// follows.
bool AuthenticationFlowState::proceedToSignInAfterAcceptedRegistration() {
  if (mode_ != Mode::createAccount || step_ != Step::registrationAccepted) return false;
  mode_ = Mode::signIn;
  restartAt(Step::identifier);
  return true;
}

// Works from any step, and keeps accountSupportsPasskey_, which restartAt would have cleared.
void AuthenticationFlowState::markCompleted() {
  advanceGeneration();
  step_ = Step::completed;
  password_.clear();
  mayRetryPasskey_ = false;
  errorMessage_.reset();
}

void AuthenticationFlowState::changeAccount() {
  restartAt(Step::identifier);
}

// For password, the check matches the one in beginPasswordSubmission. For registrationDetails the
// caller supplies the verdict, because beginAccountCreation itself checks only mode and step.
bool AuthenticationFlowState::canContinue(bool accountServerAvailable, bool registrationDetailsAreValid) const {
  if (!accountServerAvailable || isBusy(step_) || emailValidationError()) return false;
  switch (step_) {
    case Step::identifier:
      return !normalizedEmail().empty();
    case Step::password:
      return !password_.empty();
    case Step::registrationDetails:
      return registrationDetailsAreValid;
    default:
      return false;
  }
}

}  // namespace velmora::mac
