#pragma once
// The server login passwords a user overrides, one per IDE entry (the account is the entry's id,
// trimmed): in the keychain (one item per account under the service, through the keychain
// stand-in's owner-only files) or in memory. An empty account does nothing and reads as none; an
// empty password deletes. Any thread; keychain calls block in file calls only.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "private_state/keychain_items.hpp"

namespace velmora::mac {

class LoginProbeCredentialStoreError {
 public:
  enum class Kind { unexpectedStatus, invalidPasswordData };
  static LoginProbeCredentialStoreError unexpectedStatus(std::int32_t status) { return {Kind::unexpectedStatus, status}; }
  static LoginProbeCredentialStoreError invalidPasswordData() { return {Kind::invalidPasswordData, 0}; }
  Kind kind() const { return kind_; }
  std::int32_t status() const { return status_; }
  std::string description() const;
  bool operator==(const LoginProbeCredentialStoreError&) const = default;

 private:
  LoginProbeCredentialStoreError(Kind kind, std::int32_t status) : kind_(kind), status_(status) {}
  Kind kind_;
  std::int32_t status_;
};

class LoginProbeCredentialStore {
 public:
  // The landed name of the item service, so the passwords saved before stay readable.
  inline static const std::string defaultService = "com.dunmere.velmora.login-probe";
  enum class Mode { keychain, inMemory };

  // Keychain items below `homeDirectory` (by default the HOME of the process), or `keychain`'s.
  LoginProbeCredentialStore(std::string service, Mode mode, std::optional<std::string> homeDirectory = {},
                            std::shared_ptr<KeychainItemOperating> keychain = nullptr);
  Mode mode() const { return mode_; }

  std::expected<std::optional<std::string>, LoginProbeCredentialStoreError> readPassword(std::string_view account) const;
  std::expected<void, LoginProbeCredentialStoreError> writePassword(std::string_view password, std::string_view account);
  std::expected<void, LoginProbeCredentialStoreError> deletePassword(std::string_view account);

 private:
  struct MemoryHolder {
    std::mutex mutex;
    std::map<std::string, std::string> passwords;
  };
  Mode mode_;
  std::string service_;
  std::shared_ptr<KeychainItemOperating> keychain_;
  std::shared_ptr<MemoryHolder> memory_;
};

}  // namespace velmora::mac
