/*
 * Keeps the launch-at-login wish in user defaults and reconciles it with the system's login item.
 * Synchronizing compares the wish with the current registration, makes the one change that closes
 * the gap, if any, and reads the status again. It takes the wish as an argument and does not touch
 * the stored preference.
 */
#include "preferences/launch_at_login.hpp"

#include "support/preference_values.hpp"

namespace velmora::mac {

bool LaunchAtLoginPreference::load(const UserDefaults& defaults, const std::string& key) {
  return loadBooleanPreference(defaults, key, defaultValue);
}

void LaunchAtLoginPreference::persist(bool value, UserDefaults& defaults, const std::string& key) {
  defaults.set(key, value);
}

bool LaunchAtLoginPreference::isConfigured(const UserDefaults& defaults, const std::string& key) {
  return storedBoolean(defaults, key).value_or(false);
}

void LaunchAtLoginPreference::markConfigured(UserDefaults& defaults, const std::string& key) {
  defaults.set(key, true);
}

bool LaunchAtLoginPreference::effectiveValue(LoginItemServiceStatus status) {
  // Both notRegistered and notFound count as off, so a wish to launch at login leads to a
  // registration attempt from either.
  return status == LoginItemServiceStatus::enabled || status == LoginItemServiceStatus::requiresApproval;
}

LoginItemServiceOperation LaunchAtLoginPreference::operation(bool desiredEnabled, LoginItemServiceStatus status) {
  // Comparing effective values avoids repeated requests: a wish of true with requiresApproval
  // yields none, not another registration.
  const bool effective = effectiveValue(status);
  if (desiredEnabled && !effective) return LoginItemServiceOperation::registerItem;
  if (!desiredEnabled && effective) return LoginItemServiceOperation::unregisterItem;
  return LoginItemServiceOperation::none;
}

std::expected<LoginItemServiceStatus, LoginItemServiceError> LaunchAtLoginPreference::synchronize(
    bool desiredEnabled, LoginItemService& service) {
  switch (operation(desiredEnabled, service.status())) {
    case LoginItemServiceOperation::registerItem:
      if (auto done = service.registerItem(); !done) return std::unexpected(done.error());
      break;
    case LoginItemServiceOperation::unregisterItem:
      if (auto done = service.unregisterItem(); !done) return std::unexpected(done.error());
      break;
    case LoginItemServiceOperation::none:
      break;
  }
  // Read again rather than assumed, because a successful registration may still be waiting for
  // approval.
  return service.status();
}

}  // namespace velmora::mac
