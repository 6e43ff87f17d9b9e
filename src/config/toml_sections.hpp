#pragma once
// Strict readers of the configuration file's sections (internal to src/config).

#include <vector>

#include "config/app_config.hpp"
#include "config/toml_strict.hpp"

namespace velmora::config::detail {

Read<NotificationConfig> read_notification_config(const toml::node& node);
Read<MonitoringConfig> read_monitoring_config(const toml::node& node);
Read<std::vector<ProjectConfig>> read_projects(const toml::node& node);
Read<SqlConfig> read_sql_config(const toml::node& node);
Read<BackupConfig> read_backup_config(const toml::node& node);
Read<WebDriverConfig> read_webdriver_config(const toml::node& node);
// The whole document: exactly the six root keys, each handed to its section's reader.
Read<AppConfig> read_app_config(const toml::table& root);

}  // namespace velmora::config::detail
