#pragma once
// The server login the readiness probes and the login proof use for one project: a user name and a
// password, each completed with the local server's default when none is stored. The login reaches
// the engine only in two variables of its environment, never on its command line. The passwords
// the user overrides are kept by the credential store, not here.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac {

struct ZedorizidLoginProbeCredentials {
  inline static const std::string defaultUsername = "su";
  // The well-known default login of a local development server, not a secret of ours.
  inline static const std::string defaultPassword = "qj";
  inline static const std::string usernameEnvironmentKey = "ZEDORIZID_SERVER_LOGIN_USER";
  inline static const std::string passwordEnvironmentKey = "ZEDORIZID_SERVER_LOGIN_PASSWORD";

  // The user name trimmed (the default when absent or blank); the password unchanged (the default
  // when absent or empty).
  explicit ZedorizidLoginProbeCredentials(const std::optional<std::string>& username = std::nullopt,
                                          const std::optional<std::string>& password = std::nullopt);

  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The two variables the engine reads.
  std::map<std::string, std::string> environment() const;
  bool operator==(const ZedorizidLoginProbeCredentials&) const = default;

  static std::string effectiveUsername(const std::optional<std::string>& stored);
  static std::string effectivePassword(const std::optional<std::string>& stored);
  // What a settings field's text stores: none for a blank or default user name, or an empty password.
  static std::optional<std::string> storedUsernameOverride(std::string_view forDisplayedValue);
  static std::optional<std::string> storedPasswordOverride(std::string_view forDisplayedValue);

 private:
  std::string username_;
  std::string password_;
};

}  // namespace velmora::mac
