#pragma once
// The e-mail-first sign-in and account-creation form as a value: which step shows, whether
// Continue is enabled, the one message, and whether a passkey answer that arrives late still
// counts (every change that makes running work stale increments `generation` and drops the
// attempt). No input or output; the screen runs the work and reports each result back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_input_validation.hpp"

namespace velmora::mac {

enum class AuthenticationMode { signIn, createAccount };
std::string rawValue(AuthenticationMode mode);
std::optional<AuthenticationMode> authenticationMode(std::string_view rawValue);

enum class AuthenticationStep {
  identifier,
  discoveringCredentials,
  requestingPasskey,
  password,
  submittingPassword,
  registrationDetails,
  creatingAccount,
  registrationAccepted,
  completed
};
// The steps in which background work runs.
bool isBusy(AuthenticationStep step);

struct AuthenticationAttempt {
  std::string email;  // trimmed
  AuthenticationMode mode = AuthenticationMode::signIn;
  std::uint64_t generation = 0;
  bool operator==(const AuthenticationAttempt&) const = default;
};

struct AuthenticationPasskeyResolution {
  enum class Kind { discoveryFailed, verificationFailed, signedIn, unavailable, cancelled, noImmediateCredential, notStarted };
  Kind kind = Kind::unavailable;
  std::string message = {};  // the two failures only
  bool operator==(const AuthenticationPasskeyResolution&) const = default;
};

class AuthenticationFlowState {
 public:
  AuthenticationFlowState(AuthenticationMode mode = AuthenticationMode::signIn,
                          AuthenticationStep step = AuthenticationStep::identifier, std::string email = {},
                          std::string password = {}, std::optional<std::string> errorMessage = std::nullopt,
                          bool accountSupportsPasskey = false, bool mayRetryPasskey = false);

  AuthenticationMode mode;
  AuthenticationStep step;
  std::string email;
  std::string password;
  std::optional<std::string> errorMessage;
  bool accountSupportsPasskey;
  bool mayRetryPasskey;

  std::uint64_t generation() const { return generation_; }
  const std::optional<AuthenticationAttempt>& activeAttempt() const { return activeAttempt_; }
  bool operator==(const AuthenticationFlowState&) const = default;

  std::string normalizedEmail() const;
  std::optional<AccountEmailValidationError> emailValidationError() const;

  void updateEmail(std::string_view text);
  void updateRegistrationEmail(std::string_view text);
  void updatePassword(std::string_view text);
  void presentError(std::optional<std::string> message);
  void clearError();
  void switchMode(AuthenticationMode to, bool retainsEmail);

  std::optional<AuthenticationAttempt> continueFromIdentifier();
  bool accepts(const AuthenticationAttempt& attempt) const;
  void markPasskeyRequesting(const AuthenticationAttempt& attempt);
  void resolvePasskey(const AuthenticationPasskeyResolution& resolution, const AuthenticationAttempt& attempt);
  std::optional<AuthenticationAttempt> beginPasskeyRetry();
  bool beginPasswordSubmission();
  void finishPasswordSubmission(const std::optional<std::string>& message);
  bool beginAccountCreation();
  void finishAccountCreation(const std::optional<std::string>& message);
  void finishAcceptedAccountCreation();
  bool proceedToSignInAfterAcceptedRegistration();
  void markCompleted();
  void changeAccount();
  void cancel() { changeAccount(); }

  bool canContinue(bool accountServerAvailable, bool registrationDetailsAreValid) const;

 private:
  // Password, message and both passkey flags cleared; a new generation; no attempt.
  void restart();
  std::uint64_t generation_ = 0;
  std::optional<AuthenticationAttempt> activeAttempt_;
};

}  // namespace velmora::mac
