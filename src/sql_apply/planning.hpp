#pragma once
// `plan-sql-bundle`: which database a bundle would run against and how (a SQL Server target
// through the pinned sqlcmd, or the project's file H2 database through its Java and H2 JAR), the
// scripts read and hashed, all of it stored as a single-use pending plan and returned with its
// approval digest. The same selections run again at apply time, where the comparisons refuse a
// plan whose selection changed since approval.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/database_target.hpp"
#include "database/h2_bundle/runtime.hpp"
#include "database_restore/h2_target.hpp"
#include "database_restore/server_stop_guard.hpp"
#include "error/result.hpp"
#include "local_sql_server_tls/tls_policy.hpp"
#include "sql_apply/bundle_scripts.hpp"
#include "sql_apply/plan_records.hpp"

namespace velmora::sql_apply {

struct SqlApplyPlanRequest {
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
  bool allow_remote_target = false;
};

// The services planning and the runners reach outside the engine through; tests put their own in.
struct SqlApplyServices {
  const local_sql_server_tls::LocalSqlServerTargetInspector& inspector;
  const database_restore::ServerStopGuard& server_guard;
  static const SqlApplyServices& production();
};

struct SqlApplyAuth {
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool integrated = false;
};

struct ResolvedSqlApplySelection {
  std::filesystem::path project_root;  // canonical
  std::string application_name;
  std::string environment;
  SqlApplyPlanTarget target;
  SqlApplyAuth auth;
  std::optional<local_sql_server_tls::LocalSqlServerTargetIdentity> local_target_identity;
};

struct ResolvedH2SqlApplySelection {
  std::filesystem::path project_root;
  std::string application_name;
  std::string environment;
  database_restore::SupportedH2Database database;
  database::h2_bundle::H2RuntimeIdentity runtime;
  SqlApplyPlanTarget target;
  SqlApplyPlanH2 files;
};

Result<SqlApplyPlan> plan_sql_bundle(const SqlApplyPlanRequest& request, const SqlApplyServices& services);
Result<SqlApplyPlan> plan_sql_bundle(const SqlApplyPlanRequest& request);

Result<ResolvedSqlApplySelection> resolve_sql_apply_selection(
    const std::filesystem::path& project_root, std::string_view application_name, std::string_view environment,
    const std::optional<std::string>& sql_user, const std::optional<std::string>& sql_password,
    bool trusted_connection, bool allow_remote_target,
    const local_sql_server_tls::LocalSqlServerTargetInspector& inspector);

SqlApplyAuth resolve_sql_apply_auth(const std::optional<std::string>& sql_user,
                                    const std::optional<std::string>& sql_password, bool trusted_connection,
                                    const backup::DatabaseConnection& connection);

bool is_loopback_database_host(std::string_view host);

Result<ResolvedH2SqlApplySelection> resolve_h2_sql_apply_selection(
    const std::filesystem::path& project_root, std::string_view application_name, std::string_view environment,
    const std::optional<std::filesystem::path>& java_path, const std::optional<std::filesystem::path>& h2_jar_path,
    const database_restore::ServerStopGuard& server_guard);

Result<SqlApplyPlanExecutor> h2_executor_plan(const database::h2_bundle::H2RuntimeIdentity& runtime);
Result<SqlApplyPlanH2File> h2_runtime_plan_file(const database::h2_bundle::H2RuntimeFileIdentity& file);
Result<SqlApplyPlanH2File> h2_database_plan_file(const database_restore::SupportedH2Database& database);

Status validate_plan_selection(const SqlApplyPlan& plan,
                               const std::optional<local_sql_server_tls::LocalSqlServerTargetIdentity>& stored_identity,
                               const ResolvedSqlApplySelection& selection, SqlApplyBundle bundle);
Status validate_h2_plan_selection(const SqlApplyPlan& plan, const ResolvedH2SqlApplySelection& selection,
                                  SqlApplyBundle bundle);

}  // namespace velmora::sql_apply
