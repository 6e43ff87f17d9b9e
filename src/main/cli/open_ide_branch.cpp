#include "cli/open_ide_branch.hpp"

#include "cli/print_json.hpp"
#include "commands/open_ide.hpp"

namespace velmora::cli {

Status run_open_ide(const Commands& command) {
  ide_runtime::OpenIdeRequest request;
  request.project_root = command.path("project_root");
  if (const auto* name = command.optional_text("application_name")) request.application_name = *name;
  if (const auto* app = command.optional_path("ide_app_path")) request.ide_app_path = *app;
  request.dry_run = command.flag("dry_run");
  request.power_save_mode = command.optional_boolean("power_save_mode");
  request.skip_productmodel_verification = command.optional_boolean("skip_productmodel_verification");
  const auto lightweight_ide = command.optional_boolean("lightweight_ide");
  const auto build_accelerator = command.optional_boolean("build_accelerator");
  auto report =
      command.flag("focus_existing_only")
          ? commands::open_ide_focus_existing_only(request, lightweight_ide, build_accelerator)
          : commands::open_ide_with_lightweight_and_build_accelerator(request, lightweight_ide, build_accelerator);
  if (!report) return std::unexpected(std::move(report.error()));
  return print_json(*report, command.flag("pretty"));
}

}  // namespace velmora::cli
