#pragma once
// The account as the store runs it: the account state machine that every flow ends in (publishing
// the state, then starting or stopping process monitoring and the other signed-in services in a
// fixed order), the authentication operation token, validation of the saved session at launch
// with its recovery and automatic retry, password sign-in with pending logins, passkey sign-in,
// registration with automatic sign-in after activation, password recovery, sign-out and local
// session removal. Main actor only; the service and the saved session are reached off it, each
// flow in one task whose result lands only while its token is current.
//
// Other account concerns (profile and photo, legal documents, passkeys, login security, security
// notifications, the device services) are reached through `Neighbours`; `signedInClientAndSession`
// gives them the authenticated client and the current session.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include "account/passkey_sign_in_outcome.hpp"
#include "account/account_auth_state.hpp"
#include "account/legal_records.hpp"
#include "account/passkey_records.hpp"
#include "account_devices/device_identity.hpp"
#include "account_client/account_client.hpp"
#include "account_session/account_auth_error.hpp"
#include "account_session/account_auth_session_manager.hpp"
#include "private_state/account_session_store.hpp"
#include "private_state/registration_continuation_store.hpp"
#include "store/account/passkey_authorizing.hpp"
#include "store/neighbour_services.hpp"
#include "store/store_context.hpp"
#include "store/store_hooks.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

// A pending login the user stepped back from, reused by the next password sign-in of the same
// address at the same server.
struct ParkedAccountPendingLogin {
  std::string serverOrigin;
  std::string normalizedEmail;
  AccountPendingLogin pendingLogin;
  bool operator==(const ParkedAccountPendingLogin&) const = default;
};

// The authenticated client and the saved session with enough access left.
struct AccountSignedInClientAndSession {
  std::shared_ptr<AccountClient> client;
  StoredAccountSession session;
};

// A passkey operation's failure: the account flow's, the platform prompt's, or a returned account
// that is not the one typed.
struct PasskeyFailure {
  struct AccountMismatch {
    bool operator==(const AccountMismatch&) const = default;
  };
  std::variant<AccountAuthError, PasskeyAuthorizationError, AccountMismatch> value;
};

// What registration uses of this Mac's transfer identity.
struct AccountRegistrationTransferIdentity {
  std::string deviceID;
  std::string requestSigningPublicKeyHex;
};

// Completes a pending rotation of this Mac's request-signing key with the service that just
// authenticated a password sign-in, before its session is stored (the access token and password
// of that sign-in; the enrolment grant when one is to be sent). Blocking: runs off the main actor,
// inside the sign-in's step. A failure aborts the sign-in.
using AccountDeviceRequestKeyUpgrade =
    std::function<AccountAuthResult<void>(const AccountClient& authenticated, const std::string& accessToken,
                                          const std::string& currentPassword,
                                          const std::optional<std::string>& enrollmentGrant, std::stop_token stop)>;

// The collaborators the store is built with.
struct AccountControllerDependencies {
  std::shared_ptr<AccountSessionStore> sessionStore;
  std::shared_ptr<AccountRegistrationContinuationStore> continuationStore;
  AccountOriginAccessPolicy originAccessPolicy = AccountOriginAccessPolicy::disabled;
  // The build's production origin ("" for none).
  std::string productionOrigin;
  AccountClientFactory authenticationClientFactory;
  AccountClientFactory validationClientFactory;
  AccountClientFactory passkeyClientFactory;
  // A signed automatic sign-in request for this Mac, or none when it has no device identity. By
  // default none: this Mac has no device identity until the device services exist.
  std::function<AccountAuthResult<std::optional<AccountAuthDeviceSessionRequest>>(std::stop_token)>
      deviceSessionRequestProvider;
  // The platform passkey prompt; by default one that answers `unsupported`.
  std::shared_ptr<PasskeyAuthorizing> passkeyAuthorizer;
  std::shared_ptr<AccountDeviceIdentityStore> deviceIdentityStore;
  // This Mac's transfer identity, its registration claim and its request proofs, from the engine's
  // device identity; none until the device services exist (registration then fails, and a
  // continuation is never asked about).
  std::function<AccountAuthResult<AccountRegistrationTransferIdentity>(const std::string& preferredDeviceID, std::stop_token)>
      cloneTransferIdentity;
  std::shared_ptr<AccountRegistrationDeviceClaimProviding> registrationDeviceClaimProvider;
  std::shared_ptr<AccountDeviceRequestProofProviding> deviceSecurityProofProvider;
  // "CFBundleShortVersionString" and "CFBundleVersion" of the app.
  std::optional<std::string> bundleShortVersion;
  std::optional<std::string> bundleVersion;
};

class AccountController final : public StoreController, public AccountHooks {
 public:
  // What the account needs of the store's other concerns.
  class Neighbours {
   public:
    virtual const AccountAuthState& accountAuthState() const = 0;
    // Stores the state (its change handling runs).
    virtual void setAccountAuthState(AccountAuthState state) = 0;
    virtual const std::string& accountServerURL() const = 0;
    virtual void setAccountServerURL(std::string url) = 0;
    virtual bool isAccountProfileSettingsPresented() const = 0;
    // A device clone is running: re-validation waits for it.
    virtual bool isAccountDeviceCloneBusy() const = 0;
    virtual void startProcessPolling(const std::string& projectRoot, const std::string& applicationName) = 0;
    virtual void stopProcessPolling() = 0;
    // The signed-in parts of the other account concerns, in the order the state machine calls them.
    virtual void resetAccountLegalDocuments() = 0;
    virtual void clearAccountProfilePhotoIdentity() = 0;
    virtual void clearAccountProfileState(bool preservingDetails) = 0;
    // The profile, its photo identity and details brought in line with `profile`; whether the
    // profile context changed (another account, or another photo identity).
    virtual bool reconcileAccountProfileContext(const AccountProfile& profile) = 0;
    virtual void startAccountDeviceServicesIfNeeded(const AccountProfile& profile) = 0;
    virtual void stopAccountDeviceServices(bool clearDevices, bool preserveSnapshotPublicationEpoch) = 0;
    virtual void prefetchAccountLoginSecurityIfNeeded() = 0;
    virtual void startAccountSecurityNotificationPollingIfNeeded(const AccountProfile& profile) = 0;
    virtual void stopAccountSecurityNotificationPolling() = 0;
    virtual void clearPasskeyState(bool preservingPostRegistrationPrompt) = 0;
    virtual void reconcileAccountProfilePhoto(bool retryFailedFetch) = 0;
    virtual void cancelAccountProfilePhotoPreparation() = 0;
    virtual void suspendAccountProfilePhotoFetch(bool allowRetry) = 0;
    // The profile sheet's loads after the profile context changed while it is open.
    virtual void reloadPresentedAccountProfile() = 0;
    // Clears the Telegram binding kept for the account (inside the authority lock).
    virtual AccountAuthResult<void> clearTelegramAuthority() = 0;
    // The legal documents the registration's acknowledgement must match.
    virtual std::optional<AccountLegalDocumentsResponse> accountLegalDocuments() const = 0;
    virtual std::optional<AccountLegalDocumentDisplayState> accountLegalDocumentDisplayState() const = 0;
    virtual void loadAccountLegalDocuments(bool forceRefresh) = 0;
    virtual void requireAccountLegalDocumentsUpdate() = 0;
    // The offer of a passkey after a registration's automatic sign-in.
    virtual void presentPasskeyPromptIfNeeded(const AccountAuthState& state) = 0;
    virtual std::string localDeviceDisplayName() const = 0;
    // The devices' request-key upgrade as this Mac stands now; none when it has nothing to upgrade.
    virtual AccountDeviceRequestKeyUpgrade accountDeviceRequestKeyUpgrade() const = 0;
    // The profile sheet's operations, which the profile's controller runs.
    virtual bool isAccountProfileOperationBusy() const = 0;
    virtual void loadAccountProfileDetails() = 0;
    // Passkey management, which its own controller runs.
    virtual void addPasskeyFromSettings(const std::string& currentPassword, const std::optional<std::string>& displayName,
                                        bool dismissPromptOnCancel) = 0;
    virtual void dismissPostRegistrationPasskeyPrompt() = 0;
    // A state was published after `previous`: the account's access follows it.
    virtual void accountAuthStateApplied(const AccountAuthState& previous) = 0;

   protected:
    ~Neighbours() = default;
  };

  AccountController(StoreContext& context, Neighbours& neighbours, AccountControllerDependencies dependencies);

  // ---- Published state --------------------------------------------------------------------------
  Published<bool> isAccountAuthBusy{context_.changes(), false};
  Published<std::optional<std::string>> pendingLoginMessage{context_.changes(), std::nullopt};
  Published<bool> isPasskeyOperationBusy{context_.changes(), false};

  // ---- The state machine ------------------------------------------------------------------------
  // Publishes `state` and brings the signed-in services in line with it.
  void applyAccountAuthState(AccountAuthState state, std::optional<std::string> serverURL,
                             bool shouldAutomaticallyRetry);
  std::string beginAccountAuthOperation();
  bool finishAccountAuthOperation(const std::string& token);
  void invalidateAccountAuthOperation();
  void clearAccountAuthMessage();
  const std::optional<std::string>& accountAuthOperationID() const { return accountAuthOperationID_; }
  // The account client for `serverURL` as the origin policy allows it.
  AccountAuthResult<std::shared_ptr<AccountClient>> accountAuthenticationClient(const std::string& serverURL) const;
  void persistAccountServerURL();
  void startAuthenticatedAppServicesIfNeeded();
  // "2.1 (45)", "2.1", or none.
  static std::optional<std::string> currentAppVersion(const std::optional<std::string>& shortVersion,
                                                      const std::optional<std::string>& buildNumber);
  std::optional<std::string> currentAppVersion() const {
    return currentAppVersion(dependencies_.bundleShortVersion, dependencies_.bundleVersion);
  }

  // ---- Validation, recovery and retry -----------------------------------------------------------
  void validateStoredAccountSession() override;
  void startAccountSessionValidationRetry() override;
  void scheduleAccountSessionRetry();
  int accountSessionRetryAttempt() const { return accountSessionRetryAttempt_; }
  bool hasAccountSessionRetryTask() const { return accountSessionRetryTask_ != nullptr; }
  bool accountSessionValidationDeferredForClone() const { return accountSessionValidationDeferredForClone_; }
  bool isAccountDeviceSessionRecoveryDisabled() const { return isAccountDeviceSessionRecoveryDisabled_; }
  // Clears the stored "recovery disabled" flag: the service has signed this Mac in again.
  void enableDeviceSessionRecovery();
  // Validation and recovery of the saved session with `client`, off the main actor.
  static AccountDeviceSessionRecoveryOutcome validateStoredSessionOrRecover(
      const std::shared_ptr<AccountClient>& client, const std::shared_ptr<AccountSessionStore>& store,
      bool recoveryDisabled,
      const std::function<AccountAuthResult<std::optional<AccountAuthDeviceSessionRequest>>(std::stop_token)>&
          deviceSessionRequest,
      const std::function<AccountAuthResult<void>()>& clearTelegramAuthority, std::stop_token stop);

  // ---- Password sign-in and pending logins ------------------------------------------------------
  Published<std::optional<std::string>> passkeyErrorMessage{context_.changes(), std::nullopt};
  void loginAccount(const std::string& serverURL, const std::string& email, const std::string& password);
  void decidePendingLoginByEmail(const std::string& confirmationCode, bool approve);
  void resendPendingLoginEmailCode();
  void returnToSignInFromPendingLogin(const std::string& email);
  const std::optional<ParkedAccountPendingLogin>& parkedAccountPendingLogin() const { return parkedAccountPendingLogin_; }
  bool hasPendingLoginPollTask() const { return pendingLoginPollTask_ != nullptr; }
  // The pause before the next poll: the service's interval held to 1 to 30 s, never past the expiry.
  static std::chrono::nanoseconds pendingLoginPollDelay(const AccountPendingLogin& login,
                                                       std::chrono::nanoseconds remaining);
  static std::string pendingLoginDecisionMessage(const AccountAuthError& error);
  static std::string pendingLoginAuthenticatedPreparationMessage(const AccountAuthError& error);

  // ---- Passkey sign-in --------------------------------------------------------------------------
  // `completion` hears the outcome once (at once when the sign-in does not start);
  // `onAuthorizationRequestReady` runs just before the platform prompt.
  void signInWithPasskey(const std::string& email, PasskeySignInInteraction interaction,
                         std::function<void()> onAuthorizationRequestReady,
                         std::function<void(PasskeySignInOutcome)> completion);
  void cancelPasskeySignIn();
  static bool isPasskeyCancellation(const PasskeyFailure& error);
  // "" for a cancellation; otherwise the safe message with passkey payloads and secrets masked.
  static std::string passkeySafeMessage(const PasskeyFailure& error);
  static bool isPasskeyUnavailable(const PasskeyFailure& error, bool receivedAuthorizationOptions);

  // ---- Registration and the automatic sign-in after activation ---------------------------------
  Published<bool> isRegistrationContinuationWaiting{context_.changes(), false};
  Published<std::optional<std::string>> registrationContinuationEmail{context_.changes(), std::nullopt};
  Published<std::optional<std::string>> registrationContinuationMessage{context_.changes(), std::nullopt};
  void registerAccount(const std::string& serverURL, const std::string& email, const std::string& password,
                       const std::string& firstName, const std::string& lastName,
                       const AccountLegalAcknowledgement& legal);
  void resendRegistrationActivation(const std::string& serverURL, const std::string& email,
                                    const std::string& password);
  // Stops and deletes a waiting continuation for a manual sign-in; false when that was not safe.
  bool cancelRegistrationContinuationForManualSignIn();
  void clearRegistrationContinuationPresentation();
  bool hasRegistrationContinuationPollTask() const { return registrationContinuationPollTask_ != nullptr; }
  // The wait after a failed status request: twice the last, 2 to 30 s.
  static std::int64_t registrationContinuationBackoff(std::int64_t previousDelaySeconds);

  // ---- Password recovery ------------------------------------------------------------------------
  Published<AccountPasswordRecoveryOperationState> passwordRecoveryOperationState{
      context_.changes(), AccountPasswordRecoveryOperationState::idle};
  Published<std::optional<std::string>> passwordRecoveryMessage{context_.changes(), std::nullopt};
  // The sheet shows again: any running request is cancelled and the form is empty.
  void resetPasswordRecoveryFlow();
  void requestPasswordRecovery(const std::string& email);
  // The profile and security screens' sentence for an account flow's failure.
  static std::string accountSecurityMessage(const AccountAuthError& error);

  // ---- The authenticated client for the other account operations --------------------------------
  // The account client of the current server and the saved session with at least
  // `minimumAccessValidity` seconds of access left (refreshed first when needed, or rotated when
  // `rejectedAccessToken` is still the saved one); `unauthorized` without a usable session.
  Async<AccountAuthResult<AccountSignedInClientAndSession>> signedInClientAndSession(
      TaskHandle task, double minimumAccessValidity = 60,
      std::optional<std::string> rejectedAccessToken = std::nullopt);

  // ---- The store's cross-concern events ---------------------------------------------------------
  void cancelForRelease();

  // ---- Hooks of the other account concerns (their controllers answer them when they land) -------
  void addPasskeyFromSettings(const std::string& currentPassword, const std::string& displayName,
                              bool dismissPromptOnCancel) override;
  void clearLocalAccountSession() override;
  // This Mac was unlinked: the local account authority cleared, automatic recovery disabled and
  // the signed-out state shown with `message`.
  void invalidateAccountDeviceAuthorizationState(const std::string& message);
  void dismissPostRegistrationPasskeyPrompt() override;
  bool isAccountProfileOperationBusy() const override;
  void loadAccountProfileDetails() override;
  void logoutAccount() override;
  bool resumeRegistrationContinuationIfNeeded() override;
  void stopAccountSecurityNotificationPolling() override;

  const AccountControllerDependencies& dependencies() const { return dependencies_; }
  PasskeyAuthorizing& passkeyAuthorizer() const { return *dependencies_.passkeyAuthorizer; }

 private:
  friend class AccountControllerFlows;
  static Async<void> validationBody(std::weak_ptr<AccountController> weak, TaskHandle task, std::string token);
  static Async<void> retryBody(std::weak_ptr<AccountController> weak, TaskHandle task, std::uint64_t delay);
  static Async<void> signOutBody(std::weak_ptr<AccountController> weak, TaskHandle task, std::string token);
  // The Telegram authority, then the registration continuation, then the saved session, inside the
  // authority lock; stops at the first failure.
  static AccountAuthResult<void> clearTelegramThenAccountAuthorityForExplicitUserAction(
      Neighbours& neighbours, const std::shared_ptr<AccountRegistrationContinuationStore>& continuations,
      const std::shared_ptr<AccountSessionStore>& sessions);
  static Async<void> loginBody(std::weak_ptr<AccountController> weak, TaskHandle task, std::string token,
                               std::string serverURL, std::string email, std::string password);
  static Async<void> pendingLoginPollBody(std::weak_ptr<AccountController> weak, TaskHandle task,
                                          std::string serverURL, AccountPendingLogin login);
  static Async<void> decisionBody(std::weak_ptr<AccountController> weak, TaskHandle task, std::string token,
                                  AccountPendingLogin pending, std::string code, bool approve, TaskHandle polling);
  static Async<void> resendBody(std::weak_ptr<AccountController> weak, TaskHandle task, std::string token,
                                AccountPendingLogin pending);
  static Async<void> passkeySignInBody(std::weak_ptr<AccountController> weak, TaskHandle task, std::string token,
                                       std::string email, PasskeySignInInteraction interaction,
                                       std::function<void()> ready, std::function<void(PasskeySignInOutcome)> done);
  PasskeySignInOutcome settlePasskeySignInFailure(const std::string& token, const PasskeyFailure& error,
                                                  bool receivedOptions);
  std::optional<AccountPendingLoginContinuation> reusablePendingLoginContinuation(const std::string& serverOrigin,
                                                                                 const std::string& normalizedEmail,
                                                                                 AccountInstant at);
  void startPendingLoginPolling(const std::string& serverURL, const AccountPendingLogin& login);
  void finishPendingLoginPollingWithoutError(const std::string& expectedPendingLoginID, const std::string& serverURL);
  const AccountPendingLogin* publishedPendingLogin() const;
  // The store's clock as an account instant.
  AccountInstant now() const;
  // A session manager over `client` and the saved session, reading the store's clock.
  AccountAuthSessionManager manager(const std::shared_ptr<AccountClient>& client) const;
  struct RecordedContinuation {
    std::string message;
    std::optional<StoredAccountRegistrationContinuation> stored;
    std::int64_t pollAfterSeconds = 0;
  };
  static Async<void> registrationBody(std::weak_ptr<AccountController> weak, TaskHandle task, std::string token,
                                      std::string serverURL, AccountRegisterRequest request);
  // The accepted registration's continuation kept while no session is stored; off the main actor.
  static RecordedContinuation recordAcceptedContinuation(
      const AccountRegistrationAcceptedResponse& accepted, const std::string& serverOrigin, const std::string& email,
      const std::string& deviceID, const std::shared_ptr<AccountRegistrationContinuationStore>& continuations,
      const std::shared_ptr<AccountSessionStore>& sessions);
  static Async<void> registrationContinuationPollBody(std::weak_ptr<AccountController> weak, TaskHandle task,
                                                      StoredAccountRegistrationContinuation continuation,
                                                      std::int64_t initialDelaySeconds);
  void startRegistrationContinuationPolling(const StoredAccountRegistrationContinuation& continuation,
                                            std::int64_t initialDelaySeconds);
  bool registrationContinuationCanPoll(const StoredAccountRegistrationContinuation& continuation);
  bool continuationMatchesCurrentServerAndDevice(const StoredAccountRegistrationContinuation& continuation) const;
  Async<void> completeRegistrationContinuation(TaskHandle task, StoredAccountRegistrationContinuation continuation,
                                               AccountAuthResponse response, std::shared_ptr<AccountClient> client);
  void finishRegistrationContinuationWithManualSignIn(const StoredAccountRegistrationContinuation& continuation,
                                                      const std::string& message);
  void blockRegistrationContinuation(const std::string& message);
  AccountAuthResult<std::shared_ptr<AccountClient>> deviceSecurityClient(const std::string& serverOrigin) const;
  void finishPasswordRecoveryOperation(const std::string& token, const AccountAuthError& error);
  void disableDeviceSessionRecovery();
  void clearLocalAccountAuthority(const std::optional<std::string>& signedOutMessage);
  void cancelRetry(bool resetAttempt);
  void cancelPasskeyAuthorization();
  void teardownSignedInServices();
  void startSignedInServices(const AccountAuthState& previous, const AccountProfile& profile);
  void suspendSignedInServices(bool shouldAutomaticallyRetry);

  Neighbours& neighbours_;
  AccountControllerDependencies dependencies_;
  bool isAccountDeviceSessionRecoveryDisabled_ = false;
  std::optional<std::string> accountAuthOperationID_;
  TaskHandle accountAuthTask_;
  TaskHandle pendingLoginPollTask_;
  TaskHandle registrationContinuationPollTask_;
  TaskHandle passkeySignInTask_;
  TaskHandle accountSessionRetryTask_;
  TaskHandle accountSessionRefreshTask_;
  int accountSessionRetryAttempt_ = 0;
  bool accountSessionValidationDeferredForClone_ = false;
  std::optional<ParkedAccountPendingLogin> parkedAccountPendingLogin_;
  std::optional<std::string> pendingPostRegistrationPasskeyPromptUserID_;
  TaskHandle passwordRecoveryTask_;
  std::optional<std::string> passwordRecoveryOperationID_;
};

}  // namespace velmora::mac
