/*
 * Runs one full project rebuild through the JPS client and turns its outcome into command output
 * or an error. Inputs are checked first, then a dry run goes straight to the client, while a real
 * run first takes the project's operation lease, makes sure no server is live and sets a deadline.
 * Both paths end in the same outcome mapping, which needs to know which kind of run it was. The
 * order of the real path matters, since the later checks rely on the lease being held.
 */
#include "commands/build/build_memory_assessment.hpp"

#include <fmt/format.h>

#include "build_accelerator/locks.hpp"
#include "commands/build/broker_settlement.hpp"
#include "commands/build/project_build_task_root.hpp"
#include "commands/build/supervised_gradle.hpp"
#include "jps_client/broker_client.hpp"
#include "jps_ownership/headless_jps_ownership.hpp"
#include "jps_ownership/jps_launch_model.hpp"
#include "process_scan/server_classification.hpp"
#include "text/text.hpp"

namespace velmora::commands::build_memory_assessment {
namespace {

constexpr std::string_view kRealHeader =
    "Full JPS rebuild completed. Assessment availability is reported below; no heap settings were changed.";
constexpr std::string_view kDryHeader =
    "Dry run: one full all-target JPS rebuild and memory assessment; no compiler/server/IDE launch, project writes, "
    "fallback or retries.";

}  // namespace

Result<process::ProcessOutput> assessment_outcome(const headless_jps::HeadlessJpsBuildOutcome& outcome, bool dry_run) {
  using Kind = headless_jps::HeadlessJpsBuildOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Completed:
      // A real run must have delivered its request and a dry run must not have. With dry_run
      // false, delivered true passes and delivered false is refused; with dry_run true it is the
      // other way round.
      if (outcome.request_delivered != dry_run) {
        return process::ProcessOutput{fmt::format("{}\n{}", dry_run ? kDryHeader : kRealHeader, outcome.stdout_text),
                                      "", 0};
      }
      return VelmoraError::message(
          fmt::format("full-build assessment did not prove a clean delivered rebuild; no memory estimate accepted\n{}",
                      outcome.stdout_text));
    case Kind::Unavailable:
      return VelmoraError::message(
          fmt::format("full-build assessment unavailable; no Gradle fallback: {}", outcome.reason));
    // Stays a typed BuildCancelled, so callers can tell a stop from a failure; terminal_phase_of,
    // for one, maps it to Stopped.
    case Kind::Cancelled:
      return VelmoraError(VelmoraError::BuildCancelled{outcome.stdout_text});
    case Kind::Failed:
      // Leaves the switch for the failure text below, which also catches a kind outside the listed
      // ones.
      break;
  }
  return VelmoraError::message(
      fmt::format("full-build assessment failed; no retry, heap tuning or Gradle fallback: {}\n{}", outcome.reason,
                  outcome.stdout_text));
}

Result<process::ProcessOutput> measure_project_build_memory(const std::filesystem::path& project_root,
                                                            const std::string& application,
                                                            const std::filesystem::path& ide_app,
                                                            const std::optional<std::filesystem::path>& cancel_file,
                                                            bool dry_run) {
  const std::filesystem::path root = TRY(validate_project_build_task_root(project_root));
  // The name must already be trimmed: `App` passes, while a padded or blank name is refused
  // instead of being corrected. The request then carries exactly what the caller selected.
  if (text::trim(application).empty() || text::trim(application) != application) {
    return VelmoraError::message("full-build memory assessment requires the exact selected Application");
  }
  if (!ide_app.is_absolute()) {
    return VelmoraError::message("full-build memory assessment requires an absolute selected IDE path");
  }
  if (cancel_file && !cancel_file->is_absolute()) {
    return VelmoraError::message("the Build cancellation marker must be absolute");
  }
  headless_jps::HeadlessJpsBuildRequest request;
  request.project_root = root;
  request.application_name = application;
  request.ide_app_path = ide_app;
  request.cancel_file = cancel_file;
  request.dry_run = dry_run;
  request.block_build_on_low_memory = true;
  request.scope = headless_jps::HeadlessJpsBuildScope::ProjectRebuild;
  // Returns before the lease and the server check, so a dry run neither waits in the project queue
  // nor is refused for a live server.
  if (dry_run) {
    return assessment_outcome(
        headless_jps::run_headless_jps_build(request, headless_jps::headless_jps_build_services()), true);
  }

  // Declared outside the block so that it outlives the lease object, which is scoped to the server
  // check and the rebuild.
  headless_jps::HeadlessJpsBuildOutcome outcome;
  {
    auto operation = TRY(build_accelerator::acquire_build_accelerator_operation_lease(root, cancel_file));
    // An empty lease without an error means the wait was cancelled; nothing has been sent to the
    // compiler yet.
    if (!operation) {
      return VelmoraError(VelmoraError::BuildCancelled{"full-build assessment cancelled in project queue"});
    }
    // Checked after the lease is obtained, so a server started during the wait in the queue is
    // still noticed.
    if (TRY(process_scan::has_live_project_server_activity(root))) {
      return VelmoraError::message(
          "full-build memory assessment requires the target server stopped; no server was stopped");
    }
    // The clock starts after the queue and the server check, so time spent waiting does not
    // shorten the rebuild's own limit.
    const rt::Clock::time_point deadline = rt::Clock::now() + kForegroundBuildDeadline;
    outcome = TRY(require_foreground_jps_command_outcome(headless_jps::run_foreground_headless_jps_build(
        request, *operation, deadline, headless_jps::headless_jps_build_services())));
  }
  return assessment_outcome(outcome, false);
}

}  // namespace velmora::commands::build_memory_assessment
