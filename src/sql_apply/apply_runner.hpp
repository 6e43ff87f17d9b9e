#pragma once
// `apply-sql-bundle`: the approved plan of a digest run exactly once, script by script through
// the pinned sqlcmd copy for a SQL Server plan, or as one RunScript session on the project's Java
// and the pinned H2 JAR copy for an H2 plan, reporting through the job status record and
// stopping on a cancel request.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "sql_apply/bound_snapshots.hpp"
#include "sql_apply/job_status.hpp"
#include "sql_apply/planning.hpp"

namespace velmora::sql_apply {

inline constexpr int kCancelPollMillis = 250;

struct SqlApplyJobRequest {
  std::filesystem::path project_root;
  std::string application_name;
  std::string env;
  SqlApplyBundle bundle = SqlApplyBundle::mini;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::filesystem::path> sqlcmd_path;
  std::optional<std::filesystem::path> java_path;
  std::optional<std::filesystem::path> h2_jar_path;
  std::optional<std::string> sql_user;
  std::optional<std::string> sql_password;  // from the environment only
  bool trusted_connection = false;
  std::string approval_digest;
  bool allow_remote_target = false;
};

Result<SqlApplyJobStatus> apply_sql_bundle(const SqlApplyJobRequest& request, const SqlApplyServices& services);
Result<SqlApplyJobStatus> apply_sql_bundle(const SqlApplyJobRequest& request);

Result<SqlApplyJobStatus> run_sql_server_apply_job_with_executor_snapshot_hook_and_inspector(
    const SqlApplyJobRequest& request, const std::filesystem::path& status_path, const SqlApplyServices& services);
Result<SqlApplyJobStatus> run_h2_apply_job_with_runtime_snapshot_hook(const SqlApplyJobRequest& request,
                                                                      const std::filesystem::path& status_path,
                                                                      const SqlApplyServices& services);

// True when the script ran and sqlcmd exited 0, false when it stopped on a cancel request.
Result<bool> run_sqlcmd_script(const BoundSqlcmdExecutable& sqlcmd, const std::string& server,
                               const std::string& database, const SqlApplyAuth& auth, bool trust_server_certificate,
                               const PreparedSqlApplyScript& script, const std::filesystem::path& status_path,
                               SqlApplyJobStatus& record);

// The scripts joined, each starting on a new line.
Result<std::string> combine_h2_script_bundle(const std::vector<PreparedSqlApplyScript>& scripts);
Result<bool> run_h2_script_bundle(const BoundH2JavaExecutable& java, const BoundH2JarSnapshot& jar,
                                  const database_restore::SupportedH2Database& database,
                                  const std::vector<PreparedSqlApplyScript>& scripts,
                                  const std::filesystem::path& status_path, SqlApplyJobStatus& record);

}  // namespace velmora::sql_apply
