/*
 * Keeps one number per origin and account inside a single dictionary in the user defaults. Reading
 * and writing both load that whole dictionary, find the entry by its hashed identity and pass it
 * through the same number conversion. Writing then stores the whole dictionary again, which keeps
 * the other accounts' entries. A value of another kind counts as absent, not as an error.
 */
#include "account/security_notification_cursor_store.hpp"

#include <cmath>
#include <limits>

#include "digest/sha256.hpp"

namespace velmora::mac {

namespace {

// A number's signed 64-bit value (a fractional or out-of-range one is not a cursor).
std::optional<std::int64_t> numberValue(const UserDefaults::PlainValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (const auto* real = std::get_if<double>(&value)) {
    // The bounds sit just inside the signed 64-bit range, because casting a double from outside it
    // is undefined.
    if (std::isfinite(*real) && *real >= -9.2e18 && *real <= 9.2e18) return static_cast<std::int64_t>(*real);
  }
  return std::nullopt;
}

UserDefaults::Dictionary storedDictionary(const UserDefaults& defaults) {
  const auto value = defaults.object(std::string(AccountSecurityNotificationCursorStore::defaultsKey));
  if (!value) return {};
  if (const auto* dictionary = std::get_if<UserDefaults::Dictionary>(&*value)) return *dictionary;
  return {};
}

}  // namespace

AccountSecurityNotificationCursorStore::AccountSecurityNotificationCursorStore(std::shared_ptr<UserDefaults> userDefaults)
    : userDefaults_(std::move(userDefaults)) {}

std::string AccountSecurityNotificationCursorStore::identityKey(std::string_view serverOrigin,
                                                                std::string_view accountID) {
  std::string input(serverOrigin);
  // Marks where the origin ends: without it, "ab" with "c" and "a" with "bc" would hash alike.
  input += '\0';
  input += accountID;
  return digest::sha256_hex(input);
}

std::optional<std::int64_t> AccountSecurityNotificationCursorStore::cursor(std::string_view serverOrigin,
                                                                          std::string_view accountID) const {
  const auto dictionary = storedDictionary(*userDefaults_);
  const auto entry = dictionary.find(identityKey(serverOrigin, accountID));
  if (entry == dictionary.end()) return std::nullopt;
  const auto value = numberValue(entry->second);
  if (!value || *value < 0) return std::nullopt;
  return value;
}

void AccountSecurityNotificationCursorStore::persist(std::int64_t cursor, std::string_view serverOrigin,
                                                     std::string_view accountID) const {
  if (cursor < 0) return;
  auto dictionary = storedDictionary(*userDefaults_);
  const std::string key = identityKey(serverOrigin, accountID);
  if (const auto entry = dictionary.find(key); entry != dictionary.end()) {
    // With 12 stored, 11 stops here and 13 goes on to replace it; an entry that yields no number
    // is overwritten.
    if (const auto stored = numberValue(entry->second); stored && *stored > cursor) return;
  }
  dictionary[key] = cursor;
  userDefaults_->set(std::string(defaultsKey), UserDefaults::Value(std::move(dictionary)));
}

}  // namespace velmora::mac
