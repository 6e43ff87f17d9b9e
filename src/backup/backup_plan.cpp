/*
 * Turns a project's run configurations and database settings into a backup plan and writes it to
 * standard output as text. Control runs one way: run() has build_backup_plan() resolve the active
 * environment, then that environment's database target, then the steps for its backend, and
 * print_plan() writes what render_plan() makes of the result. Each stage needs the value of the
 * one before, and the first failure goes back to the caller before anything is printed. No state
 * is shared between calls.
 */
#include "backup/backup_plan.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "paths/display.hpp"
#include "project/zedorizid_project.hpp"

namespace velmora::backup {
namespace {

// A value as the plan's debug form shows it: in double quotes, with backslashes, double quotes
// and control characters escaped, so a step stays one line.
std::string debug_quoted(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    // Where char is signed, a UTF-8 byte from 0x80 up would be negative and pass the "below 0x20"
    // test; as unsigned it falls through and is copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string debug_quoted_path(const std::filesystem::path& path) { return debug_quoted(paths::display(path)); }

// Inside [...] a "]" is written twice, inside N'...' a "'": a database name or path holding one
// would otherwise end the identifier or the string and add its own SQL.
std::string doubled(std::string_view value, char special) {
  std::string out;
  for (const char c : value) {
    out += c;
    if (c == special) out += c;
  }
  return out;
}

std::string step_text(const BackupStep& step) {
  if (const auto* copy = std::get_if<CopyH2Database>(&step)) {
    return fmt::format("CopyH2Database {{ source: {}, destination: {} }}", debug_quoted(copy->source),
                       debug_quoted_path(copy->destination));
  }
  if (const auto* script = std::get_if<RunH2Script>(&step)) {
    // The JDBC URL is kept as configured in the step and may hold a password, so it is redacted
    // here, at the point of display.
    return fmt::format("RunH2Script {{ jdbc_url: {}, destination: {} }}", debug_quoted(redact_jdbc_url(script->jdbc_url)),
                       debug_quoted_path(script->destination));
  }
  // The last alternative is taken without a test: a new BackupStep type needs its own branch
  // above, or std::get throws std::bad_variant_access for it.
  const auto& backup = std::get<RunSqlServerBackup>(step);
  return fmt::format("RunSqlServerBackup {{ server: {}, database_name: {}, backup_file: {}, script: {} }}",
                     debug_quoted(backup.server), debug_quoted(backup.database_name), debug_quoted_path(backup.backup_file),
                     debug_quoted(backup.script));
}

}  // namespace

Result<std::vector<BackupStep>> build_backup_steps(const std::filesystem::path& project_root,
                                                   const DatabaseTarget& target) {
  const std::filesystem::path folder = project_root / "backup" / target.environment;
  const DatabaseConnection& connection = target.connection;
  if (target.backend.is_sql_server()) {
    if (!connection.host) {
      return VelmoraError::message(fmt::format("sql server host is missing for environment `{}`", target.environment));
    }
    if (!connection.database_name) {
      return VelmoraError::message(
          fmt::format("sql server database name is missing for environment `{}`", target.environment));
    }
    // A port is joined with a comma, not the colon of the JDBC URL: host db1 with port 1433 gives
    // "db1,1433".
    const std::string server =
        connection.port ? fmt::format("{},{}", *connection.host, *connection.port) : *connection.host;
    const std::filesystem::path file = folder / (*connection.database_name + ".bak");
    // Each value is doubled for its own delimiter: a database a]b is written [a]]b], and a folder
    // it's inside the path becomes it''s. The step's database_name and backup_file keep the
    // undoubled values.
    std::string script = fmt::format("BACKUP DATABASE [{}] TO DISK = N'{}' WITH INIT, COMPRESSION, STATS = 10;",
                                     doubled(*connection.database_name, ']'), doubled(paths::display(file), '\''));
    return std::vector<BackupStep>{RunSqlServerBackup{server, *connection.database_name, file, std::move(script)}};
  }
  if (target.backend.is_h2()) {
    if (connection.h2_database) {
      const std::filesystem::path source(*connection.h2_database);
      std::string name = source.filename().string();
      // A source without a usable last component still needs a file name: "/data/pc" gives
      // "pc.bak", while "/data/" has an empty filename and gives "h2.mv.db.bak".
      if (name.empty() || name == "." || name == ".." || source.filename() == source.root_path()) name = "h2.mv.db";
      return std::vector<BackupStep>{CopyH2Database{*connection.h2_database, folder / (name + ".bak")}};
    }
    // Reached when parse_connection() set no h2_database, as for a URL with neither the file nor
    // the memory prefix; the whole URL is then the only handle on the database.
    return std::vector<BackupStep>{RunH2Script{connection.jdbc_url, folder / "h2-script.sql"}};
  }
  return VelmoraError::message(
      fmt::format("unsupported database backend `{}` for backup planning", target.backend.unknown_type));
}

Result<BackupPlan> build_backup_plan(const std::filesystem::path& project_root,
                                     const std::optional<config::AppConfig>& config) {
  const project::ZedorizidProject project(project_root);
  ActiveEnvironment active = TRY(resolve_active_environment(project, std::nullopt));
  DatabaseTarget target = TRY(resolve_database_target(project, active.environment));
  BackupSchedule schedule = BackupSchedule::OnServerRestart;
  // The configuration affects nothing but the cadence: without one, or with backups disabled or
  // another cadence, the plan stays at OnServerRestart.
  if (config && config->backup.enabled && config->backup.cadence == config::BackupCadence::daily) {
    schedule = BackupSchedule::Daily;
  }
  // The steps must be built before the return below moves target into the plan. Moving
  // active.environment there is harmless to the target, which holds its own copy of the name.
  std::vector<BackupStep> steps = TRY(build_backup_steps(project_root, target));
  return BackupPlan{project_root,
                    std::move(active.run_configuration),
                    std::move(active.environment),
                    std::move(active.run_configuration_source),
                    std::move(target),
                    std::move(steps),
                    schedule};
}

std::string render_plan(const BackupPlan& plan) {
  std::string out = fmt::format("Backup plan for {}\n", paths::display(plan.project_root));
  out += fmt::format("Run configuration: {} -> {}\n", plan.run_configuration, plan.environment);
  out += fmt::format("Cadence: {}\n", plan.schedule == BackupSchedule::Daily ? "Daily" : "OnServerRestart");
  out += fmt::format("Backend: {}\n", plan.target.backend.debug_text());
  for (const auto& step : plan.steps) out += "Step: " + step_text(step) + "\n";
  return out;
}

void print_plan(const BackupPlan& plan) {
  const std::string text = render_plan(plan);
  std::size_t written = 0;
  while (written < text.size()) {
    // write() may take only part of the text, so the loop goes on from the count already written.
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (n <= 0) {
      // An interrupted call wrote nothing and is repeated; any other error, or a count of zero,
      // ends the output without a report to the caller.
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

Status run(const std::filesystem::path& project_root) {
  print_plan(TRY(build_backup_plan(project_root, std::nullopt)));
  return ok();
}

}  // namespace velmora::backup
