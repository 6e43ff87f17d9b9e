/*
 * Declares seven adapters nested in AppStore, each implementing the Neighbours interface that one
 * part of the account code defines for itself. A controller thus sees the calls it needs and not
 * the whole store. The adapters hold no state beyond the store reference, so two of them asked the
 * same question answer from the same source. They also lean on one another through the store: four
 * pass client-and-session requests to the profile adapter, and login security borrows the device
 * start, the profile reset and the Telegram clearing from the session's adapter. The store is
 * referenced, not owned, so it must outlive them.
 */
#pragma once
// The store's side of the neighbours of the account: its session, legal documents, profile, login
// security, passkeys and security notifications. Only the store's own sources include this.

#include "store/app_store.hpp"

namespace velmora::mac {

// Serves the account session, which through it resets, starts and stops the other account
// controllers. The login security adapter calls some of these methods too, so a change to the
// profile reset, the device start or the Telegram clearing also alters what happens when the
// service revokes a session.
class AppStore::AccountNeighbours final : public AccountController::Neighbours {
 public:
  explicit AccountNeighbours(AppStore& store) : store_(store) {}
  // Gives a reference and not a copy, so a caller that needs the state from before a change must
  // copy it first.
  const AccountAuthState& accountAuthState() const override;
  void setAccountAuthState(AccountAuthState state) override;
  const std::string& accountServerURL() const override;
  void setAccountServerURL(std::string url) override;
  bool isAccountProfileSettingsPresented() const override;
  bool isAccountDeviceCloneBusy() const override;
  void startProcessPolling(const std::string& projectRoot, const std::string& applicationName) override;
  void stopProcessPolling() override;
  void resetAccountLegalDocuments() override;
  void clearAccountProfilePhotoIdentity() override;
  void clearAccountProfileState(bool preservingDetails) override;
  // True means the login security and profile state were reset for this profile; false means they
  // were left alone.
  bool reconcileAccountProfileContext(const AccountProfile& profile) override;
  void startAccountDeviceServicesIfNeeded(const AccountProfile& profile) override;
  void stopAccountDeviceServices(bool clearDevices, bool preserveSnapshotPublicationEpoch) override;
  void prefetchAccountLoginSecurityIfNeeded() override;
  void startAccountSecurityNotificationPollingIfNeeded(const AccountProfile& profile) override;
  void stopAccountSecurityNotificationPolling() override;
  void clearPasskeyState(bool preservingPostRegistrationPrompt) override;
  void reconcileAccountProfilePhoto(bool retryFailedFetch) override;
  void cancelAccountProfilePhotoPreparation() override;
  void suspendAccountProfilePhotoFetch(bool allowRetry) override;
  void reloadPresentedAccountProfile() override;
  // The body takes no authority lock of its own; the caller must already hold it, as the login
  // security adapter does when it ends a session.
  AccountAuthResult<void> clearTelegramAuthority() override;
  std::optional<AccountLegalDocumentsResponse> accountLegalDocuments() const override;
  std::optional<AccountLegalDocumentDisplayState> accountLegalDocumentDisplayState() const override;
  void loadAccountLegalDocuments(bool forceRefresh) override;
  void requireAccountLegalDocumentsUpdate() override;
  void presentPasskeyPromptIfNeeded(const AccountAuthState& state) override;
  std::string localDeviceDisplayName() const override;
  AccountDeviceRequestKeyUpgrade accountDeviceRequestKeyUpgrade() const override;
  bool isAccountProfileOperationBusy() const override;
  void loadAccountProfileDetails() override;
  void addPasskeyFromSettings(const std::string& currentPassword, const std::optional<std::string>& displayName,
                              bool dismissPromptOnCancel) override;
  void dismissPostRegistrationPasskeyPrompt() override;
  // The argument is the state that was replaced; the new one is read through accountAuthState().
  void accountAuthStateApplied(const AccountAuthState& previous) override;

 private:
  AppStore& store_;
};

// Serves the access controller, whose state changes are routed through the account session.
class AppStore::AccountAccessNeighbours final : public AccountAccessController::Neighbours {
 public:
  explicit AccountAccessNeighbours(AppStore& store) : store_(store) {}
  const AccountAuthState& accountAuthState() const override;
  void applyAccountAccessState(AccountAuthState state) override;
  bool isAccountAuthBusy() const override;
  // The task handle is taken by value and moved along, because the work can still be running after
  // this call has returned.
  Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(
      TaskHandle task) override;
  bool isAccountDeviceSessionRecoveryDisabled() const override;
  // Of these adapters this one alone offers a way to turn device session recovery back on; the
  // profile, login security and security notification adapters can ask whether it is off but have
  // no call to enable it.
  void enableAccountDeviceSessionRecovery() override;
  void startAccountSessionValidationRetry() override;
  std::optional<AccountLegalDocumentsResponse> accountLegalDocuments() const override;
  std::optional<AccountLegalDocumentDisplayState> accountLegalDocumentDisplayState() const override;
  void loadAccountLegalDocuments(bool forceRefresh) override;

 private:
  AppStore& store_;
};

// The narrowest adapter: the legal documents controller needs a server address and a client, and
// no signed-in session.
class AppStore::AccountLegalNeighbours final : public AccountLegalDocumentsController::Neighbours {
 public:
  explicit AccountLegalNeighbours(AppStore& store) : store_(store) {}
  const std::string& accountServerURL() const override;
  // The client is made for the address passed in, not for the store's current one, so the caller
  // decides which server it asks. Null means no client could be obtained.
  std::shared_ptr<AccountClient> accountLegalDocumentsClient(const std::string& serverURL) const override;

 private:
  AppStore& store_;
};

// Serves the profile controller and is also the common source of the signed-in client and session,
// so it has to exist before the access, login security, passkey or security notification adapters
// are asked for them.
class AppStore::AccountProfileNeighbours final : public AccountProfileController::Neighbours {
 public:
  explicit AccountProfileNeighbours(AppStore& store) : store_(store) {}
  const AccountAuthState& accountAuthState() const override;
  // Hands the state to the store's setter directly, without the session's applyAccountAuthState().
  void setAccountAuthState(AccountAuthState state) override;
  Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(
      TaskHandle task) override;
  bool isAccountDeviceSessionRecoveryDisabled() const override;
  void startAccountSessionValidationRetry() override;
  AccountSessionStore& accountSessionStore() const override;
  TelegramNotificationBindingState telegramBinding() const override;
  std::optional<std::string> currentAccountDeviceID() const override;
  const std::string& accountServerURL() const override;

 private:
  AppStore& store_;
};

// Serves login security, which can both read the session's state and end it when the service says
// the session is no longer valid.
class AppStore::AccountLoginSecurityNeighbours final : public AccountLoginSecurityController::Neighbours {
 public:
  explicit AccountLoginSecurityNeighbours(AppStore& store) : store_(store) {}
  const AccountAuthState& accountAuthState() const override;
  AccountDeviceConnectionState accountDeviceConnectionState() const override;
  bool hasAccountDeviceTask() const override;
  void startAccountDeviceServicesIfNeeded(const AccountProfile& profile) override;
  Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(
      TaskHandle task) override;
  bool isAccountDeviceSessionRecoveryDisabled() const override;
  void startAccountSessionValidationRetry() override;
  // Leaves one of two states: signed out with the message when the local cleanup succeeded, or a
  // cached session with the message and the cleanup error when it did not.
  void invalidateAccountSessionAfterSecurityResponse(const std::string& message) override;

 private:
  AppStore& store_;
};

// Serves passkey management. It lends out the session's published values for writing, so the two
// must not assume they are alone in setting them.
class AppStore::AccountPasskeyNeighbours final : public AccountPasskeyManagementController::Neighbours {
 public:
  explicit AccountPasskeyNeighbours(AppStore& store) : store_(store) {}
  const AccountAuthState& accountAuthState() const override;
  Published<bool>& isPasskeyOperationBusy() override;
  Published<std::optional<std::string>>& passkeyErrorMessage() override;
  Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(
      TaskHandle task) override;
  // Borrowed from the session, which both sides use for their passkey requests, so the caller must
  // not keep it beyond the store's life.
  PasskeyAuthorizing& passkeyAuthorizer() override;

 private:
  AppStore& store_;
};

// Serves the polling for security notifications, bringing together the user's notification
// switches, the sign-in and device connection states, and the delivery object through which an
// alert is shown.
class AppStore::AccountSecurityNotificationNeighbours final : public AccountSecurityNotificationPolling::Neighbours {
 public:
  explicit AccountSecurityNotificationNeighbours(AppStore& store) : store_(store) {}
  bool systemNotificationsEnabled() const override;
  bool systemSecurityNotificationsEnabled() const override;
  const AccountAuthState& accountAuthState() const override;
  AccountDeviceConnectionState accountDeviceConnectionState() const override;
  Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(
      TaskHandle task) override;
  SystemNotificationDelivering& systemNotificationDelivery() override;
  bool isAccountDeviceSessionRecoveryDisabled() const override;
  void startAccountSessionValidationRetry() override;

 private:
  AppStore& store_;
};

}  // namespace velmora::mac
