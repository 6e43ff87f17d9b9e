#pragma once
// The e-mail-first sign-in and account-creation form as a value: which step it shows, whether its
// primary button is enabled, its one message, and whether a late passkey answer still counts. The
// screen runs the network work and reports back; every change that makes running work stale moves
// a generation on and drops the active attempt, so an answer for an earlier attempt is ignored.
// Operations outside their step do nothing. Pure; main thread (it is the screen's).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "account/account_input_validation.hpp"

namespace velmora::mac {

enum class AuthenticationMode { signIn, createAccount };
std::string rawValue(AuthenticationMode mode);
std::optional<AuthenticationMode> authenticationMode(const std::string& rawValue);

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
// Background work runs in this step.
bool isBusy(AuthenticationStep step);

struct AuthenticationAttempt {
  std::string email;
  AuthenticationMode mode = AuthenticationMode::signIn;
  std::uint64_t generation = 0;
  bool operator==(const AuthenticationAttempt&) const = default;
};

struct AuthenticationPasskeyResolution {
  struct DiscoveryFailed {
    std::string message;
    bool operator==(const DiscoveryFailed&) const = default;
  };
  struct VerificationFailed {
    std::string message;
    bool operator==(const VerificationFailed&) const = default;
  };
  enum class Plain { signedIn, unavailable, cancelled, noImmediateCredential, notStarted };
  std::variant<DiscoveryFailed, VerificationFailed, Plain> value;
  bool operator==(const AuthenticationPasskeyResolution&) const = default;
};

class AuthenticationFlowState {
 public:
  // (createAccount, identifier) becomes (createAccount, registrationDetails): creating an account
  // has no separate e-mail step.
  AuthenticationFlowState(AuthenticationMode mode = AuthenticationMode::signIn,
                          AuthenticationStep step = AuthenticationStep::identifier, std::string email = {},
                          std::string password = {}, std::optional<std::string> errorMessage = std::nullopt,
                          bool accountSupportsPasskey = false, bool mayRetryPasskey = false);

  AuthenticationMode mode() const { return mode_; }
  AuthenticationStep step() const { return step_; }
  const std::string& email() const { return email_; }
  const std::string& password() const { return password_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  bool accountSupportsPasskey() const { return accountSupportsPasskey_; }
  bool mayRetryPasskey() const { return mayRetryPasskey_; }
  std::uint64_t generation() const { return generation_; }
  const std::optional<AuthenticationAttempt>& activeAttempt() const { return activeAttempt_; }
  std::string normalizedEmail() const;
  std::optional<AccountEmailValidationError> emailValidationError() const;
  bool operator==(const AuthenticationFlowState&) const = default;

  // ---- Input --------------------------------------------------------------------------------------
  void updateEmail(const std::string& email);
  void updateRegistrationEmail(const std::string& email);
  void updatePassword(const std::string& password);
  void presentError(const std::optional<std::string>& message);
  void clearError() { errorMessage_.reset(); }
  void switchMode(AuthenticationMode to, bool retainsEmail);

  // ---- Steps --------------------------------------------------------------------------------------
  // A valid address moves on; signing in, it starts the passkey attempt it returns.
  std::optional<AuthenticationAttempt> continueFromIdentifier();
  void markPasskeyRequesting(const AuthenticationAttempt& attempt);
  bool accepts(const AuthenticationAttempt& attempt) const;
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

  // ---- Query --------------------------------------------------------------------------------------
  bool canContinue(bool accountServerAvailable, bool registrationDetailsAreValid) const;

 private:
  // Running work becomes stale.
  void advanceGeneration();
  void resetPasskeyFlags();
  // A fresh start at `step`: no password, error or passkey knowledge, and no attempt still accepted.
  void restartAt(AuthenticationStep step);
  static std::optional<std::string> nonEmpty(const std::optional<std::string>& message);

  AuthenticationMode mode_;
  AuthenticationStep step_;
  std::string email_;
  std::string password_;
  std::optional<std::string> errorMessage_;
  bool accountSupportsPasskey_;
  bool mayRetryPasskey_;
  std::uint64_t generation_ = 0;
  std::optional<AuthenticationAttempt> activeAttempt_;
};

}  // namespace velmora::mac
