#pragma once
// Generic-password items of the user's keychain, as the account stores use them: an item is named
// by its service and account and holds bytes. Every operation answers the keychain's status code:
// 0 success, -25300 no such item, -25299 an item exists already, -25244 the item belongs to
// another program (which this system never reports by itself), -25291 an item that is there but
// cannot be used (a link, another owner, too large) or a failure of the store.
//
// The system form (SystemKeychainItemOperations) keeps each item as an owner-only file under
// "$HOME/Library/Keychains/Velmora" (platform/secret_store.hpp): not encrypted at rest, readable by
// the user's own processes, never by others'. Items are accessible after first unlock on this
// device only and never synchronised; the non-interactive and the explicit-user-action forms are
// the same calls here, as there is nothing to prompt for. Any thread; each call blocks in file
// calls only.

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::mac {

namespace KeychainStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t duplicateItem = -25299;
inline constexpr std::int32_t invalidOwnerEdit = -25244;
inline constexpr std::int32_t notAvailable = -25291;
}  // namespace KeychainStatus

struct KeychainItemQuery {
  std::string service;
  std::string account;
  bool operator==(const KeychainItemQuery&) const = default;
};

struct KeychainItemAttributes {
  std::optional<std::string> valueData;
  // "After first unlock, this device only".
  bool accessibleAfterFirstUnlockThisDeviceOnly = false;
};

struct KeychainItemRead {
  std::int32_t status = KeychainStatus::itemNotFound;
  std::optional<std::string> data;
};

class KeychainItemOperating {
 public:
  virtual ~KeychainItemOperating() = default;
  virtual KeychainItemRead readData(const KeychainItemQuery& matching) = 0;
  virtual std::int32_t updateItem(const KeychainItemQuery& matching, const KeychainItemAttributes& attributes) = 0;
  virtual std::int32_t updateItemForExplicitUserAction(const KeychainItemQuery& matching,
                                                       const KeychainItemAttributes& attributes) = 0;
  virtual std::int32_t addItem(const KeychainItemQuery& item, const KeychainItemAttributes& attributes) = 0;
  virtual std::int32_t deleteItem(const KeychainItemQuery& matching) = 0;
  virtual std::int32_t deleteItemForExplicitUserAction(const KeychainItemQuery& matching) = 0;
};

class SystemKeychainItemOperations final : public KeychainItemOperating {
 public:
  // The items of the user whose home is HOME (read at each call; none without one).
  SystemKeychainItemOperations() = default;
  // The items below `homeDirectory`.
  explicit SystemKeychainItemOperations(std::string homeDirectory) : homeDirectory_(std::move(homeDirectory)) {}

  KeychainItemRead readData(const KeychainItemQuery& matching) override;
  std::int32_t updateItem(const KeychainItemQuery& matching, const KeychainItemAttributes& attributes) override;
  std::int32_t updateItemForExplicitUserAction(const KeychainItemQuery& matching,
                                               const KeychainItemAttributes& attributes) override;
  std::int32_t addItem(const KeychainItemQuery& item, const KeychainItemAttributes& attributes) override;
  std::int32_t deleteItem(const KeychainItemQuery& matching) override;
  std::int32_t deleteItemForExplicitUserAction(const KeychainItemQuery& matching) override;

 private:
  std::optional<std::string> homeDirectory_;
};

}  // namespace velmora::mac
