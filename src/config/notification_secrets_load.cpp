/*
 * Finds, reads and parses the secrets file, then lays its values over a notification
 * configuration. A chosen path is made absolute, read through the private confined read, checked
 * for UTF-8 and handed to the strict parser; a failure ends the load instead of trying another
 * source. The merge works on a copy, so the configuration it is called on stays unchanged.
 */
#include <cstdlib>

#include "config/app_config.hpp"
#include "config/notification_secrets.hpp"
#include "confined_fs/read.hpp"
#include "paths/paths.hpp"
#include "text/text.hpp"

namespace velmora::config {

// Every failure below is one fixed text: the read's own error names the path, and the TOML
// reader's may quote the file.
Result<std::optional<NotificationSecrets>> load_notification_secrets(
    const std::optional<std::filesystem::path>& secrets_path) {
  std::filesystem::path chosen;
  if (secrets_path) {
    // A configured path wins even when it is empty: the test is whether the optional holds a
    // value.
    chosen = *secrets_path;
  } else if (const char* from_environment = std::getenv(notification_secrets_path_variable)) {
    chosen = from_environment;  // set but empty still counts
  } else {
    return std::optional<NotificationSecrets>{};
  }

  const std::filesystem::path absolute = TRY(absolute_local_path(chosen));
  const std::optional<std::string> parent = paths::parent(absolute.native());
  if (!parent) return VelmoraError::message("notification secrets file must have a parent directory");

  auto snapshot = confined_fs::read_optional_private_trusted_parent_snapshot(
      *parent, absolute, notification_secrets_max_bytes, "notification secrets file");
  // The outer result is a failed read, the inner optional a file that isn't there.
  if (!snapshot) return VelmoraError::message("notification secrets file is missing or unsafe");
  if (!*snapshot) return VelmoraError::message("notification secrets file was not found");
  const std::string& bytes = (*snapshot)->bytes;
  if (!text::is_valid_utf8(bytes)) return VelmoraError::message("notification secrets file must be valid UTF-8");
  return TRY(parse_notification_secrets(bytes));
}

Result<NotificationConfig> NotificationConfig::with_local_notification_credentials() const {
  NotificationConfig merged = *this;
  // With Telegram disabled the file isn't looked for, so a missing or broken one can't fail the
  // call.
  if (!telegram.enabled) return merged;
  const std::optional<NotificationSecrets> secrets = TRY(load_notification_secrets(secrets_path));
  if (!secrets) return merged;
  const TelegramSecrets& from_file = secrets->telegram;
  // Takes just what the chosen delivery needs: in server mode a `bot_token` in the file is
  // ignored. A key absent from the file keeps the configured value.
  switch (telegram.delivery) {
    case TelegramDeliveryMode::server:
      if (from_file.auth_token) merged.telegram.auth_token = from_file.auth_token;
      break;
    case TelegramDeliveryMode::local:
      if (from_file.bot_token) merged.telegram.bot_token = from_file.bot_token;
      if (from_file.chat_id) merged.telegram.chat_id = from_file.chat_id;
      break;
  }
  return merged;
}

}  // namespace velmora::config
