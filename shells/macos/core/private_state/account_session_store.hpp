#pragma once
// The signed-in account session kept between launches: in one keychain item (a stable
// distribution), in memory (builds without account features), or, only to be read and removed,
// in the owner-only session file that earlier local builds kept. Every operation runs whole under
// the account authority lock, so a read followed by a conditional change is one step for every
// thread and process of the app; keychain storage also holds an exclusive lock on the
// Authentication directory (Application Support/Velmora/Authentication) for each operation. No
// session is ever written to a file. Any thread; blocks on the two locks (30 s at most each).

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "json/value.hpp"
#include "private_state/account_authority_lock.hpp"
#include "private_state/device_proof_records.hpp"
#include "private_state/keychain_items.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

struct StoredAccountSession {
  std::string accessToken;
  std::string expiresAt;
  std::optional<std::string> refreshToken = {};
  std::optional<std::string> refreshExpiresAt = {};
  std::optional<AccountDeviceEnrollmentGrant> deviceEnrollment = {};
  std::string serverOrigin;  // "" when not recorded
  bool operator==(const StoredAccountSession&) const = default;

  bool hasRefreshAuthority() const { return refreshToken && refreshExpiresAt; }
  bool isBound(std::string_view origin) const { return !serverOrigin.empty() && serverOrigin == origin; }
  // Non-empty tokens and expiries, the refresh pair whole or absent.
  bool isStorable() const;
  // Never shows a token or the enrollment grant.
  std::string description() const;

  // {"accessToken", "expiresAt", "refreshToken"?, "refreshExpiresAt"?, "deviceEnrollment"?, "serverOrigin"}.
  std::string encodedJSON() const;
  static Decoded<StoredAccountSession> decode(const json::Value& value);
};

class AccountSessionStoreError {
 public:
  enum class Kind { unexpectedStatus, fileOperationFailed, invalidSessionData, unsafeFilePath };
  static AccountSessionStoreError unexpectedStatus(std::int32_t status) { return {Kind::unexpectedStatus, status, {}}; }
  static AccountSessionStoreError fileOperationFailed(std::string message) {
    return {Kind::fileOperationFailed, 0, std::move(message)};
  }
  static AccountSessionStoreError invalidSessionData() { return {Kind::invalidSessionData, 0, {}}; }
  static AccountSessionStoreError unsafeFilePath() { return {Kind::unsafeFilePath, 0, {}}; }

  Kind kind() const { return kind_; }
  std::int32_t status() const { return status_; }
  const std::string& message() const { return message_; }
  std::string description() const;
  bool operator==(const AccountSessionStoreError&) const = default;

 private:
  AccountSessionStoreError(Kind kind, std::int32_t status, std::string message)
      : kind_(kind), status_(status), message_(std::move(message)) {}
  Kind kind_;
  std::int32_t status_;
  std::string message_;
};

// The store's error, or the authority lock's own.
using AccountSessionStoreFailure = std::variant<AccountSessionStoreError, PrivateLocalStateError, AccountAuthorityLockError>;
std::string description(const AccountSessionStoreFailure& failure);

template <class T>
using AccountSessionStoreResult = std::expected<T, AccountSessionStoreFailure>;

// What the legacy staging is written against.
class AccountSessionStoring {
 public:
  virtual ~AccountSessionStoring() = default;
  virtual AccountSessionStoreResult<std::optional<StoredAccountSession>> readSession() = 0;
  virtual AccountSessionStoreResult<void> writeSession(const StoredAccountSession& session) = 0;
  virtual AccountSessionStoreResult<void> deleteSession() = 0;
  virtual AccountSessionStoreResult<bool> replaceSession(const std::optional<StoredAccountSession>& ifCurrent,
                                                         const StoredAccountSession& with) = 0;
  virtual AccountSessionStoreResult<bool> deleteSession(const StoredAccountSession& ifCurrent) = 0;
};

class AccountSessionStore final : public AccountSessionStoring {
 public:
  inline static const std::string defaultService = "com.dunmere.velmora.account-session";
  inline static const std::string defaultAccount = "default";
  // The item written in place of a session that may not be deleted.
  inline static const std::string signedOutKeychainMarker = R"({"schema_version":1,"state":"signed_out"})";

  struct Mode {
    enum class Kind { fileSystem, keychain, inMemory };
    Kind kind = Kind::inMemory;
    std::string fileURL;  // fileSystem: the session file's absolute path
    static Mode fileSystem(std::string path) { return {Kind::fileSystem, std::move(path)}; }
    static Mode keychain() { return {Kind::keychain, {}}; }
    static Mode inMemory() { return {Kind::inMemory, {}}; }
  };

  // Keychain mode uses the system's items unless `keychain` names other operations (a test that
  // must see a status this system never reports).
  AccountSessionStore(std::string service, std::string account, Mode mode,
                      std::shared_ptr<KeychainItemOperating> keychain = nullptr);

  // Application Support/Velmora/Authentication/debug-account-session.json.
  static std::string defaultLocalAdHocFileURL();

  const Mode& mode() const { return mode_; }

  AccountSessionStoreResult<std::optional<StoredAccountSession>> readSession() override;
  // Refuses a session that is not storable (invalidSessionData), before the lock.
  AccountSessionStoreResult<void> writeSession(const StoredAccountSession& session) override;
  AccountSessionStoreResult<void> deleteSession() override;
  // Stores `with` only when the stored session equals `ifCurrent` (both absent counts).
  AccountSessionStoreResult<bool> replaceSession(const std::optional<StoredAccountSession>& ifCurrent,
                                                 const StoredAccountSession& with) override;
  // Deletes only a stored session equal to `ifCurrent`; whether it did.
  AccountSessionStoreResult<bool> deleteSession(const StoredAccountSession& ifCurrent) override;
  // For a sign-out the user asked for: an item another program owns is overwritten with the
  // signed-out marker instead.
  AccountSessionStoreResult<void> deleteSessionForExplicitUserAction();
  AccountSessionStoreResult<bool> deleteSessionForExplicitUserAction(const StoredAccountSession& ifCurrent);

 private:
  struct MemoryHolder {
    std::mutex mutex;
    std::optional<StoredAccountSession> session;
  };
  using Result = AccountSessionStoreResult<std::optional<StoredAccountSession>>;

  Result storedSession();
  AccountSessionStoreResult<void> storeSession(const StoredAccountSession& session);
  AccountSessionStoreResult<void> removeSession(bool explicitUserAction);
  AccountSessionStoreResult<bool> removeSessionIfCurrent(const StoredAccountSession& expected, bool explicitUserAction);

  std::string service_;
  std::string account_;
  Mode mode_;
  std::shared_ptr<KeychainItemOperating> keychain_;
  std::shared_ptr<MemoryHolder> memory_;
};

}  // namespace velmora::mac
