/*
 * Decides which variables of the engine's environment a child gets to see. Names are matched in a
 * normalized form (trimmed and upper-cased) but collected and removed in their original spelling.
 * A command is built by copying the environment first and then erasing the reserved names, so the
 * copying step alone filters nothing but malformed entries and names that are not valid UTF-8.
 */
#include "process/child_environment.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "text/text.hpp"

namespace velmora::process {

namespace {

// Name and value of "NAME=value"; nothing for an entry without '='.
bool split_entry(std::string_view entry, std::string_view& name, std::string_view& value) {
  // Only the first '=' splits: "A=b=c" gives the name A and the value b=c, and "=x" gives an empty
  // name.
  const auto eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  name = entry.substr(0, eq);
  value = entry.substr(eq + 1);
  return true;
}

std::string normalized_key(std::string_view name) { return text::ascii_upper(text::trim(name)); }

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Splits at every character that is not an ASCII letter or digit: "MY-API_KEY" gives MY, API and
// KEY. Runs of separators produce no empty words. The views point into key, which must outlive
// them.
std::vector<std::string_view> words_of(std::string_view key) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < key.size()) {
    while (i < key.size() && !is_ascii_alnum(key[i])) ++i;
    const std::size_t start = i;
    while (i < key.size() && is_ascii_alnum(key[i])) ++i;
    if (i > start) words.push_back(key.substr(start, i - start));
  }
  return words;
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

constexpr std::array<std::string_view, 8> known_credential_names = {
    "GH_TOKEN",          "GITHUB_TOKEN",      "OPENAI_API_KEY",        "SQLCMDPASSWORD",
    "AWS_ACCESS_KEY_ID", "AWS_SESSION_TOKEN", "AWS_SECRET_ACCESS_KEY", "GOOGLE_APPLICATION_CREDENTIALS"};
constexpr std::array<std::string_view, 9> credential_words = {
    "TOKEN", "SECRET", "PASSWD", "COOKIE", "PASSWORD", "PASSPHRASE", "CREDENTIAL", "CREDENTIALS", "PRIVATEKEY"};
// KEY is too common to count alone: SORT_KEY passes, while SIGNING_KEY is reserved because the
// word before KEY is listed here.
constexpr std::array<std::string_view, 6> key_qualifiers = {"API",     "AUTH",    "ACCESS",
                                                            "PRIVATE", "SIGNING", "ENCRYPTION"};
// Endings catch names that the word rules miss because nothing separates the parts: MYAPIKEY is
// one word, and MYPRIVATE_KEY splits into MYPRIVATE and KEY.
constexpr std::array<std::string_view, 3> credential_endings = {"APIKEY", "PRIVATE_KEY", "AUTH_TOKEN"};

}  // namespace

EnvMap safe_child_environment() {
  EnvMap env;
  for (const auto& entry : platform::current_environment()) {
    std::string_view name, value;
    if (!split_entry(entry, name, value) || !text::is_valid_utf8(name)) continue;
    // If a name occurs twice, the later entry wins.
    env.insert_or_assign(std::string(name), std::string(value));
  }
  return env;
}

EnvKeySet reserved_child_environment_keys() {
  EnvKeySet keys{std::string(server_login_user_key), std::string(server_login_password_key)};
  for (const auto& entry : platform::current_environment()) {
    std::string_view name, value;
    if (!split_entry(entry, name, value) || !text::is_valid_utf8(name)) continue;
    // The name is stored as spelled, not normalized, since removal compares exact names: gh_token
    // is recognised as GH_TOKEN but must be erased as gh_token.
    if (is_reserved_child_environment_key(name)) keys.emplace(name);
  }
  return keys;
}

bool is_reserved_child_environment_key(std::string_view name) {
  const std::string key = normalized_key(name);
  if (key.empty()) return false;
  if (key == server_login_user_key || key == server_login_password_key) return true;
  if (key.starts_with("VELMORA_") || key.starts_with("PELLBROOK_SERVER_")) return true;
  if (one_of(key, known_credential_names)) return true;
  const auto words = words_of(key);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (one_of(words[i], credential_words)) return true;
    // The bound on i + 1 comes first, so a qualifier that is the last word, as in MY_API, does not
    // read past the end.
    if (i + 1 < words.size() && words[i + 1] == "KEY" && one_of(words[i], key_qualifiers)) return true;
  }
  return std::any_of(credential_endings.begin(), credential_endings.end(),
                     [&](std::string_view ending) { return key.ends_with(ending); });
}

// JAVA17_HOME has the middle "17" and JAVA_17_HOME the middle "_17", so both match. JAVA_OLD_HOME
// is refused for want of a digit, and JAVA_HOME_17 because it does not end in _HOME.
bool is_java_home_key(std::string_view name) {
  const std::string key = normalized_key(name);
  if (key == "JAVA_HOME" || key == "JDK_HOME" || key == "PROJECT_JAVA_HOME") return true;
  std::size_t prefix = 0;
  if (key.starts_with("JAVA"))
    prefix = 4;
  else if (key.starts_with("JDK"))
    prefix = 3;
  else
    return false;
  constexpr std::string_view suffix = "_HOME";
  // The size check keeps the unsigned subtraction below from wrapping.
  if (key.size() < prefix + suffix.size() || !key.ends_with(suffix)) return false;
  const std::string_view middle = std::string_view(key).substr(prefix, key.size() - prefix - suffix.size());
  bool has_digit = false;
  for (const char c : middle) {
    if (c >= '0' && c <= '9')
      has_digit = true;
    else if (!is_ascii_alnum(c) && c != '_')
      return false;
  }
  return has_digit;
}

void remove_login_probe_credentials_from_std_command(platform::SpawnRequest& command) {
  const EnvKeySet reserved = reserved_child_environment_keys();
  std::erase_if(command.env, [&](const std::string& entry) {
    std::string_view name, value;
    if (!split_entry(entry, name, value)) return false;
    return reserved.contains(std::string(name));
  });
}

platform::SpawnRequest credential_free_std_command(std::string program) {
  platform::SpawnRequest command;
  // argv[0] takes its copy before the next line moves the string away.
  command.argv.push_back(program);
  command.program = std::move(program);
  for (const auto& [name, value] : safe_child_environment()) command.env.push_back(name + "=" + value);
  // Has to follow the loop above, which copies reserved variables along with the rest.
  remove_login_probe_credentials_from_std_command(command);
  return command;
}

}  // namespace velmora::process
