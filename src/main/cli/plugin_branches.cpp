#include "cli/plugin_branches.hpp"

#include <optional>

#include "cli/print_json.hpp"
#include "ide_plugins/apply.hpp"
#include "ide_plugins/inspection.hpp"
#include "ide_runtime/ide_selection.hpp"

namespace velmora::cli {
namespace {

Result<std::filesystem::path> resolved_ide(const Commands& command) {
  std::optional<std::filesystem::path> explicit_app;
  if (const auto* app = command.optional_path("ide_app_path")) explicit_app = *app;
  return ide_runtime::resolve_exact_project_ide_app_path(command.path("project_root"), explicit_app);
}

}  // namespace

Status run_inspect_ide_plugins(const Commands& command) {
  ide_plugins::IdePluginInspectRequest request;
  request.ide_app_path = TRY(resolved_ide(command));
  request.project_root = command.path("project_root");
  const auto snapshot = TRY(ide_plugins::inspect_ide_plugins(request));
  return print_json(snapshot, command.flag("pretty"));
}

Status run_apply_ide_plugins(const Commands& command) {
  ide_plugins::IdePluginApplyRequest request;
  request.ide_app_path = TRY(resolved_ide(command));
  request.project_root = command.path("project_root");
  request.expected_revision = command.text("expected_revision");
  request.enabled_plugin_ids = command.texts("enabled_plugin_ids");
  request.disabled_plugin_ids = command.texts("disabled_plugin_ids");
  request.dry_run = command.flag("dry_run");
  const auto report = TRY(ide_plugins::apply_ide_plugins(request));
  return print_json(report, command.flag("pretty"));
}

}  // namespace velmora::cli
