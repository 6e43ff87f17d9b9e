#pragma once
// A pending registration kept across restarts, so the new account can be signed in automatically
// once it is activated: at most one continuation, in one keychain item or in memory. Every
// operation runs whole under the account authority lock; changes are compare-and-swap, so two
// processes or threads never overwrite each other's continuation unknowingly. Any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "account/account_timestamps.hpp"
#include "json/value.hpp"
#include "private_state/account_authority_lock.hpp"
#include "private_state/keychain_items.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

struct StoredAccountRegistrationContinuation {
  std::string serverOrigin;  // already normalised
  std::string email;         // already normalised (trimmed, lower case)
  std::string continuationID;
  std::string continuationSecret;
  std::string deviceID;
  std::string expiresAt;
  bool operator==(const StoredAccountRegistrationContinuation&) const = default;

  bool isValid() const;
  // True when the expiry does not parse or is not later than `at`.
  bool isExpired(AccountInstant at) const;
  // Never shows the address or the secret.
  std::string description() const;
  std::string encodedJSON() const;
  static Decoded<StoredAccountRegistrationContinuation> decode(const json::Value& value);
};

class AccountRegistrationContinuationStoreError {
 public:
  enum class Kind { unexpectedStatus, invalidContinuationData };
  static AccountRegistrationContinuationStoreError unexpectedStatus(std::int32_t status) {
    return {Kind::unexpectedStatus, status};
  }
  static AccountRegistrationContinuationStoreError invalidContinuationData() { return {Kind::invalidContinuationData, 0}; }
  Kind kind() const { return kind_; }
  std::int32_t status() const { return status_; }
  std::string description() const;
  bool operator==(const AccountRegistrationContinuationStoreError&) const = default;

 private:
  AccountRegistrationContinuationStoreError(Kind kind, std::int32_t status) : kind_(kind), status_(status) {}
  Kind kind_;
  std::int32_t status_;
};

using AccountRegistrationContinuationStoreFailure =
    std::variant<AccountRegistrationContinuationStoreError, PrivateLocalStateError, AccountAuthorityLockError>;
template <class T>
using AccountRegistrationContinuationStoreResult = std::expected<T, AccountRegistrationContinuationStoreFailure>;

class AccountRegistrationContinuationStore {
 public:
  inline static const std::string defaultService = "com.dunmere.velmora.registration-continuation";
  inline static const std::string defaultAccount = "default";
  static constexpr std::size_t maximumItemBytes = 8192;

  enum class Mode { keychain, inMemory };

  // Keychain mode uses the system's items unless `keychain` names other operations.
  AccountRegistrationContinuationStore(std::string service, std::string account, Mode mode,
                                       std::shared_ptr<KeychainItemOperating> keychain = nullptr);
  Mode mode() const { return mode_; }

  // A stored item that is too large, does not decode or is not valid is invalidContinuationData
  // (and stays where it is).
  AccountRegistrationContinuationStoreResult<std::optional<StoredAccountRegistrationContinuation>> readContinuation();
  // Stores `with` (refused before the lock when not valid) only while `ifCurrent` is stored.
  AccountRegistrationContinuationStoreResult<bool> replaceContinuation(
      const std::optional<StoredAccountRegistrationContinuation>& ifCurrent,
      const StoredAccountRegistrationContinuation& with);
  // Removes the continuation only while it equals `ifCurrent`; whether it did.
  AccountRegistrationContinuationStoreResult<bool> deleteContinuation(
      const StoredAccountRegistrationContinuation& ifCurrent);
  // Removes whatever the item holds, without reading it.
  AccountRegistrationContinuationStoreResult<void> deleteContinuationForExplicitUserAction();

 private:
  struct MemoryHolder {
    std::optional<StoredAccountRegistrationContinuation> continuation;
  };
  AccountRegistrationContinuationStoreResult<std::optional<StoredAccountRegistrationContinuation>> stored();
  AccountRegistrationContinuationStoreResult<void> store(const StoredAccountRegistrationContinuation& continuation);

  std::string service_;
  std::string account_;
  Mode mode_;
  std::shared_ptr<KeychainItemOperating> keychain_;
  std::shared_ptr<MemoryHolder> memory_;
};

}  // namespace velmora::mac
