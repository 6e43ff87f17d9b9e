#pragma once
// The small sections of the configuration file: known projects, endpoint-update (SQL)
// settings, automatic database backups and browser automation. Values are checked for type
// only: empty texts, relative paths and paths that don't exist are kept as written.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::config {

struct ProjectConfig {
  std::string name;
  std::filesystem::path root;  // as written, never resolved
  std::optional<std::string> application_name;

  bool operator==(const ProjectConfig&) const = default;
};

struct SqlConfig {
  bool update_vcs_files = true;
  std::vector<std::string> pre_server_commands;

  bool operator==(const SqlConfig&) const = default;
};

enum class BackupCadence { daily, on_server_restart };

struct BackupConfig {
  bool enabled = false;
  BackupCadence cadence = BackupCadence::on_server_restart;

  bool operator==(const BackupConfig&) const = default;
};

struct WebDriverConfig {
  bool enabled = false;
  std::optional<std::string> browser_override;
  std::optional<std::filesystem::path> chromedriver_directory;

  bool operator==(const WebDriverConfig&) const = default;
};

}  // namespace velmora::config
