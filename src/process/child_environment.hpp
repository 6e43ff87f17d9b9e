#pragma once
// What a child may inherit of the engine's environment. No child receives a credential:
// the reserved child environment keys (the server-login pair, the engine's own VELMORA_
// variables and names that look like credentials) are always removed.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "platform/spawn.hpp"

namespace velmora::process {

// Variables by name, in byte order.
using EnvMap = std::map<std::string, std::string>;
using EnvKeySet = std::set<std::string>;

inline constexpr std::string_view server_login_user_key = "ZEDORIZID_SERVER_LOGIN_USER";
inline constexpr std::string_view server_login_password_key = "ZEDORIZID_SERVER_LOGIN_PASSWORD";

// Every variable of the engine's current environment. A variable whose name is not valid
// UTF-8 is left out (the reserved-key check cannot vouch for it); values are kept byte
// for byte.
EnvMap safe_child_environment();

// The two server-login names plus every name of the current environment (valid UTF-8
// only, spelled as in the environment) for which is_reserved_child_environment_key holds.
EnvKeySet reserved_child_environment_keys();

// The reserved-key rule, on the name trimmed of Unicode white space and ASCII upper-cased:
// the login names; a VELMORA_ or PELLBROOK_SERVER_ prefix; well-known token and cloud
// credential names; a word (run of ASCII letters and digits) such as TOKEN, SECRET or
// PASSWORD; a word API, AUTH, ACCESS, PRIVATE, SIGNING or ENCRYPTION followed by KEY; an
// ending APIKEY, PRIVATE_KEY or AUTH_TOKEN. An empty name is not reserved.
bool is_reserved_child_environment_key(std::string_view name);

// True for a variable that names a Java home: JAVA_HOME, JDK_HOME, PROJECT_JAVA_HOME, or
// JAVA/JDK, then letters, digits and underscores with at least one digit, then _HOME
// (trimmed and ASCII upper-cased first).
bool is_java_home_key(std::string_view name);

// Removes every reserved child environment key from the command's environment.
void remove_login_probe_credentials_from_std_command(platform::SpawnRequest& command);

// A plain command for the program (argv holds just the program: append the arguments)
// whose environment is the engine's current one less every reserved key. Working
// directory and standard streams are left to the caller. Cannot fail.
platform::SpawnRequest credential_free_std_command(std::string program);

}  // namespace velmora::process
