#pragma once
// The `notifications` section of the configuration file: which channels are on, how Telegram
// messages travel, where the relay service is and where the notification secrets file lies.
//
// These records hold credentials (telegram.bot_token, chat_id, auth_token): they have no
// printable rendering on purpose. Copies are deep; nothing is shared between records.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::config {

// Base URL of the notification relay service when the file names none.
inline constexpr std::string_view default_relay_server_url = "https://relay.velmora.app";

struct NotificationRelayConfig {
  std::optional<std::string> server_url = std::string(default_relay_server_url);
  std::optional<std::string> client_id;
  std::optional<std::filesystem::path> device_state_dir;

  bool operator==(const NotificationRelayConfig&) const = default;
};

enum class TelegramDeliveryMode { local, server };

struct TelegramConfig {
  bool enabled = false;
  TelegramDeliveryMode delivery = TelegramDeliveryMode::local;
  std::optional<std::string> bot_token;
  std::optional<std::string> chat_id;
  std::optional<std::string> server_url;
  std::optional<std::string> client_id;
  std::optional<std::filesystem::path> device_state_dir;
  std::optional<std::string> auth_token;

  bool operator==(const TelegramConfig&) const = default;
};

struct WebexConfig {
  bool enabled = false;
  bool operator==(const WebexConfig&) const = default;
};

struct TeamsConfig {
  bool enabled = false;
  bool operator==(const TeamsConfig&) const = default;
};

struct NotificationConfig {
  std::optional<std::filesystem::path> secrets_path;
  NotificationRelayConfig relay;
  TelegramConfig telegram;
  WebexConfig webex;
  TeamsConfig teams;

  bool operator==(const NotificationConfig&) const = default;

  // A copy of this section with the Telegram credentials of the notification secrets file
  // merged in by delivery mode (the file wins wherever it holds a value). While Telegram is
  // off, or when no secrets file is named (no `secrets_path`, VELMORA_NOTIFICATION_SECRETS_PATH
  // unset), the copy is unchanged and no file is touched. Fails only with the errors of
  // `load_notification_secrets`, none of which carries a path or a credential. This section is
  // never changed. Blocks in file-system calls.
  Result<NotificationConfig> with_local_notification_credentials() const;
};

}  // namespace velmora::config
