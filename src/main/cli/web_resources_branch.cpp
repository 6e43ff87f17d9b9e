#include "cli/web_resources_branch.hpp"

#include "cli/build_checks.hpp"
#include "cli/interruptions.hpp"
#include "cli/print_json.hpp"
#include "commands/web_resources/action.hpp"
#include "monitoring/native_app_parent.hpp"
#include "native_parent/native_parent.hpp"

namespace velmora::cli {

Status run_project_web_resources(const Commands& command) {
  const std::string project_root = command.path("project_root").native();
  std::optional<std::filesystem::path> cancel_file;
  if (const auto* marker = command.optional_path("cancel_file")) cancel_file = *marker;
  const bool dry_run = command.flag("dry_run");
  const auto refused = [&](VelmoraError error) {
    return print_json(commands::web_resources::ProjectWebResourcesReport::failed_before_spawn(project_root, std::move(error)),
                      true);
  };
  if (cancel_file) {
    if (auto checked = validate_owner_only_project_build_cancel_parent(*cancel_file); !checked) {
      return refused(std::move(checked.error()));
    }
  }
  std::optional<native_parent::NativeParentOwnership> parent;
  if (const auto pid = command.optional_number("native_parent_pid")) {
    // The parser admits only 32-bit pids.
    auto bound = monitoring::bind_native_app_parent_ownership(static_cast<std::uint32_t>(*pid));
    if (!bound) return refused(std::move(bound.error()));
    parent = std::move(*bound);
  }
  // The child leads its own session: a signal that ends the engine becomes the run's cancellation.
  route_interruptions_to_cancellation();
  using Report = commands::web_resources::ProjectWebResourcesReport;
  Report report;
  if (parent) {
    report = TRY(parent->run_lifecycle_operation<Report>(cancel_file, [project_root, cancel_file, dry_run] {
      return commands::web_resources::run_project_web_resources_action(project_root, cancel_file, dry_run);
    }));
  } else {
    report = TRY(commands::web_resources::run_project_web_resources_action(project_root, cancel_file, dry_run));
  }
  return print_json(report, true);
}

}  // namespace velmora::cli
