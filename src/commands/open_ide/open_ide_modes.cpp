// The Lightweight IDE and Build Accelerator steps of an Open IDE run.

#include "commands/open_ide/open_ide_modes.hpp"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "build_accelerator/compiler_preload_handover.hpp"
#include "build_accelerator_commands/projection.hpp"
#include "build_accelerator_commands/studio_scan.hpp"
#include "ide/native_studio.hpp"
#include "lightweight_ide_commands/canonical.hpp"
#include "lightweight_ide_commands/commands.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "rt/runtime.hpp"

namespace velmora::commands {

namespace {

namespace fs = std::filesystem;
using lightweight_ide::LightweightIdeStatus;

// The braces fill the request in its own member order (root, build, IDE path, requested), which
// differs from the parameter order here. The preflight and the apply step both build their request
// through this helper, so the plan and the later change start from the same inputs.
lightweight_ide::CanonicalGwbLightweightIdeRequest canonical_request(const fs::path& root, bool requested,
                                                                     const std::optional<std::string>& build,
                                                                     const std::string& ide_path) {
  return {root, build, ide_path, requested};
}

std::string root_text(const fs::path& root) { return paths::display(root); }

}  // namespace

bool lightweight_report_targets_canonical_launch_profile(const std::string& profile_config_path,
                                                         const fs::path& project_root) {
  // Both sides go through the same dot resolution before the string comparison. For root `/w/app`,
  // a reported `/w/app/x/../.idea/settings/config` therefore matches, while another spelling of
  // the same directory through a symbolic link does not.
  const auto canonical = paths::resolve_dots((project_root / ".idea" / "settings" / "config").native());
  return paths::resolve_dots(profile_config_path) == canonical;
}

// Works in two stages: first the plan for the canonical profile, then, if the mode currently sits
// on another profile, a dry run of turning it off there. An error from the second stage is
// returned after the first stage's diagnostic was already appended, so a caller that continues
// after a failure still has that entry in its list.
Result<LightweightIdeReport> preflight_lightweight_ide_canonical_launch_migration(
    const fs::path& project_root, bool requested, const std::optional<std::string>& studio_build,
    const std::string& selected_ide_path, std::vector<OpenIdeDiagnostic>& diagnostics) {
  auto plan = TRY(lightweight_ide::preflight_canonical_gwb_lightweight_ide(
      canonical_request(project_root, requested, studio_build, selected_ide_path)));
  diagnostics.push_back({plan.status == LightweightIdeStatus::enable_pending ? "warning" : "info",
                         "lightweight_ide_canonical_launch_profile_planned", plan.message, plan.profile_config_path});
  auto current = TRY(lightweight_ide::inspect_lightweight_ide(project_root.native()));
  if (lightweight_report_targets_canonical_launch_profile(current.profile_config_path, project_root)) return plan;
  // The last two values are "enabled" (false) and "dry run" (true). The real restoration before
  // launch passes false for both, so the final flag is all that keeps this call from changing the
  // profile.
  auto restoration = TRY(lightweight_ide::set_lightweight_ide({project_root.native(), false, true}));
  diagnostics.push_back(
      {"info", "lightweight_ide_previous_owner_restoration_planned", restoration.message, current.profile_config_path});
  // The canonical plan is what the caller gets; the restoration is visible only through its
  // diagnostic.
  return plan;
}

// Belongs before the step that applies the mode to the canonical profile, because it looks for an
// owner elsewhere and releases it first. When the inspected profile is already the canonical one
// it succeeds without a change or a diagnostic.
Status restore_noncanonical_lightweight_ide_owner_before_launch(const fs::path& project_root,
                                                                std::vector<OpenIdeDiagnostic>& diagnostics) {
  auto current = TRY(lightweight_ide::inspect_lightweight_ide(project_root.native()));
  if (lightweight_report_targets_canonical_launch_profile(current.profile_config_path, project_root)) return {};
  auto restored = TRY(lightweight_ide::set_lightweight_ide({project_root.native(), false, false}));
  // A successful call is not taken as proof of restoration. The returned report must also show
  // that the profile is no longer managed and is neither enabled nor waiting to be enabled;
  // otherwise the step fails before the profile switch.
  if (restored.managed || restored.status == LightweightIdeStatus::managed_enabled ||
      restored.status == LightweightIdeStatus::enable_pending) {
    return VelmoraError::message(
        fmt::format("Lightweight IDE did not confirm exact restoration of non-launch profile `{}` before the "
                    "canonical gwb Studio profile switch",
                    current.profile_config_path));
  }
  diagnostics.push_back({"info", "lightweight_ide_noncanonical_owner_restored",
                         fmt::format("Lightweight IDE exactly restored its previous non-launch profile before "
                                     "switching this gwb Studio launch to the canonical project-local profile. {}",
                                     restored.message),
                         current.profile_config_path});
  return {};
}

Result<LightweightIdeReport> apply_lightweight_ide_to_canonical_launch_profile(
    const fs::path& project_root, bool requested, const std::optional<std::string>& studio_build,
    const std::string& selected_ide_path, std::vector<OpenIdeDiagnostic>& diagnostics) {
  auto report = TRY(lightweight_ide::set_canonical_gwb_lightweight_ide(
      canonical_request(project_root, requested, studio_build, selected_ide_path)));
  // The path in the report is compared again after the change, so a result that landed on some
  // other profile becomes an error instead of being returned as the launch profile's state.
  if (!lightweight_report_targets_canonical_launch_profile(report.profile_config_path, project_root)) {
    return VelmoraError::message(
        fmt::format("Lightweight IDE resolved `{}` after canonical gwb Studio profile preparation; refusing to start "
                    "Studio with an unverified profile",
                    report.profile_config_path));
  }
  // A pending enable is not a failure: the report is still returned, and only the severity and
  // code of the diagnostic change.
  const bool pending = report.status == LightweightIdeStatus::enable_pending;
  diagnostics.push_back({pending ? "warning" : "info",
                         pending ? "lightweight_ide_launch_profile_pending" : "lightweight_ide_launch_profile_verified",
                         report.message, report.profile_config_path});
  return report;
}

std::optional<LightweightIdeReport> skipped_open_ide_lightweight_report(const fs::path& project_root, bool requested,
                                                                        bool dry_run, const VelmoraError& error,
                                                                        std::vector<OpenIdeDiagnostic>& diagnostics) {
  // The text is used twice: copied into the warning just below, then moved into the report at the
  // end. The move has to stay the last use.
  auto message = fmt::format(
      "Lightweight IDE settings were not changed before IDE launch. {}. The IDE will open with its current profile, "
      "and Lightweight IDE remains unconfirmed.",
      error.text());
  diagnostics.push_back({"warning", "lightweight_ide_launch_profile_skipped", message, root_text(project_root)});
  // The result is tested by hand instead of with TRY because this is already the fallback for a
  // failed step. An inspection error adds a second warning and yields no report, so the caller
  // never receives a new error from here.
  auto current = lightweight_ide::inspect_lightweight_ide(project_root.native());
  if (!current) {
    diagnostics.push_back(
        {"warning", "lightweight_ide_launch_profile_inspection_unavailable",
         fmt::format("The unchanged Lightweight IDE profile could not be inspected after launch preparation was "
                     "skipped: {}",
                     current.error().text()),
         root_text(project_root)});
    return std::nullopt;
  }
  // The inspection describes the profile as it stands, so the fields that describe this run are
  // overwritten: nothing was changed, and the dry-run flag and requested mode come from the
  // caller.
  current->changed = false;
  current->dry_run = dry_run;
  current->requested_enabled = requested;
  // Whatever was asked, the launch did not settle the mode: it stays pending until a later run.
  current->status = LightweightIdeStatus::enable_pending;
  current->message = std::move(message);
  return std::move(*current);
}

void run_lightweight_runtime_proof_watch(const LightweightRuntimeProofWatch& watch) {
  using std::chrono::milliseconds;
  static constexpr std::array<milliseconds, 7> kPauses = {milliseconds(500),  milliseconds(1000), milliseconds(2000),
                                                          milliseconds(3000), milliseconds(5000), milliseconds(8000),
                                                          milliseconds(10000)};
  // Together with the pauses in the table the sleeps add up to 29.75 s (0.25 + 0.5 + 1 + 2 + 3 + 5
  // + 8 + 10). The time spent in the inspections comes on top of that.
  watch.sleep(milliseconds(250));
  // The bound is inclusive: with 7 pauses the attempts run from 0 to 7, which gives 8 inspections.
  // Attempt 0 has no pause of its own, and attempt 7 reads the last entry, index 6, so the index
  // stays within the table.
  for (std::size_t attempt = 0; attempt <= kPauses.size(); ++attempt) {
    if (attempt > 0) watch.sleep(kPauses[attempt - 1]);
    // Checked after each pause and before each inspection, so a project directory that disappears
    // in the meantime ends the watch without a scan.
    if (!watch.project_root_is_directory()) return;
    const auto outcome = watch.inspect();
    using State = process_scan::StringDeduplicationRuntimeState;
    switch (outcome.state) {
      case State::Enabled:
        // The record needs a proven result, a nonzero pid and an instance id; the last test also
        // guards the dereference below. If one is missing, the watch still ends, without a record
        // and without another attempt.
        if (outcome.proven && outcome.pid != 0 && outcome.process_instance_id) {
          watch.record(outcome.pid, *outcome.process_instance_id);
        }
        return;
      case State::NotEnabled:
      // Like a definite "not enabled", an ambiguous answer is final and is not retried.
      case State::Ambiguous:
        return;
      // These two states may still change while Studio is starting, so they are the only ones that
      // lead to another attempt. The break leaves the switch, not the loop.
      case State::NoRunningStudio:
      case State::Unavailable:
        break;
    }
  }
}

Status start_lightweight_runtime_proof_watcher(const fs::path& project_root,
                                               const std::optional<std::string>& studio_build,
                                               const std::string& selected_ide_path) {
  // The thread can outlive the caller, so root, build and IDE path are captured as copies. The
  // inner callbacks may refer to those copies because the watch runs synchronously inside this
  // closure.
  auto started = rt::Runtime::current().detach(
      kLightweightRuntimeProofThreadName, [root = project_root, build = studio_build, ide = selected_ide_path] {
        const std::optional<fs::path> selected_ide = fs::path(ide);
        run_lightweight_runtime_proof_watch({
            [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
            [&] {
              // With an error code the check does not throw on a file system error; it answers
              // false, which ends the watch.
              std::error_code ec;
              return fs::is_directory(root, ec);
            },
            [&] {
              return process_scan::inspect_project_studio_string_deduplication_runtime_for_selected_ide(
                  root, selected_ide, ide::native_studio::probe);
            },
            // A failed record leaves the proof to the next inspection of the mode.
            [&](std::uint32_t pid, const std::string& instance) {
              (void)lightweight_ide::record_canonical_gwb_lightweight_runtime_proof(root, build, ide, pid, instance);
            },
        });
      });
  // Only a failure to start the thread reaches the caller. What the watch finds later is not
  // reported through this status.
  if (!started) {
    return VelmoraError::message(
        fmt::format("failed to start Lightweight IDE runtime proof watcher: {}", started.error().text()));
  }
  return {};
}

Result<std::optional<build_accelerator::BuildAcceleratorReport>> reconcile_open_ide_build_accelerator(
    const fs::path& project_root, std::optional<bool> requested, bool dry_run,
    std::vector<OpenIdeDiagnostic>& diagnostics) {
  // An empty option means the request did not name the accelerator, which differs from an explicit
  // false: false goes on and restores the preload.
  if (!requested) return std::nullopt;
  // True hands the compiler preload over to Studio, false restores it for the standalone broker.
  // Both branches receive the dry-run flag, and an error in either returns before a diagnostic is
  // added.
  auto report = *requested ? TRY(build_accelerator::yield_compiler_preload_for_studio(
                                 project_root, dry_run, build_accelerator::engine_studio_scanner()))
                           : TRY(build_accelerator::restore_compiler_preload_after_broker(project_root, dry_run));
  diagnostics.push_back({report.recovery_pending ? "warning" : "info",
                         report.recovery_pending ? "build_accelerator_incomplete" : "build_accelerator_reconciled",
                         report.message, paths::display(report.settings_path)});
  return std::optional(std::move(report));
}

void mark_open_ide_build_accelerator_unverified(build_accelerator::BuildAcceleratorReport& report,
                                                const VelmoraError& error,
                                                std::vector<OpenIdeDiagnostic>& diagnostics) {
  // The report is changed in place, so the caller's copy and the warning carry the same message.
  // Its other fields keep the values from before the failure.
  report.recovery_pending = true;
  report.message =
      fmt::format("Build Accelerator compiler preload remains unverified after Studio generation: {}", error.text());
  diagnostics.push_back(
      {"warning", "build_accelerator_incomplete", report.message, paths::display(report.settings_path)});
}

Result<std::optional<build_accelerator::BuildAcceleratorReport>> inspect_open_ide_build_accelerator(
    const fs::path& project_root, std::optional<bool> requested, std::vector<OpenIdeDiagnostic>& diagnostics) {
  if (!requested) return std::nullopt;
  auto report = TRY(build_accelerator::inspect_build_accelerator_unbound_for_ownership_transition(project_root));
  // The warning does not depend on the request alone. With requested false but `managed` true the
  // accelerator still holds something in the project, so the warning is given; the plain
  // observation needs all three values to be false.
  if (*requested || report.managed || report.recovery_pending) {
    diagnostics.push_back({"warning", "build_accelerator_inactive_while_ide_running",
                           "Studio is running and owns the compiler, so the standalone Build Accelerator is paused "
                           "until Studio closes.",
                           paths::display(report.settings_path)});
  } else {
    diagnostics.push_back({"info", "build_accelerator_observed", report.message, paths::display(report.settings_path)});
  }
  return std::optional(std::move(report));
}

}  // namespace velmora::commands
