#include "cli/open_ide_branch.hpp"

#include "cli/print_json.hpp"
#include "commands/open_ide/open_ide.hpp"

namespace velmora::cli {
namespace {

std::optional<bool> switch_value(const Commands& command, std::string_view id) {
  const auto word = command.optional_enumeration(id);
  if (!word) return std::nullopt;
  return *word == "on";
}

}  // namespace

Status run_open_ide(const Commands& command) {
  ide_runtime::OpenIdeRequest request;
  request.project_root = command.path("project_root");
  if (const auto* name = command.optional_text("application_name")) request.application_name = *name;
  if (const auto* app = command.optional_path("ide_app_path")) request.ide_app_path = *app;
  request.dry_run = command.flag("dry_run");
  request.power_save_mode = switch_value(command, "power_save_mode");
  request.skip_productmodel_verification = switch_value(command, "skip_productmodel_verification");
  request.focus_existing_only = command.flag("focus_existing_only");
  request.lightweight_ide = switch_value(command, "lightweight_ide");
  request.build_accelerator = switch_value(command, "build_accelerator");
  auto report = commands::open_ide(request);
  if (!report) return std::unexpected(std::move(report.error()));
  return print_json(*report, command.flag("pretty"));
}

}  // namespace velmora::cli
