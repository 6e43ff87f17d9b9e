#pragma once
// Opening the app at login: the controller keeps the user's wish (the general settings' switch)
// and the system's login-item registration in step, remembers the wish in user defaults and
// gives the status and error texts the settings show.
//
// The system's login item is an XDG autostart entry here ("com.dunmere.velmora.desktop" under
// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart). Only the installed production bundle has
// that service: a build-folder or test bundle never writes an entry.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/app_bundle.hpp"
#include "preferences/launch_at_login.hpp"

namespace velmora::mac {

class SystemLoginItemService final : public LoginItemService {
 public:
  inline static const std::string entryFileName = "com.dunmere.velmora.desktop";
  // A service for the main app only for an installed ".app" bundle (any letter case) whose Info
  // says "APPL" and "com.dunmere.velmora"; none for a build folder, a test host or another copy.
  static std::unique_ptr<SystemLoginItemService> current(const AppBundle& bundle,
                                                         const std::map<std::string, std::string>& environment);
  SystemLoginItemService(std::string executablePath, std::string autostartFolder);

  // Registered while the entry starts this very executable; an entry hidden by the desktop's
  // settings is not registered, one for another program is not this app's.
  LoginItemServiceStatus status() const override;
  std::expected<void, LoginItemServiceError> registerItem() override;
  std::expected<void, LoginItemServiceError> unregisterItem() override;
  std::string entryPath() const { return autostartFolder_ + "/" + entryFileName; }
  const std::string& autostartFolder() const { return autostartFolder_; }
  // The entry's Exec value: the path quoted as the desktop-entry format asks.
  static std::string execValue(const std::string& executablePath);

 private:
  std::string executablePath_;
  std::string autostartFolder_;
};

class LaunchAtLoginController {
 public:
  inline static const std::string unavailableText = "Open at Login is unavailable in this run.";
  inline static const std::string registerFailedText =
      "Couldn’t add the app to Login Items. Open System Settings and try again.";
  inline static const std::string unregisterFailedText =
      "Couldn’t remove the app from Login Items. Open System Settings and try again.";

  LaunchAtLoginController(UserDefaults& userDefaults, std::unique_ptr<LoginItemService> service);

  // Called before an operation that may change the published values (the wish, the status, the
  // error text).
  std::function<void()> objectWillChange;

  // At launch: a refresh once the registration was settled or tried, else the first apply.
  void launch();
  void refresh();
  void applyDesiredPreference();
  // The switch: the wish is stored and counts as settled, then the system follows. No refresh
  // after it, so a failure the system contradicts still shows until the next one.
  void setEnabled(bool enabled);

  bool isEnabled() const { return isEnabled_; }
  LoginItemServiceStatus serviceStatus() const { return serviceStatus_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  bool isConfigured() const { return isConfigured_; }
  bool hasService() const { return service_ != nullptr; }
  bool requiresApproval() const;
  std::optional<std::string> statusMessage() const;

 private:
  void announce();
  void markConfigured();
  void storeWish();
  void fail(bool desired);

  UserDefaults& userDefaults_;
  std::unique_ptr<LoginItemService> service_;
  bool persistsPreference_;
  bool isEnabled_ = false;
  LoginItemServiceStatus serviceStatus_ = LoginItemServiceStatus::notFound;
  std::optional<std::string> errorMessage_;
  bool isConfigured_ = false;
  bool hasAttemptedInitialConfiguration_ = false;
  std::optional<bool> failedDesiredEnabled_;
};

}  // namespace velmora::mac
