/*
 * Completes a possibly absent user name and password with defaults once, at construction, so the
 * stored members and the environment built from them are ready to use. The two override functions
 * go the other way, from displayed text to what is worth storing.
 */
#include "private_state/login_probe_credentials.hpp"

#include "text/text.hpp"

namespace velmora::mac {

ZedorizidLoginProbeCredentials::ZedorizidLoginProbeCredentials(const std::optional<std::string>& username,
                                                               const std::optional<std::string>& password)
    : username_(effectiveUsername(username)), password_(effectivePassword(password)) {}

std::map<std::string, std::string> ZedorizidLoginProbeCredentials::environment() const {
  return {{usernameEnvironmentKey, username_}, {passwordEnvironmentKey, password_}};
}

std::string ZedorizidLoginProbeCredentials::effectiveUsername(const std::optional<std::string>& stored) {
  const std::string_view trimmed = stored ? text::trim(*stored) : std::string_view();
  return trimmed.empty() ? defaultUsername : std::string(trimmed);
}

std::string ZedorizidLoginProbeCredentials::effectivePassword(const std::optional<std::string>& stored) {
  // Unlike the user name, the password is not trimmed: a single space is a password, not a blank.
  return stored && !stored->empty() ? *stored : defaultPassword;
}

std::optional<std::string> ZedorizidLoginProbeCredentials::storedUsernameOverride(std::string_view forDisplayedValue) {
  const std::string_view trimmed = text::trim(forDisplayedValue);
  // " su " trims to the default and stores nothing; effectiveUsername later turns that none back
  // into "su".
  if (trimmed.empty() || trimmed == defaultUsername) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> ZedorizidLoginProbeCredentials::storedPasswordOverride(std::string_view forDisplayedValue) {
  // Only empty text means none here; typing the default password does store an override.
  if (forDisplayedValue.empty()) return std::nullopt;
  return std::string(forDisplayedValue);
}

}  // namespace velmora::mac
