#pragma once
// Starting the app at login: the user's wish in user defaults and the rules that bring the system's
// registration of the app in line with it. The registration itself is reached only through
// LoginItemService, whose system form belongs to the shell.

#include <expected>
#include <string>

#include "platform/user_defaults.hpp"

namespace velmora::mac {

enum class LoginItemServiceStatus { notRegistered, enabled, requiresApproval, notFound };
enum class LoginItemServiceOperation { none, registerItem, unregisterItem };

// The system's error of a failed registration change, with its description.
struct LoginItemServiceError {
  std::string description;
  bool operator==(const LoginItemServiceError&) const = default;
};

class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  virtual LoginItemServiceStatus status() const = 0;
  virtual std::expected<void, LoginItemServiceError> registerItem() = 0;
  virtual std::expected<void, LoginItemServiceError> unregisterItem() = 0;
};

namespace LaunchAtLoginPreference {
inline const std::string defaultKey = "launchAtLogin";
inline const std::string configuredKey = "launchAtLoginConfigured";
inline constexpr bool defaultValue = true;

bool load(const UserDefaults& defaults, const std::string& key);
void persist(bool value, UserDefaults& defaults, const std::string& key);
// Only a stored Boolean true.
bool isConfigured(const UserDefaults& defaults, const std::string& key);
void markConfigured(UserDefaults& defaults, const std::string& key);
// A registration waiting for approval counts as launching at login.
bool effectiveValue(LoginItemServiceStatus status);
LoginItemServiceOperation operation(bool desiredEnabled, LoginItemServiceStatus status);
// Makes at most one change and answers the status read after it.
std::expected<LoginItemServiceStatus, LoginItemServiceError> synchronize(bool desiredEnabled,
                                                                         LoginItemService& service);
}  // namespace LaunchAtLoginPreference

}  // namespace velmora::mac
