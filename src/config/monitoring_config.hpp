#pragma once
// The `monitoring` section of the configuration file: startup-monitor timing, polling and
// notification limits, explicit server log locations and per-project-root overrides.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::config {

struct MonitoringLogsConfig {
  std::vector<std::filesystem::path> server_log_paths;
  std::vector<std::string> server_log_globs;

  bool operator==(const MonitoringLogsConfig&) const = default;
};

struct MonitoringConfig {
  bool enabled = false;
  std::uint64_t startup_timeout_seconds = 300;
  std::uint64_t process_attach_timeout_seconds = 3;
  std::uint64_t poll_interval_ms = 1000;
  std::uint64_t debounce_seconds = 30;
  std::uint32_t max_notifications_per_minute = 5;
  bool detailed_messages = false;
  bool detailed_push = false;
  MonitoringLogsConfig logs;
  // Keyed by the text of a project root, in byte-wise key order, keys kept as written.
  std::map<std::string, std::string> company_overrides;
  std::map<std::string, bool> detailed_message_overrides;
  std::map<std::string, bool> notification_delivery_overrides;
  // Never read from the file: the loader sets it to the absolute path of the file it loaded.
  std::optional<std::filesystem::path> config_path;

  bool operator==(const MonitoringConfig&) const = default;

  // Whether detailed messages apply to the project at `root`: an override for the root (its
  // exact text, its canonical path's text, or the first key in key order that resolves to the
  // same canonical path), else `detailed_messages`. Never fails: a path that can't be
  // resolved simply doesn't match. Blocks in path resolution (one call per non-blank key at
  // worst).
  bool detailed_messages_for_project_root(const std::optional<std::filesystem::path>& root) const;

  // Whether notifications of the project at `root` are delivered: the override found as above,
  // else true.
  bool notification_delivery_enabled_for_project_root(const std::optional<std::filesystem::path>& root) const;
};

}  // namespace velmora::config
