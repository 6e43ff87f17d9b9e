#include "database/optimization_report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "backup/database_target.hpp"
#include "config/app_config.hpp"
#include "database/retention_plans.hpp"
#include "paths/display.hpp"
#include "project/vm_parameters.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::database {
namespace {

namespace fs = std::filesystem;

bool queryable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string attribute_or(const xml_metadata::Node& node, std::string_view name, std::string_view fallback) {
  return std::string(node.attribute(name).value_or(fallback));
}

Result<DatabaseRuntime> read_runtime(const project::ZedorizidProject& project) {
  auto configuration = project.find_run_configuration("Server");
  if (!configuration) configuration = project.find_run_configuration("TestServer");
  if (!configuration) return std::move(configuration).error();
  const std::string context = paths::display(configuration->source_path);
  if (!configuration->vm_parameters) return VelmoraError::MissingProperty{"VM_PARAMETERS", context};
  auto environment = project::extract_vm_property(*configuration->vm_parameters, "gw.pc.env");
  if (!environment) return VelmoraError::MissingProperty{"gw.pc.env", context};

  const fs::path file = project.database_config_xml();
  const xml_metadata::Document document = TRY(backup::parse_database_config(file));
  const std::optional<xml_metadata::Node> database = backup::first_policycenter_database(document, *environment);
  if (!database) {
    return VelmoraError::message(
        fmt::format("database configuration for env `{}` was not found in {}", *environment, paths::display(file)));
  }
  DatabaseRuntime runtime;
  runtime.run_configuration = configuration->name;
  runtime.environment = std::move(*environment);
  runtime.db_type = attribute_or(*database, "dbtype", "unknown");
  if (auto pool = database->first_child_element("dbcp-connection-pool")) {
    runtime.connection_source = attribute_or(*pool, "jdbc-url", "");
    ParsedJdbcUrl parsed = parse_jdbc_url(runtime.connection_source);
    runtime.server_host = std::move(parsed.server_host);
    runtime.server_port = parsed.server_port;
    runtime.database_name = std::move(parsed.database_name);
  } else if (auto jndi = database->first_child_element("jndi-connection-pool")) {
    runtime.connection_source = attribute_or(*jndi, "datasource-name", "");
  } else {
    return VelmoraError::message(fmt::format("unsupported database node in {}", paths::display(file)));
  }
  return runtime;
}

// The first of velmora.toml, .velmora.toml and config/velmora.toml in the project root that exists.
Result<config::SqlConfig> read_sql_config(const fs::path& root) {
  for (const fs::path& candidate : {root / "velmora.toml", root / ".velmora.toml", root / "config" / "velmora.toml"}) {
    if (!queryable(candidate)) continue;
    return TRY(config::AppConfig::load(candidate)).sql;
  }
  return config::SqlConfig{true, {}};
}

}  // namespace

DatabaseDialect dialect_from_db_type(std::string_view db_type) {
  const std::string folded = text::ascii_lower(text::trim(db_type));
  if (folded == "h2") return DatabaseDialect::H2;
  if (folded == "sqlserver") return DatabaseDialect::SqlServer;
  return DatabaseDialect::Generic;
}

ParsedJdbcUrl parse_jdbc_url(std::string_view url) {
  ParsedJdbcUrl parsed;
  if (auto server = backup::sqlserver_url_server(url)) {
    parsed.server_host = std::move(server->host);
    parsed.server_port = text::parse_decimal<std::uint16_t>(server->port_digits, text::PlusSign::accepted);
  }
  parsed.database_name = backup::jdbc_database_name_property(url).value_or("");
  return parsed;
}

Result<DatabaseOptimizationReport> build_report(const project::ZedorizidProject& project) {
  DatabaseOptimizationReport report;
  report.runtime = TRY(read_runtime(project));
  if (project.root().empty()) return VelmoraError::message("project root is empty");
  report.metadata = TRY(inspect_metadata(project.root()));
  report.sql = TRY(read_sql_config(project.root()));
  report.plans = report_plans(project.root(), report.runtime, report.metadata, report.sql);
  const std::string_view db_type = report.runtime.db_type;
  if (text::trim(db_type).empty() || (db_type.size() == 7 && text::ascii_iequals(db_type, "unknown"))) {
    report.warnings.emplace_back("Database type was not recognized from database-config.xml.");
  }
  if (report.metadata.entities.empty()) {
    report.warnings.emplace_back("No metadata entities were discovered under config/metadata/entity.");
  }
  if (report.sql.update_vcs_files) {
    report.warnings.emplace_back(
        "VCS refresh is enabled; destructive scripts should still be reviewed before execution.");
  }
  report.project_root = project.root();
  return report;
}

std::string render_report(const DatabaseOptimizationReport& report) {
  std::string out;
  const auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  const DatabaseRuntime& runtime = report.runtime;
  line("Database optimization report");
  line("Project: " + paths::display(report.project_root));
  line("Environment: " + runtime.environment);
  line("Database type: " + runtime.db_type);
  line("Database name: " + runtime.database_name);
  if (runtime.server_host) {
    line("Server: " + *runtime.server_host + (runtime.server_port ? ":" + std::to_string(*runtime.server_port) : ""));
  }
  line("Metadata root: " + paths::display(report.metadata.metadata_root));
  line("Discovered entities: " + std::to_string(report.metadata.entities.size()));
  if (!report.warnings.empty()) {
    line("Warnings:");
    for (const auto& warning : report.warnings) line("- " + warning);
  }
  line("SQL config:");
  line(std::string("- VCS refresh: ") + (report.sql.update_vcs_files ? "enabled" : "disabled"));
  if (report.sql.pre_server_commands.empty()) {
    line("- Pre-server SQL commands: none");
  } else {
    line("- Pre-server SQL commands:");
    for (const auto& command : report.sql.pre_server_commands) line("  " + command);
  }
  for (const auto& plan : report.plans) {
    line("Plan: " + plan.name);
    line("Scope: " + plan.scope);
    line(std::string("Review required: ") + (plan.review_required ? "true" : "false"));
    for (const auto& note : plan.notes) line("- " + note);
    if (!plan.validation_sql.empty()) {
      line("Validation SQL:");
      for (const auto& statement : plan.validation_sql) line(statement);
    }
    if (!plan.candidate_sql.empty()) {
      line("Candidate SQL:");
      for (const auto& statement : plan.candidate_sql) line(statement);
    }
  }
  return out;
}

void print_report(const DatabaseOptimizationReport& report) {
  const std::string text = render_report(report);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // a closed standard output: printing can't fail
    }
    written += static_cast<std::size_t>(n);
  }
}

Status optimize(const std::filesystem::path& project_root) {
  const DatabaseOptimizationReport report = TRY(build_report(project::ZedorizidProject(project_root)));
  print_report(report);
  return ok();
}

}  // namespace velmora::database
