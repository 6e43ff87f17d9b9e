/*
 * Runs profile loads, edits and photo changes for the signed-in account, one profile call at a
 * time, and keeps the displayed photo in step with the profile. Each background job carries a
 * token that must still match the stored one before its result is applied. Photo work is also
 * bound to an identity made of server origin, user id and a session generation, rechecked after
 * waits. A successful call replaces the user in the sign-in state, then reconciles the photo
 * against a key of identity plus revision. Controller state is touched between awaits, while
 * blocking work runs off the main actor.
 */
#include "store/account/account_profile.hpp"

#include "account/account_input_validation.hpp"
#include "account_client/account_redaction.hpp"
#include "account_client/profile_photo_image_processor.hpp"
#include "digest/sha256.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using State = AccountProfileOperationState;
const std::string accountChangedMessage = "The signed-in account changed. Try again.";
const std::string sessionChangedMessage = "The signed-in account session changed. Try again.";
const std::string choosePhotoAgainMessage = "The signed-in account changed. Choose the photo again.";
const std::string anotherUpdateMessage = "Another profile update started. Choose the photo again when it finishes.";
const std::string busyMessage = "Wait for the current profile update to finish.";
const std::string notPreparedMessage = "The selected image could not be prepared.";

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

// An address that cannot be normalized gives no value, so comparing it with an identity's origin
// fails instead of falling back to the raw text.
std::optional<std::string> normalizedOrigin(const std::string& serverURL) {
  auto normalized = AccountClient::normalizedBaseURL(serverURL);
  if (!normalized) return std::nullopt;
  return normalized->absoluteString;
}

}  // namespace

// A failure holding plain text is never treated as unauthorized; only a call error that carries a
// client error of that kind counts.
bool isUnauthorized(const AccountOperationFailure& failure) {
  const auto* call = std::get_if<AccountCallError>(&failure);
  const AccountClientError* error = call ? accountClientError(*call) : nullptr;
  return error && error->kind() == AccountClientError::Kind::unauthorized;
}

// Both forms of failure, ready-made text and a call error, are reduced to one string first, so
// neither reaches the screen without passing through redaction.
std::string accountSecuritySafeMessage(const AccountOperationFailure& failure) {
  const std::string text = std::holds_alternative<std::string>(failure) ? std::get<std::string>(failure)
                                                                         : describe(std::get<AccountCallError>(failure));
  return AccountRedaction::redactedMessage(text, {});
}

AccountProfileController::AccountProfileController(StoreContext& context, Neighbours& neighbours,
                                                   std::shared_ptr<const ImageDecoding> decoding)
    : StoreController(context), neighbours_(neighbours), decoding_(std::move(decoding)) {}

// ---- Details and names ------------------------------------------------------------------------

std::optional<AccountProfile> AccountProfileController::accountProfile() const {
  const auto* signedIn = std::get_if<AccountAuthState::Authenticated>(&neighbours_.accountAuthState().value);
  if (!signedIn) return std::nullopt;
  return signedIn->profile;
}

void AccountProfileController::presentAccountProfileSettings() {
  if (accountProfile()) isAccountProfileSettingsPresented.set(true);
}

// Photo preparation counts as busy although it has its own task and leaves
// accountProfileOperationState idle, because it normally ends by starting an upload.
bool AccountProfileController::isAccountProfileOperationBusy() const {
  return accountProfileOperationState() != State::idle || isAccountProfilePhotoPreparing();
}

bool AccountProfileController::hasAccountProfilePhoto() const {
  const auto profile = accountProfile();
  // A revision made only of whitespace counts as no photo, the same as a missing one.
  return profile && profile->user.supportsProfilePhoto && profile->user.profilePhotoRevision &&
         !text::trim(*profile->user.profilePhotoRevision).empty();
}

// Takes over the single profile slot. The earlier task is cancelled, and the new token also shuts
// out its result if it finishes anyway. The caller must pass the returned token to the task it
// starts, since finishing depends on it.
std::string AccountProfileController::beginAccountProfileOperation(AccountProfileOperationState state) {
  if (profileTask_) profileTask_->cancel();
  std::string token = makeUUID();
  profileOperationID_ = token;
  accountProfileOperationState.set(state);
  accountProfileErrorMessage.set(std::nullopt);
  return token;
}

// Frees the slot and reports whether the token still owned it. Callers use false as the signal to
// discard their result, so this check has to come before any response is applied.
bool AccountProfileController::finishAccountProfileOperation(const std::string& token) {
  if (profileOperationID_ != token) return false;
  profileTask_.reset();
  profileOperationID_.reset();
  accountProfileOperationState.set(State::idle);
  return true;
}

void AccountProfileController::finishAccountProfileOperation(const std::string& token,
                                                             const AccountOperationFailure& failure) {
  if (!finishAccountProfileOperation(token)) return;
  // An unauthorized answer shows no error here. It starts session validation instead, unless
  // device session recovery is disabled, and the slot has already been freed by then.
  if (isUnauthorized(failure)) {
    if (!neighbours_.isAccountDeviceSessionRecoveryDisabled()) neighbours_.startAccountSessionValidationRetry();
    return;
  }
  accountProfileErrorMessage.set(accountSecuritySafeMessage(failure));
}

void AccountProfileController::loadAccountProfileDetails() {
  if (!accountProfile()) return;
  // The last argument asks for a second photo reconcile that may retry a failed fetch, so
  // reloading the details also gives a failed photo another chance.
  startProfileCall(
      State::loading,
      [](const AccountClient& client, const StoredAccountSession& session, std::stop_token stop) {
        return client.accountProfile(session.accessToken, stop);
      },
      std::nullopt, "", true);
}

void AccountProfileController::applyAccountProfileDetails(AccountProfileDetailsResponse response) {
  // The user is copied out before the response is moved into accountProfileDetails; reading it
  // afterwards would use a moved-from value.
  AccountUser user = response.profile.user;
  accountProfileDetails.set(std::move(response));
  auto profile = accountProfile();
  if (!profile) return;
  profile->user = std::move(user);
  // Only the user part of the signed-in profile is replaced. The new state has to be set before
  // the reconcile, which reads the photo revision back through accountProfile().
  neighbours_.setAccountAuthState(AccountAuthState{AccountAuthState::Authenticated{std::move(*profile)}});
  reconcileAccountProfilePhoto(false);
}

void AccountProfileController::updateAccountPersonalInformation(const std::string& firstName,
                                                                const std::string& lastName,
                                                                const std::string& displayName) {
  if (!accountProfile()) return;
  namespace Names = AccountPersonalNameFormatter;
  // All three checks run on the raw input before the slot is taken, so a rejected name leaves a
  // running profile call undisturbed.
  if (!Names::isValidComponent(firstName)) {
    accountProfileErrorMessage.set("First name must be 80 characters or fewer.");
    return;
  }
  if (!Names::isValidComponent(lastName)) {
    accountProfileErrorMessage.set("Last name must be 80 characters or fewer.");
    return;
  }
  if (!Names::isValidDisplayName(displayName)) {
    accountProfileErrorMessage.set("Display name must be 120 characters or fewer.");
    return;
  }
  AccountProfileUpdateRequest update;
  update.firstName = Names::normalizedComponent(firstName);
  update.lastName = Names::normalizedComponent(lastName);
  update.displayName = Names::normalizedDisplayName(displayName);
  // When the display name normalizes to nothing, one is derived from the already normalized first
  // and last names.
  if (!update.displayName) update.displayName = Names::derivedDisplayName(update.firstName, update.lastName);
  startProfileCall(
      State::savingPersonalInformation,
      [update](const AccountClient& client, const StoredAccountSession& session, std::stop_token stop) {
        return client.updateAccountProfile(update, session.accessToken, stop);
      },
      std::nullopt, "", false);
}

// Common path for every profile call: takes the slot, then starts the body with the token. An
// expected identity marks the call as a photo change and sends it through the stricter session
// check; without one, a plain client and session are enough.
void AccountProfileController::startProfileCall(AccountProfileOperationState state, ProfileCall call,
                                                std::optional<AccountProfilePhotoIdentity> expectedIdentity,
                                                std::string identityChangedMessage, bool reconcileAfterLoad) {
  std::string token = beginAccountProfileOperation(state);
  auto weak = weakSelf(this);
  profileTask_ = tasks_.start([weak, token, call = std::move(call), expectedIdentity = std::move(expectedIdentity),
                               message = std::move(identityChangedMessage), reconcileAfterLoad](TaskHandle task) {
    return profileCallBody(weak, std::move(task), token, call, expectedIdentity, message, reconcileAfterLoad);
  });
}

// The parameters are taken by value because the coroutine outlives the function that starts it.
// The controller is locked for short stretches and released before the long waits, then locked
// again, and the body ends quietly if it has gone.
Async<void> AccountProfileController::profileCallBody(std::weak_ptr<AccountProfileController> weak, TaskHandle task,
                                                      std::string token, ProfileCall call,
                                                      std::optional<AccountProfilePhotoIdentity> expectedIdentity,
                                                      std::string identityChangedMessage, bool reconcileAfterLoad) {
  auto self = weak.lock();
  if (!self) co_return;
  // This starting failure is a placeholder: both branches below assign the real result before
  // access is read.
  AccountOperationResult<AccountOperationClientAndSession> access = std::unexpected(AccountOperationFailure(""));
  if (expectedIdentity) {
    self.reset();
    auto obtained = photoClientAndSession(weak, task, *expectedIdentity);
    access = co_await obtained;
    self = weak.lock();
    if (!self) co_return;
    // The identity changes only while a new state is applied, which also frees the slot.
    if (access && self->accountProfilePhotoIdentity() != expectedIdentity) co_return;
  } else {
    auto obtained = self->neighbours_.accountOperationClientAndSession(task);
    self.reset();
    access = co_await obtained;
    self = weak.lock();
    if (!self) co_return;
  }
  if (!access) {
    self->finishAccountProfileOperation(token, access.error());
    co_return;
  }
  self.reset();
  OffMainAwaiter<AccountResult<AccountProfileDetailsResponse>> called(
      task->actor(), task->stopToken(),
      [call, access = *access](std::stop_token stop) { return call(*access.client, access.session, stop); });
  auto response = co_await called;
  self = weak.lock();
  if (!self) co_return;
  if (!response) {
    self->finishAccountProfileOperation(token, AccountOperationFailure(std::move(response).error()));
    co_return;
  }
  // Ownership is settled first: if a newer operation took the slot while the call ran, this
  // response is dropped without touching the details or the error message.
  if (!self->finishAccountProfileOperation(token)) co_return;
  // The session can change while the request is under way. The answer then belongs to the earlier
  // identity, so it is not written into the current profile and the caller's message is shown
  // instead.
  if (expectedIdentity && !self->accountProfilePhotoRequestIdentityIsCurrent(*expectedIdentity)) {
    self->accountProfileErrorMessage.set(identityChangedMessage);
    co_return;
  }
  self->applyAccountProfileDetails(std::move(*response));
  if (reconcileAfterLoad) {
    // Applying the details has already reconciled without retrying. This pass allows a retry; if
    // the first pass started a fetch for the same key, it returns early and no second download
    // begins.
    self->reconcileAccountProfilePhoto(true);
    self->accountProfileErrorMessage.set(std::nullopt);
  }
}

// Clearing the token as well as cancelling the task means a call that completes late cannot
// restore old data. Details can be kept on request, but the photo, its fetch and the error message
// are cleared either way.
void AccountProfileController::clearAccountProfileState(bool preservingDetails) {
  if (profileTask_) profileTask_->cancel();
  profileTask_.reset();
  profileOperationID_.reset();
  accountProfileOperationState.set(State::idle);
  if (!preservingDetails) accountProfileDetails.set(std::nullopt);
  accountProfileErrorMessage.set(std::nullopt);
  cancelAccountProfilePhotoPreparation();
  clearAccountProfilePhotoState();
}

// ---- The photo and its binding ----------------------------------------------------------------

// Only ever compared for equality, so its hexadecimal text stands for the digest's 32 bytes.
std::string AccountProfileController::accountProfilePhotoSessionFingerprint(const StoredAccountSession& session) {
  // Every token, expiry time and the origin go into the digest, so renewing any of them gives a
  // new fingerprint even for the same user and server.
  std::string input = session.accessToken;
  for (const std::string& field : {session.expiresAt, session.refreshToken.value_or(""),
                                   session.refreshExpiresAt.value_or(""), session.serverOrigin}) {
    // The zero byte marks where fields meet. Without it, "ab" followed by "c" and "a" followed by
    // "bc" would both hash "abc". A missing optional field is hashed as an empty one.
    input += '\0';
    input += field;
  }
  return digest::sha256_hex(input);
}

// Rebuilds the photo identity from the profile and the stored session, and returns whether the
// identity or fingerprint changed. The two fields are set together and cleared together, so a
// fingerprint is never left behind without its identity.
bool AccountProfileController::refreshAccountProfilePhotoIdentity(const AccountProfile& profile) {
  const auto previousIdentity = accountProfilePhotoIdentity();
  const auto previousFingerprint = sessionFingerprint_;
  const auto stored = neighbours_.accountSessionStore().readSession();
  const auto origin = normalizedOrigin(profile.serverURL);
  // The stored origin is compared as it stands, so it must already be in the form normalizedOrigin
  // returns. An unreadable, absent or mismatched session removes the identity, which stops photo
  // work.
  if (!stored || !*stored || !origin || (*stored)->serverOrigin.empty() || (*stored)->serverOrigin != *origin) {
    accountProfilePhotoIdentity.set(std::nullopt);
    sessionFingerprint_.reset();
  } else {
    const std::string fingerprint = accountProfilePhotoSessionFingerprint(**stored);
    const std::string userID = trimmed(profile.user.id);
    // The generation survives only if origin, user and fingerprint are all unchanged. If the same
    // user gets a new access token, the fingerprint differs, a new UUID is made, and requests
    // holding the old identity stop matching.
    const bool keepGeneration = previousIdentity && previousIdentity->serverOrigin() == *origin &&
                                previousIdentity->userID() == userID && previousFingerprint == fingerprint;
    auto identity = AccountProfilePhotoIdentity::make(
        *origin, userID, keepGeneration ? previousIdentity->sessionGeneration() : makeUUID());
    if (!identity) {
      accountProfilePhotoIdentity.set(std::nullopt);
      sessionFingerprint_.reset();
    } else {
      accountProfilePhotoIdentity.set(std::move(identity));
      sessionFingerprint_ = fingerprint;
    }
  }
  return accountProfilePhotoIdentity() != previousIdentity || sessionFingerprint_ != previousFingerprint;
}

void AccountProfileController::clearAccountProfilePhotoIdentity() {
  accountProfilePhotoIdentity.set(std::nullopt);
  sessionFingerprint_.reset();
}

// Checks more than equality with the published identity: the signed-in profile and the stored
// session are read afresh. A session replaced in the store is therefore noticed even before
// refreshAccountProfilePhotoIdentity has run.
bool AccountProfileController::accountProfilePhotoRequestIdentityIsCurrent(
    const AccountProfilePhotoIdentity& identity) const {
  if (accountProfilePhotoIdentity() != identity) return false;
  const auto profile = accountProfile();
  if (!profile || trimmed(profile->user.id) != identity.userID()) return false;
  if (normalizedOrigin(profile->serverURL) != identity.serverOrigin()) return false;
  const auto stored = neighbours_.accountSessionStore().readSession();
  if (!stored || !*stored || (*stored)->serverOrigin.empty() || (*stored)->serverOrigin != identity.serverOrigin()) {
    return false;
  }
  return sessionFingerprint_ == accountProfilePhotoSessionFingerprint(**stored);
}

std::optional<AccountProfilePhotoIdentity> AccountProfileController::currentAccountProfilePhotoIdentityForAction() const {
  const auto& identity = accountProfilePhotoIdentity();
  if (!identity || !accountProfilePhotoRequestIdentityIsCurrent(*identity)) return std::nullopt;
  return identity;
}

// Obtains a client and session for photo work and refuses them if they do not belong to the
// expected identity. The account is checked before the wait, and the session actually handed out
// is checked after it.
Async<AccountOperationResult<AccountOperationClientAndSession>> AccountProfileController::photoClientAndSession(
    std::weak_ptr<AccountProfileController> weak, TaskHandle task, AccountProfilePhotoIdentity expected) {
  auto self = weak.lock();
  // A controller that has gone away is reported as a cancellation, not as an account error.
  if (!self) co_return std::unexpected(AccountOperationFailure(AccountCallError(CancellationError{})));
  const auto profile = self->accountProfile();
  if (self->accountProfilePhotoIdentity() != expected || !profile || trimmed(profile->user.id) != expected.userID()) {
    co_return std::unexpected(AccountOperationFailure(accountChangedMessage));
  }
  auto obtained = self->neighbours_.accountOperationClientAndSession(task);
  self.reset();
  auto access = co_await obtained;
  self = weak.lock();
  if (!self) co_return std::unexpected(AccountOperationFailure(AccountCallError(CancellationError{})));
  if (!access) co_return access;
  // The fingerprint is taken from the returned session itself, so a session with other tokens is
  // refused even when user and server are the same.
  if (access->client->normalizedServerURL() != expected.serverOrigin() ||
      self->sessionFingerprint_ != accountProfilePhotoSessionFingerprint(access->session)) {
    co_return std::unexpected(AccountOperationFailure(sessionChangedMessage));
  }
  co_return access;
}

// The key joins the identity to the photo revision, so a new photo or a new session generation
// each gives a different key. No key means there is nothing to show or fetch.
std::optional<AccountProfilePhotoCacheKey> AccountProfileController::currentAccountProfilePhotoCacheKey() const {
  const auto profile = accountProfile();
  if (!profile || !profile->user.supportsProfilePhoto || !accountProfilePhotoIdentity()) return std::nullopt;
  return AccountProfilePhotoCacheKey::make(*accountProfilePhotoIdentity(), profile->user.profilePhotoRevision);
}

// Works with three keys: loadedKey_ for the image shown, fetchKey_ for the running download, and
// attemptedKey_ for the last download started. When the revision moves from A to B, A's image is
// dropped, A's fetch is cancelled and B is fetched. If B fails, later calls without retry stop at
// attemptedKey_.
void AccountProfileController::reconcileAccountProfilePhoto(bool retryFailedFetch) {
  const auto key = currentAccountProfilePhotoCacheKey();
  if (!key) {
    clearAccountProfilePhotoState();
    return;
  }
  if (loadedKey_ != key) {
    loadedKey_.reset();
    accountProfilePhotoImage.set(std::nullopt);
  }
  if (photoFetchID_ && fetchKey_ != key) suspendAccountProfilePhotoFetch(true);
  if (loadedKey_ == key && accountProfilePhotoImage()) return;
  // This test precedes the retry branch so that asking for a retry during a download of the same
  // key does not start a second one.
  if (photoFetchID_ && fetchKey_ == key) return;
  if (retryFailedFetch) {
    attemptedKey_.reset();
  } else if (attemptedKey_ == key) {
    return;
  }
  std::string token = makeUUID();
  photoFetchID_ = token;
  fetchKey_ = key;
  attemptedKey_ = key;
  isAccountProfilePhotoLoading.set(true);
  auto weak = weakSelf(this);
  photoTask_ = tasks_.start(
      [weak, key = *key, token](TaskHandle task) { return photoFetchBody(weak, std::move(task), key, token); });
}

std::optional<ImageDimensions> AccountProfileController::decodedPhoto(const ImageDecoding& decoding,
                                                                     std::string_view bytes) {
  // Size and header are checked before the full decode, so oversized input is turned away cheaply.
  // Each side is bounded before the two are multiplied, which keeps the product within maximumSide
  // squared.
  if (bytes.empty() || bytes.size() > ProfilePhotoImageProcessor::maximumInputBytes) return std::nullopt;
  const auto header = decoding.headerDimensions(bytes);
  if (!header || header->width <= 0 || header->height <= 0 || header->width > ProfilePhotoImageProcessor::maximumSide ||
      header->height > ProfilePhotoImageProcessor::maximumSide ||
      header->width * header->height > ProfilePhotoImageProcessor::maximumPixels) {
    return std::nullopt;
  }
  return decoding.decodedDimensions(bytes);
}

Async<void> AccountProfileController::photoFetchBody(std::weak_ptr<AccountProfileController> weak, TaskHandle task,
                                                     AccountProfilePhotoCacheKey key, std::string token) {
  if (weak.expired()) co_return;
  // No lock is held here; photoClientAndSession takes its own, and the controller is locked again
  // once the wait is over.
  auto obtained = photoClientAndSession(weak, task, key.identity());
  auto access = co_await obtained;
  auto self = weak.lock();
  if (!self) co_return;
  // A failure for the key that is still wanted keeps attemptedKey_, which prevents automatic
  // repeats. If the wanted key has changed meanwhile, the mark is removed so the old key can be
  // tried should it return. The capture is by reference, so self must be locked when this is
  // called.
  const auto failed = [&] {
    if (self->finishAccountProfilePhotoFetch(token, key) && self->currentAccountProfilePhotoCacheKey() != key &&
        self->attemptedKey_ == key) {
      self->attemptedKey_.reset();
    }
  };
  if (!access) {
    failed();
    co_return;
  }
  auto decoding = self->decoding_;
  self.reset();
  struct Downloaded {
    AccountResult<std::string> bytes;
    std::optional<ImageDimensions> size;
  };
  // Decoded only when the digest matches the revision and the header's bounds allow it.
  OffMainAwaiter<Downloaded> downloaded(
      task->actor(), task->stopToken(),
      [access = *access, decoding, revision = key.revision()](std::stop_token stop) {
        Downloaded result{access.client->accountProfilePhoto(access.session.accessToken, stop), std::nullopt};
        if (result.bytes && digest::sha256_hex(*result.bytes) == revision) {
          result.size = decodedPhoto(*decoding, *result.bytes);
        }
        return result;
      });
  auto photo = co_await downloaded;
  self = weak.lock();
  if (!self) co_return;
  if (!photo.bytes) {
    failed();
    co_return;
  }
  if (!self->accountProfilePhotoRequestIdentityIsCurrent(key.identity())) {
    // The download was overtaken by an account or session change, not refused, so the attempt mark
    // is removed and the key may be fetched again.
    if (self->finishAccountProfilePhotoFetch(token, key) && self->attemptedKey_ == key) self->attemptedKey_.reset();
    co_return;
  }
  // No size means the digest, the bounds or the decode failed. The attempt mark stays, so the same
  // revision is not downloaded again on each ordinary reconcile.
  if (!photo.size) {
    self->finishAccountProfilePhotoFetch(token, key);
    co_return;
  }
  if (!self->finishAccountProfilePhotoFetch(token, key)) co_return;
  // The identity can still be valid while the revision has changed, so the full key is compared
  // before the image is shown.
  if (self->currentAccountProfilePhotoCacheKey() == key) {
    self->loadedKey_ = key;
    self->accountProfilePhotoImage.set(AccountProfilePhotoImage{std::move(*photo.bytes), *photo.size});
  } else if (self->attemptedKey_ == key) {
    self->attemptedKey_.reset();
  }
}

// Both token and key must match, so a fetch that was suspended or replaced cannot clear the
// loading flag of its successor.
bool AccountProfileController::finishAccountProfilePhotoFetch(const std::string& token,
                                                             const AccountProfilePhotoCacheKey& key) {
  if (photoFetchID_ != token || fetchKey_ != key) return false;
  photoTask_.reset();
  photoFetchID_.reset();
  fetchKey_.reset();
  isAccountProfilePhotoLoading.set(false);
  return true;
}

// Stops the download but leaves the displayed image in place. With allowRetry the attempt mark
// goes too, since otherwise the next reconcile would treat the interrupted key as already tried.
void AccountProfileController::suspendAccountProfilePhotoFetch(bool allowRetry) {
  if (photoTask_) photoTask_->cancel();
  photoTask_.reset();
  photoFetchID_.reset();
  fetchKey_.reset();
  isAccountProfilePhotoLoading.set(false);
  if (allowRetry) attemptedKey_.reset();
}

void AccountProfileController::clearAccountProfilePhotoState() {
  suspendAccountProfilePhotoFetch(true);
  loadedKey_.reset();
  attemptedKey_.reset();
  accountProfilePhotoImage.set(std::nullopt);
}

// Key and image are captured as a pair. The snapshot has to be taken before the photo state is
// cleared, because afterwards there is nothing to return.
std::optional<AccountProfileController::PhotoPresentationSnapshot>
AccountProfileController::currentAccountProfilePhotoPresentationSnapshot() const {
  if (!loadedKey_ || !accountProfilePhotoImage()) return std::nullopt;
  return PhotoPresentationSnapshot{*loadedKey_, *accountProfilePhotoImage()};
}

void AccountProfileController::restoreAccountProfilePhotoPresentation(
    const std::optional<PhotoPresentationSnapshot>& snapshot, const AccountProfile& profile) {
  if (!snapshot || !accountProfilePhotoIdentity()) return;
  // The key is built from the identity now published, so that identity must be refreshed before
  // this runs. The profile comes from the caller, so the result does not depend on which sign-in
  // state is currently set.
  const auto key = AccountProfilePhotoCacheKey::make(*accountProfilePhotoIdentity(), profile.user.profilePhotoRevision);
  if (!key || !AccountProfilePhotoPresentationContinuityPolicy::permitsRekey(snapshot->key, *key)) return;
  // Storing the image under the new key makes the next reconcile see it as loaded, so the picture
  // stays up without another download.
  loadedKey_ = key;
  accountProfilePhotoImage.set(snapshot->image);
}

// ---- Changing and removing the photo ----------------------------------------------------------

void AccountProfileController::prepareAndUpdateAccountProfilePhoto(const std::filesystem::path& file,
                                                                   const AccountProfilePhotoIdentity& expectedIdentity) {
  const auto profile = accountProfile();
  if (!profile || !profile->user.supportsProfilePhoto) {
    accountProfileErrorMessage.set("Profile photo controls are unavailable for this account session.");
    return;
  }
  if (!accountProfilePhotoRequestIdentityIsCurrent(expectedIdentity)) {
    accountProfileErrorMessage.set(choosePhotoAgainMessage);
    return;
  }
  // A cancelled preparation still holds this task until its body finishes, so a new photo has to
  // wait for it. Testing this before the general busy check gives the user the more precise
  // message.
  if (preparationTask_) {
    accountProfilePhotoPreparationError.set("Wait for the current photo preparation to finish.");
    return;
  }
  if (isAccountProfileOperationBusy()) {
    accountProfileErrorMessage.set(busyMessage);
    return;
  }
  std::string token = makeUUID();
  preparationID_ = token;
  preparationIdentity_ = expectedIdentity;
  // Clears any earlier cancel request, which would otherwise make this new preparation end
  // silently.
  preparationCancellationRequested_ = false;
  accountProfilePhotoPreparationError.set(std::nullopt);
  isAccountProfilePhotoPreparing.set(true);
  auto weak = weakSelf(this);
  preparationTask_ = tasks_.start([weak, file, expectedIdentity, token](TaskHandle task) {
    return preparationBody(weak, std::move(task), file, expectedIdentity, token);
  });
}

Async<void> AccountProfileController::preparationBody(std::weak_ptr<AccountProfileController> weak, TaskHandle task,
                                                      std::filesystem::path file, AccountProfilePhotoIdentity identity,
                                                      std::string token) {
  auto self = weak.lock();
  if (!self) co_return;
  auto decoding = self->decoding_;
  self.reset();
  OffMainAwaiter<std::expected<std::string, ProfilePhotoImageProcessorFailure>> prepared(
      task->actor(), task->stopToken(), [file, decoding](std::stop_token stop) {
        return ProfilePhotoImageProcessor::normalizedPNG(file, *decoding, stop);
      });
  auto png = co_await prepared;
  self = weak.lock();
  if (!self) co_return;
  if (png) {
    self->finishAccountProfilePhotoPreparation(token, identity, std::move(*png), std::nullopt, false);
  } else if (std::holds_alternative<ProfilePhotoImageProcessingCancelled>(png.error())) {
    self->finishAccountProfilePhotoPreparation(token, identity, std::nullopt, std::nullopt, true);
  } else {
    self->finishAccountProfilePhotoPreparation(
        token, identity, std::nullopt, description(std::get<ProfilePhotoImageProcessorError>(png.error())), false);
  }
}

void AccountProfileController::finishAccountProfilePhotoPreparation(const std::string& token,
                                                                    const AccountProfilePhotoIdentity& identity,
                                                                    std::optional<std::string> png,
                                                                    std::optional<std::string> errorMessage,
                                                                    bool wasCancelled) {
  if (preparationID_ != token || preparationIdentity_ != identity) return;
  // The flag is copied before the slot is reset below. A cancel that arrives after the PNG is
  // ready but before this point must still prevent the upload.
  const bool cancellationRequested = preparationCancellationRequested_;
  preparationTask_.reset();
  preparationID_.reset();
  preparationIdentity_.reset();
  preparationCancellationRequested_ = false;
  isAccountProfilePhotoPreparing.set(false);
  if (wasCancelled || cancellationRequested || !accountProfilePhotoRequestIdentityIsCurrent(identity)) {
    accountProfilePhotoPreparationError.set(std::nullopt);
    return;
  }
  // Another update, such as a name change, may have started during preparation. Uploading now
  // would cancel it through the shared slot, so the photo is given up; this outranks any
  // preparation error.
  if (accountProfileOperationState() != State::idle) {
    accountProfilePhotoPreparationError.set(anotherUpdateMessage);
  } else if (errorMessage) {
    accountProfilePhotoPreparationError.set(AccountRedaction::redactedMessage(*errorMessage, {}));
  } else if (png) {
    accountProfilePhotoPreparationError.set(std::nullopt);
    updateAccountProfilePhoto(std::move(*png), identity);
  } else {
    accountProfilePhotoPreparationError.set(notPreparedMessage);
  }
}

// Only asks for cancellation: token and task stay until finishAccountProfilePhotoPreparation runs,
// which reads the flag and frees the slot.
void AccountProfileController::cancelAccountProfilePhotoPreparation() {
  if (preparationID_) preparationCancellationRequested_ = true;
  if (preparationTask_) preparationTask_->cancel();
  accountProfilePhotoPreparationError.set(std::nullopt);
}

void AccountProfileController::updateAccountProfilePhoto(std::string png,
                                                         const AccountProfilePhotoIdentity& expectedIdentity) {
  if (!accountProfilePhotoRequestIdentityIsCurrent(expectedIdentity)) {
    accountProfileErrorMessage.set(choosePhotoAgainMessage);
    return;
  }
  if (accountProfileOperationState() != State::idle) {
    accountProfilePhotoPreparationError.set(anotherUpdateMessage);
    return;
  }
  static const std::string pngSignature("\x89PNG\r\n\x1a\n", 8);
  // A PNG of exactly maximumPhotoBytes is accepted, one byte more is not. Data shorter than the
  // eight-byte signature, including empty data, fails the prefix test.
  if (png.size() > maximumPhotoBytes || !png.starts_with(pngSignature)) {
    accountProfileErrorMessage.set("The selected image could not be prepared as a safe PNG.");
    return;
  }
  // Stops any download of the photo about to be replaced. When the upload succeeds, applying its
  // response reconciles the photo and fetches the new revision.
  suspendAccountProfilePhotoFetch(true);
  // The call object is copied into the coroutine and again into the off-main job; sharing the
  // bytes keeps those copies from duplicating the image.
  auto bytes = std::make_shared<const std::string>(std::move(png));
  startProfileCall(
      State::uploadingPhoto,
      [bytes](const AccountClient& client, const StoredAccountSession& session, std::stop_token stop) {
        return client.updateAccountProfilePhoto(*bytes, session.accessToken, stop);
      },
      expectedIdentity, "The signed-in account changed before the photo was saved.", false);
}

void AccountProfileController::deleteAccountProfilePhoto(const AccountProfilePhotoIdentity& expectedIdentity) {
  // With nobody signed in or no photo set there is nothing to delete, so this returns without a
  // message.
  if (!accountProfile() || !hasAccountProfilePhoto()) return;
  if (!accountProfilePhotoRequestIdentityIsCurrent(expectedIdentity)) {
    accountProfileErrorMessage.set("The signed-in account changed. Open profile settings again.");
    return;
  }
  if (isAccountProfileOperationBusy()) {
    accountProfileErrorMessage.set(busyMessage);
    return;
  }
  suspendAccountProfilePhotoFetch(true);
  // The displayed image is not removed here. It goes when the response is applied and the returned
  // user no longer yields the loaded key, so a failed deletion leaves the picture visible.
  startProfileCall(
      State::deletingPhoto,
      [](const AccountClient& client, const StoredAccountSession& session, std::stop_token stop) {
        return client.deleteAccountProfilePhoto(session.accessToken, stop);
      },
      expectedIdentity, "The signed-in account changed before the photo was removed.", false);
}

}  // namespace velmora::mac
