/*
 * Matches a command name against the Fast Server Mode branches and runs the one that fits. Three
 * of them share one request shape and one way of printing; the Gradle branch fills a request of
 * its own and gets its report as finished text. The outcome goes into the caller's status, and the
 * return value says only whether the name was recognised, not whether the command succeeded.
 */
#include "cli/fast_server_mode_branches.hpp"

#include "cli/output.hpp"
#include "cli/print_json.hpp"
#include "gradle_fast_mode/gradle_fast_mode.hpp"
#include "ide_runtime/fast_server_mode_command.hpp"
#include "ide_runtime/fast_server_mode_properties.hpp"
#include "ide_runtime/productmodel_verification_skip.hpp"

namespace velmora::cli {
namespace {

// The braces fill the request by position, so the order here must follow the order of its fields.
// Any spelling other than "on" counts as off.
ide_runtime::ApplicationFastServerModeRequest application_request(const Commands& command) {
  return {command.path("project_root"), command.text("application_name"), command.enumeration("enabled") == "on",
          command.flag("dry_run")};
}

template <class Report>
Status print_report(Result<Report> report, bool pretty) {
  // The result is held by value, so its error can be moved out.
  if (!report) return std::unexpected(std::move(report.error()));
  return print_json(*report, pretty);
}

Status run_apply_gradle_fast_mode(const Commands& command) {
  gradle_fast_mode::GradleFastModeRequest request;
  request.project_root = command.path("project_root");
  // Without the option the request keeps its own default for state_dir.
  if (const auto* state_dir = command.optional_path("state_dir")) request.state_dir = *state_dir;
  // The cast keeps 16 bits, so the count has to be at most 65535.
  request.active_build_count = static_cast<std::uint16_t>(command.number("active_build_count"));
  request.enabled = command.enumeration("enabled") == "on";
  request.dry_run = command.flag("dry_run");
  auto text = TRY(gradle_fast_mode::report_json(gradle_fast_mode::apply_gradle_fast_mode(std::move(request)),
                                                command.flag("pretty")));
  // The text is already JSON, so it bypasses print_json and gets its line feed here.
  write_stdout(text + "\n");
  return ok();
}

}  // namespace

bool run_fast_server_mode_command(const Commands& command, Status& status) {
  if (command.name == "set-fast-server-mode") {
    status = print_report(ide_runtime::set_fast_server_mode(application_request(command)), command.flag("pretty"));
  } else if (command.name == "set-fast-server-mode-properties") {
    status = print_report(ide_runtime::set_fast_server_mode_properties(application_request(command)),
                          command.flag("pretty"));
  } else if (command.name == "set-productmodel-verification-skip") {
    status = print_report(ide_runtime::set_productmodel_verification_skip(application_request(command)),
                          command.flag("pretty"));
  } else if (command.name == "apply-gradle-fast-mode") {
    status = run_apply_gradle_fast_mode(command);
  } else {
    // The caller's status is left untouched for a name that is not handled here.
    return false;
  }
  return true;
}

}  // namespace velmora::cli
