/*
 * Checks a Build request, runs it to its end on the calling thread and tries to report the start
 * and the outcome over two separate channels. The run's result is sorted once into completed,
 * cancelled or failed, and that one value steers both final reports. The caller gets the result
 * last, after both reports have been tried.
 */
#include "commands/build/row_build.hpp"

#include "commands/build/build_execution_lines.hpp"
#include "commands/build/project_build_task.hpp"
#include "commands/build/project_build_task_root.hpp"
#include "commands/build/stderr_lines.hpp"
#include "commands/build/supervised_gradle.hpp"
#include "text/text.hpp"

namespace velmora::commands {
namespace {

using bridge::MonitoringEventType;

// Swallows the failed status on purpose, so a broken report never becomes the Build's result.
void warn_unless(const Status& status, std::string_view warning) {
  // Standard error itself failing leaves nowhere to report to.
  if (!status) (void)write_stderr_line(warning);
}

}  // namespace

// Refuses in order of cost: the fields of the request first, the project root last. A name of
// blanks counts as missing, and a relative marker path is refused like an absent one.
Status validate_trusted_row_build_lifecycle_request(const ProjectBuildTaskParameters& parameters) {
  const ProjectBuildTaskRequest& request = parameters.request;
  if (request.task != ProjectBuildTaskKind::Build || request.dry_run) {
    return VelmoraError::message("canonical Row Build lifecycle requires one real fixed project Build");
  }
  if (!request.application_name || text::trim(*request.application_name).empty()) {
    return VelmoraError::message("canonical Row Build lifecycle requires the exact selected Application");
  }
  if (!parameters.cancel_file || !parameters.cancel_file->is_absolute()) {
    return VelmoraError::message("canonical Row Build lifecycle requires an absolute private cancellation marker");
  }
  TRY(validate_project_build_task_root(request.project_root));
  return ok();
}

Result<process::ProcessOutput> run_row_build(const ProjectBuildTaskParameters& parameters,
                                             const monitoring::AppOwnedBuildLifecyclePublisher& publisher) {
  // Must come before the first report: a refused request then leaves no started notification
  // without a matching end.
  TRY(validate_trusted_row_build_lifecycle_request(parameters));
  warn_unless(publisher.publish_started(),
              "warning: canonical BuildStarted notification could not be admitted; Build result is unchanged");
  warn_unless(emit_app_owned_build_execution_phase_for_correlation(std::nullopt, AppOwnedBuildExecutionPhase::Started),
              "warning: private Row Build started progress could not be emitted; Build result is unchanged");
  // Blocks until the Build ends; what follows reads this one sorted outcome.
  auto terminal = AppOwnedBuildTerminal<process::ProcessOutput>::of(run_project_build_task(parameters));
  using Kind = AppOwnedBuildTerminal<process::ProcessOutput>::Kind;
  AppOwnedBuildExecutionPhase phase = AppOwnedBuildExecutionPhase::Completed;
  if (terminal.kind == Kind::Cancelled) phase = AppOwnedBuildExecutionPhase::Stopped;
  // Only a failure needs its error looked at, because the phase is derived from it; the other two
  // kinds map to fixed phases.
  if (terminal.kind == Kind::Failed) phase = terminal_phase_of(&*terminal.error);
  warn_unless(emit_app_owned_build_execution_phase_for_correlation(std::nullopt, phase),
              "warning: private Row Build terminal progress could not be emitted; Build result is unchanged");
  Status published = ok();
  switch (terminal.kind) {
    case Kind::Completed:
      published = monitoring::publish_event(
          publisher.event_sink, publisher.event(MonitoringEventType::BuildCompleted, bridge::EventLevel::Info,
                                                "Zedorizid build completed", std::nullopt));
      break;
    case Kind::Cancelled:
      published = monitoring::publish_event(
          publisher.event_sink, publisher.event(MonitoringEventType::BuildStopped, bridge::EventLevel::Warning,
                                                "Zedorizid build stopped before completion", std::nullopt));
      break;
    case Kind::Failed:
      published = publisher.publish_failed();
      break;
  }
  warn_unless(published,
              "warning: canonical terminal Build notification could not be admitted; Build result is unchanged");
  // The move comes last because the phase and the event above still read the kind and the error.
  return std::move(terminal).into_result();
}

}  // namespace velmora::commands
