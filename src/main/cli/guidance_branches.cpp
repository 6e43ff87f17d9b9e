/*
 * Runs the three agent guidance commands and prints their reports. Each builds its request from
 * the shared options, calls the feature with the chosen IDE path and hands the result to one
 * printing helper. A feature error becomes the status with nothing written to stdout. As in the
 * other branch files, the return value tells only whether the command was recognised.
 */
#include "cli/guidance_branches.hpp"

#include "application_agents_guidance/commands.hpp"
#include "cli/output.hpp"

namespace velmora::cli {
namespace {

namespace guidance = application_agents_guidance;

// One template serves the different report types, provided guidance::report_json accepts them. The
// result is only borrowed, so an error is copied into the status.
template <class Report>
Status print_guidance_report(const Result<Report>& report, bool pretty) {
  if (!report) return std::unexpected(report.error());
  write_stdout(guidance::report_json(*report, pretty) + "\n");
  return ok();
}

// `inspect-application-agents-guidance` has no --dry-run.
guidance::ApplicationAgentsGuidanceRequest request_of(const Commands& command, bool has_dry_run) {
  // has_dry_run is tested first, so the short circuit never asks for the flag on a command that
  // does not define it; such a request always has dry_run false.
  return guidance::ApplicationAgentsGuidanceRequest{
      .project_root = command.path("project_root"),
      .application_name = command.text("application_name"),
      .build_accelerator_default_enabled = command.enumeration("build_accelerator_default_enabled") == "on",
      .dry_run = has_dry_run && command.flag("dry_run"),
  };
}

}  // namespace

bool run_guidance_command(const Commands& command, Status& status) {
  // Names are checked before any option is read, since another command need not define these
  // options. The check also lets the last branch below be a plain else.
  if (command.name != "sync-application-agents-guidance" && command.name != "inspect-application-agents-guidance" &&
      command.name != "set-application-agents-guidance") {
    return false;
  }
  const bool pretty = command.flag("pretty");
  if (command.name == "sync-application-agents-guidance") {
    status = print_guidance_report(
        guidance::sync_application_agents_guidance_for_selected_ide(request_of(command, true), command.path("ide_app_path")),
        pretty);
  } else if (command.name == "inspect-application-agents-guidance") {
    status = print_guidance_report(guidance::inspect_application_agents_guidance_for_selected_ide(
                              request_of(command, false), command.path("ide_app_path")),
                          pretty);
  } else {
    // The set request is a different type, so the shared values are read once through request_of
    // and copied over; only the item and its switch are added.
    const auto common = request_of(command, true);
    const guidance::ApplicationAgentsGuidanceSetRequest request{
        .project_root = common.project_root,
        .application_name = common.application_name,
        .item_id = std::string(command.enumeration("item")),
        .enabled = command.enumeration("enabled") == "on",
        .build_accelerator_default_enabled = common.build_accelerator_default_enabled,
        .dry_run = common.dry_run,
    };
    status = print_guidance_report(
        guidance::set_application_agents_guidance_enabled_for_selected_ide(request, command.path("ide_app_path")),
        pretty);
  }
  return true;
}

}  // namespace velmora::cli
