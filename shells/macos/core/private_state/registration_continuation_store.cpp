/*
 * Holds one pending registration as a JSON document in a keychain item or as a plain value in a
 * memory holder. The private stored() and store() do the raw read and write without locking, so
 * they rely on the public operations to call them inside
 * AccountAuthorityLock::withExclusiveAccess. That makes the read, the comparison and the write of
 * a change a single step. Records are checked with isValid before a replacement is written and
 * again after a keychain read. A comparison that does not match is an ordinary false, while
 * keychain and data failures travel as errors in the result.
 */
#include "private_state/registration_continuation_store.hpp"

#include <nlohmann/json.hpp>

#include "account/account_input_validation.hpp"
#include "account/account_server_url.hpp"
#include "account/registration_continuation_secret.hpp"
#include "error/result.hpp"
#include "private_state/device_proof_records.hpp"
#include "support/decoding_fields.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using Error = AccountRegistrationContinuationStoreError;

bool StoredAccountRegistrationContinuation::isValid() const {
  const auto origin = AccountServerURL::normalizedBaseURL(serverOrigin);
  // Normalising must change nothing: an origin that parses but would be rewritten is refused, so
  // records can be compared as plain strings.
  if (!origin || origin->absoluteString != serverOrigin) return false;
  // The validator sees only the trimmed text, so the comparison with the original is what refuses
  // surrounding whitespace, and the lower-case comparison refuses an address with even one
  // capital.
  const std::string_view trimmedEmail = text::trim(email);
  if (AccountEmailValidator::validationErrorForNormalizedEmail(trimmedEmail) || trimmedEmail != email ||
      unicode::lowercased(email) != email) {
    return false;
  }
  // The expiry only has to parse. A record whose time has passed is still valid and is still
  // returned by a read, so callers have to ask isExpired separately.
  return DeviceProofFormats::isCanonicalDeviceID(continuationID) &&
         isValidRegistrationContinuationSecret(continuationSecret) && DeviceProofFormats::isCanonicalDeviceID(deviceID) &&
         parseAccountTimestamp(expiresAt).has_value();
}

bool StoredAccountRegistrationContinuation::isExpired(AccountInstant at) const {
  const auto expiry = parseAccountTimestamp(expiresAt);
  return !expiry || *expiry <= at;
}

std::string StoredAccountRegistrationContinuation::description() const {
  return "StoredAccountRegistrationContinuation(serverOrigin: " + serverOrigin + ", email: [redacted], continuationID: " +
         continuationID + ", continuationSecret: [redacted], deviceID: " + deviceID + ", expiresAt: " + expiresAt + ")";
}

std::string StoredAccountRegistrationContinuation::encodedJSON() const {
  // These keys must match the table in decode, which requires all six. The ordered type keeps them
  // in this sequence.
  nlohmann::ordered_json out = {{"server_origin", serverOrigin},          {"email", email},
                                {"continuation_id", continuationID},      {"continuation_secret", continuationSecret},
                                {"device_id", deviceID},                  {"expires_at", expiresAt}};
  // An indent of -1 writes one compact line. The replace handler substitutes U+FFFD for invalid
  // UTF-8, where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Decoded<StoredAccountRegistrationContinuation> StoredAccountRegistrationContinuation::decode(const json::Value& value) {
  using R = StoredAccountRegistrationContinuation;
  // Built once, on the first call. Decoding checks only that the fields are present as strings;
  // whether their contents are acceptable is left to isValid.
  static const auto kTable = decoding::table<R>(
      "StoredAccountRegistrationContinuation", decoding::required("server_origin", &R::serverOrigin, decoding::string),
      decoding::required("email", &R::email, decoding::string),
      decoding::required("continuation_id", &R::continuationID, decoding::string),
      decoding::required("continuation_secret", &R::continuationSecret, decoding::string),
      decoding::required("device_id", &R::deviceID, decoding::string),
      decoding::required("expires_at", &R::expiresAt, decoding::string));
  return kTable.decode(value);
}

std::string AccountRegistrationContinuationStoreError::description() const {
  if (kind_ == Kind::unexpectedStatus) {
    return "Keychain registration continuation operation failed with status " + std::to_string(status_) + ".";
  }
  return "Saved registration continuation data could not be decoded.";
}

AccountRegistrationContinuationStore::AccountRegistrationContinuationStore(std::string service, std::string account,
                                                                           Mode mode,
                                                                           std::shared_ptr<KeychainItemOperating> keychain)
    : service_(std::move(service)), account_(std::move(account)), mode_(mode), keychain_(std::move(keychain)) {
  // Only the pointer that belongs to the mode is sure to be set: memory_ stays null in keychain
  // mode, and keychain_ may be null in memory mode. Methods therefore branch on mode_ before using
  // either.
  if (mode_ == Mode::keychain && !keychain_) keychain_ = std::make_shared<SystemKeychainItemOperations>();
  // Shared ownership means that copies of an in-memory store see the same record.
  if (mode_ == Mode::inMemory) memory_ = std::make_shared<MemoryHolder>();
}

AccountRegistrationContinuationStoreResult<std::optional<StoredAccountRegistrationContinuation>>
AccountRegistrationContinuationStore::stored() {
  if (mode_ == Mode::inMemory) return memory_->continuation;
  const KeychainItemRead read = keychain_->readData({service_, account_});
  // A missing item is a successful empty result, which is what lets replaceContinuation make a
  // first write when its caller expects nothing to be stored.
  if (read.status == KeychainStatus::itemNotFound) return std::optional<StoredAccountRegistrationContinuation>();
  if (read.status != KeychainStatus::success) return std::unexpected(Error::unexpectedStatus(read.status));
  // The size is checked before parsing. The limit is inclusive: 8192 bytes pass and 8193 do not. A
  // success status without data is treated as invalid too.
  if (!read.data || read.data->size() > maximumItemBytes) return std::unexpected(Error::invalidContinuationData());
  auto decoded = decodeDocument(*read.data, StoredAccountRegistrationContinuation::decode);
  // Because this is an error and not an empty result, replaceContinuation and deleteContinuation
  // also fail on a damaged item. Within this class, only deleteContinuationForExplicitUserAction
  // can clear one.
  if (!decoded || !decoded->isValid()) return std::unexpected(Error::invalidContinuationData());
  return std::optional<StoredAccountRegistrationContinuation>(std::move(*decoded));
}

AccountRegistrationContinuationStoreResult<void> AccountRegistrationContinuationStore::store(
    const StoredAccountRegistrationContinuation& continuation) {
  if (mode_ == Mode::inMemory) {
    memory_->continuation = continuation;
    return {};
  }
  const std::string data = continuation.encodedJSON();
  // Measured on the encoded text, so JSON escapes count. Refusing here keeps store() from writing
  // an item that stored() would then reject for its size.
  if (data.size() > maximumItemBytes) return std::unexpected(Error::invalidContinuationData());
  const KeychainItemQuery query{service_, account_};
  const KeychainItemAttributes attributes{data, true};
  // Updating first changes an existing item in place. Adding is tried only after itemNotFound; any
  // other status is reported without a second attempt.
  const std::int32_t updated = keychain_->updateItem(query, attributes);
  if (updated == KeychainStatus::success) return {};
  if (updated != KeychainStatus::itemNotFound) return std::unexpected(Error::unexpectedStatus(updated));
  const std::int32_t added = keychain_->addItem(query, attributes);
  if (added != KeychainStatus::success) return std::unexpected(Error::unexpectedStatus(added));
  return {};
}

AccountRegistrationContinuationStoreResult<std::optional<StoredAccountRegistrationContinuation>>
AccountRegistrationContinuationStore::readContinuation() {
  return AccountAuthorityLock::withExclusiveAccess([&] { return stored(); });
}

AccountRegistrationContinuationStoreResult<bool> AccountRegistrationContinuationStore::replaceContinuation(
    const std::optional<StoredAccountRegistrationContinuation>& ifCurrent,
    const StoredAccountRegistrationContinuation& with) {
  if (!with.isValid()) return std::unexpected(Error::invalidContinuationData());
  return AccountAuthorityLock::withExclusiveAccess([&]() -> AccountRegistrationContinuationStoreResult<bool> {
    const auto current = TRY(stored());
    // Equality covers all six fields, so the same continuation ID with another expiry does not
    // match. Two empty optionals are equal: passing nullopt means "write only if nothing is
    // stored".
    if (current != ifCurrent) return false;
    TRY(store(with));
    return true;
  });
}

AccountRegistrationContinuationStoreResult<bool> AccountRegistrationContinuationStore::deleteContinuation(
    const StoredAccountRegistrationContinuation& ifCurrent) {
  return AccountAuthorityLock::withExclusiveAccess([&]() -> AccountRegistrationContinuationStoreResult<bool> {
    const auto current = TRY(stored());
    // An empty store gives false here, not an error.
    if (!current || *current != ifCurrent) return false;
    if (mode_ == Mode::inMemory) {
      memory_->continuation.reset();
      return true;
    }
    const std::int32_t deleted = keychain_->deleteItem({service_, account_});
    // An item that is already gone counts as deleted, since the end state is the same.
    if (deleted != KeychainStatus::success && deleted != KeychainStatus::itemNotFound)
      return std::unexpected(Error::unexpectedStatus(deleted));
    return true;
  });
}

AccountRegistrationContinuationStoreResult<void>
AccountRegistrationContinuationStore::deleteContinuationForExplicitUserAction() {
  return AccountAuthorityLock::withExclusiveAccess([&]() -> AccountRegistrationContinuationStoreResult<void> {
    if (mode_ == Mode::inMemory) {
      memory_->continuation.reset();
      return {};
    }
    // Skipping stored() lets this remove an item that cannot be decoded. A missing item is a
    // success, so repeating the action does no harm.
    const std::int32_t deleted = keychain_->deleteItemForExplicitUserAction({service_, account_});
    if (deleted != KeychainStatus::success && deleted != KeychainStatus::itemNotFound)
      return std::unexpected(Error::unexpectedStatus(deleted));
    return {};
  });
}

}  // namespace velmora::mac
