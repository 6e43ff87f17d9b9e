#pragma once
// The one place where account-service answers become a saved session and a saved session becomes
// an `AccountAuthState`: validation at launch, refresh and rotation of the access token, storing a
// new or recovered session, and the interactive operations (password sign-in, pending logins and
// their e-mailed code, registration, activation resend, sign-out). It keeps no state: each access
// to the saved session is one compare-based store call under the account authority lock, never
// held across a request, and a session the service issued that cannot be kept is signed out at the
// service at once (best effort). Every operation blocks its calling thread until it ends; run it
// off the main actor. A stopped token ends a request with a cancellation.

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "account/account_auth_state.hpp"
#include "account/account_timestamps.hpp"
#include "account_client/authenticating_client.hpp"
#include "account_session/account_auth_error.hpp"
#include "private_state/account_session_store.hpp"

namespace velmora::mac {

struct AccountDeviceSessionRecoveryOutcome {
  AccountAuthState state;
  bool shouldAutomaticallyRetry = false;
  bool operator==(const AccountDeviceSessionRecoveryOutcome&) const = default;
};

class AccountAuthSessionManager {
 public:
  // Receives the service's answer before its session is stored; a failure revokes the session.
  using PrepareAuthenticatedResponse = std::function<AccountAuthResult<void>(const AccountAuthResponse&)>;
  using PrepareAcceptedResponse = std::function<AccountAuthResult<void>(const AccountRegistrationAcceptedResponse&)>;
  // Sign-out's local removal of the saved session (whether it removed it), and the reset run when
  // nothing could be read or nothing was saved.
  using LocalCleanup = std::function<AccountAuthResult<bool>(const StoredAccountSession&)>;
  using LocalReset = std::function<AccountAuthResult<void>()>;
  using Clock = std::function<AccountInstant()>;

  inline static const std::string savedSessionUnavailableMessage = "Saved account session is temporarily unavailable.";
  inline static const std::string differentServerMessage =
      "The saved account session belongs to a different server. Change the server back or sign out before signing "
      "in again.";
  inline static const std::string savedSessionPresentMessage =
      "A saved account session is still present. Retry validation or sign out before signing in to another account.";
  inline static const std::string authorityChangedInSignInMessage =
      "Saved account authority changed during sign in. Retry validation or sign out.";
  inline static const std::string authorityChangedInSignOutMessage =
      "Saved account authority changed while sign out was in progress. Retry sign out.";
  inline static const std::string authorityChangedInRecoveryMessage =
      "Saved account authority changed during recovery. Retry validation or sign out.";
  inline static const std::string signedOutMessage = "Signed out.";
  inline static const std::string deniedMessage = "Sign-in denied.";

  AccountAuthSessionManager(std::shared_ptr<const AccountAuthenticatingClient> client,
                            std::shared_ptr<AccountSessionStoring> sessionStore, Clock now = {});

  const AccountAuthenticatingClient& client() const { return *client_; }
  const std::string& clientServerURL() const { return client_->normalizedServerURL(); }

  // ---- The saved session ------------------------------------------------------------------------
  AccountAuthState validateStoredSession(std::stop_token stop = {}) const;
  // The saved session of this server with at least `minimumAccessValidity` seconds of access left,
  // rotated first when needed; `unauthorized` when none is usable.
  AccountAuthResult<StoredAccountSession> refreshStoredSessionIfNeeded(double minimumAccessValidity,
                                                                       std::stop_token stop = {}) const;
  // After the service refused `rejectedAccessToken`: rotates when it is still the saved one, else
  // the newer saved session.
  AccountAuthResult<StoredAccountSession> refreshStoredSession(const std::string& rejectedAccessToken,
                                                               double minimumAccessValidity,
                                                               std::stop_token stop = {}) const;
  // Stores the answer's session while none is saved.
  AccountAuthResult<AccountAuthState> storeAuthenticatedSession(const AccountAuthResponse& response) const;
  AccountAuthResult<AccountAuthState> storeAuthenticatedSessionRevokingOnFailure(const AccountAuthResponse& response) const;
  // Stores the session of an automatic device sign-in in place of `replacing`.
  AccountDeviceSessionRecoveryOutcome storeRecoveredSession(const AccountAuthResponse& response,
                                                            const std::optional<StoredAccountSession>& replacing) const;

  // ---- Sign-in, pending logins, registration, sign-out ------------------------------------------
  AccountAuthState login(const AccountLoginRequest& request, const PrepareAuthenticatedResponse& prepare = {},
                         std::stop_token stop = {}) const;
  // One poll of a pending login.
  AccountAuthState pollPendingLogin(const AccountPendingLogin& pending, const PrepareAuthenticatedResponse& prepare = {},
                                    std::stop_token stop = {}) const;
  AccountAuthResult<AccountAuthState> decidePendingLoginByEmail(const AccountPendingLogin& pending,
                                                                const std::string& confirmationCode,
                                                                const std::string& decision,
                                                                const PrepareAuthenticatedResponse& prepare = {},
                                                                std::stop_token stop = {}) const;
  AccountAuthResult<AccountPendingLogin> resendPendingLoginEmailCode(const AccountPendingLogin& pending,
                                                                     std::stop_token stop = {}) const;
  AccountRegistrationAttemptOutcome registerAttempt(const AccountRegisterRequest& request,
                                                    const PrepareAcceptedResponse& prepare = {},
                                                    std::stop_token stop = {}) const;
  AccountAuthState registerAccount(const AccountRegisterRequest& request, const PrepareAcceptedResponse& prepare = {},
                                   std::stop_token stop = {}) const {
    return registerAttempt(request, prepare, stop).state;
  }
  AccountAuthState resendRegistrationActivation(const AccountActivationResendRequest& request,
                                                std::stop_token stop = {}) const;
  AccountAuthState logout(const LocalCleanup& localCleanup = {}, const LocalReset& localReset = {},
                          std::stop_token stop = {}) const;

  // ---- Shared rules -----------------------------------------------------------------------------
  static bool isAuthorizationFailure(const AccountAuthError& error) {
    return AccountAuthErrors::isAuthorizationFailure(error);
  }
  static bool isNetworkUnavailable(const AccountAuthError& error) { return AccountAuthErrors::isNetworkUnavailable(error); }
  static std::string safeMessage(const AccountAuthError& error) { return AccountAuthErrors::safeMessage(error); }
  static AccountAuthState deviceRecoveryFailureState(const AccountAuthError& error);
  static AccountDeviceSessionRecoveryOutcome deviceRecoveryFailureOutcome(const AccountAuthError& error);
  // Whether a failed poll leaves the pending login to be polled again.
  static bool shouldRetryPendingLoginPolling(const AccountAuthError& error);
  static std::optional<AccountInstant> parseTimestamp(std::string_view text) { return parseAccountTimestamp(text); }
  static bool hasCompleteRefreshAuthority(const AccountSessionResponse& session);
  static bool isValidSessionResponse(const AccountSessionResponse& session);
  // The signed-in state of `user` for a session with these expiries.
  AccountAuthState authenticatedState(const AccountUser& user, const std::string& expiresAt,
                                      const std::optional<std::string>& refreshExpiresAt) const;

 private:
  struct Rotation {
    StoredAccountSession session;
    AccountAuthResponse response;
  };
  AccountAuthResult<StoredAccountSession> refreshIfNeeded(const StoredAccountSession& session,
                                                          double minimumAccessValidity, std::stop_token stop) const;
  AccountAuthResult<Rotation> rotateStoredSession(const StoredAccountSession& session, std::stop_token stop) const;
  AccountAuthResult<AccountAuthState> storeAuthenticatedSession(const AccountAuthResponse& response,
                                                                const std::optional<StoredAccountSession>& replacing) const;
  std::optional<AccountAuthState> authenticationPreflightState() const;
  AccountAuthState storedNewAuthenticatedState(const AccountAuthResponse& response) const;
  // The hook, then the session stored; a failing hook revokes and answers its message.
  AccountAuthState preparedAndStored(const AccountAuthResponse& response, const PrepareAuthenticatedResponse& prepare) const;
  // Signs the answer's tokens out at the service, whatever the caller's cancellation; the outcome
  // is not looked at.
  void revoke(const AccountAuthResponse& response) const;
  AccountInstant now() const { return now_(); }

  std::shared_ptr<const AccountAuthenticatingClient> client_;
  std::shared_ptr<AccountSessionStoring> sessionStore_;
  Clock now_;
};

}  // namespace velmora::mac
