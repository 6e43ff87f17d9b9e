/*
 * Keeps the app's login entry, a desktop file in the autostart folder, in step with the user's
 * switch. SystemLoginItemService writes, reads and removes that file; LaunchAtLoginController
 * holds the switch, the last status and the last failure. A change runs through
 * applyDesiredPreference, which acts on the service and then reads the status back, so the switch
 * ends up showing what is registered and not what was asked. launch applies the initial wish once,
 * and refresh picks up changes made elsewhere. Without a service nothing is stored and the status
 * stays notFound.
 */
#include "shell/launch_at_login_controller.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/build_mode.hpp"
#include "support/file_io.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

namespace P = LaunchAtLoginPreference;

constexpr std::uint64_t kMaximumEntryBytes = 64 * 1024;

std::string entryText(const std::string& executablePath) {
  return "[Desktop Entry]\nType=Application\nName=Velmora\nExec=" + SystemLoginItemService::execValue(executablePath) +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// The value of `key` in the entry's main group, or none.
std::optional<std::string> entryValue(const std::string& entry, const std::string& key) {
  bool inMainGroup = false;
  std::size_t start = 0;
  // The bound includes the size itself so that a last line without a line break is read too; start
  // then becomes size + 1 and the loop ends.
  while (start <= entry.size()) {
    auto end = entry.find('\n', start);
    if (end == std::string::npos) end = entry.size();
    const auto line = entry.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("[")) {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    // The first match wins, and the key must be followed directly by "=": "Exec =x" is not found.
    if (inMainGroup && line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

// The path /opt/a$b/50% becomes "/opt/a\\$b/50%%", quotes included. status compares this text with
// the file, so a change to the escaping makes entries written earlier read as notFound.
std::string SystemLoginItemService::execValue(const std::string& executablePath) {
  // Quoted, with the characters the format reserves inside quotes escaped and field codes doubled.
  std::string quoted = "\"";
  for (const char c : executablePath) {
    if (c == '\\') {
      quoted += "\\\\\\\\";  // escaped for the quoting, then for the string
      continue;
    }
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

std::unique_ptr<SystemLoginItemService> SystemLoginItemService::current(
    const AppBundle& bundle, const std::map<std::string, std::string>& environment) {
  const auto& url = bundle.bundleURL();
  // The length test guards the subtraction in substr. The signature comes last because it may hash
  // the whole bundle, and the cheaper tests before it spare that work.
  if (!bundle.isAppBundle() || url.size() < 4 || text::ascii_lower(url.substr(url.size() - 4)) != ".app" ||
      bundle.infoString("CFBundlePackageType") != "APPL" ||
      bundle.infoString("CFBundleIdentifier") != AppBuildMode::productionBundleIdentifier ||
      MacApplicationCodeSignatureValidator::status(bundle) != MacApplicationCodeSignatureStatus::trustedDeveloperID)
    return nullptr;
  std::string folder;
  // A relative XDG_CONFIG_HOME is ignored and HOME is tried next; with no absolute path in either
  // there is no service.
  if (const auto config = environment.find("XDG_CONFIG_HOME");
      config != environment.end() && config->second.starts_with("/"))
    folder = config->second + "/autostart";
  else if (const auto home = environment.find("HOME"); home != environment.end() && home->second.starts_with("/"))
    folder = home->second + "/.config/autostart";
  else
    return nullptr;
  return std::make_unique<SystemLoginItemService>(bundle.executablePath(), folder);
}

SystemLoginItemService::SystemLoginItemService(std::string executablePath, std::string autostartFolder)
    : executablePath_(std::move(executablePath)), autostartFolder_(std::move(autostartFolder)) {}

// An entry that starts another path, such as a copy of the app that has since moved, is notFound
// and not notRegistered. The path is tested before the switches, so a foreign entry reads as
// notFound even when it is disabled.
LoginItemServiceStatus SystemLoginItemService::status() const {
  const auto entry = readBoundedRegularFile(entryPath(), kMaximumEntryBytes);
  if (!entry) return LoginItemServiceStatus::notRegistered;
  if (entryValue(*entry, "Exec") != execValue(executablePath_)) return LoginItemServiceStatus::notFound;
  if (entryValue(*entry, "Hidden") == "true" || entryValue(*entry, "X-GNOME-Autostart-enabled") == "false")
    return LoginItemServiceStatus::notRegistered;
  return LoginItemServiceStatus::enabled;
}

std::expected<void, LoginItemServiceError> SystemLoginItemService::registerItem() {
  // A line break would end the entry's line and start a key of the path's choosing.
  if (executablePath_.find_first_of("\r\n") != std::string::npos)
    return std::unexpected(LoginItemServiceError{"the executable's path has a line break"});
  if (auto made = createDirectories(autostartFolder_, 0700); !made)
    return std::unexpected(LoginItemServiceError{made.error()});
  // The new text has no Hidden key and sets the autostart key to true, so registering also undoes
  // an entry that was switched off.
  if (auto written = writeFileAtomically(entryPath(), entryText(executablePath_), 0644); !written)
    return std::unexpected(LoginItemServiceError{written.error()});
  return {};
}

std::expected<void, LoginItemServiceError> SystemLoginItemService::unregisterItem() {
  // An entry that is already gone counts as removed.
  if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT)
    return std::unexpected(LoginItemServiceError{std::strerror(errno)});
  return {};
}

// The last initializer tests the member, since the parameter has been moved from by then; service_
// must therefore stay declared before persistsPreference_. With a service and no earlier choice
// the switch starts on, and launch then tries to register it.
LaunchAtLoginController::LaunchAtLoginController(UserDefaults& userDefaults, std::unique_ptr<LoginItemService> service)
    : userDefaults_(userDefaults), service_(std::move(service)), persistsPreference_(service_ != nullptr) {
  isConfigured_ = service_ && P::isConfigured(userDefaults_, P::configuredKey);
  serviceStatus_ = service_ ? service_->status() : LoginItemServiceStatus::notFound;
  if (isConfigured_)
    isEnabled_ = P::effectiveValue(serviceStatus_);
  else
    isEnabled_ = service_ ? true : P::load(userDefaults_, P::defaultKey);
}

void LaunchAtLoginController::launch() {
  if (isConfigured_ || hasAttemptedInitialConfiguration_) {
    refresh();
    return;
  }
  // Set before the attempt, so a failed one is not repeated by a later launch call on this object,
  // which only refreshes.
  hasAttemptedInitialConfiguration_ = true;
  applyDesiredPreference();
}

void LaunchAtLoginController::setEnabled(bool enabled) {
  announce();
  isEnabled_ = enabled;
  // The choice is recorded before the service is touched, so it counts as configured even if the
  // change then fails.
  if (persistsPreference_) {
    storeWish();
    markConfigured();
  }
  applyDesiredPreference();
}

bool LaunchAtLoginController::requiresApproval() const {
  return isEnabled_ && serviceStatus_ == LoginItemServiceStatus::requiresApproval;
}

// A failure comes before the test of the switch, because a failed registration can leave the
// switch off and its message would otherwise be hidden.
std::optional<std::string> LaunchAtLoginController::statusMessage() const {
  if (!service_) return unavailableText;
  if (errorMessage_) return errorMessage_;
  if (!isEnabled_) return std::nullopt;
  switch (serviceStatus_) {
    case LoginItemServiceStatus::notRegistered:
      return "The app has not been added to Login Items yet.";
    case LoginItemServiceStatus::enabled:
      return std::nullopt;
    case LoginItemServiceStatus::requiresApproval:
      return "macOS needs your approval before the app can open at login.";
    case LoginItemServiceStatus::notFound:
      return "macOS could not find this app in Login Items.";
  }
  return std::nullopt;
}

void LaunchAtLoginController::applyDesiredPreference() {
  announce();
  // Copied because isEnabled_ is overwritten with the real state below, and the comparison at the
  // end needs the wish.
  const bool desired = isEnabled_;
  errorMessage_.reset();
  failedDesiredEnabled_.reset();
  if (!service_) {
    serviceStatus_ = LoginItemServiceStatus::notFound;
    return;
  }
  serviceStatus_ = service_->status();
  bool failed = false;
  switch (P::operation(desired, serviceStatus_)) {
    case LoginItemServiceOperation::registerItem:
      failed = !service_->registerItem();
      break;
    case LoginItemServiceOperation::unregisterItem:
      failed = !service_->unregisterItem();
      break;
    case LoginItemServiceOperation::none:
      break;
  }
  // Read again even after a failure, since only the service knows what state the attempt left
  // behind.
  serviceStatus_ = service_->status();
  isEnabled_ = P::effectiveValue(serviceStatus_);
  storeWish();
  // A first attempt that misses its goal leaves the preference unconfigured, so the next start
  // tries again. A reported failure sets the error even when the state matches the wish.
  if (isEnabled_ == desired) markConfigured();
  if (failed || isEnabled_ != desired) fail(desired);
}

void LaunchAtLoginController::refresh() {
  announce();
  if (!service_) {
    serviceStatus_ = LoginItemServiceStatus::notFound;
    return;
  }
  serviceStatus_ = service_->status();
  const bool registered = P::effectiveValue(serviceStatus_);
  if (isConfigured_) {
    isEnabled_ = registered;
    storeWish();
    // The error stays while the failed wish is still unmet: after a failed switch-on it goes once
    // the item turns up as registered.
    if (failedDesiredEnabled_ && *failedDesiredEnabled_ != registered) return;
    failedDesiredEnabled_.reset();
    errorMessage_.reset();
    return;
  }
  // An item registered before any choice was recorded is adopted as the user's choice. A failed
  // wish to switch off keeps its message, because the item is still there.
  if (registered) {
    isEnabled_ = true;
    storeWish();
    if (!failedDesiredEnabled_ || *failedDesiredEnabled_ == registered) {
      failedDesiredEnabled_.reset();
      errorMessage_.reset();
    }
    markConfigured();
    return;
  }
  // With no failed attempt behind it, the initial wish is left as it is for launch to apply.
  if (!failedDesiredEnabled_) return;
  isEnabled_ = false;
  storeWish();
  // The item is not registered here, so a failed switch-on keeps its error, while a failed
  // switch-off has been met and is cleared.
  if (*failedDesiredEnabled_) return;
  failedDesiredEnabled_.reset();
  errorMessage_.reset();
}

// Called ahead of the changes, so a listener that reads the controller during the call still sees
// the old values.
void LaunchAtLoginController::announce() {
  if (objectWillChange) objectWillChange();
}

void LaunchAtLoginController::markConfigured() {
  isConfigured_ = true;
  if (persistsPreference_) P::markConfigured(userDefaults_, P::configuredKey);
}

void LaunchAtLoginController::storeWish() {
  if (persistsPreference_) P::persist(isEnabled_, userDefaults_, P::defaultKey);
}

// The wish is kept apart from isEnabled_, which already shows the real state, so that refresh can
// tell when it is met.
void LaunchAtLoginController::fail(bool desired) {
  failedDesiredEnabled_ = desired;
  errorMessage_ = desired ? registerFailedText : unregisterFailedText;
}

}  // namespace velmora::mac
