/*
 * Brings the window of a Studio that already runs the project to the front and reports it.
 * activate_existing_project_studio proves that the PID still belongs to that Studio before the
 * first step and again between the later ones, since the process can exit or its PID can be reused
 * at any time. When a proof or a focus step fails, after_failed_step decides whether the failure
 * stands, is replaced by a refusal, or becomes a report that the Studio has exited. Broker, file
 * and accelerator errors bypass that decision and are returned directly.
 */
#include "commands/open_ide/existing_studio_focus.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "commands/studio/attach_agents.hpp"
#include "commands/open_ide/open_ide_modes.hpp"
#include "commands/studio/running_studio.hpp"
#include "ide_runtime/case_insensitive_path.hpp"
#include "ide_runtime/open_ide_launch_plan.hpp"
#include "ide_runtime/productmodel_verification_skip.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_state/stale_recovery.hpp"
#include "paths/display.hpp"
#include "platform/app_activation.hpp"
#include "platform/proc_stat.hpp"
#include "process_scan/instance_id.hpp"
#include "text/text.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using ide_runtime::IdeInstallation;
using ide_runtime::OpenIdeReport;

constexpr auto kActivationWait = std::chrono::seconds(10);
// With a wait of 10 s this gives at most about 200 looks at the frontmost window.
constexpr auto kActivationPoll = std::chrono::milliseconds(50);

// The signal-0 probe proves the pid has no process.
bool pid_has_no_process(std::uint32_t pid) {
  // The range test comes first because kill treats a negative pid as a process group. Only ESRCH
  // counts as proof: EPERM means that a process exists but may not be signalled, so the answer is
  // then false.
  return static_cast<std::int32_t>(pid) >= 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Bundles what the failure path needs. Its reference members refer to the arguments of
// activate_existing_project_studio, so it must not outlive that call.
struct FocusContext {
  std::uint32_t pid;
  const ide_runtime::OpenIdeRequest& request;
  const fs::path& root;
  const IdeInstallation& ide;
  std::string_view selection_source;
  const ide_runtime::OpenIdeProfileResolution& profile_resolution;
  // May be null, when no Application was selected.
  const project::IdeaRunConfiguration* application;
  // Without an expected instance an exit cannot be tied to this Studio, and a failure is then left
  // as it is.
  const std::optional<std::string>& expected_instance;
  // Not const, so that the unavailable report can move the diagnostics out even through a const
  // FocusContext.
  std::vector<ide_runtime::OpenIdeDiagnostic>& diagnostics;
};

// The outcome that leaves the original failure of the step in force.
struct NotReclassified {};

// A Studio that exits drops its connections before the kernel is done with it: its last threads
// may still be on their way out, and its parent has yet to reap it. A step that failed on those
// closed connections would find the same instance "still there"; an exit already under way is
// waited out, briefly, so that the proof sees the process gone. A zombie its parent never reaps
// keeps its identity after the wait, and then counts as still there.
constexpr auto kExitInProgressWait = std::chrono::seconds(2);
// Two seconds at this interval allow about 200 looks before the wait gives up.
constexpr auto kExitInProgressPoll = std::chrono::milliseconds(10);

void await_end_of_exit_in_progress(std::int32_t pid, const std::string& expected_instance) {
  const auto until = std::chrono::steady_clock::now() + kExitInProgressWait;
  for (;;) {
    const auto stat = platform::read_proc_stat(static_cast<pid_t>(pid));
    // Goes on waiting only for a process that has ended but is still listed. An unreadable state,
    // a missing process or one that is still running returns at once, so a live Studio causes no
    // delay.
    if (!stat || !*stat || !(*stat)->has_ended()) return;
    // The PID has passed to another process or has no readable identity, so there is nothing left
    // to wait for.
    if (process_scan::current_process_instance_id(pid) != expected_instance) return;
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(kExitInProgressPoll);
  }
}

// A failed proof or step of the focus, told apart: the Studio still there (or unprovable either
// way) leaves the step's failure standing; only an exactly proven exit with no other Studio of the
// project becomes the unavailable report.
std::variant<NotReclassified, VelmoraError, OpenIdeReport> reclassify_disappeared_existing_studio(
    const FocusContext& focus) {
  if (!focus.expected_instance) return NotReclassified{};
  const auto pid = static_cast<std::int32_t>(focus.pid);
  await_end_of_exit_in_progress(pid, *focus.expected_instance);
  if (const auto live = process_scan::current_process_instance_id(pid)) {
    // The same instance is still there, so the failed step was a real failure and its own error is
    // the right one.
    if (*live == *focus.expected_instance) return NotReclassified{};
    return VelmoraError::message(fmt::format(
        "refusing to reclassify failed focus of Studio process {} as unavailable because that PID now belongs to a "
        "different process instance",
        focus.pid));
  }
  // A missing identity is not yet proof of an exit, as it could also be unreadable; the signal
  // probe has to confirm that no process exists.
  if (!pid_has_no_process(focus.pid)) {
    return VelmoraError::message(fmt::format(
        "refusing to reclassify failed focus of Studio process {} as unavailable because exact process-instance state "
        "cannot prove its exit",
        focus.pid));
  }
  const std::optional<std::string> application_name =
      focus.application ? std::optional<std::string>(focus.application->name) : std::nullopt;
  auto selected = find_running_project_studio_selection_for_selected_ide(focus.root, application_name, focus.ide);
  // If the search itself fails, other Studios cannot be ruled out, and its error replaces that of
  // the step.
  if (!selected) return std::move(selected.error());
  // Another Studio has the project open, so reporting the IDE as unavailable would be untrue.
  if (*selected) return NotReclassified{};
  // The search above takes time in which the PID can be given out again. The process was already
  // proven gone, so an identity found now belongs to a newcomer.
  if (process_scan::current_process_instance_id(pid)) {
    return VelmoraError::message(fmt::format(
        "refusing to reclassify failed focus of Studio process {} as unavailable because its PID was reused during "
        "the exit proof",
        focus.pid));
  }
  // Repeats the signal probe for the same reason: a process whose identity cannot be read would
  // pass the test before it.
  if (!pid_has_no_process(focus.pid)) {
    return VelmoraError::message(fmt::format(
        "refusing to reclassify failed focus of Studio process {} as unavailable because its final process-instance "
        "state is unavailable",
        focus.pid));
  }
  // The diagnostics are moved into the report, which is sound because the callers return this
  // result directly and do not use them again.
  return ide_runtime::existing_ide_unavailable_report(
      focus.request, focus.root, focus.ide, focus.selection_source, focus.profile_resolution, focus.application,
      std::move(focus.diagnostics), "existing_ide_became_unavailable",
      fmt::format("Exact Studio process {} exited before guarded focus completed", focus.pid),
      "Existing IDE exited before it could be focused");
}

// What a failed R or F step returns.
Result<OpenIdeReport> after_failed_step(const FocusContext& focus, VelmoraError failure) {
  // Three outcomes: the step's own failure stands, a refusal takes its place, or the proven exit
  // is returned as an ordinary report and not as an error.
  auto outcome = reclassify_disappeared_existing_studio(focus);
  if (std::holds_alternative<NotReclassified>(outcome)) return std::unexpected(std::move(failure));
  if (auto* refused = std::get_if<VelmoraError>(&outcome)) return std::unexpected(std::move(*refused));
  return std::get<OpenIdeReport>(std::move(outcome));
}

}  // namespace

std::optional<std::string> running_application_bundle(std::uint32_t pid) {
  std::error_code ec;
  const fs::path executable = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  // Climbs from the executable's folder to the nearest one ending in `.app`:
  // `/opt/S.app/Contents/bin/studio` gives `/opt/S.app`. For nested bundles the inner one is
  // returned. The loop ends at the root, which has no relative part.
  for (fs::path folder = executable.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
    if (folder.extension() == ".app") return folder.string();
  }
  return std::nullopt;
}

Status macos_running_application_matches_selected_ide(std::uint32_t pid, const std::optional<std::string>& bundle,
                                                      const IdeInstallation& ide) {
  if (!bundle) {
    return VelmoraError::message(
        fmt::format("refusing to activate IDE process {}: macOS did not expose a bundle path for selected IDE app `{}`",
                    pid, ide.app_path));
  }
  const std::string path = text::lossy_utf8(*bundle);
  // Accepts the app itself or a bundle below its `Contents`, which is what
  // running_application_bundle returns when the process runs from a bundle nested in the app.
  if (ide_runtime::same_path(path, ide.app_path) ||
      ide_runtime::path_is_under(path, fs::path(ide.app_path) / "Contents")) {
    return ok();
  }
  return VelmoraError::message(
      fmt::format("refusing to activate IDE process {}: macOS reports bundle `{}`, not selected IDE app `{}` or its "
                  "bundled runtime",
                  pid, path, ide.app_path));
}

Result<bool> macos_frontmost_application_is_selected_ide(std::uint32_t pid, const IdeInstallation& ide) {
  const auto front = TRY(platform::frontmost_window_process());
  // Another process in front, or none, is an ordinary `false`. The bundle is checked only once the
  // PID matches, and a mismatch there is an error, because the right PID then runs the wrong app.
  if (!front || static_cast<std::uint32_t>(*front) != pid) return false;
  TRY(macos_running_application_matches_selected_ide(pid, running_application_bundle(pid), ide));
  return true;
}

Status activate_existing_ide_process(std::uint32_t pid, const IdeInstallation& ide) {
  const auto bundle = running_application_bundle(pid);
  if (!bundle) {
    return VelmoraError::message(fmt::format("macOS does not report a running application for IDE process {}", pid));
  }
  // Checked before the activation, so that a window of some other app is not raised.
  TRY(macos_running_application_matches_selected_ide(pid, bundle, ide));
  if (!TRY(platform::activate_process_windows(static_cast<pid_t>(pid)))) {
    return VelmoraError::message(
        fmt::format("failed to activate existing IDE process {}: macOS rejected activation for selected IDE app `{}`",
                    pid, ide.app_path));
  }
  const auto started = std::chrono::steady_clock::now();
  // An accepted request does not yet mean that the window is in front, so the state is polled. An
  // error from the check ends the loop at once; only `false` is tried again.
  while (std::chrono::steady_clock::now() - started < kActivationWait) {
    if (TRY(macos_frontmost_application_is_selected_ide(pid, ide))) return ok();
    std::this_thread::sleep_for(kActivationPoll);
  }
  return VelmoraError::message(
      fmt::format("failed to activate existing IDE process {}: selected IDE app `{}` did not become the frontmost "
                  "macOS application",
                  pid, ide.app_path));
}

Status ensure_existing_ide_activation_target(std::uint32_t pid, const IdeInstallation& ide) {
  // A single look without waiting: the caller has already waited for the activation, and this
  // catches a window that lost the front since then.
  if (TRY(macos_frontmost_application_is_selected_ide(pid, ide))) return ok();
  return VelmoraError::message(fmt::format(
      "refusing to report IDE activation for process {}: macOS frontmost application is not that exact PID after "
      "activation for selected IDE app `{}`",
      pid, ide.app_path));
}

Result<OpenIdeReport> activate_existing_project_studio(std::uint32_t pid, const ide_runtime::OpenIdeRequest& request,
                                                       const fs::path& project_root, const IdeInstallation& ide,
                                                       std::string_view ide_selection_source,
                                                       const ide_runtime::OpenIdeProfileResolution& profile_resolution,
                                                       const project::IdeaRunConfiguration* application,
                                                       std::optional<bool> build_accelerator,
                                                       const std::optional<std::string>& expected_process_instance_id,
                                                       std::vector<ide_runtime::OpenIdeDiagnostic> diagnostics) {
  // Refers to the local diagnostics parameter, so entries added by later steps are included if a
  // failure turns into an unavailable report.
  const FocusContext focus{pid,
                           request,
                           project_root,
                           ide,
                           ide_selection_source,
                           profile_resolution,
                           application,
                           expected_process_instance_id,
                           diagnostics};
  // Run again around the steps below, because an earlier proof says nothing about a process that
  // has exited since.
  const auto proved = [&]() { return validate_existing_project_studio_pid(pid, project_root, &ide); };
  if (auto valid = proved(); !valid) return after_failed_step(focus, std::move(valid.error()));

  // The project's standalone broker is only looked at: nothing of it is stopped or created.
  const auto unresolved = [&](const VelmoraError& error) {
    return VelmoraError::message(fmt::format(
        "refusing to focus the existing Studio for `{}` because read-only standalone JPS inspection found unresolved "
        "compiler ownership: {}; Velmora will not stop or alter that broker while Studio is running",
        paths::display(project_root), error.text()));
  };
  // Checked before files are written or the window is touched, so unresolved broker ownership
  // leaves Studio as it was.
  auto broker = headless_jps::broker_paths_without_state_directory_creation(project_root);
  if (!broker) return std::unexpected(unresolved(broker.error()));
  if (auto absent = headless_jps::require_broker_ownership_artifacts_absent(*broker); !absent) {
    return std::unexpected(unresolved(absent.error()));
  }

  // Kept in the plan and the report as a description; the activation itself goes through
  // activate_existing_ide_process.
  const std::vector<std::string> command = {"macos-activate-existing-ide-by-pid", "--pid", std::to_string(pid),
                                            "--ide-app-path", ide.app_path};
  ide_runtime::OpenIdeLaunchPlan plan;
  plan.command = command;
  plan.launch_kind = "activate_existing_ide";
  TRY(ide_runtime::add_open_ide_prepared_files(plan, project_root, nullptr, request.power_save_mode, application,
                                               request.skip_productmodel_verification, false, false, diagnostics));
  // An unset request counts as `false` here.
  if (request.skip_productmodel_verification.value_or(false)) {
    (void)TRY(ide_runtime::prepare_property_gated_productmodel_skip_update(project_root, true, true));
  }
  // Written only after the whole plan has been prepared, so an error during preparation leaves
  // none of these files written.
  for (const auto& file : plan.prepared_files) TRY(ide_runtime::write_open_ide_prepared_file(file));

  // Preparing and writing files takes time, so the Studio is proven again before its settings are
  // changed.
  if (auto valid = proved(); !valid) return after_failed_step(focus, std::move(valid.error()));
  // Tests whether a mode was requested, not which one; without a request the current mode is left
  // alone.
  if (request.power_save_mode) {
    if (auto applied = apply_existing_ide_power_save_mode(pid, ide, *request.power_save_mode, diagnostics); !applied) {
      return after_failed_step(focus, std::move(applied.error()));
    }
  }
  if (auto valid = proved(); !valid) return after_failed_step(focus, std::move(valid.error()));
  auto skip = TRY(ide_runtime::apply_open_ide_productmodel_verification_skip(
      project_root, request.skip_productmodel_verification, false, diagnostics));
  if (auto activated = activate_existing_ide_process(pid, ide); !activated) {
    return after_failed_step(focus, std::move(activated.error()));
  }
  if (auto valid = proved(); !valid) return after_failed_step(focus, std::move(valid.error()));
  // The last test before success is recorded: the proof just above shows that the process is the
  // right one, this shows that its window is in front.
  if (auto front = ensure_existing_ide_activation_target(pid, ide); !front) {
    return after_failed_step(focus, std::move(front.error()));
  }
  diagnostics.push_back({"info", "existing_ide_process",
                         fmt::format("Activated existing IDE process {} for this project", pid),
                         paths::display(project_root)});
  // Runs after the activation, so an error here fails the call although the window has already
  // come to the front.
  const auto accelerator = TRY(inspect_open_ide_build_accelerator(project_root, build_accelerator, diagnostics));

  OpenIdeReport report;
  report.dry_run = false;
  // Also true for a Studio that was already running; launch_kind tells the activation from a new
  // start.
  report.launched = true;
  report.project_root = paths::display(project_root);
  if (application) report.application_name = application->name;
  report.ide_app_path = ide.app_path;
  report.power_save_mode = request.power_save_mode;
  report.skip_productmodel_verification = std::move(skip);
  if (accelerator) report.build_accelerator = nlohmann::ordered_json(*accelerator);
  report.command = command;
  report.launch_kind = plan.launch_kind;
  report.ide_selection_source = std::string(ide_selection_source);
  report.bundled_runtime_id = ide.bundled_runtime_id;
  report.profile_resolution = profile_resolution;
  // Moved only now, after the accelerator inspection, which is the last step that takes the list.
  report.diagnostics = std::move(diagnostics);
  report.message = fmt::format("Existing IDE process {} activated", pid);
  return report;
}

}  // namespace velmora::commands
