#pragma once
// The sign-in and account-creation screen without its widgets: the typed text, focus and
// presentation flags beside the flow value, the texts and enabled states derived from them and
// from the store's published account state, and the handlers that move the flow. A handler
// never calls the store itself: it returns the calls to make, in order, and the screen makes them
// (so the rules are tested without widgets or a store). A focus that must wait for the new step's
// controls is returned as a deferred focus, which the screen applies one event-loop turn later
// through `applyDeferredFocus`. Main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/account_auth_state.hpp"
#include "account/authentication_flow_state.hpp"
#include "account/legal_records.hpp"
#include "account/passkey_sign_in_outcome.hpp"
#include "account/pending_login_code_entry.hpp"

namespace velmora::mac {

enum class AuthField { email, password, confirmPassword, firstName, lastName, legalAcknowledgement, pendingConfirmation };

// What the screen reads of the store.
struct AuthStoreView {
  AccountAuthState state = AccountAuthState{AccountAuthState::Unauthenticated{}};
  bool isAccountAuthBusy = false;
  bool isPasskeyOperationBusy = false;
  std::string accountServerURL;
  std::optional<AccountLegalDocumentsResponse> legalDocuments;
  std::optional<AccountLegalDocumentDisplayState> legalDisplayState;
  bool isLegalDocumentsLoading = false;
  std::optional<std::string> legalDocumentsMessage;
  bool isRegistrationContinuationWaiting = false;
  std::optional<std::string> registrationContinuationMessage;
  std::optional<std::string> registrationContinuationEmail;
  std::optional<std::string> pendingLoginMessage;
  std::uint64_t legalAcknowledgementRevision = 0;

  const AccountPendingLogin* pendingLogin() const;
  bool isSignedIn() const;
  // The state's message as the screen shows it (a pending login has its fixed approval text).
  std::optional<std::string> storeMessage() const;
};

// One store call a handler asks for.
struct AuthStoreCall {
  enum class Kind {
    loginAccount,
    signInWithPasskey,
    cancelPasskeySignIn,
    clearAccountAuthMessage,
    loadAccountLegalDocuments,
    decidePendingLoginByEmail,
    resendPendingLoginEmailCode,
    returnToSignInFromPendingLogin,
    registerAccount,
    resendRegistrationActivation,
    cancelRegistrationContinuationForManualSignIn,
  };
  Kind kind;
  std::string serverURL = {};
  std::string email = {};
  std::string password = {};
  std::string code = {};
  std::string firstName = {};
  std::string lastName = {};
  bool forceRefresh = false;
  bool interactive = false;
  std::optional<AuthenticationAttempt> attempt = {};
  std::optional<AccountLegalAcknowledgement> legal = {};
  bool operator==(const AuthStoreCall&) const = default;
};

struct AuthEffects {
  std::vector<AuthStoreCall> calls;
  std::optional<AuthField> deferredFocus;
  bool presentsPasswordRecovery = false;
};

// The feedback line: its text and how it is labelled.
struct AuthFeedback {
  std::string message;
  bool isRegistrationStatus = false;  // envelope symbol, "Registration status: %@"
  std::string accessibilityLabel;
};

class AuthScreen {
 public:
  explicit AuthScreen(AuthenticationFlowState flow = {});
  // The flow the signed-out root starts the screen with.
  static AuthenticationFlowState restoredFlowState(const AuthStoreView& store);

  AuthenticationFlowState flow;
  std::string passwordInput;
  std::string confirmPassword;
  std::string firstName;
  std::string lastName;
  bool legalDocumentsAcknowledged = false;
  std::optional<std::string> legalValidationMessage;
  PendingLoginCodeEntry pendingLoginCodeEntry;
  bool emailHasBlurred = false;
  bool emailWasFocused = false;
  bool confirmPasswordHasBlurred = false;
  bool confirmPasswordWasFocused = false;
  bool didApplyInitialFocus = false;
  std::optional<AuthField> focusedField;
  // The attempt of the passkey sign-in this screen started and still awaits.
  std::optional<AuthenticationAttempt> passkeyAttempt;

  // Derived values.
  bool isBusy(const AuthStoreView& store) const;
  static bool accountServerIsAvailable(const AuthStoreView& store);
  bool canSubmit(const AuthStoreView& store) const;
  std::optional<std::string> emailFieldMessage() const;
  std::optional<std::string> accountNotActivatedMessage(const AuthStoreView& store) const;
  std::optional<std::string> passwordFieldMessage(const AuthStoreView& store) const;
  std::optional<AuthFeedback> formFeedback(const AuthStoreView& store) const;
  std::optional<std::string> announcedFeedbackMessage(const AuthStoreView& store) const;
  bool showsPasswordRecoveryAction() const;
  bool showsActivationResendAction(const AuthStoreView& store) const;
  bool registrationEmailUsesNativeField() const;
  bool registrationDetailsAreValid(const std::string& password, const std::string& confirmation) const;
  static bool displayedLegalDocumentsAreServerConfirmed(const AuthStoreView& store);
  bool showsPasswordMismatch() const;
  std::optional<AuthField> initialFocusField(const AuthStoreView& store) const;
  std::string headerTitle(const AuthStoreView& store) const;
  std::string headerSubtitle(const AuthStoreView& store) const;
  std::string primaryActionTitle() const;
  std::string primaryActionHelp(const AuthStoreView& store) const;
  std::string modeSwitchPrompt() const;
  std::string modeSwitchAction() const;
  std::string modeSwitchAccessibilityLabel() const;
  std::string registrationAcceptedAnnouncement() const;

  // Handlers. `livePassword` / `liveConfirmation` are the native fields' texts at this moment.
  AuthEffects submit(const AuthStoreView& store, const std::string& livePassword,
                     const std::string& liveConfirmation);
  AuthEffects handleSubmit(const AuthStoreView& store, const std::string& livePassword,
                           const std::string& liveConfirmation);
  // The store reported the authorization request ready.
  void markPasskeyRequesting(const AuthenticationAttempt& attempt);
  // The awaited passkey sign-in ended; nothing applies to a cancelled or superseded attempt.
  AuthEffects finishPasskeySignIn(const AuthenticationAttempt& attempt, const PasskeySignInOutcome& outcome,
                                  bool taskCancelled);
  static AuthenticationPasskeyResolution passkeyResolution(const PasskeySignInOutcome& outcome);
  AuthEffects handleAccountBusyChange(bool busy, const AuthStoreView& store);
  AuthEffects setEmail(const std::string& value);
  AuthEffects setRegistrationEmail(const std::string& value);
  AuthEffects handlePasswordChange(const std::string& value);
  void handleFocusChange(std::optional<AuthField> field);
  AuthEffects switchMode();
  AuthEffects changeAccount();
  AuthEffects resetAuthenticationPresentation();
  AuthEffects forgotPassword();
  AuthEffects resendRegistrationActivation(const AuthStoreView& store, const std::string& livePassword);
  void presentRegistrationValidation(const AuthStoreView& store);
  void clearRegistrationSensitiveFields();
  void handleLegalDocumentsChange();
  // `cancelled` is the answer of the store's cancelRegistrationContinuationForManualSignIn.
  AuthEffects proceedToSignInAfterAcceptedRegistration(bool continuationCancelled);
  // Pending approval.
  AuthEffects approvePendingLogin();
  AuthEffects returnFromPendingLogin();
  AuthEffects usePasskeyInstead();
  AuthEffects handlePendingLoginChange(const std::optional<std::string>& id, const AuthStoreView& store);
  // Writes the focus unless an operation runs.
  void applyDeferredFocus(AuthField field, const AuthStoreView& store);
  // The initial focus, once, after the window settled.
  std::optional<AuthField> takeInitialFocus(const AuthStoreView& store);

 private:
  AuthEffects submitIdentifier(const AuthStoreView& store);
  AuthEffects submitPassword(const AuthStoreView& store, const std::string& livePassword);
  AuthEffects submitRegistration(const AuthStoreView& store, const std::string& livePassword,
                                 const std::string& liveConfirmation);
  // Takes the native field's text when it differs; returns the calls of that change.
  std::vector<AuthStoreCall> synchronizePassword(const std::string& live);
  std::vector<AuthStoreCall> cancelPasskey();
};

namespace AuthPendingLoginTiming {
// "%d:%02d" of whole minutes and seconds.
std::string timeText(long long seconds);
// Seconds from `now` to the timestamp rounded up, at least 0; 0 when it does not parse.
long long secondsUntil(const std::optional<std::string>& timestamp, AccountInstant now);
std::string expiryText(long long secondsLeft);
std::string resendHelp(long long resendWait);
bool resendsAllowed(const AccountPendingLogin& login);
bool hasMethod(const AccountPendingLogin& login, const std::string& method);
}  // namespace AuthPendingLoginTiming

}  // namespace velmora::mac
