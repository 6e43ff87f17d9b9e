/*
 * Carries out the keychain operations on a file-backed secret store and turns its answers into
 * keychain status codes. Each call obtains the store afresh and keeps nothing between calls but
 * the optional home directory. Store answers have two layers: a failed call becomes notAvailable,
 * while a call that worked but found no item becomes itemNotFound.
 */
#include "private_state/keychain_items.hpp"

#include <cstdlib>

#include "platform/secret_store.hpp"

namespace velmora::mac {

namespace {

// A home directory given at construction wins over the current user's. An empty result means no
// store could be had, which callers report as notAvailable.
std::optional<platform::SecretStore> itemsOf(const std::optional<std::string>& homeDirectory) {
  if (homeDirectory) return platform::SecretStore(*homeDirectory);
  auto store = platform::SecretStore::for_current_user();
  if (!store) return std::nullopt;
  return std::move(*store);
}

}  // namespace

KeychainItemRead SystemKeychainItemOperations::readData(const KeychainItemQuery& matching) {
  const auto items = itemsOf(homeDirectory_);
  if (!items) return {KeychainStatus::notAvailable, std::nullopt};
  auto read = items->read(matching.service, matching.account);
  if (!read) return {KeychainStatus::notAvailable, std::nullopt};
  // The outer test was for a failed read; this inner one is for a missing item. An item that holds
  // zero bytes is still present and reads as success.
  if (!*read) return {KeychainStatus::itemNotFound, std::nullopt};
  return {KeychainStatus::success, std::move(*read)};
}

std::int32_t SystemKeychainItemOperations::updateItem(const KeychainItemQuery& matching,
                                                      const KeychainItemAttributes& attributes) {
  const auto items = itemsOf(homeDirectory_);
  if (!items) return KeychainStatus::notAvailable;
  if (!attributes.valueData) {
    // Nothing to change but the item must be there.
    auto read = items->read(matching.service, matching.account);
    if (!read) return KeychainStatus::notAvailable;
    return *read ? KeychainStatus::success : KeychainStatus::itemNotFound;
  }
  // A missing item is reported and not created, so a caller that wants it stored must follow with
  // addItem.
  auto updated = items->update(matching.service, matching.account, *attributes.valueData);
  if (!updated) return KeychainStatus::notAvailable;
  return *updated ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

std::int32_t SystemKeychainItemOperations::updateItemForExplicitUserAction(const KeychainItemQuery& matching,
                                                                           const KeychainItemAttributes& attributes) {
  // Nothing here asks the user: the explicit form is the same call.
  return updateItem(matching, attributes);
}

std::int32_t SystemKeychainItemOperations::addItem(const KeychainItemQuery& item,
                                                   const KeychainItemAttributes& attributes) {
  const auto items = itemsOf(homeDirectory_);
  if (!items) return KeychainStatus::notAvailable;
  // Absent data adds an item with empty bytes, whereas updateItem leaves the stored bytes alone in
  // that case.
  auto added = items->add(item.service, item.account, attributes.valueData.value_or(""));
  if (!added) return KeychainStatus::notAvailable;
  return *added == platform::SecretStore::AddOutcome::added ? KeychainStatus::success : KeychainStatus::duplicateItem;
}

std::int32_t SystemKeychainItemOperations::deleteItem(const KeychainItemQuery& matching) {
  const auto items = itemsOf(homeDirectory_);
  if (!items) return KeychainStatus::notAvailable;
  // Deleting an item that is already gone answers itemNotFound, not success; a caller that only
  // wants it absent has to accept both.
  auto removed = items->remove(matching.service, matching.account);
  if (!removed) return KeychainStatus::notAvailable;
  return *removed ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

std::int32_t SystemKeychainItemOperations::deleteItemForExplicitUserAction(const KeychainItemQuery& matching) {
  return deleteItem(matching);
}

}  // namespace velmora::mac
