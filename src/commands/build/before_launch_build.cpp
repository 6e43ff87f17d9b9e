/*
 * Translates a before-launch Make into the build task driver's parameters, and later sorts the
 * driver's failure message into a memory refusal or an ordinary build failure. The sorting works
 * on message text alone: signs that a compiler had started rule a refusal out first, then
 * structural shortfalls, the last capacity observation and the known admission refusals are tried
 * in that order. The matched phrases must therefore stay identical to the texts the build code
 * produces.
 */
#include "commands/build/before_launch_build.hpp"

#include <fmt/format.h>

#include "commands/launch/server_launch_make.hpp"

namespace velmora::commands {
namespace {

constexpr std::string_view kObservation = "; last capacity observation: ";
constexpr std::string_view kWaitingLead = "standalone JPS Build is waiting for memory capacity: ";

std::string refusal(std::string_view detail) {
  return fmt::format(
      "Velmora blocked server start: insufficient memory for before-launch Build ({}). Settings > Workspace > Build "
      "and Server Startup > Block Build, tests and server start when memory is low.",
      detail);
}

// The admission refusals that mean no compiler ran.
bool no_compiler_started(std::string_view message) {
  constexpr std::string_view kCapacity =
      "Build could not start because foreground compiler-memory capacity remained "
      "unavailable";
  constexpr std::string_view kClosed =
      "standalone JPS foreground admission closed before request delivery; Gradle fallback is forbidden: foreground "
      "Build admission deadline expired";
  constexpr std::string_view kNotIssued = "; no JPS request was delivered, and fallback authority was not issued";
  constexpr std::string_view kForwarding = "build-memory admission deadline expired before compiler request forwarding";
  // A matching prefix settles the answer here and in the next test; later patterns are not tried.
  // The capacity text must also say that no compiler was started, since its opening alone does not
  // prove it.
  if (message.starts_with(kCapacity)) return message.find("no compiler was started") != std::string_view::npos;
  if (message.starts_with(kClosed)) return message.substr(kClosed.size()).starts_with(kNotIssued);
  if (message == "Native Studio Build foreground admission deadline expired before request forwarding") return true;
  // The forwarding text counts only when it stands alone or is directly followed by a capacity
  // observation; any other continuation is rejected.
  return message == kForwarding || message.starts_with(std::string(kForwarding) + std::string(kObservation));
}

}  // namespace

Result<ProjectBuildTaskParameters> before_launch_build_task_parameters(const BeforeLaunchMake& make,
                                                                       const BeforeLaunchDispatch& dispatch) {
  const bool intellij = make.shape == BeforeLaunchMake::Shape::IntellijMake;
  // Only the guarded fixed shape needs the alignment marker; for an IntelliJ Make the flag is
  // ignored.
  if (!intellij && !make.requires_alignment) {
    return VelmoraError::message("required idea-gclasses alignment is valid only for a guarded fixed Make");
  }
  ProjectBuildTaskParameters parameters;
  parameters.before_launch_provider = TRY(native_before_launch_build_kind(make.scope, make.accept_compiler_errors));
  parameters.request.project_root = dispatch.project_root;
  parameters.request.application_name = make.application;
  // An IntelliJ Make uses its own IDE app even when it has none; the dispatch's path is not a
  // fallback for it.
  parameters.request.ide_app_path = intellij ? make.ide_app : dispatch.ide_app;
  parameters.request.dry_run = dispatch.dry_run;
  parameters.request.task = ProjectBuildTaskKind::Build;
  parameters.build_accelerator = intellij;
  parameters.scope = make.scope;
  parameters.ignore_gosu_failures = make.accept_compiler_errors;
  // The flag is dropped for a guarded fixed Make, even if it was set there.
  parameters.selected_make_no_error_check = intellij && make.make_no_error_check;
  parameters.block_build_on_low_memory = dispatch.block_build_on_low_memory;
  parameters.cancel_file = dispatch.armed_cancel_file;
  return parameters;
}

std::optional<std::string> before_launch_memory_shortfall_refusal(std::string_view message) {
  // Memory that ran short after a compiler had started is the Build's own failure.
  for (const std::string_view started :
       {"adaptive retry could not start", "previous delivered compiler attempt", "after request delivery"}) {
    // This test must come first: a retry's message can embed a capacity refusal that would
    // otherwise match below. "T; L adaptive retry could not start: E" ends here whatever E says.
    if (message.find(started) != std::string_view::npos) return std::nullopt;
  }
  if (is_structural_server_start_memory_shortfall(message)) return refusal(message);
  // The last observation is taken when several are nested. Its waiting lead-in is removed so that
  // the check and the refusal see only the measured detail; an unproven observation falls through
  // to the admission texts.
  if (const std::size_t at = message.rfind(kObservation); at != std::string_view::npos) {
    std::string_view observation = message.substr(at + kObservation.size());
    if (observation.starts_with(kWaitingLead)) observation.remove_prefix(kWaitingLead.size());
    if (is_proven_server_start_memory_shortfall(observation)) return refusal(observation);
  }
  if (no_compiler_started(message)) return refusal(message);
  return std::nullopt;
}

}  // namespace velmora::commands
