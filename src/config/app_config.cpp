/*
 * Turns a configuration path into a checked AppConfig. Loading makes the path absolute, reads a
 * bounded number of bytes, checks their encoding and parses them. Only the parsed result shows
 * whether credentials are inline, and if so a second, stricter read must return the same bytes.
 * Paths that depend on the file's location are filled in last.
 */
#include "config/app_config.hpp"

#include <unistd.h>
#include <cerrno>
#include <climits>

#include "config/toml_sections.hpp"
#include "confined_fs/read.hpp"
#include "paths/paths.hpp"
#include "text/text.hpp"

namespace velmora::config {

Result<std::filesystem::path> absolute_local_path(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  // PATH_MAX is just a starting size: getcwd reports ERANGE when the buffer is too small, and the
  // loop doubles it, for example from 1024 to 2048 bytes. Any other error ends the attempt.
  std::string cwd(PATH_MAX, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return IoError::last();
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer at the terminator; otherwise the padding zeros would become part of the path.
  cwd.resize(cwd.find('\0'));
  return std::filesystem::path(cwd) / path;
}

namespace {

constexpr std::uint64_t app_config_max_bytes = 1'048'576;

// Tests presence, not content or use: a credential counts even if it is an empty string or
// Telegram is switched off.
bool secret_bearing(const AppConfig& config) {
  const TelegramConfig& telegram = config.notifications.telegram;
  return telegram.bot_token || telegram.chat_id || telegram.auth_token;
}

}  // namespace

Result<AppConfig> AppConfig::load(const std::filesystem::path& path) {
  const std::filesystem::path absolute = TRY(absolute_local_path(path));
  const std::optional<std::string> parent_text = paths::parent(absolute.native());
  if (!parent_text) return VelmoraError::message("app config must have a parent directory");
  const std::filesystem::path parent(*parent_text);

  auto read = confined_fs::read_optional_with_policy(
      parent, absolute, confined_fs::ConfinedReadPolicy{.max_bytes = app_config_max_bytes, .is_private = false},
      "app config");
  // A folder of the path that is not there either means the file is not: say which file.
  if (!read) {
    const auto* io = read.error().as<VelmoraError::Io>();
    if (io && io->error.is(ENOENT)) return VelmoraError::MissingFile{absolute};
    return read.error();
  }
  const std::optional<std::string>& bytes = *read;
  if (!bytes) return VelmoraError::MissingFile{absolute};
  if (!text::is_valid_utf8(*bytes)) return VelmoraError::message("app config must be valid UTF-8");

  AppConfig config = TRY(from_toml(*bytes));

  if (secret_bearing(config)) {
    // Inline credentials: the file must be private, and the bytes read must be what is there.
    auto again = confined_fs::read_optional_private_trusted_parent(parent, absolute, app_config_max_bytes,
                                                                   "secret-bearing app config");
    if (!again) return VelmoraError::message("secret-bearing app config is missing or unsafe");
    // The config was parsed from the first read, so equal bytes tie the privacy check to the
    // content actually used. An empty inner optional means the file vanished in between.
    if (!*again || **again != *bytes) {
      return VelmoraError::message("secret-bearing app config changed during validation");
    }
  }

  auto& secrets_path = config.notifications.secrets_path;
  // With the config at /a/b/app.toml, keys/s.toml becomes /a/b/keys/s.toml.
  if (secrets_path && secrets_path->is_relative()) secrets_path = parent / *secrets_path;
  config.monitoring.config_path = absolute;
  return config;
}

Result<AppConfig> AppConfig::from_toml(std::string_view text) {
  auto root = detail::parse_document(text);
  if (root) {
    // A syntax error and a rejected field both fall through to the same message.
    if (auto config = detail::read_app_config(*root)) return std::move(*config);
  }
  return VelmoraError::message("app config is invalid");
}

}  // namespace velmora::config
