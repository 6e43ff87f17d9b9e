#pragma once
// The `backup` plan of a project's active database: the run configuration that selects the
// environment, its database, the cadence and the one step (a SQL Server BACKUP DATABASE, a copy of
// the H2 database file, or an H2 script export) with the file it would produce. Plans and prints
// only: no SQL runs, no file is copied, no folder is made.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backup/database_target.hpp"
#include "config/app_config.hpp"
#include "error/result.hpp"

namespace velmora::backup {

enum class BackupSchedule { OnServerRestart, Daily };

struct CopyH2Database {
  std::string source;
  std::filesystem::path destination;
  bool operator==(const CopyH2Database&) const = default;
};
struct RunH2Script {
  std::string jdbc_url;
  std::filesystem::path destination;
  bool operator==(const RunH2Script&) const = default;
};
struct RunSqlServerBackup {
  std::string server;
  std::string database_name;
  std::filesystem::path backup_file;
  std::string script;
  bool operator==(const RunSqlServerBackup&) const = default;
};
using BackupStep = std::variant<CopyH2Database, RunH2Script, RunSqlServerBackup>;

struct BackupPlan {
  std::filesystem::path project_root;
  std::string run_configuration;
  std::string environment;
  std::filesystem::path run_configuration_source;
  DatabaseTarget target;
  std::vector<BackupStep> steps;
  BackupSchedule schedule = BackupSchedule::OnServerRestart;
};

Result<BackupPlan> build_backup_plan(const std::filesystem::path& project_root,
                                     const std::optional<config::AppConfig>& config);
Result<std::vector<BackupStep>> build_backup_steps(const std::filesystem::path& project_root,
                                                   const DatabaseTarget& target);
// The plan's lines, each ending with a line feed.
std::string render_plan(const BackupPlan& plan);
void print_plan(const BackupPlan& plan);
// The `backup` subcommand: builds the plan with no configuration and prints it.
Status run(const std::filesystem::path& project_root);

}  // namespace velmora::backup
