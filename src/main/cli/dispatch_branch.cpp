/*
 * Turns the parsed `dispatch` options into a command context and then takes one of three routes: a
 * free-text plan, a structured project delete, or a named plan. The option checks come first, so
 * conflicting options end the run before a context is built. The context is then filled step by
 * step, and the lifecycle binding comes late because it reads the project root and application
 * name from it. Signal routing is set up just before the routes part, so it covers all three.
 */
#include "cli/dispatch_branch.hpp"

#include <array>
#include <string>

#include "cli/dispatch_checks.hpp"
#include "cli/interruptions.hpp"
#include "cli/output.hpp"
#include "commands/dispatch/command_free_text.hpp"
#include "commands/dispatch/plan_executor.hpp"
#include "commands/project/project_delete.hpp"
#include "control/command_context.hpp"
#include "monitoring/lifecycle_session.hpp"
#include "monitoring/native_app_parent.hpp"
#include "process/cancellation_marker.hpp"
#include "text/text.hpp"
#include "workspace_memory_preference/workspace_memory_preference.hpp"

namespace velmora::cli {
namespace {

// Trimming only decides whether a stream is blank; the text itself is written untrimmed with one
// newline added. Each step's output keeps its own stream, in step order.
void print_dry_run(const commands::CommandExecutionReport& report) {
  for (const commands::ExecutedStep& step : report.steps) {
    if (!text::trim(step.stdout_text).empty()) write_stdout(step.stdout_text + "\n");
    if (!text::trim(step.stderr_text).empty()) write_stderr(step.stderr_text + "\n");
  }
}

}  // namespace

Status run_dispatch(const Commands& dispatch, const std::optional<config::AppConfig>& config) {
  const DispatchChecks checks = TRY(check_dispatch_options(dispatch));
  const std::optional<std::string_view> command_word = dispatch.optional_enumeration("command");
  const std::optional<commands::CommandName> name =
      command_word ? commands::parse_command_name(*command_word) : std::nullopt;
  // `StartIde` only fills the variable when no name was parsed. `is` also tests `name`, and the
  // missing-name error below comes before planning, so the filler is never run as a command.
  const commands::CommandName named = name.value_or(commands::CommandName::StartIde);
  const auto is = [&](commands::CommandName candidate) { return name.has_value() && named == candidate; };
  const bool text_given = dispatch.has("text");
  const bool dry_run = dispatch.flag("dry_run");

  std::optional<std::filesystem::path> root;
  if (const auto* given = dispatch.optional_path("project_root")) root = *given;
  std::optional<std::string> application;
  if (const auto* given = dispatch.optional_text("application_name")) application = *given;
  // Only the chosen branch is evaluated, so `root` and `application` are moved from once. Both are
  // spent afterwards; later code reads them from the context.
  commands::CommandContext context =
      is(commands::CommandName::DeleteProject)
          ? TRY(control::build_project_delete_command_context(config, std::move(root), std::move(application)))
          : TRY(control::build_command_context(config, std::move(root), std::move(application)));

  if (checks.published_project_name) context.project_name = std::string(*checks.published_project_name);
  if (const auto* stop = dispatch.optional_text("stop_server_command")) context.stop_server_command = *stop;
  std::optional<std::uint32_t> expected_pid;
  if (const auto pid = dispatch.optional_number("expected_server_pid")) expected_pid = static_cast<std::uint32_t>(*pid);
  std::optional<std::string> expected_id;
  if (const auto* id = dispatch.optional_text("expected_server_process_instance_id")) expected_id = *id;
  TRY(context.set_expected_server_process_identity(expected_pid, std::move(expected_id)));
  if (const auto* confirm = dispatch.optional_path("confirm_project_delete")) context.confirm_project_delete = *confirm;
  context.launch_profile = dispatch.enumeration("launch_profile") == "lightweight"
                               ? commands::LaunchProfile::lightweight
                               : commands::LaunchProfile::normal;
  if (const auto* ide = dispatch.optional_path("ide_app_path")) context.ide_app_path = *ide;
  // The two switches have opposite defaults: with neither option given, force-closing is true and
  // the build accelerator is false.
  context.force_close_ide_on_timeout = dispatch.optional_boolean("force_close_ide_on_timeout").value_or(true);
  context.build_accelerator =
      dispatch.optional_enumeration("build_accelerator") == std::optional<std::string_view>("on");
  const std::optional<bool> block = dispatch.optional_boolean("block_server_start_on_low_memory");
  const bool start_or_restart =
      !text_given && (is(commands::CommandName::StartServer) || is(commands::CommandName::RestartServer));
  // For a named Start or Restart an explicit option wins, and otherwise the stored preference
  // decides. Other commands, and text dispatch, fall back to true: `stop-server` without the
  // option gets true, while `start-server` with `false` gets false.
  if (start_or_restart) {
    context.block_server_start_on_low_memory =
        block.value_or(workspace_memory_preference::server_start_memory_preference(std::nullopt));
    context.start_memory_preference_applied = true;
  } else {
    context.block_server_start_on_low_memory = block.value_or(true);
  }
  context.dry_run = dry_run;
  std::optional<std::filesystem::path> marker;
  // A project delete also uses `--cancel-file`, but its path is passed separately below. The build
  // marker therefore stays empty unless the checks assigned the file to a signed Start or Restart.
  if (checks.cancel_file_owner == DispatchCancelFileOwner::signed_start_restart) marker = dispatch.path("cancel_file");
  context.set_build_cancel_file(marker);

  std::optional<monitoring::LifecycleSessionAuthority> authority;
  if (const auto* session = dispatch.optional_text("lifecycle_session")) {
    // The checks guarantee the parent pid (a 32-bit number) and the marker.
    const auto parent_pid = static_cast<std::uint32_t>(*dispatch.optional_number("native_parent_pid"));
    // Parent ownership is bound before the session authority, and a failure in either returns
    // before any plan is made. Setting it on the context is also what selects the watched run
    // further down.
    context.set_native_parent_ownership(TRY(monitoring::bind_native_app_parent_ownership(parent_pid)));
    authority = TRY(monitoring::LifecycleSessionAuthority::bind_native_app_launch(
        *session, parent_pid, context.project_root, context.application_name));
    context.lifecycle_session = *session;
    context.lifecycle_correlation_id = authority->correlation_id();
  }

  // A plan's before-launch Build or server wait must settle what it started, so the signal becomes
  // the plan's cancellation rather than ending the engine.
  route_interruptions_to_cancellation();
  rt::Interrupt interrupt;
  // The plan polls this callback while it runs, which is how a routed signal reaches it.
  interrupt.checkpoint = [] { return process::build_interruption_requested(); };
  // Text wins over a named command when both are given. This route returns before the delete,
  // notification and report steps.
  if (text_given) {
    const commands::CommandPlan plan = TRY(commands::parse_command_text(dispatch.text("text"), context));
    TRY(commands::execute_plan(plan, context, interrupt));
    return ok();
  }
  // The check waits until here because text dispatch needs no command name.
  if (!name) return VelmoraError::message("either --text or a command value is required");
  if (checks.structured_delete) {
    std::optional<std::filesystem::path> delete_marker;
    if (checks.cancel_file_owner == DispatchCancelFileOwner::project_delete)
      delete_marker = dispatch.path("cancel_file");
    const commands::ProjectDeleteResult result =
        TRY(commands::dispatch_delete_project(context, delete_marker, dispatch.flag("progress_json")));
    if (dispatch.flag("result_json")) write_stdout(commands::project_delete_result_json(result) + "\n");
    return ok();
  }
  const commands::CommandPlan plan = TRY(commands::plan_named_command(named, context));
  // The authority is moved into the sink, so it can't be used after this. The call's result is
  // dropped, and the plan runs whatever it was.
  if (commands::plan_contains_startup_command(plan) && authority) {
    (void)control::attach_lifecycle_notification_sink(context, config, std::move(*authority));
  }
  commands::CommandExecutionReport report;
  if (const auto& ownership = context.native_parent_ownership()) {
    // The lambda captures copies of the plan, context and interrupt, so it doesn't depend on this
    // function's locals. It is `mutable` so that the captured plan can be moved out, which also
    // makes it good for a single run.
    report = TRY(ownership->run_lifecycle_operation<commands::CommandExecutionReport>(
        marker,
        [plan, context, interrupt]() mutable { return commands::execute_plan(std::move(plan), context, interrupt); }));
  } else {
    report = TRY(commands::execute_plan(plan, context, interrupt));
  }
  if (dry_run) print_dry_run(report);
  return ok();
}

}  // namespace velmora::cli
