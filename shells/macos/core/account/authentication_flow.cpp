/*
 * Drives an e-mail-first sign-in or account-creation form from step to step, while the caller does
 * the actual work and reports results back. A passkey run starts in continueFromIdentifier or
 * beginPasskeyRetry, which hand out an attempt that must come back unchanged through
 * markPasskeyRequesting and resolvePasskey. Password submission and account creation hand out no
 * attempt: their begin and finish calls are paired by mode and step alone. These paths share the
 * generation counter and the active attempt, so beginning a password submission or a retry makes
 * an earlier passkey answer stale.
 */
#include "account/authentication_flow.hpp"

namespace velmora::mac {

namespace authentication_flow_impl {
// Turns an empty message into no message, so that a set errorMessage means there is text to show.
// The constructor stores its argument without this step.
std::optional<std::string> flowMessage(const std::optional<std::string>& message) {
  if (!message || message->empty()) return std::nullopt;
  return message;
}
}  // namespace authentication_flow_impl
using namespace authentication_flow_impl;

std::string rawValue(AuthenticationMode mode) { return mode == AuthenticationMode::signIn ? "signIn" : "createAccount"; }

// Exact, case-sensitive inverse of rawValue: "signIn" gives signIn, while "signin" gives nullopt
// and leaves the fallback to the caller.
std::optional<AuthenticationMode> authenticationMode(std::string_view rawValue) {
  if (rawValue == "signIn") return AuthenticationMode::signIn;
  if (rawValue == "createAccount") return AuthenticationMode::createAccount;
  return std::nullopt;
}

bool isBusy(AuthenticationStep step) {
  using enum AuthenticationStep;
  return step == discoveringCredentials || step == requestingPasskey || step == submittingPassword ||
         step == creatingAccount;
}

// Inside the initialisers, mode and step name the parameters, not the members, so the step
// correction does not depend on member order. A state built directly in a busy step has no active
// attempt, so accepts is false for it.
AuthenticationFlowState::AuthenticationFlowState(AuthenticationMode mode, AuthenticationStep step, std::string email,
                                                 std::string password, std::optional<std::string> errorMessage,
                                                 bool accountSupportsPasskey, bool mayRetryPasskey)
    : mode(mode),
      step(mode == AuthenticationMode::createAccount && step == AuthenticationStep::identifier
               ? AuthenticationStep::registrationDetails
               : step),
      email(std::move(email)),
      password(std::move(password)),
      errorMessage(std::move(errorMessage)),
      accountSupportsPasskey(accountSupportsPasskey),
      mayRetryPasskey(mayRetryPasskey) {}

std::string AuthenticationFlowState::normalizedEmail() const { return AccountEmailValidator::normalizedCandidate(email); }

std::optional<AccountEmailValidationError> AuthenticationFlowState::emailValidationError() const {
  return AccountEmailValidator::validationErrorForNormalizedEmail(normalizedEmail());
}

// Leaves mode, email and step alone, so callers set the step themselves. It must run before a new
// attempt is stored, because it drops whatever attempt is there.
void AuthenticationFlowState::restart() {
  password.clear();
  errorMessage.reset();
  accountSupportsPasskey = false;
  mayRetryPasskey = false;
  ++generation_;
  activeAttempt_.reset();
}

// Compares the raw text: sending the same value again keeps a running passkey attempt, while an
// edit, even one added space, drops it and returns the form to identifier.
void AuthenticationFlowState::updateEmail(std::string_view text) {
  if (text == email) return;
  email = std::string(text);
  restart();
  step = AuthenticationStep::identifier;
}

// Unlike updateEmail, this keeps the typed password and the step, since the address is edited
// beside the other registration details.
void AuthenticationFlowState::updateRegistrationEmail(std::string_view text) {
  if (mode != AuthenticationMode::createAccount || step != AuthenticationStep::registrationDetails || text == email)
    return;
  email = std::string(text);
  errorMessage.reset();
}

void AuthenticationFlowState::updatePassword(std::string_view text) {
  password = std::string(text);
  errorMessage.reset();
}

void AuthenticationFlowState::presentError(std::optional<std::string> message) { errorMessage = flowMessage(message); }

void AuthenticationFlowState::clearError() { errorMessage.reset(); }

void AuthenticationFlowState::switchMode(AuthenticationMode to, bool retainsEmail) {
  if (mode == to) return;
  mode = to;
  if (!retainsEmail) email.clear();
  restart();
  step = to == AuthenticationMode::createAccount ? AuthenticationStep::registrationDetails
                                                 : AuthenticationStep::identifier;
}

// An invalid address only sets the message; step and generation stay as they are. A nullopt result
// can mean a wrong step, an invalid address, or createAccount mode moving on to
// registrationDetails, so callers must look at the step to tell these apart.
std::optional<AuthenticationAttempt> AuthenticationFlowState::continueFromIdentifier() {
  if (step != AuthenticationStep::identifier) return std::nullopt;
  const std::string trimmed = normalizedEmail();
  if (const auto error = AccountEmailValidator::validationErrorForNormalizedEmail(trimmed)) {
    errorMessage = description(*error);
    return std::nullopt;
  }
  email = trimmed;
  // Restart comes first: from generation 4 it moves to 5, and the attempt built below carries 5.
  // In the other order the new attempt would be dropped at once.
  restart();
  if (mode == AuthenticationMode::signIn) {
    activeAttempt_ = AuthenticationAttempt{trimmed, mode, generation_};
    step = AuthenticationStep::discoveringCredentials;
    return activeAttempt_;
  }
  step = AuthenticationStep::registrationDetails;
  return std::nullopt;
}

// Equality covers email, mode and generation. The further checks against the current mode and
// email matter because both are public members, which can change without a call to restart.
bool AuthenticationFlowState::accepts(const AuthenticationAttempt& attempt) const {
  return activeAttempt_ && *activeAttempt_ == attempt && attempt.mode == mode && attempt.email == normalizedEmail();
}

// Keeps the attempt active, so the same one can still be passed to resolvePasskey.
void AuthenticationFlowState::markPasskeyRequesting(const AuthenticationAttempt& attempt) {
  if (!accepts(attempt)) return;
  accountSupportsPasskey = true;
  step = AuthenticationStep::requestingPasskey;
}

void AuthenticationFlowState::resolvePasskey(const AuthenticationPasskeyResolution& resolution,
                                             const AuthenticationAttempt& attempt) {
  if (!accepts(attempt)) return;
  // Dropped before the outcome is applied, so a second answer for the same attempt fails accepts.
  // The attempt parameter is not read after this point, as it may refer to the stored attempt
  // itself.
  activeAttempt_.reset();
  using K = AuthenticationPasskeyResolution::Kind;
  const auto land = [&](AuthenticationStep next, std::optional<std::string> message, bool supports, bool retry) {
    step = next;
    errorMessage = flowMessage(message);
    accountSupportsPasskey = supports;
    mayRetryPasskey = retry;
  };
  switch (resolution.kind) {
    case K::signedIn:
      password.clear();
      land(AuthenticationStep::completed, std::nullopt, true, false);
      break;
    case K::unavailable: land(AuthenticationStep::password, std::nullopt, false, false); break;
    // Neither outcome counts as an error: the user lands on the password step without a message,
    // and mayRetryPasskey lets beginPasskeyRetry run.
    case K::cancelled:
    case K::noImmediateCredential: land(AuthenticationStep::password, std::nullopt, true, true); break;
    case K::notStarted:
      password.clear();
      land(AuthenticationStep::identifier, std::nullopt, false, false);
      break;
    case K::discoveryFailed: land(AuthenticationStep::password, resolution.message, false, false); break;
    case K::verificationFailed: land(AuthenticationStep::password, resolution.message, true, true); break;
  }
}

// Advances the generation directly, because restart would also clear the typed password and the
// retry flag. From generation 5 the new attempt carries 6, so an answer still carrying 5 is
// ignored.
std::optional<AuthenticationAttempt> AuthenticationFlowState::beginPasskeyRetry() {
  if (mode != AuthenticationMode::signIn || step != AuthenticationStep::password || !mayRetryPasskey)
    return std::nullopt;
  ++generation_;
  activeAttempt_ = AuthenticationAttempt{normalizedEmail(), AuthenticationMode::signIn, generation_};
  errorMessage.reset();
  step = AuthenticationStep::requestingPasskey;
  return activeAttempt_;
}

bool AuthenticationFlowState::beginPasswordSubmission() {
  if (mode != AuthenticationMode::signIn || step != AuthenticationStep::password || password.empty()) return false;
  ++generation_;
  activeAttempt_.reset();
  errorMessage.reset();
  step = AuthenticationStep::submittingPassword;
  return true;
}

// Returns to the password step with the typed password kept, whether or not there is a message.
// Success is recorded through markCompleted instead.
void AuthenticationFlowState::finishPasswordSubmission(const std::optional<std::string>& message) {
  if (mode != AuthenticationMode::signIn || step != AuthenticationStep::submittingPassword) return;
  step = AuthenticationStep::password;
  errorMessage = flowMessage(message);
}

bool AuthenticationFlowState::beginAccountCreation() {
  if (mode != AuthenticationMode::createAccount || step != AuthenticationStep::registrationDetails) return false;
  ++generation_;
  activeAttempt_.reset();
  errorMessage.reset();
  step = AuthenticationStep::creatingAccount;
  return true;
}

void AuthenticationFlowState::finishAccountCreation(const std::optional<std::string>& message) {
  if (mode != AuthenticationMode::createAccount || step != AuthenticationStep::creatingAccount) return;
  step = AuthenticationStep::registrationDetails;
  errorMessage = flowMessage(message);
}

void AuthenticationFlowState::finishAcceptedAccountCreation() {
  if (mode != AuthenticationMode::createAccount || step != AuthenticationStep::creatingAccount) return;
  restart();
  step = AuthenticationStep::registrationAccepted;
}

// Sets the mode directly; the email survives restart, so sign-in begins with the registered
// address filled in.
bool AuthenticationFlowState::proceedToSignInAfterAcceptedRegistration() {
  if (mode != AuthenticationMode::createAccount || step != AuthenticationStep::registrationAccepted) return false;
  mode = AuthenticationMode::signIn;
  restart();
  step = AuthenticationStep::identifier;
  return true;
}

// Has no step guard, so it applies from wherever the form stands. Unlike restart, it leaves
// accountSupportsPasskey as it was.
void AuthenticationFlowState::markCompleted() {
  ++generation_;
  activeAttempt_.reset();
  step = AuthenticationStep::completed;
  password.clear();
  mayRetryPasskey = false;
  errorMessage.reset();
}

void AuthenticationFlowState::changeAccount() {
  restart();
  step = AuthenticationStep::identifier;
}

// The email check applies in each step, so a typed password does not enable the button while the
// address is invalid. Steps without a case, such as registrationAccepted, give false.
bool AuthenticationFlowState::canContinue(bool accountServerAvailable, bool registrationDetailsAreValid) const {
  if (!accountServerAvailable || isBusy(step) || emailValidationError()) return false;
  switch (step) {
    case AuthenticationStep::identifier: return !normalizedEmail().empty();
    case AuthenticationStep::password: return !password.empty();
    case AuthenticationStep::registrationDetails: return registrationDetailsAreValid;
    default: return false;
  }
}

}  // namespace velmora::mac
