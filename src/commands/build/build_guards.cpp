/*
 * Decides whether a project operation may go ahead, by scanning processes and turning what is
 * found into success or a refusal text. The build slot guards all end in one function, which first
 * weighs the build log verdict and then the helper processes. The Studio guards share a second
 * check that refuses when a Studio process is found for the project. They keep no state between
 * calls, so an answer holds for the moment of the scan.
 */
#include "commands/build/build_guards.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "monitoring/spawned_server_evidence.hpp"
#include "paths/display.hpp"
#include "process_scan/build_guard.hpp"
#include "process_scan/scan_lookups.hpp"
#include "process_scan/scan_snapshot.hpp"
#include "text/text.hpp"

namespace velmora::commands {
namespace {

using State = ide_build_activity::IdeBuildGuardVerdict::State;

// Markers are compared as whole strings, so a partial match does not count.
bool has_evidence(const process_scan::ProcessScanEntry& entry, std::string_view marker) {
  return std::any_of(entry.evidence.begin(), entry.evidence.end(),
                     [&](const process_scan::ProcessScanEvidence& item) { return item.marker == marker; });
}

// Blocks on a helper of this project that carries a compiler, wrapper or worker marker, unless it
// is also marked as a JPS build main or a Gradle daemon. For example, gradle_worker alone blocks,
// but gradle_worker together with gradle_daemon does not.
bool is_blocking_helper(const process_scan::ProcessScanEntry& entry, const std::filesystem::path& root) {
  return entry.kind == process_scan::ProcessScanKind::ide_build_helper &&
         process_entry_matches_project_root(entry, root) && !has_evidence(entry, "jps_build_main") &&
         !has_evidence(entry, "gradle_daemon") &&
         (has_evidence(entry, "gosu_compiler") || has_evidence(entry, "gradle_wrapper") ||
          has_evidence(entry, "gradle_worker"));
}

// A scan error is returned as it is, so the caller's refusal text appears only when a Studio
// process was really found.
Status studio_check(const std::filesystem::path& root, const std::string& refusal) {
  const auto studios = TRY(process_scan::find_high_confidence_project_studio_processes(root));
  if (studios.empty()) return ok();
  return VelmoraError::message(refusal);
}

}  // namespace

bool process_entry_matches_project_root(const process_scan::ProcessScanEntry& entry,
                                        const std::filesystem::path& project_root) {
  return monitoring::process_entry_matches_project_root(entry, project_root);
}

Status ensure_project_build_slot_for(const std::filesystem::path& project_root,
                                     const std::optional<std::string>& application, std::string_view label,
                                     bool build_log_waiver) {
  process_scan::ProcessScanRequest request;
  request.max_results = 256;
  request.project_root = paths::display(project_root);
  // A blank Application name is left unset in the request, and a padded one is trimmed, so the
  // scan never receives a name made of spaces.
  if (application && !text::trim(*application).empty())
    request.application_name = std::string(text::trim(*application));
  const process_scan::ProcessScanServices services = process_scan::default_process_scan_services();
  const process_scan::ProjectBuildGuardScan scan =
      TRY(process_scan::scan_project_build_guard(request, services.activity_resolver, services.studio_probe));
  const std::string root = paths::display(project_root);
  const State verdict = scan.ide_build_guard.state;
  // These verdicts leave the decision to the helper processes. The waiver lifts an ActiveBuild
  // verdict only: a blocking helper still refuses, and so does a state that cannot be verified.
  if (verdict == State::Idle || verdict == State::EndedBuild || (verdict == State::ActiveBuild && build_log_waiver)) {
    std::string helpers;
    for (const auto& entry : scan.build_helpers) {
      if (!is_blocking_helper(entry, project_root)) continue;
      if (!helpers.empty()) helpers += ", ";
      // The suffix is information for the reader of the message; a helper without the
      // jps_build_active marker blocks just the same. Two helpers give a list such as `A PID 10, B
      // PID 11 (active build)`.
      helpers += fmt::format("{} PID {}{}", entry.display_name, entry.pid,
                             has_evidence(entry, "jps_build_active") ? " (active build)" : "");
    }
    if (helpers.empty()) return ok();
    return VelmoraError::message(fmt::format(
        "{} blocked because a project build helper is active or its state cannot be verified for `{}`: {}. Wait for "
        "or cancel the existing build in Studio, then try again.",
        label, root, helpers));
  }
  // Reached only without the waiver, because the branch above returns in every case it enters.
  if (verdict == State::ActiveBuild) {
    return VelmoraError::message(fmt::format(
        "{} blocked because the project build log reports an active build for `{}`: {}. Wait for or cancel the build "
        "in Studio, then try again.",
        label, root, scan.ide_build_guard.reason));
  }
  // Every remaining verdict refuses, so a state added to the enum later blocks until it is handled
  // above.
  return VelmoraError::message(fmt::format(
      "{} blocked because the project build state cannot be verified safely for `{}`: {}. Wait for Studio build "
      "activity to settle, then try again.",
      label, root, scan.ide_build_guard.reason));
}

Status ensure_native_studio_build_slot_for(const std::filesystem::path& project_root,
                                           const std::optional<std::string>& application, std::string_view label,
                                           bool build_log_waiver) {
  return ensure_project_build_slot_for(project_root, application, label, build_log_waiver);
}

// Passes false for the waiver, so despite the narrower name an active build in the log refuses
// here too.
Status ensure_no_active_project_build_helpers_for(const std::filesystem::path& project_root,
                                                  const std::optional<std::string>& application,
                                                  std::string_view label) {
  return ensure_project_build_slot_for(project_root, application, label, false);
}

Status ensure_project_studio_policy_for_fixed_project_operation(const std::filesystem::path& project_root,
                                                                std::string_view label, bool studio_waiver) {
  // Returns before the scan, so with the waiver neither a running Studio nor a failing scan can
  // refuse.
  if (studio_waiver) return ok();
  return studio_check(
      project_root,
      fmt::format("{} is blocked because visible Studio already owns this project's compiler state", label));
}

Status ensure_no_project_studio_for_fixed_project_operation(const std::filesystem::path& project_root,
                                                            std::string_view label) {
  return ensure_project_studio_policy_for_fixed_project_operation(project_root, label, false);
}

// Has no waiver parameter, so the fallback is refused whenever the scan finds Studio on the
// project.
Status ensure_no_project_studio_for_accelerator_fallback(const std::filesystem::path& project_root) {
  return studio_check(
      project_root,
      "fixed Gradle fallback is blocked because visible Studio already owns this project's compiler state");
}

}  // namespace velmora::commands
