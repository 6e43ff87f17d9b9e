#pragma once
// The engine's configuration file (TOML) and its strict, all-or-nothing loader.
//
// AppConfig holds the notification credentials that a file may carry inline, so it has no
// printable rendering.

#include <filesystem>
#include <string_view>
#include <vector>

#include "config/monitoring_config.hpp"
#include "config/notification_config.hpp"
#include "config/sections.hpp"
#include "error/result.hpp"

namespace velmora::config {

struct AppConfig {
  std::vector<ProjectConfig> projects;
  SqlConfig sql;
  NotificationConfig notifications;
  MonitoringConfig monitoring;
  BackupConfig backup;
  WebDriverConfig webdriver;

  bool operator==(const AppConfig&) const = default;

  // Reads the file at `path` (absolute, or relative to the working directory) through the
  // confined read, at most 1 MiB, then strictly as TOML. A file that carries any Telegram
  // credential inline must also be private (0600 in a 0700 directory of ours) and read the
  // same a second time. Relative `notifications.secrets_path` is made absolute against the
  // file's directory; `monitoring.config_path` is set to the absolute path. Fails with the
  // confined read's error, `MissingFile`, `Io` (no working directory) or a fixed `Message`
  // that never quotes the file's content. Writes nothing. Blocks in file-system calls.
  static Result<AppConfig> load(const std::filesystem::path& path);

  // Reads configuration text strictly (every key known, every value of its type and range).
  // Any failure is the `Message` "app config is invalid"; the TOML reader's own text is
  // dropped. The text must already be valid UTF-8.
  static Result<AppConfig> from_toml(std::string_view text);
};

// An absolute path: `path` itself when absolute, else the working directory joined with it
// lexically (nothing normalised, resolved or checked). Fails with `Io` when the working
// directory can't be obtained.
Result<std::filesystem::path> absolute_local_path(const std::filesystem::path& path);

}  // namespace velmora::config
