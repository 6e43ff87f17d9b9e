/*
 * Forwards the questions and requests of the account controllers to the rest of the store, so that
 * one controller reaches another through a narrow interface. The adapters keep nothing but a
 * reference to the store, so the state they report or change lives in the store or in its
 * controllers. Requests for a signed-in client and session from the access, login security,
 * passkey and security notification adapters meet in the profile adapter, which asks the account
 * session and translates its errors. Three paths do more than forward: reconciling a profile,
 * clearing the Telegram authority, and ending a session the service revoked. In those the order of
 * steps decides what is kept when something changes or fails.
 */
#include "store/app_store_account_neighbours.hpp"

namespace velmora::mac {

// ---- The account session ---------------------------------------------------------------------------

const AccountAuthState& AppStore::AccountNeighbours::accountAuthState() const { return store_.accountAuthState(); }
void AppStore::AccountNeighbours::setAccountAuthState(AccountAuthState state) {
  store_.setAccountAuthState(std::move(state));
}
const std::string& AppStore::AccountNeighbours::accountServerURL() const { return store_.accountServerURL(); }
// The server URL is a published value on the store, so it is replaced with set() and not through a
// setter method as the auth state is.
void AppStore::AccountNeighbours::setAccountServerURL(std::string url) { store_.accountServerURL.set(std::move(url)); }
bool AppStore::AccountNeighbours::isAccountProfileSettingsPresented() const {
  // Dereferences accountProfile_ directly, so the profile controller has to exist before the
  // session asks this.
  return store_.accountProfile_->isAccountProfileSettingsPresented();
}
bool AppStore::AccountNeighbours::isAccountDeviceCloneBusy() const {
  // Busy means at least one device clone is in progress: one ID in the busy collection gives true,
  // an empty collection gives false.
  return !store_.accountDeviceClones().accountDeviceCloneBusyIDs().empty();
}
void AppStore::AccountNeighbours::startProcessPolling(const std::string& projectRoot,
                                                      const std::string& applicationName) {
  store_.startProcessPolling(projectRoot, applicationName);
}
void AppStore::AccountNeighbours::stopProcessPolling() { store_.stopProcessPolling(); }

// Each step the session asks of the legal documents, the profile, login security, passkeys,
// security alerts and the device services goes to their controllers, its name recorded first.
void AppStore::AccountNeighbours::resetAccountLegalDocuments() {
  store_.noteHook("resetAccountLegalDocuments");
  store_.accountLegal().resetAccountLegalDocuments();
}
void AppStore::AccountNeighbours::clearAccountProfilePhotoIdentity() {
  store_.noteHook("clearAccountProfilePhotoIdentity");
  store_.accountProfileSettings().clearAccountProfilePhotoIdentity();
}
void AppStore::AccountNeighbours::clearAccountProfileState(bool preservingDetails) {
  store_.noteHook("clearAccountProfileState");
  // Login security is reset whatever preservingDetails says; the flag reaches the profile settings
  // alone. A call with true may keep the profile details but still starts login security afresh.
  store_.accountLoginSecurity().resetAccountLoginSecurity();
  store_.accountProfileSettings().clearAccountProfileState(preservingDetails);
}
// The photo identity refreshed for the profile; when it changed, or the details held are another
// user's, the profile state is reset (the details kept for the same account) and a shown photo
// carried over when its revision still holds.
bool AppStore::AccountNeighbours::reconcileAccountProfileContext(const AccountProfile& profile) {
  store_.noteHook("reconcileAccountProfileContext");
  auto& settings = store_.accountProfileSettings();
  // The photo on show is captured before anything is refreshed or cleared, so that it can be
  // offered back once the reset is done.
  const auto snapshot = settings.currentAccountProfilePhotoPresentationSnapshot();
  // Held by value, because the refresh on the next line may replace the identity and sameAccount
  // below needs the old one to compare with.
  const auto oldIdentity = settings.accountProfilePhotoIdentity();
  const bool identityChanged = settings.refreshAccountProfilePhotoIdentity(profile);
  const auto& details = settings.accountProfileDetails();
  // With no details held this is false, so a profile that arrives before any details were loaded
  // can cause a reset only through a changed photo identity.
  const bool othersDetails = details && details->profile.user.id != profile.user.id;
  // Nothing is reset on this path, but the refresh of the photo identity above has already taken
  // place.
  if (!identityChanged && !othersDetails) return false;
  const auto& newIdentity = settings.accountProfilePhotoIdentity();
  // Both identities must be present and agree on server origin and user ID. The same user ID on
  // another server is therefore another account, and a first sign-in with no earlier identity does
  // not count as the same account either.
  const bool sameAccount = oldIdentity && newIdentity && oldIdentity->serverOrigin() == newIdentity->serverOrigin() &&
                           oldIdentity->userID() == newIdentity->userID();
  store_.accountLoginSecurity().resetAccountLoginSecurity();
  // Details survive only when they are not another user's and the account is unchanged. Details of
  // user A with a profile of user B pass false and are dropped; a changed photo identity with the
  // same origin and user passes true. Both flags are settled before the resets, so nothing reads
  // details or newIdentity after the state is cleared.
  settings.clearAccountProfileState(!othersDetails && sameAccount);
  // Comes after the clear, so that the photo put back is not wiped with the rest of the profile
  // state.
  settings.restoreAccountProfilePhotoPresentation(snapshot, profile);
  return true;
}
void AppStore::AccountNeighbours::startAccountDeviceServicesIfNeeded(const AccountProfile& profile) {
  store_.noteHook("startAccountDeviceServicesIfNeeded");
  store_.accountDeviceServices().startAccountDeviceServicesIfNeeded(profile);
}
// The two flags reach different depths: clearDevices goes to the device services and to the device
// clones, while preserveSnapshotPublicationEpoch concerns the device services alone. Both are
// stopped together, so clone work does not carry on after the services it belongs with.
void AppStore::AccountNeighbours::stopAccountDeviceServices(bool clearDevices, bool preserveSnapshotPublicationEpoch) {
  store_.noteHook("stopAccountDeviceServices");
  store_.accountDeviceServices().stopAccountDeviceServices(clearDevices, preserveSnapshotPublicationEpoch);
  store_.accountDeviceClones().stopAccountDeviceCloneServices(clearDevices);
}
void AppStore::AccountNeighbours::prefetchAccountLoginSecurityIfNeeded() {
  store_.noteHook("prefetchAccountLoginSecurityIfNeeded");
  store_.accountLoginSecurity().prefetchAccountLoginSecurityIfNeeded();
}
void AppStore::AccountNeighbours::startAccountSecurityNotificationPollingIfNeeded(const AccountProfile& profile) {
  // The recorded name lacks the IfNeeded ending of the method, unlike the other hooks here, so
  // whatever matches recorded names has to look for this shorter form.
  store_.noteHook("startAccountSecurityNotificationPolling");
  store_.accountSecurityNotifications().startAccountSecurityNotificationPollingIfNeeded(profile);
}
void AppStore::AccountNeighbours::stopAccountSecurityNotificationPolling() {
  store_.noteHook("stopAccountSecurityNotificationPolling");
  store_.accountSecurityNotifications().stopAccountSecurityNotificationPolling();
}
void AppStore::AccountNeighbours::clearPasskeyState(bool preservingPostRegistrationPrompt) {
  store_.noteHook("clearPasskeyState");
  store_.accountPasskeys().clearPasskeyState(preservingPostRegistrationPrompt);
}
void AppStore::AccountNeighbours::reconcileAccountProfilePhoto(bool retryFailedFetch) {
  store_.noteHook("reconcileAccountProfilePhoto");
  store_.accountProfileSettings().reconcileAccountProfilePhoto(retryFailedFetch);
}
void AppStore::AccountNeighbours::cancelAccountProfilePhotoPreparation() {
  store_.noteHook("cancelAccountProfilePhotoPreparation");
  store_.accountProfileSettings().cancelAccountProfilePhotoPreparation();
}
void AppStore::AccountNeighbours::suspendAccountProfilePhotoFetch(bool allowRetry) {
  store_.noteHook("suspendAccountProfilePhotoFetch");
  store_.accountProfileSettings().suspendAccountProfilePhotoFetch(allowRetry);
}
// Makes the same controller call as loadAccountProfileDetails() further down; the difference is
// that this one records a hook name. It does not check here whether the profile is on show.
void AppStore::AccountNeighbours::reloadPresentedAccountProfile() {
  store_.noteHook("reloadPresentedAccountProfile");
  store_.accountProfileSettings().loadAccountProfileDetails();
}
// Runs inside the account authority lock, on the caller's thread (a session recovery's among them):
// the files change here, the store publishes the new state on its actor.
AccountAuthResult<void> AppStore::AccountNeighbours::clearTelegramAuthority() {
  auto unbound = store_.telegramBindingStore_->unbind();
  // A failed unbind returns before anything is posted, so the published binding and its polling
  // stay as they were. The binding store's error is turned into its description and reported as
  // account unavailability, the error type the session's callers handle.
  if (!unbound) return std::unexpected(AccountAuthError(AccountAuthUnavailable{describe(unbound.error())}));
  // The posted work may run after the store is gone. A weak pointer keeps that work from
  // prolonging the store's life, and lock() then makes it do nothing.
  std::weak_ptr<AppStore> weak = store_.weak_from_this();
  // The new state is moved into the closure, and mutable is what lets the closure move it on again
  // into the published value.
  store_.actor().post([weak, state = std::move(*unbound)]() mutable {
    if (auto store = weak.lock()) {
      store->notifications().cancelTelegramBindingPolling();
      store->telegramBinding.set(std::move(state));
    }
  });
  // Success speaks for the unbinding itself. The published binding can still show the old state
  // until the actor runs the posted work, so a caller must not read it back as proof.
  return {};
}
std::optional<AccountLegalDocumentsResponse> AppStore::AccountNeighbours::accountLegalDocuments() const {
  return store_.accountLegal().accountLegalDocuments();
}
std::optional<AccountLegalDocumentDisplayState> AppStore::AccountNeighbours::accountLegalDocumentDisplayState() const {
  return store_.accountLegal().accountLegalDocumentDisplayState();
}
// Unlike the hooks above, this load and the legal, profile and passkey requests below it are
// forwarded without recording a name; presentPasskeyPromptIfNeeded() is the exception.
void AppStore::AccountNeighbours::loadAccountLegalDocuments(bool forceRefresh) {
  store_.accountLegal().loadAccountLegalDocuments(forceRefresh);
}
void AppStore::AccountNeighbours::requireAccountLegalDocumentsUpdate() {
  store_.accountLegal().requireAccountLegalDocumentsUpdate();
}
void AppStore::AccountNeighbours::presentPasskeyPromptIfNeeded(const AccountAuthState& state) {
  store_.noteHook("presentPasskeyPromptIfNeeded");
  store_.accountPasskeys().presentPasskeyPromptIfNeeded(state);
}
std::string AppStore::AccountNeighbours::localDeviceDisplayName() const {
  return store_.devices_->localDeviceDisplayName();
}
AccountDeviceRequestKeyUpgrade AppStore::AccountNeighbours::accountDeviceRequestKeyUpgrade() const {
  return store_.accountDeviceServices().accountDeviceRequestKeyUpgrade();
}
bool AppStore::AccountNeighbours::isAccountProfileOperationBusy() const {
  return store_.accountProfileSettings().isAccountProfileOperationBusy();
}
void AppStore::AccountNeighbours::loadAccountProfileDetails() {
  store_.accountProfileSettings().loadAccountProfileDetails();
}
void AppStore::AccountNeighbours::addPasskeyFromSettings(const std::string& currentPassword,
                                                         const std::optional<std::string>& displayName,
                                                         bool dismissPromptOnCancel) {
  store_.accountPasskeys().addPasskeyFromSettings(currentPassword, displayName, dismissPromptOnCancel);
}
void AppStore::AccountNeighbours::dismissPostRegistrationPasskeyPrompt() {
  store_.accountPasskeys().dismissPostRegistrationPasskeyPrompt();
}

// ---- The legal documents and the profile ---------------------------------------------------------

void AppStore::AccountNeighbours::accountAuthStateApplied(const AccountAuthState& previous) {
  // The access controller is told only if it exists. An auth state applied while accountAccess_ is
  // still empty is not kept for it, so the controller has to read the current state itself once
  // created.
  if (store_.accountAccess_) store_.accountAccess().accountAuthStateApplied(previous);
}

// ---- The account's access -----------------------------------------------------------------------------

const AccountAuthState& AppStore::AccountAccessNeighbours::accountAuthState() const { return store_.accountAuthState(); }
void AppStore::AccountAccessNeighbours::applyAccountAccessState(AccountAuthState state) {
  // Goes through the session's applyAccountAuthState(), whereas setAccountAuthState() in the
  // session and profile adapters hands the state to the store's setter. Swapping one route for the
  // other would bypass the session.
  store_.accountSession().applyAccountAuthState(std::move(state), std::nullopt, false);
}
bool AppStore::AccountAccessNeighbours::isAccountAuthBusy() const { return store_.accountSession().isAccountAuthBusy(); }
Async<AccountOperationResult<AccountOperationClientAndSession>>
AppStore::AccountAccessNeighbours::accountOperationClientAndSession(TaskHandle task) {
  // Hands back the profile adapter's pending result without awaiting it, so the access controller
  // sees the same error mapping as the other controllers. The profile adapter must already exist.
  return store_.accountProfileNeighbours_->accountOperationClientAndSession(std::move(task));
}
bool AppStore::AccountAccessNeighbours::isAccountDeviceSessionRecoveryDisabled() const {
  return store_.accountSession().isAccountDeviceSessionRecoveryDisabled();
}
void AppStore::AccountAccessNeighbours::enableAccountDeviceSessionRecovery() {
  store_.accountSession().enableDeviceSessionRecovery();
}
void AppStore::AccountAccessNeighbours::startAccountSessionValidationRetry() {
  store_.accountSession().startAccountSessionValidationRetry();
}
std::optional<AccountLegalDocumentsResponse> AppStore::AccountAccessNeighbours::accountLegalDocuments() const {
  return store_.accountLegal().accountLegalDocuments();
}
std::optional<AccountLegalDocumentDisplayState> AppStore::AccountAccessNeighbours::accountLegalDocumentDisplayState()
    const {
  return store_.accountLegal().accountLegalDocumentDisplayState();
}
void AppStore::AccountAccessNeighbours::loadAccountLegalDocuments(bool forceRefresh) {
  store_.accountLegal().loadAccountLegalDocuments(forceRefresh);
}

const std::string& AppStore::AccountLegalNeighbours::accountServerURL() const { return store_.accountServerURL(); }
std::shared_ptr<AccountClient> AppStore::AccountLegalNeighbours::accountLegalDocumentsClient(
    const std::string& serverURL) const {
  auto client = store_.accountSession().accountAuthenticationClient(serverURL);
  // A client that cannot be made becomes a null pointer and its error is dropped here, so the
  // legal documents controller has to test for null and supply its own wording.
  return client ? *client : nullptr;
}

const AccountAuthState& AppStore::AccountProfileNeighbours::accountAuthState() const {
  return store_.accountAuthState();
}
void AppStore::AccountProfileNeighbours::setAccountAuthState(AccountAuthState state) {
  store_.setAccountAuthState(std::move(state));
}
Async<AccountOperationResult<AccountOperationClientAndSession>>
AppStore::AccountProfileNeighbours::accountOperationClientAndSession(TaskHandle task) {
  // The pending result is kept in a local, which lives in the coroutine frame and so remains valid
  // for as long as the await below is suspended.
  auto obtained = store_.accountSession().signedInClientAndSession(std::move(task), 60);
  auto access = co_await obtained;
  if (!access) {
    // A call error is passed on with its type intact, so controllers can still tell one kind of
    // call failure from another. Any other failure is reduced to a displayable message, and its
    // type is lost from here on.
    if (auto* call = std::get_if<AccountCallError>(&access.error())) co_return std::unexpected(*call);
    co_return std::unexpected(AccountOperationFailure(AccountAuthErrors::safeMessage(access.error())));
  }
  // Client and session are moved out together as one pair, so the caller works with the session
  // that was obtained along with that client.
  co_return AccountOperationClientAndSession{std::move(access->client), std::move(access->session)};
}
bool AppStore::AccountProfileNeighbours::isAccountDeviceSessionRecoveryDisabled() const {
  return store_.accountSession().isAccountDeviceSessionRecoveryDisabled();
}
void AppStore::AccountProfileNeighbours::startAccountSessionValidationRetry() {
  store_.accountSession().startAccountSessionValidationRetry();
}
AccountSessionStore& AppStore::AccountProfileNeighbours::accountSessionStore() const {
  // Gives a reference and no ownership. The session's dependencies must hold a session store,
  // since the pointer is dereferenced without a test.
  return *store_.accountSession().dependencies().sessionStore;
}
TelegramNotificationBindingState AppStore::AccountProfileNeighbours::telegramBinding() const {
  // Returned by value, so the caller holds a snapshot that does not follow later changes of the
  // binding.
  return store_.telegramBinding();
}
std::optional<std::string> AppStore::AccountProfileNeighbours::currentAccountDeviceID() const {
  return store_.accountDeviceServices().currentAccountDeviceID();
}
const std::string& AppStore::AccountProfileNeighbours::accountServerURL() const { return store_.accountServerURL(); }

// ---- Login security ------------------------------------------------------------------------------

const AccountAuthState& AppStore::AccountLoginSecurityNeighbours::accountAuthState() const {
  return store_.accountAuthState();
}
AccountDeviceConnectionState AppStore::AccountLoginSecurityNeighbours::accountDeviceConnectionState() const {
  return store_.accountDeviceServices().accountDeviceConnectionState();
}
// The device services keep their task to themselves, and their start does nothing while one runs.
bool AppStore::AccountLoginSecurityNeighbours::hasAccountDeviceTask() const { return false; }
void AppStore::AccountLoginSecurityNeighbours::startAccountDeviceServicesIfNeeded(const AccountProfile& profile) {
  // Goes through the session's adapter and not straight to the device services, so a start asked
  // for by login security is recorded under the same hook name.
  store_.accountNeighbours_->startAccountDeviceServicesIfNeeded(profile);
}
Async<AccountOperationResult<AccountOperationClientAndSession>>
AppStore::AccountLoginSecurityNeighbours::accountOperationClientAndSession(TaskHandle task) {
  return store_.accountProfileNeighbours_->accountOperationClientAndSession(std::move(task));
}
bool AppStore::AccountLoginSecurityNeighbours::isAccountDeviceSessionRecoveryDisabled() const {
  return store_.accountSession().isAccountDeviceSessionRecoveryDisabled();
}
void AppStore::AccountLoginSecurityNeighbours::startAccountSessionValidationRetry() {
  store_.accountSession().startAccountSessionValidationRetry();
}
// The service revoked this Mac's session: the profile reset, then the Telegram authority, the
// registration continuation and the saved session removed under the authority lock. Signed out
// with recovery off when that worked; else the saved session stays and says why.
void AppStore::AccountLoginSecurityNeighbours::invalidateAccountSessionAfterSecurityResponse(
    const std::string& message) {
  // Happens before the lock is taken and whatever the cleanup below brings, so the profile details
  // are gone even when the saved session has to stay.
  store_.accountNeighbours_->clearAccountProfileState(false);
  auto& session = store_.accountSession();
  const auto& stores = session.dependencies();
  // The steps run in order and stop at the first failure, and finished steps are not rolled back.
  // If deleting the continuation fails, Telegram is already unbound but deleteSession() is not
  // reached, so the saved session is still there.
  auto removed = withAccountAuthority([&]() -> AccountAuthResult<void> {
    if (auto cleared = store_.accountNeighbours_->clearTelegramAuthority(); !cleared) return cleared;
    if (auto deleted = stores.continuationStore->deleteContinuationForExplicitUserAction(); !deleted)
      return std::unexpected(AccountAuthError(std::move(deleted).error()));
    // The saved session goes last on purpose of the order: while an earlier step can still fail,
    // the session remains to back the cached-session state shown below.
    if (auto deleted = stores.sessionStore->deleteSession(); !deleted)
      return std::unexpected(AccountAuthError(std::move(deleted).error()));
    return {};
  });
  if (!removed) {
    // The text is joined from three parts: a message of "Signed out." gives "Signed out. Local
    // sign-out cleanup is pending." followed by the safe error text. Returning here also skips
    // clearLocalAccountSession(), so this path does not turn session recovery off.
    session.applyAccountAuthState(
        AccountAuthState::networkUnavailableWithCachedSession(message + " Local sign-out cleanup is pending. " +
                                                              AccountAuthErrors::safeMessage(removed.error())),
        std::nullopt, false);
    return;
  }
  // Nothing is left to remove; this turns session recovery off and signs the store out.
  session.clearLocalAccountSession();
  // Applied after the clear has signed the store out, so that the state left standing is the one
  // that carries the service's message.
  session.applyAccountAuthState(AccountAuthState::unauthenticated(message), std::nullopt, false);
}

// ---- Passkey management --------------------------------------------------------------------------

const AccountAuthState& AppStore::AccountPasskeyNeighbours::accountAuthState() const {
  return store_.accountAuthState();
}
Published<bool>& AppStore::AccountPasskeyNeighbours::isPasskeyOperationBusy() {
  // Hands out the session's own published flag, not a copy, so the session and passkey management
  // share one busy state and a change by either is seen by both.
  return store_.accountSession().isPasskeyOperationBusy;
}
Published<std::optional<std::string>>& AppStore::AccountPasskeyNeighbours::passkeyErrorMessage() {
  // Shared like the busy flag: an error written by passkey management replaces whatever the
  // session had put there.
  return store_.accountSession().passkeyErrorMessage;
}
Async<AccountOperationResult<AccountOperationClientAndSession>>
AppStore::AccountPasskeyNeighbours::accountOperationClientAndSession(TaskHandle task) {
  return store_.accountProfileNeighbours_->accountOperationClientAndSession(std::move(task));
}
PasskeyAuthorizing& AppStore::AccountPasskeyNeighbours::passkeyAuthorizer() {
  return store_.accountSession().passkeyAuthorizer();
}

// ---- Security notifications ----------------------------------------------------------------------

bool AppStore::AccountSecurityNotificationNeighbours::systemNotificationsEnabled() const {
  // This switch and the security one below are passed on separately and not combined here, so a
  // caller that requires both has to test both.
  return store_.notifications().systemNotificationsEnabled();
}
bool AppStore::AccountSecurityNotificationNeighbours::systemSecurityNotificationsEnabled() const {
  return store_.notifications().systemSecurityNotificationsEnabled();
}
const AccountAuthState& AppStore::AccountSecurityNotificationNeighbours::accountAuthState() const {
  return store_.accountAuthState();
}
AccountDeviceConnectionState AppStore::AccountSecurityNotificationNeighbours::accountDeviceConnectionState() const {
  return store_.accountDeviceServices().accountDeviceConnectionState();
}
Async<AccountOperationResult<AccountOperationClientAndSession>>
AppStore::AccountSecurityNotificationNeighbours::accountOperationClientAndSession(TaskHandle task) {
  return store_.accountProfileNeighbours_->accountOperationClientAndSession(std::move(task));
}
SystemNotificationDelivering& AppStore::AccountSecurityNotificationNeighbours::systemNotificationDelivery() {
  // The delivery object is the one the store's notifications use, so security alerts go out by the
  // same channel as the others.
  return store_.notifications().delivery();
}
bool AppStore::AccountSecurityNotificationNeighbours::isAccountDeviceSessionRecoveryDisabled() const {
  return store_.accountSession().isAccountDeviceSessionRecoveryDisabled();
}
void AppStore::AccountSecurityNotificationNeighbours::startAccountSessionValidationRetry() {
  store_.accountSession().startAccountSessionValidationRetry();
}

}  // namespace velmora::mac
