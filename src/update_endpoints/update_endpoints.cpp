#include "update_endpoints/update_endpoints.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>

#include "backup/database_target.hpp"
#include "paths/display.hpp"
#include "process/bounded_capture.hpp"
#include "process/bounded_run.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/cancellation_marker.hpp"
#include "project/vm_parameters.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::update_endpoints {
namespace {

std::string executable_from(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::string(fallback);
  return value;
}

// The program in a process group of its own, which the engine's SIGINT or SIGTERM ends (with
// whatever it started); no deadline. A non-zero exit is the program's CommandFailed.
Result<process::ProcessOutput> run_external(const process::CommandSpec& spec) {
  process::GroupInterruption interruption;
  interruption.interrupt.checkpoint = [] { return process::build_interruption_requested(); };
  process::ProcessOutput output = TRY(process::run_std_command_bounded(process::prepare_command(spec), spec.program,
                                                                       process::command_capture_limit, interruption));
  if (interruption.fired) {
    return VelmoraError::message(fmt::format("endpoint update was interrupted while `{}` ran", spec.program));
  }
  if (output.status != 0) {
    return VelmoraError::CommandFailed{
        spec.program, output.status,
        process::combine_streams(std::move(output.stdout_text), std::move(output.stderr_text))};
  }
  return output;
}

bool exists_with_metadata(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string resolve_git_executable() { return executable_from("GIT", "git"); }
std::string resolve_tf_executable() { return executable_from("TF_EXE", "tf"); }
std::string resolve_sqlcmd_executable() { return executable_from("SQLCMD", "sqlcmd"); }

std::vector<std::string> command_snapshot(const process::CommandSpec& spec) {
  std::vector<std::string> line{spec.program};
  line.insert(line.end(), spec.args.begin(), spec.args.end());
  return line;
}

Result<ApplicationRunConfiguration> load_application_configuration(const project::ZedorizidProject& project,
                                                                   std::string_view application_name) {
  const project::IdeaRunConfiguration configuration = TRY(project.find_run_configuration(application_name));
  const std::string file = paths::display(configuration.source_path);
  if (!configuration.vm_parameters) return VelmoraError::MissingProperty{"VM_PARAMETERS", file};
  auto environment = project::extract_vm_property(*configuration.vm_parameters, "gw.pc.env");
  if (!environment) return VelmoraError::MissingProperty{"gw.pc.env", file};
  return ApplicationRunConfiguration{configuration.source_path, std::string(application_name),
                                     *configuration.vm_parameters, std::move(*environment),
                                     configuration.main_class_name};
}

Result<DatabaseTarget> load_database_target(const project::ZedorizidProject& project, std::string_view environment) {
  const std::filesystem::path file = project.database_config_xml();
  const xml_metadata::Document document = TRY(backup::parse_database_config(file));
  const std::optional<xml_metadata::Node> database = backup::first_policycenter_database(document, environment);
  if (!database) {
    return VelmoraError::message(
        fmt::format("database node not found for env `{}` in {}", environment, paths::display(file)));
  }
  std::optional<std::string_view> url;
  for (const auto node : database->descendants()) {
    if (!node.has_local_name("dbcp-connection-pool")) continue;
    if (auto value = node.attribute("jdbc-url")) {
      url = value;
      break;
    }
  }
  if (!url) {
    return VelmoraError::message(
        fmt::format("dbcp-connection-pool node not found for env `{}` in {}", environment, paths::display(file)));
  }
  SqlServerAddress address = TRY(parse_sqlserver_jdbc_url(*url));
  return DatabaseTarget{file, std::string(environment), std::move(address.server), std::move(address.database)};
}

Result<SqlServerAddress> parse_sqlserver_jdbc_url(std::string_view url) {
  const auto server = backup::sqlserver_url_server(url);
  if (!server) return VelmoraError::message("cannot parse SQL Server host from the selected JDBC target");
  SqlServerAddress address;
  address.server = server->port_digits.empty() ? server->host : server->host + "," + server->port_digits;
  address.database = backup::jdbc_database_name_property(url).value_or("");
  if (address.database.empty()) return VelmoraError::message("DatabaseName is missing from the selected JDBC target");
  return address;
}

std::string endpoint_script_prefix(const std::optional<std::string>& prefix, std::string_view environment) {
  if (prefix && !text::trim(*prefix).empty()) return std::string(text::trim(*prefix));
  const std::string_view trimmed = text::trim(environment);
  if (trimmed.empty()) return {};
  char32_t first = 0;
  const std::size_t length = text::decode_one(trimmed, &first);
  // An environment that doesn't start with a whole character keeps its first byte as it is.
  if (length == 0) return std::string(trimmed.substr(0, 1)) + text::unicode_lower(trimmed.substr(1));
  std::string out;
  text::append_unicode_upper(out, first);
  out += text::unicode_lower(trimmed.substr(length));
  return out;
}

Result<std::filesystem::path> find_endpoint_sql_file(const std::filesystem::path& endpoints_dir,
                                                     const std::optional<std::string>& prefix,
                                                     std::string_view environment) {
  if (!exists_with_metadata(endpoints_dir)) return VelmoraError::MissingFile{endpoints_dir};
  const std::string chosen = endpoint_script_prefix(prefix, environment);
  for (const char* suffix : {"EndpointsQuery.sql", "EndpointQuery.sql"}) {
    std::filesystem::path candidate = endpoints_dir / (chosen + suffix);
    if (is_regular_file_following_links(candidate)) return candidate;
  }
  return VelmoraError::message(
      fmt::format("none of the endpoint SQL files were found in {}", paths::display(endpoints_dir)));
}

Result<VcsUpdateReport> update_vcs_files(const project::ZedorizidProject& project, const std::filesystem::path& script,
                                         project::VcsKind kind) {
  process::CommandSpec spec;
  switch (kind) {
    case project::VcsKind::None:
      return VelmoraError::message("VCS update was requested but no Git or TFVC markers were found");
    case project::VcsKind::Tfvc:
      spec = process::CommandSpec(resolve_tf_executable());
      spec.append_args({"get", paths::display(script), "/overwrite", "/recursive", "/noprompt"});
      break;
    case project::VcsKind::Git:
      spec = process::CommandSpec(resolve_git_executable());
      spec.append_args({"-C", paths::display(project.configuration_root()), "pull", "--ff-only"});
      // A credential prompt would wait for good: standard input is the null device and git may
      // not open the terminal either.
      spec.set_env("GIT_TERMINAL_PROMPT", "0");
      break;
  }
  process::ProcessOutput output = TRY(run_external(spec));
  return VcsUpdateReport{kind, command_snapshot(spec), std::move(output)};
}

Result<ScriptRun> run_sqlcmd(const DatabaseTarget& target, const std::filesystem::path& script) {
  process::CommandSpec spec(resolve_sqlcmd_executable());
  spec.append_args({"-S", target.server, "-d", target.database, "-E", "-b", "-I", "-i", paths::display(script)});
  process::ProcessOutput output = TRY(run_external(spec));
  return ScriptRun{command_snapshot(spec), std::move(output)};
}

Result<UpdateEndpointsReport> run(const UpdateEndpointsRequest& request) {
  const project::ZedorizidProject project{std::filesystem::path(request.project_root)};
  UpdateEndpointsReport report;
  report.project_root = request.project_root;
  report.version_control_kind = project.detect_vcs_kind();
  report.application = TRY(load_application_configuration(project, request.application_name));
  report.database = TRY(load_database_target(project, report.application.environment));
  report.endpoint_script = TRY(
      find_endpoint_sql_file(project.endpoints_dir(), request.endpoints_script_prefix, report.application.environment));
  if (request.sql.update_vcs_files) {
    report.version_control_update = TRY(update_vcs_files(project, report.endpoint_script, report.version_control_kind));
  }
  report.script_run = TRY(run_sqlcmd(report.database, report.endpoint_script));
  return report;
}

}  // namespace velmora::update_endpoints
