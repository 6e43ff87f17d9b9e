#include "cli/build_branches.hpp"

#include <csignal>

#include "cli/build_checks.hpp"
#include "cli/not_wired.hpp"
#include "cli/output.hpp"
#include "commands/build_memory_assessment.hpp"
#include "commands/project_build_task.hpp"
#include "commands/ravuz_suite.hpp"
#include "process/cancellation_marker.hpp"
#include "text/text.hpp"
#include "workspace_memory_preference/workspace_memory_preference.hpp"

namespace velmora::cli {
namespace {

extern "C" void interrupt_build(int) { process::request_build_interruption(); }

// The build child leads its own session, so a signal that ended the engine would leave it running
// unowned with its fence and reservation; the signal becomes the build's cancellation instead.
void route_interruptions_to_the_build() {
  struct sigaction action {};
  action.sa_handler = interrupt_build;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

Status run_project_build_task(const Commands& command) {
  const std::string& task_name = command.text("task");
  const bool block_on_low_memory =
      TRY(resolve_project_build_memory_preference(task_name, command.optional_boolean("block_build_on_low_memory"), [] {
        return std::optional<bool>(workspace_memory_preference::block_build_on_low_memory(std::nullopt));
      }));
  const bool authority = TRY(validate_project_build_lifecycle_authority_request(
      task_name, command.flag("dry_run"), command.optional_text("project_name"),
      command.optional_text("application_name"), command.optional_path("cancel_file"),
      command.optional_text("lifecycle_session"), command.optional_number("native_parent_pid")));
  if (authority) {
    TRY(validate_owner_only_project_build_cancel_parent(command.path("cancel_file")));
    const std::string* application = command.optional_text("application_name");
    if (!application || text::trim(*application).empty()) {
      return VelmoraError::message("lifecycle notification authority requires the exact selected Application");
    }
    TRY(validated_native_lifecycle_project_name(command.optional_text("project_name")));
    // The app's lifecycle notification authority is not built yet.
    return not_wired_error(command.name);
  }
  commands::ProjectBuildTaskRequest request;
  request.project_root = command.path("project_root");
  if (const auto* application = command.optional_text("application_name")) request.application_name = *application;
  if (const auto* ide = command.optional_path("ide_app_path")) request.ide_app_path = *ide;
  // The parser admits only the four task names.
  request.task = *commands::parse_task_name(task_name);
  request.dry_run = command.flag("dry_run");
  std::optional<std::filesystem::path> cancel_file;
  if (const auto* marker = command.optional_path("cancel_file")) cancel_file = *marker;
  route_interruptions_to_the_build();
  const process::ProcessOutput output =
      TRY(commands::run_project_build_task_with_accelerator_and_cancellation_memory_policy(
          std::move(request), command.text("build_accelerator") == "on", cancel_file, block_on_low_memory));
  print_process_output(output.stdout_text, output.stderr_text);
  return ok();
}

Status run_project_gunit_suite(const Commands& command) {
  const process::ProcessOutput output = TRY(commands::run_project_ravuz_suite_with_memory_policy(
      command.path("project_root"), command.text("application_name"), command.text("suite"), command.flag("dry_run"),
      workspace_memory_preference::block_build_on_low_memory(std::nullopt)));
  print_process_output(output.stdout_text, output.stderr_text);
  return ok();
}

Status run_measure_project_build_memory(const Commands& command) {
  std::optional<std::filesystem::path> cancel_file;
  if (const auto* marker = command.optional_path("cancel_file")) cancel_file = *marker;
  const process::ProcessOutput output = TRY(commands::build_memory_assessment::measure_project_build_memory(
      command.path("project_root"), command.text("application_name"), command.path("ide_app_path"), cancel_file,
      command.flag("dry_run")));
  print_process_output(output.stdout_text, output.stderr_text);
  return ok();
}

}  // namespace velmora::cli
