#include "cli/project_copy_branches.hpp"

#include "cli/print_json.hpp"
#include "project_clone/clone_command.hpp"
#include "project_import/import_command.hpp"

namespace velmora::cli {

Status run_clone_project(const Commands& command) {
  project_clone::ProjectCloneRequest request;
  request.project_root = command.path("project_root");
  if (const auto* cancel = command.optional_path("cancel_file")) request.cancel_file = *cancel;
  request.dry_run = command.flag("dry_run");
  request.progress_json = command.flag("progress_json");
  const auto report = TRY(project_clone::clone_project(request));
  return print_json(report, command.flag("pretty"));
}

Status run_import_project(const Commands& command) {
  std::optional<std::filesystem::path> cancel_file;
  if (const auto* cancel = command.optional_path("cancel_file")) cancel_file = *cancel;
  const auto report = TRY(project_import::import_project(command.path("source_path"), cancel_file));
  return print_json(report, command.flag("pretty"));
}

}  // namespace velmora::cli
