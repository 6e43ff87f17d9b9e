/*
 * Ends one helper process of a project and prints the outcome as JSON. The command's values first
 * become a command context, the termination runs against that context, and its report goes to
 * print_json. A failure in either step returns at once, so nothing is printed for it here.
 */
#include "cli/dispatch_terminate_branch.hpp"

#include "cli/print_json.hpp"
#include "commands/project/process_termination.hpp"
#include "control/command_context.hpp"

namespace velmora::commands {

// Sits in the report's own namespace, where nlohmann's argument-dependent lookup finds it;
// ordered_json keeps the keys in the order assigned here.
void to_json(nlohmann::ordered_json& out, const ProcessTerminationReport& report) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = "process_termination.v1";
  out["dry_run"] = report.dry_run;
  out["project_root"] = report.project_root;
  out["application_name"] = report.application_name;
  out["pid"] = report.pid;
  out["kind"] = report.kind;
  out["terminated"] = report.terminated;
  out["message"] = report.message;
}

}  // namespace velmora::commands

namespace velmora::cli {

Status run_terminate_process(const Commands& command, const std::optional<config::AppConfig>& config) {
  std::optional<std::string> application;
  if (const auto* given = command.optional_text("application_name")) application = *given;
  commands::CommandContext context =
      TRY(control::build_command_context(config, command.path("project_root"), std::move(application)));
  // The flag can only switch dry run on; without it the value the context was built with stands.
  if (command.flag("dry_run")) context.dry_run = true;
  std::optional<std::string_view> expected;
  if (const auto* kind = command.optional_text("expected_kind")) expected = *kind;
  // Relies on pid having been given and on its fitting 32 bits.
  const auto pid = static_cast<std::uint32_t>(*command.optional_number("pid"));
  const commands::ProcessTerminationReport report = TRY(commands::terminate_project_process(context, pid, expected));
  return print_json(report, command.flag("pretty"));
}

}  // namespace velmora::cli
