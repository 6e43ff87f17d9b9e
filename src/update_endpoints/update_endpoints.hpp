#pragma once
// The endpoint update: the endpoint SQL script of one Application's environment, refreshed from
// version control when asked, applied with sqlcmd to that environment's SQL Server database.
//
// Steps run one after another and the first failure ends the command; nothing is rolled back
// (a refresh that succeeded stays when sqlcmd fails). The external programs have no time limit,
// since a long script is legitimate, but each leads a process group of its own that SIGINT or
// SIGTERM of the engine ends (process::request_build_interruption: SIGTERM to the group, SIGKILL a
// second later), and git gets no terminal to prompt on.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/sections.hpp"
#include "error/result.hpp"
#include "process/command_spec.hpp"
#include "process/process_output.hpp"
#include "project/zedorizid_project.hpp"

namespace velmora::update_endpoints {

struct UpdateEndpointsRequest {
  std::string project_root;
  std::string application_name;
  config::SqlConfig sql;  // only update_vcs_files is read; pre_server_commands stays empty here
  std::optional<std::string> endpoints_script_prefix;
};

struct ApplicationRunConfiguration {
  std::filesystem::path run_configuration_file;
  std::string application_name;
  std::string vm_parameters;
  std::string environment;  // gw.pc.env
  std::optional<std::string> main_class;
};

struct DatabaseTarget {
  std::filesystem::path configuration_file;
  std::string environment;
  std::string server;  // host, or "host,port"
  std::string database;
};

struct VcsUpdateReport {
  project::VcsKind kind = project::VcsKind::None;
  std::vector<std::string> command;
  process::ProcessOutput output;
};

struct ScriptRun {
  std::vector<std::string> command;
  process::ProcessOutput output;
};

struct UpdateEndpointsReport {
  std::string project_root;
  ApplicationRunConfiguration application;
  DatabaseTarget database;
  std::filesystem::path endpoint_script;
  ScriptRun script_run;
  std::optional<VcsUpdateReport> version_control_update;
  project::VcsKind version_control_kind = project::VcsKind::None;
};

struct SqlServerAddress {
  std::string server;
  std::string database;
};

Result<UpdateEndpointsReport> run(const UpdateEndpointsRequest& request);

// The named run configuration with its VM_PARAMETERS and their gw.pc.env.
Result<ApplicationRunConfiguration> load_application_configuration(const project::ZedorizidProject& project,
                                                                   std::string_view application_name);
// The first PolicyCenterDatabase element of the environment in database-config.xml and the first
// connection pool with a jdbc-url inside it.
Result<DatabaseTarget> load_database_target(const project::ZedorizidProject& project, std::string_view environment);
Result<SqlServerAddress> parse_sqlserver_jdbc_url(std::string_view url);
// "{prefix}EndpointsQuery.sql", else "{prefix}EndpointQuery.sql": the first that is a regular file.
Result<std::filesystem::path> find_endpoint_sql_file(const std::filesystem::path& endpoints_dir,
                                                     const std::optional<std::string>& prefix,
                                                     std::string_view environment);
// The file-name prefix: the given one trimmed when not blank, else the environment trimmed with its
// first character in upper case (full Unicode mapping) and the rest in lower case.
std::string endpoint_script_prefix(const std::optional<std::string>& prefix, std::string_view environment);
Result<VcsUpdateReport> update_vcs_files(const project::ZedorizidProject& project,
                                         const std::filesystem::path& script, project::VcsKind kind);
Result<ScriptRun> run_sqlcmd(const DatabaseTarget& target, const std::filesystem::path& script);

// GIT, TF_EXE and SQLCMD when set (even empty) and valid Unicode, else "git", "tf", "sqlcmd".
std::string resolve_git_executable();
std::string resolve_tf_executable();
std::string resolve_sqlcmd_executable();

std::vector<std::string> command_snapshot(const process::CommandSpec& spec);

}  // namespace velmora::update_endpoints
