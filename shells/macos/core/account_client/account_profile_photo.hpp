#pragma once
// What binds a profile photo to one account on one server in one stored session, so a photo or a
// download that outlives a sign-out, an account switch, a server change or a session rotation can
// be told apart and dropped; the rule that lets a shown photo survive a rotation; and the profile
// sheet's two small presentation decisions. Plain values; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac {

class AccountProfilePhotoIdentity {
 public:
  // The server URL normalized as the account client does it (none when it is refused); the user
  // id trimmed (none when nothing is left). The generation stands for one stored session.
  static std::optional<AccountProfilePhotoIdentity> make(std::string_view serverURL, std::string_view userID,
                                                         std::string sessionGeneration);
  const std::string& serverOrigin() const { return serverOrigin_; }
  const std::string& userID() const { return userID_; }
  const std::string& sessionGeneration() const { return sessionGeneration_; }
  bool operator==(const AccountProfilePhotoIdentity&) const = default;

 private:
  AccountProfilePhotoIdentity() = default;
  std::string serverOrigin_;
  std::string userID_;
  std::string sessionGeneration_;
};

class AccountProfilePhotoCacheKey {
 public:
  // Only for a revision of exactly 64 lower-case hexadecimal digits (the photo's SHA-256), taken
  // as it is: nothing trimmed or lower-cased.
  static std::optional<AccountProfilePhotoCacheKey> make(AccountProfilePhotoIdentity identity,
                                                         const std::optional<std::string>& revision);
  const AccountProfilePhotoIdentity& identity() const { return identity_; }
  const std::string& revision() const { return revision_; }
  bool operator==(const AccountProfilePhotoCacheKey&) const = default;

 private:
  AccountProfilePhotoCacheKey(AccountProfilePhotoIdentity identity, std::string revision)
      : identity_(std::move(identity)), revision_(std::move(revision)) {}
  AccountProfilePhotoIdentity identity_;
  std::string revision_;
};

namespace AccountProfilePhotoPresentationContinuityPolicy {
// A photo shown under `from` may be shown under `to` without a new download: same server, user
// and revision, whatever the session generation.
bool permitsRekey(const AccountProfilePhotoCacheKey& from, const AccountProfilePhotoCacheKey& to);
}  // namespace AccountProfilePhotoPresentationContinuityPolicy

enum class AccountProfileBodyPresentation { loading, failure, details };

namespace AccountProfilePresentationPolicy {
AccountProfileBodyPresentation bodyPresentation(bool hasDetails, bool isInitialLoadInProgress);
bool canRefresh(bool isAuthenticated, bool isBusy);
}  // namespace AccountProfilePresentationPolicy

}  // namespace velmora::mac
