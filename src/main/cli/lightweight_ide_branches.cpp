#include "cli/lightweight_ide_branches.hpp"

#include "cli/output.hpp"
#include "ide_runtime/ide_selection.hpp"
#include "lightweight_ide_commands/commands.hpp"

namespace velmora::cli {
namespace {

Status print_report(const Result<lightweight_ide::LightweightIdeReport>& report, bool pretty) {
  if (!report) return std::unexpected(report.error());
  write_stdout(lightweight_ide::report_json(*report, pretty) + "\n");
  return ok();
}

Result<lightweight_ide::LightweightIdeReport> run_set(const Commands& command) {
  lightweight_ide::SetRequest request{command.path("project_root").native(), command.enumeration("enabled") == "on",
                                      command.flag("dry_run")};
  if (!request.enabled) return lightweight_ide::set_lightweight_ide(request);
  // Turning on needs the exact Studio build of the selected installation before any file is read.
  const auto app_path = command.path("ide_app_path");
  auto build = TRY(ide_runtime::verified_zedorizid_studio_build_for_app_path(app_path));
  return lightweight_ide::set_lightweight_ide_for_selected_ide(request, build, app_path.native());
}

Result<lightweight_ide::LightweightIdeReport> run_inspect(const Commands& command) {
  const auto app_path = command.path("ide_app_path");
  auto build = TRY(ide_runtime::verified_zedorizid_studio_build_for_app_path(app_path));
  return lightweight_ide::inspect_lightweight_ide_for_selected_ide(command.path("project_root").native(), build,
                                                                   app_path.native());
}

}  // namespace

bool run_lightweight_ide_command(const Commands& command, Status& status) {
  if (command.name == "set-lightweight-ide") {
    status = print_report(run_set(command), command.flag("pretty"));
  } else if (command.name == "inspect-lightweight-ide") {
    status = print_report(run_inspect(command), command.flag("pretty"));
  } else {
    return false;
  }
  return true;
}

}  // namespace velmora::cli
