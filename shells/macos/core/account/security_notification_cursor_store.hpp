#pragma once
// How far this Mac has shown an account's security notifications, per account-service origin and
// account: the service's cursor, which only grows. Kept in the app's user defaults under one
// dictionary, keyed by the SHA-256 of origin, a NUL and the account id; a stored cursor never moves
// back. Reads the database on every call; main actor only (its read-compare-write is not atomic).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/user_defaults.hpp"

namespace velmora::mac {

class AccountSecurityNotificationCursorStore {
 public:
  static constexpr std::string_view defaultsKey = "velmora.nativeSystemNotifications.accountSecurityCursors.v1";

  explicit AccountSecurityNotificationCursorStore(std::shared_ptr<UserDefaults> userDefaults);

  // None when nothing usable (a number of 0 or more) is stored.
  std::optional<std::int64_t> cursor(std::string_view serverOrigin, std::string_view accountID) const;
  // A negative cursor, or one below the stored cursor, changes nothing.
  void persist(std::int64_t cursor, std::string_view serverOrigin, std::string_view accountID) const;

  static std::string identityKey(std::string_view serverOrigin, std::string_view accountID);

 private:
  std::shared_ptr<UserDefaults> userDefaults_;
};

}  // namespace velmora::mac
