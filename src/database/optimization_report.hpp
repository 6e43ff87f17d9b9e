#pragma once
// The database optimization report of one project: the database its local server uses (from the
// server run configuration and database-config.xml), the entity metadata, the local SQL
// configuration, the candidate cleanup plans and warnings. Reads files only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/sections.hpp"
#include "database/metadata_catalog.hpp"
#include "error/result.hpp"
#include "project/zedorizid_project.hpp"

namespace velmora::database {

enum class DatabaseDialect { H2, SqlServer, Generic };
// Trimmed and ASCII lower-cased: "h2", "sqlserver", anything else Generic.
DatabaseDialect dialect_from_db_type(std::string_view db_type);

struct DatabaseRuntime {
  std::string run_configuration;
  std::string environment;
  std::string db_type;            // as written; "unknown" when absent
  std::string connection_source;  // a dbcp pool's jdbc-url or a jndi pool's datasource-name
  std::string database_name;
  std::optional<std::string> server_host;
  std::optional<std::uint16_t> server_port;
};

struct ParsedJdbcUrl {
  std::optional<std::string> server_host;
  std::optional<std::uint16_t> server_port;
  std::string database_name;
};

struct SqlPlan {
  std::string name;
  std::string scope;
  std::vector<std::string> validation_sql;
  std::vector<std::string> candidate_sql;
  std::vector<std::string> notes;
  bool review_required = true;
};

struct DatabaseOptimizationReport {
  std::filesystem::path project_root;
  DatabaseRuntime runtime;
  MetadataCatalog metadata;
  config::SqlConfig sql;
  std::vector<SqlPlan> plans;
  std::vector<std::string> warnings;
};

Result<DatabaseOptimizationReport> build_report(const project::ZedorizidProject& project);
// The report's text form, every line ending with a line feed.
std::string render_report(const DatabaseOptimizationReport& report);
// Writes render_report to standard output.
void print_report(const DatabaseOptimizationReport& report);
ParsedJdbcUrl parse_jdbc_url(std::string_view url);

// The `optimize-database` body: builds and prints the report.
Status optimize(const std::filesystem::path& project_root);

}  // namespace velmora::database
