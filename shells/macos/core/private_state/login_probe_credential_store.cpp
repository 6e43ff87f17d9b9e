/*
 * Keeps one password per trimmed account name, either in a mutex-guarded map or through a keychain
 * interface, as the mode given at construction decides. Reading, writing and deleting share one
 * shape: trim the account, stop early when nothing is left, then branch on the mode. On the
 * keychain side a missing item is an ordinary outcome, while any other unsuccessful status comes
 * back to the caller inside the error.
 */
#include "private_state/login_probe_credential_store.hpp"

#include "text/text.hpp"

namespace velmora::mac {

using Error = LoginProbeCredentialStoreError;

std::string LoginProbeCredentialStoreError::description() const {
  if (kind_ == Kind::unexpectedStatus) {
    return "Keychain credential operation failed with status " + std::to_string(status_) + ".";
  }
  return "Saved credential data could not be decoded.";
}

LoginProbeCredentialStore::LoginProbeCredentialStore(std::string service, Mode mode,
                                                     std::optional<std::string> homeDirectory,
                                                     std::shared_ptr<KeychainItemOperating> keychain)
    : mode_(mode), service_(std::move(service)), keychain_(std::move(keychain)) {
  // The map and its mutex sit behind a shared pointer, so copies of a store see the same
  // passwords. A keychain passed in along with this mode is never called.
  if (mode_ == Mode::inMemory) {
    memory_ = std::make_shared<MemoryHolder>();
  } else if (!keychain_) {
    keychain_ = homeDirectory ? std::make_shared<SystemKeychainItemOperations>(*homeDirectory)
                              : std::make_shared<SystemKeychainItemOperations>();
  }
}

std::expected<std::optional<std::string>, Error> LoginProbeCredentialStore::readPassword(std::string_view account) const {
  const std::string name(text::trim(account));
  if (name.empty()) return std::optional<std::string>();
  if (mode_ == Mode::inMemory) {
    std::lock_guard lock(memory_->mutex);
    const auto found = memory_->passwords.find(name);
    if (found == memory_->passwords.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  auto read = keychain_->readData({service_, name});
  if (read.status == KeychainStatus::itemNotFound) return std::optional<std::string>();
  if (read.status != KeychainStatus::success) return std::unexpected(Error::unexpectedStatus(read.status));
  // Success without data, or with bytes that are not UTF-8, is an error and not none, so a caller
  // can tell a damaged item from an absent one.
  if (!read.data || !text::is_valid_utf8(*read.data)) return std::unexpected(Error::invalidPasswordData());
  return std::move(read.data);
}

std::expected<void, Error> LoginProbeCredentialStore::writePassword(std::string_view password, std::string_view account) {
  const std::string name(text::trim(account));
  if (name.empty()) return {};
  if (password.empty()) return deletePassword(name);
  if (mode_ == Mode::inMemory) {
    std::lock_guard lock(memory_->mutex);
    memory_->passwords.insert_or_assign(name, std::string(password));
    return {};
  }
  const KeychainItemQuery item{service_, name};
  const KeychainItemAttributes attributes{std::string(password), true};
  // Update comes first and add follows only when no item exists, so an existing item is changed in
  // place. If the add fails, for instance because the item appeared in between, its status is
  // returned without another try.
  const std::int32_t updated = keychain_->updateItem(item, attributes);
  if (updated == KeychainStatus::success) return {};
  if (updated != KeychainStatus::itemNotFound) return std::unexpected(Error::unexpectedStatus(updated));
  const std::int32_t added = keychain_->addItem(item, attributes);
  if (added != KeychainStatus::success) return std::unexpected(Error::unexpectedStatus(added));
  return {};
}

std::expected<void, Error> LoginProbeCredentialStore::deletePassword(std::string_view account) {
  const std::string name(text::trim(account));
  if (name.empty()) return {};
  if (mode_ == Mode::inMemory) {
    std::lock_guard lock(memory_->mutex);
    memory_->passwords.erase(name);
    return {};
  }
  const std::int32_t deleted = keychain_->deleteItem({service_, name});
  // A missing item counts as deleted, so deleting twice succeeds both times.
  if (deleted != KeychainStatus::success && deleted != KeychainStatus::itemNotFound)
    return std::unexpected(Error::unexpectedStatus(deleted));
  return {};
}

}  // namespace velmora::mac
