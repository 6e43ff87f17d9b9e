/*
 * Parses notification secrets text through tables that pair each TOML key with a typed store
 * function. The outer table leads to the Telegram reader, which has its own table, and a failure
 * at either level yields one fixed message.
 */
#include "config/notification_secrets.hpp"

#include "config/toml_strict.hpp"

namespace velmora::config {

namespace {

using detail::FieldReader;
using detail::Read;
using detail::store;

constexpr std::array<FieldReader<TelegramSecrets>, 3> telegram_secret_fields{{
    {"bot_token", store<&TelegramSecrets::bot_token, detail::read_string>},
    {"chat_id", store<&TelegramSecrets::chat_id, detail::read_string>},
    {"auth_token", store<&TelegramSecrets::auth_token, detail::read_string>},
}};

Read<TelegramSecrets> read_telegram_secrets(const toml::node& node) {
  TelegramSecrets out;
  // A failed read discards the partly filled record.
  if (!detail::read_record(node, telegram_secret_fields, out)) return detail::invalid();
  return out;
}

constexpr std::array<FieldReader<NotificationSecrets>, 1> secrets_fields{{
    {"telegram", store<&NotificationSecrets::telegram, read_telegram_secrets>},
}};

}  // namespace

Result<NotificationSecrets> parse_notification_secrets(std::string_view text) {
  auto root = detail::parse_document(text);
  NotificationSecrets secrets;
  // The root is tested first, so it is dereferenced only after a successful parse.
  if (!root || !detail::read_record(*root, secrets_fields, secrets)) {
    return VelmoraError::message("notification secrets file is invalid");
  }
  return secrets;
}

}  // namespace velmora::config
