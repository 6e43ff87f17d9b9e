/*
 * Runs builds for three subcommands and copies the captured output of each to the engine's own
 * streams. The build task takes the long path: it settles the memory preference, checks the
 * lifecycle options, binds an authority if they ask for one, and then runs the build either under
 * the authority's parent watch or directly. The suite and the memory measurement go straight from
 * options to the feature call. When a step fails, its error is returned and no build output is
 * printed.
 */
#include "cli/build_branches.hpp"

#include "cli/build_checks.hpp"
#include "cli/interruptions.hpp"
#include "cli/output.hpp"
#include "commands/build/build_memory_assessment.hpp"
#include "commands/build/project_build_task.hpp"
#include "commands/build/ravuz_suite.hpp"
#include "commands/build/row_build.hpp"
#include "control/command_context.hpp"
#include "monitoring/lifecycle_session.hpp"
#include "monitoring/native_app_parent.hpp"
#include "native_parent/native_parent.hpp"
#include "process/cancellation_marker.hpp"
#include "text/text.hpp"
#include "workspace_memory_preference/workspace_memory_preference.hpp"

namespace velmora::cli {
namespace {

// The lifecycle notification authority of a Build the signed native app started: the ownership
// the Build runs under and the publisher of its lifecycle events.
struct BuildAuthority {
  // Stays in the caller's frame and runs the Build as its operation.
  native_parent::NativeParentOwnership parent;
  // Moved into the operation when the Build starts, so one authority serves a single Build.
  monitoring::AppOwnedBuildLifecyclePublisher publisher;
};

// The parent is proven and the session bound before the context is built; a sink that can't be
// attached leaves the Build running without notifications.
Result<BuildAuthority> bind_build_authority(const Commands& command, const std::optional<config::AppConfig>& config) {
  // Checked before anything is bound, so a refusal here leaves no ownership or session to give up.
  TRY(validate_owner_only_project_build_cancel_parent(command.path("cancel_file")));
  const std::string* given = command.optional_text("application_name");
  // A missing name and one made only of blanks both become the empty string, so one test refuses
  // both. A name such as "  Shop " becomes "Shop", and that form is used for the session as well
  // as the context.
  const std::string application(given ? text::trim(*given) : std::string_view());
  if (application.empty()) {
    return VelmoraError::message("lifecycle notification authority requires the exact selected Application");
  }
  const std::string published(TRY(validated_native_lifecycle_project_name(command.optional_text("project_name"))));
  const std::string* session = command.optional_text("lifecycle_session");
  const std::optional<std::uint64_t> pid = command.optional_number("native_parent_pid");
  if (!session || !pid) return VelmoraError::message("lifecycle notification authority is incomplete");
  // The parser admits only 32-bit pids.
  const auto parent_pid = static_cast<std::uint32_t>(*pid);
  const std::filesystem::path& root = command.path("project_root");
  native_parent::NativeParentOwnership parent = TRY(monitoring::bind_native_app_parent_ownership(parent_pid));
  // The session is bound to the same parent pid, root and Application that this Build uses, and
  // its error ends the command before a context exists.
  monitoring::LifecycleSessionAuthority session_authority =
      TRY(monitoring::LifecycleSessionAuthority::bind_native_app_build(*session, parent_pid, root, application));
  commands::CommandContext context = TRY(control::build_command_context(config, root, application));
  context.project_name = published;
  // Read before the session authority is moved into the sink on the next statement; after that
  // move the id could no longer be relied on here.
  context.lifecycle_correlation_id = session_authority.correlation_id();
  if (!control::attach_lifecycle_notification_sink(context, config, std::move(session_authority))) {
    write_stderr("warning: canonical Build notification sink could not be attached; Build result is unchanged\n");
  }
  // Takes the sink out of the context, so it has to be built after the attempt to attach one. The
  // context ends with this function, while the publisher goes on to the Build.
  monitoring::AppOwnedBuildLifecyclePublisher publisher{context.project_root,
                                                        context.application_name,
                                                        std::move(context.project_name),
                                                        std::move(context.lifecycle_correlation_id),
                                                        std::move(context.lifecycle_sink),
                                                        context.monitoring.detailed_push};
  return BuildAuthority{std::move(parent), std::move(publisher)};
}

}  // namespace

Status run_project_build_task(const Commands& command, const std::optional<config::AppConfig>& config) {
  const std::string& task_name = command.text("task");
  // An explicit option is passed next to a callback that reads the stored preference, so the
  // resolver can decide without reading the store when it has no need of it.
  const bool block_on_low_memory =
      TRY(resolve_project_build_memory_preference(task_name, command.optional_boolean("block_build_on_low_memory"), [] {
        return std::optional<bool>(workspace_memory_preference::block_build_on_low_memory(std::nullopt));
      }));
  // False means the Build runs without lifecycle events, and an error ends the command before any
  // parent or session is touched.
  const bool authority_requested = TRY(validate_project_build_lifecycle_authority_request(
      task_name, command.flag("dry_run"), command.optional_text("project_name"),
      command.optional_text("application_name"), command.optional_path("cancel_file"),
      command.optional_text("lifecycle_session"), command.optional_number("native_parent_pid")));
  std::optional<BuildAuthority> authority;
  // Bound before the request is filled in and started, so a parent or session that cannot be
  // proven stops the command with no build running.
  if (authority_requested) authority = TRY(bind_build_authority(command, config));

  commands::ProjectBuildTaskRequest request;
  request.project_root = command.path("project_root");
  if (const auto* application = command.optional_text("application_name")) request.application_name = *application;
  if (const auto* ide = command.optional_path("ide_app_path")) request.ide_app_path = *ide;
  // The parser admits only the four task names.
  request.task = *commands::parse_task_name(task_name);
  request.dry_run = command.flag("dry_run");
  std::optional<std::filesystem::path> cancel_file;
  if (const auto* marker = command.optional_path("cancel_file")) cancel_file = *marker;
  const bool accelerator = command.text("build_accelerator") == "on";
  // The build child leads its own session, so a signal that ended the engine would leave it running
  // unowned with its fence and reservation; the signal becomes the build's cancellation instead.
  route_interruptions_to_cancellation();
  commands::ProjectBuildTaskParameters parameters;
  parameters.request = std::move(request);
  parameters.build_accelerator = accelerator;
  parameters.block_build_on_low_memory = block_on_low_memory;
  // Copied, not moved, because the parent watch below is given the same marker again.
  parameters.cancel_file = cancel_file;
  process::ProcessOutput output;
  if (authority) {
    // The operation owns what it uses: one the parent watch abandons may outlive this frame.
    output = TRY(authority->parent.run_lifecycle_operation<process::ProcessOutput>(
        cancel_file, [parameters = std::move(parameters), publisher = std::move(authority->publisher)] {
          return commands::run_row_build(parameters, publisher);
        }));
  } else {
    // A direct call, so the parameters can stay in this frame: it lasts until the build has
    // returned.
    output = TRY(commands::run_project_build_task(parameters));
  }
  print_process_output(output.stdout_text, output.stderr_text);
  return ok();
}

Status run_project_gunit_suite(const Commands& command) {
  // No cancel file or per-run memory option is read for a suite; the stored preference alone sets
  // the low-memory policy.
  const process::ProcessOutput output = TRY(commands::run_project_ravuz_suite_with_memory_policy(
      command.path("project_root"), command.text("application_name"), command.text("suite"), command.flag("dry_run"),
      workspace_memory_preference::block_build_on_low_memory(std::nullopt)));
  print_process_output(output.stdout_text, output.stderr_text);
  return ok();
}

// The cancel file may be absent and is then passed on as an empty optional. The Application and
// the IDE path are read as required options here, while the build task accepts a command without
// them.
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
