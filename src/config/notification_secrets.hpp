#pragma once
// The notification secrets file: Telegram credentials kept out of the configuration file, in
// an owner-only TOML file (at most 256 KiB) that the engine only reads.
//
// These records hold credentials: they have no printable rendering on purpose. No error of
// this file's loading ever carries its path or any of its content.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::config {

struct TelegramSecrets {
  std::optional<std::string> bot_token;
  std::optional<std::string> chat_id;
  std::optional<std::string> auth_token;

  bool operator==(const TelegramSecrets&) const = default;
};

struct NotificationSecrets {
  TelegramSecrets telegram;

  bool operator==(const NotificationSecrets&) const = default;
};

// Name of the environment variable consulted when the configuration names no secrets file.
inline constexpr const char* notification_secrets_path_variable = "VELMORA_NOTIFICATION_SECRETS_PATH";

// Largest accepted secrets file, in bytes.
inline constexpr std::uint64_t notification_secrets_max_bytes = 262'144;

// Reads the secrets file named by `secrets_path`, else by VELMORA_NOTIFICATION_SECRETS_PATH
// (set but empty counts as set). Returns nothing, without touching the file system, when
// neither names one. The file is read through the private confined read: a regular,
// single-link, 0600 file of the effective user in a 0700 directory of theirs, unchanged while
// read. Fails with `Io` when a relative path meets an unavailable working directory, otherwise
// with one fixed `Message` ("notification secrets file ..."). Blocks in file-system calls.
Result<std::optional<NotificationSecrets>> load_notification_secrets(
    const std::optional<std::filesystem::path>& secrets_path);

// Reads secrets file text strictly (only `telegram` with `bot_token`, `chat_id`,
// `auth_token`, all strings). Any failure is the `Message` "notification secrets file is
// invalid". The text must already be valid UTF-8.
Result<NotificationSecrets> parse_notification_secrets(std::string_view text);

}  // namespace velmora::config
