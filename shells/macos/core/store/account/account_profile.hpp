#pragma once
// The signed-in account's profile as the profile sheet uses it: the details loaded from the
// account service, the one profile operation slot (with its token) that the profile, photo and
// account-security operations share, the names, and the profile photo, which lives in memory only
// and is bound to one account, server and stored session (a download or upload that outlives a
// sign-out, a switch or a session rotation is dropped). A chosen photo is made into a PNG off the
// main actor, its header's bounds checked before a pixel is decoded; a downloaded one is checked the
// same way and against its revision's digest before it is shown. Main actor.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "account/account_auth_state.hpp"
#include "account/support_request.hpp"
#include "account_client/account_client.hpp"
#include "account_client/account_profile_photo.hpp"
#include "platform/image_decoding.hpp"
#include "private_state/account_session_store.hpp"
#include "store/neighbour_services.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

enum class AccountProfileOperationState {
  idle,
  loading,
  savingPersonalInformation,
  uploadingPhoto,
  deletingPhoto,
  requestingEmailChange,
  requestingPasswordChange,
  refreshingSecurityRequests,
  resendingSecurityRequest,
  cancellingSecurityRequest,
  linkingTelegram,
  unlinkingTelegram,
  updatingSecurityNotificationChannels
};

// The account client of the signed-in server and the stored session, with enough access left.
struct AccountOperationClientAndSession {
  std::shared_ptr<AccountClient> client;
  StoredAccountSession session;
};
// Why a signed-in operation failed: a client call's failure, or a finished sentence (the stored
// session could not be read, the account changed).
using AccountOperationFailure = std::variant<AccountCallError, std::string>;
template <class T>
using AccountOperationResult = std::expected<T, AccountOperationFailure>;
// `unauthorized` from the service.
bool isUnauthorized(const AccountOperationFailure& failure);
// The failure's own sentence, redacted, for the profile and security screens.
std::string accountSecuritySafeMessage(const AccountOperationFailure& failure);

// A photo that decoded: its bytes and its size. The views draw it from the bytes.
struct AccountProfilePhotoImage {
  std::string data;
  ImageDimensions size;
  bool operator==(const AccountProfilePhotoImage&) const = default;
};

// What a support draft was begun for: the account, its server and its very session.
struct AccountSupportDraftContext {
  AccountAuthenticatedServiceIdentity identity;
  std::string email;
  std::string sessionFingerprint;
  bool operator==(const AccountSupportDraftContext&) const = default;
};
inline constexpr const char* accountChangedBeforeSendingMessage =
    "The signed-in account changed. Close Support and open it again.";

class AccountProfileController final : public StoreController {
 public:
  // What the profile needs of the account.
  class Neighbours {
   public:
    virtual const AccountAuthState& accountAuthState() const = 0;
    // Stores the state (its change handling runs).
    virtual void setAccountAuthState(AccountAuthState state) = 0;
    // With at least 60 s of access left; its failures as they came.
    virtual Async<AccountOperationResult<AccountOperationClientAndSession>> accountOperationClientAndSession(
        TaskHandle task) = 0;
    virtual bool isAccountDeviceSessionRecoveryDisabled() const = 0;
    virtual void startAccountSessionValidationRetry() = 0;
    virtual AccountSessionStore& accountSessionStore() const = 0;
    // This Mac's Telegram binding and its account device id, for linking security alerts.
    virtual TelegramNotificationBindingState telegramBinding() const = 0;
    virtual std::optional<std::string> currentAccountDeviceID() const = 0;
    virtual const std::string& accountServerURL() const = 0;

   protected:
    ~Neighbours() = default;
  };

  // The snapshot the state machine takes before it applies a new state, to keep a shown photo
  // across a session rotation.
  struct PhotoPresentationSnapshot {
    AccountProfilePhotoCacheKey key;
    AccountProfilePhotoImage image;
  };

  static constexpr std::size_t maximumPhotoBytes = 5'242'880;

  AccountProfileController(StoreContext& context, Neighbours& neighbours, std::shared_ptr<const ImageDecoding> decoding);

  Published<std::optional<AccountProfileDetailsResponse>> accountProfileDetails{context_.changes(), std::nullopt};
  Published<AccountProfileOperationState> accountProfileOperationState{context_.changes(),
                                                                       AccountProfileOperationState::idle};
  Published<std::optional<std::string>> accountProfileErrorMessage{context_.changes(), std::nullopt};
  Published<std::optional<AccountProfilePhotoImage>> accountProfilePhotoImage{context_.changes(), std::nullopt};
  Published<bool> isAccountProfilePhotoLoading{context_.changes(), false};
  Published<std::optional<AccountProfilePhotoIdentity>> accountProfilePhotoIdentity{context_.changes(), std::nullopt};
  Published<bool> isAccountProfilePhotoPreparing{context_.changes(), false};
  Published<std::optional<std::string>> accountProfilePhotoPreparationError{context_.changes(), std::nullopt};
  // The profile sheet is shown; only while signed in.
  Published<bool> isAccountProfileSettingsPresented{context_.changes(), false};

  // ---- Details and names ------------------------------------------------------------------------
  std::optional<AccountProfile> accountProfile() const;
  // Shows the profile sheet when an account is signed in.
  void presentAccountProfileSettings();
  bool isAccountProfileOperationBusy() const;
  bool hasAccountProfilePhoto() const;
  std::string beginAccountProfileOperation(AccountProfileOperationState state);
  bool finishAccountProfileOperation(const std::string& token);
  void finishAccountProfileOperation(const std::string& token, const AccountOperationFailure& failure);
  void loadAccountProfileDetails();
  void applyAccountProfileDetails(AccountProfileDetailsResponse response);
  void updateAccountPersonalInformation(const std::string& firstName, const std::string& lastName,
                                        const std::string& displayName);
  // The profile reset: the slot freed, the details dropped unless kept, the photo state cleared.
  void clearAccountProfileState(bool preservingDetails);
  const std::optional<std::string>& accountProfileOperationID() const { return profileOperationID_; }

  // ---- The photo and its binding ----------------------------------------------------------------
  static std::string accountProfilePhotoSessionFingerprint(const StoredAccountSession& session);
  // Whether the identity or the fingerprint changed.
  bool refreshAccountProfilePhotoIdentity(const AccountProfile& profile);
  // Both absent (the store left the signed-in state).
  void clearAccountProfilePhotoIdentity();
  bool accountProfilePhotoRequestIdentityIsCurrent(const AccountProfilePhotoIdentity& identity) const;
  std::optional<AccountProfilePhotoIdentity> currentAccountProfilePhotoIdentityForAction() const;
  std::optional<AccountProfilePhotoCacheKey> currentAccountProfilePhotoCacheKey() const;
  void reconcileAccountProfilePhoto(bool retryFailedFetch);
  bool finishAccountProfilePhotoFetch(const std::string& token, const AccountProfilePhotoCacheKey& key);
  void suspendAccountProfilePhotoFetch(bool allowRetry);
  void clearAccountProfilePhotoState();
  std::optional<PhotoPresentationSnapshot> currentAccountProfilePhotoPresentationSnapshot() const;
  void restoreAccountProfilePhotoPresentation(const std::optional<PhotoPresentationSnapshot>& snapshot,
                                              const AccountProfile& profile);
  const std::optional<AccountProfilePhotoCacheKey>& accountProfilePhotoAttemptedKey() const { return attemptedKey_; }
  const std::optional<AccountProfilePhotoCacheKey>& accountProfilePhotoLoadedKey() const { return loadedKey_; }

  // ---- E-mail and password change requests ------------------------------------------------------
  static constexpr std::size_t maximumPendingSecurityRequests = 4;
  void requestAccountEmailChange(const std::string& currentPassword, const std::string& newEmail);
  void requestAccountPasswordChange(const std::string& currentPassword, const std::string& newPassword);
  void refreshAccountSecurityRequests();
  void refreshAccountSecurityRequest(const std::string& requestID);
  void resendAccountSecurityRequest(const std::string& requestID);
  void cancelAccountSecurityRequest(const std::string& requestID);
  // The pending list inside the details: pending entries only, one per id, at most four.
  void mergeAccountSecurityRequest(const AccountSecurityRequest& request);
  void replacePendingAccountSecurityRequests(const std::vector<AccountSecurityRequest>& requests);

  // ---- Security alert channels ------------------------------------------------------------------
  void linkTelegramToAccountSecurity();
  void unlinkTelegramFromAccountSecurity();
  void setAccountSecurityRelayNotificationsEnabled(ServerLifecycleNotificationChannel channel, bool isEnabled);
  void applyAccountSecurityTelegramBinding(const AccountSecurityTelegramBinding& binding);

  // ---- Support requests -------------------------------------------------------------------------
  std::optional<AccountSupportDraftContext> currentAccountSupportDraftContext() const;
  // Sent only while the account, server and session are the draft's; the answer's message redacted.
  // A refusal is a finished sentence.
  Async<AccountOperationResult<AccountSupportRequestResponse>> submitAccountSupportRequest(
      TaskHandle task, AccountSupportRequest request, AccountSupportDraftContext expectedContext);

  // ---- Changing and removing the photo ----------------------------------------------------------
  void prepareAndUpdateAccountProfilePhoto(const std::filesystem::path& file,
                                           const AccountProfilePhotoIdentity& expectedIdentity);
  void cancelAccountProfilePhotoPreparation();
  void deleteAccountProfilePhoto(const AccountProfilePhotoIdentity& expectedIdentity);

 private:
  using ProfileCall =
      std::function<AccountResult<AccountProfileDetailsResponse>(const AccountClient&, const StoredAccountSession&,
                                                                  std::stop_token)>;
  // One profile operation: client and session, the call off the main actor, the response applied
  // while the token holds (and, with an expected identity, while it is current).
  void startProfileCall(AccountProfileOperationState state, ProfileCall call,
                        std::optional<AccountProfilePhotoIdentity> expectedIdentity, std::string identityChangedMessage,
                        bool reconcileAfterLoad);
  static Async<void> profileCallBody(std::weak_ptr<AccountProfileController> weak, TaskHandle task, std::string token,
                                     ProfileCall call, std::optional<AccountProfilePhotoIdentity> expectedIdentity,
                                     std::string identityChangedMessage, bool reconcileAfterLoad);
  // A profile operation whose call, off the main actor, answers what to apply while its token holds.
  using Applied = std::function<void(AccountProfileController&)>;
  using OperationCall =
      std::function<AccountResult<Applied>(const AccountClient&, const StoredAccountSession&, std::stop_token)>;
  void startProfileOperation(AccountProfileOperationState state, OperationCall call);
  static Async<void> profileOperationBody(std::weak_ptr<AccountProfileController> weak, TaskHandle task,
                                          std::string token, OperationCall call);
  static Async<AccountOperationResult<AccountOperationClientAndSession>> photoClientAndSession(
      std::weak_ptr<AccountProfileController> weak, TaskHandle task, AccountProfilePhotoIdentity expected);
  static Async<void> photoFetchBody(std::weak_ptr<AccountProfileController> weak, TaskHandle task,
                                    AccountProfilePhotoCacheKey key, std::string token);
  static Async<void> preparationBody(std::weak_ptr<AccountProfileController> weak, TaskHandle task,
                                     std::filesystem::path file, AccountProfilePhotoIdentity identity,
                                     std::string token);
  void finishAccountProfilePhotoPreparation(const std::string& token, const AccountProfilePhotoIdentity& identity,
                                            std::optional<std::string> png, std::optional<std::string> errorMessage,
                                            bool wasCancelled);
  void updateAccountProfilePhoto(std::string png, const AccountProfilePhotoIdentity& expectedIdentity);
  // The downloaded bytes as an image, when the header's bounds allow decoding and it decodes.
  static std::optional<ImageDimensions> decodedPhoto(const ImageDecoding& decoding, std::string_view bytes);

  Neighbours& neighbours_;
  std::shared_ptr<const ImageDecoding> decoding_;
  TaskHandle profileTask_;
  std::optional<std::string> profileOperationID_;
  // Photo download.
  TaskHandle photoTask_;
  std::optional<std::string> photoFetchID_;
  std::optional<AccountProfilePhotoCacheKey> fetchKey_;
  std::optional<AccountProfilePhotoCacheKey> loadedKey_;
  std::optional<AccountProfilePhotoCacheKey> attemptedKey_;
  std::optional<std::string> sessionFingerprint_;
  // Photo preparation.
  TaskHandle preparationTask_;
  std::optional<std::string> preparationID_;
  std::optional<AccountProfilePhotoIdentity> preparationIdentity_;
  bool preparationCancellationRequested_ = false;
};

}  // namespace velmora::mac
