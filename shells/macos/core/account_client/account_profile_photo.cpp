/*
 * Turns raw account fields into comparable values and answers small yes-or-no questions about
 * them, reporting bad input as nullopt. An identity is built first and then moved into a cache
 * key, so a key starts from a normalized server and a non-blank user id. The other functions are
 * pure decisions that keep no state.
 */
#include "account_client/account_profile_photo.hpp"

#include "account_client/account_client.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::mac {

std::optional<AccountProfilePhotoIdentity> AccountProfilePhotoIdentity::make(std::string_view serverURL,
                                                                             std::string_view userID,
                                                                             std::string sessionGeneration) {
  const auto normalized = AccountClient::normalizedBaseURL(serverURL);
  if (!normalized) return std::nullopt;
  const std::string_view trimmed = text::trim(userID);
  if (trimmed.empty()) return std::nullopt;
  AccountProfilePhotoIdentity identity;
  // Equality compares this normalized text, so two spellings of a server that normalize alike give
  // equal identities.
  identity.serverOrigin_ = normalized->absoluteString;
  identity.userID_ = std::string(trimmed);
  identity.sessionGeneration_ = std::move(sessionGeneration);
  return identity;
}

std::optional<AccountProfilePhotoCacheKey> AccountProfilePhotoCacheKey::make(AccountProfilePhotoIdentity identity,
                                                                             const std::optional<std::string>& revision) {
  // Presence is tested first because the later tests dereference the optional. A 63-digit revision
  // gives no key.
  if (!revision || revision->size() != 64 || !text::is_lower_hex(*revision)) return std::nullopt;
  return AccountProfilePhotoCacheKey(std::move(identity), *revision);
}

bool AccountProfilePhotoPresentationContinuityPolicy::permitsRekey(const AccountProfilePhotoCacheKey& from,
                                                                   const AccountProfilePhotoCacheKey& to) {
  // Looser than == on the keys: generations "a" and "b" make them unequal, yet they pass here.
  return from.identity().serverOrigin() == to.identity().serverOrigin() &&
         from.identity().userID() == to.identity().userID() && from.revision() == to.revision();
}

AccountProfileBodyPresentation AccountProfilePresentationPolicy::bodyPresentation(bool hasDetails,
                                                                                  bool isInitialLoadInProgress) {
  // Details win over a running load.
  if (hasDetails) return AccountProfileBodyPresentation::details;
  return isInitialLoadInProgress ? AccountProfileBodyPresentation::loading : AccountProfileBodyPresentation::failure;
}

bool AccountProfilePresentationPolicy::canRefresh(bool isAuthenticated, bool isBusy) { return isAuthenticated && !isBusy; }

}  // namespace velmora::mac
