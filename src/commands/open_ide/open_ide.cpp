// The Open IDE flow.

#include "commands/open_ide/open_ide.hpp"

#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "build_accelerator/locks.hpp"
#include "commands/open_ide/existing_studio_focus.hpp"
#include "commands/open_ide/open_ide_modes.hpp"
#include "commands/open_ide/open_ide_reapply.hpp"
#include "commands/studio/running_studio.hpp"
#include "ide_runtime/ide_selection.hpp"
#include "ide_runtime/open_ide_project_edits.hpp"
#include "ide_runtime/open_ide_studio_profile.hpp"
#include "ide_runtime/productmodel_verification_skip.hpp"
#include "ide_runtime/project_jdk.hpp"
#include "ide_runtime/selected_application.hpp"
#include "jps_ownership/headless_jps_ownership.hpp"
#include "paths/display.hpp"
#include "process/cancellation_marker.hpp"
#include "process/child_environment.hpp"
#include "process/child_wait.hpp"
#include "studio_gradle_bridge/studio_bridge.hpp"
#include "text/text.hpp"

namespace velmora::commands {

namespace {

namespace fs = std::filesystem;
using ide_runtime::OpenIdeDiagnostic;
using ide_runtime::OpenIdeReport;
using ide_runtime::OpenIdeRequest;

extern "C" void interrupt_open_ide_lease_wait(int) { process::request_build_interruption(); }

// SIGINT and SIGTERM end the lease wait instead of the engine while it lasts.
class LeaseWaitInterruption {
 public:
  LeaseWaitInterruption() {
    struct sigaction action {};
    action.sa_handler = interrupt_open_ide_lease_wait;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previous_int_);
    ::sigaction(SIGTERM, &action, &previous_term_);
  }
  ~LeaseWaitInterruption() {
    ::sigaction(SIGINT, &previous_int_, nullptr);
    ::sigaction(SIGTERM, &previous_term_, nullptr);
  }
  LeaseWaitInterruption(const LeaseWaitInterruption&) = delete;
  LeaseWaitInterruption& operator=(const LeaseWaitInterruption&) = delete;

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

// The project's operation lease, waited for every 50 ms: a Build may hold it for hours, so the
// wait is bounded and a signal ends it.
Result<build_accelerator::BuildAcceleratorOperationLease> acquire_new_studio_project_operation_lease(
    const fs::path& root, std::chrono::milliseconds bound) {
  const LeaseWaitInterruption interruption;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto lease = TRY(build_accelerator::try_acquire_build_accelerator_operation_lease(root));
    if (lease) return std::move(*lease);
    if (process::build_interruption_requested() || std::chrono::steady_clock::now() >= deadline) {
      return VelmoraError::message(fmt::format(
          "refusing to open Studio for `{}` because another Velmora operation still holds its operation lease",
          paths::display(root)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

nlohmann::ordered_json lightweight_report_object(const LightweightIdeReport& report) {
  return nlohmann::ordered_json::parse(lightweight_ide::report_json(report, false));
}

// The Lightweight IDE steps of one launch: the first failure turns into the skipped report and
// leaves the later steps out, and the launch goes on.
class OpenIdeLightweightSteps {
 public:
  OpenIdeLightweightSteps(const fs::path& root, std::optional<bool> requested, bool dry_run,
                          const ide_runtime::IdeInstallation& installation)
      : root_(root), requested_(requested), dry_run_(dry_run), installation_(installation) {}

  void preflight(std::vector<OpenIdeDiagnostic>& diagnostics) {
    if (!active()) return;
    auto plan = preflight_lightweight_ide_canonical_launch_migration(root_, *requested_, installation_.build_number,
                                                                     installation_.app_path, diagnostics);
    if (!plan) return skip(plan.error(), diagnostics);
    report_ = std::move(*plan);
  }
  void restore_previous_owner(std::vector<OpenIdeDiagnostic>& diagnostics) {
    if (!active()) return;
    if (auto restored = restore_noncanonical_lightweight_ide_owner_before_launch(root_, diagnostics); !restored) {
      skip(restored.error(), diagnostics);
    }
  }
  void apply(std::vector<OpenIdeDiagnostic>& diagnostics) {
    if (!active()) return;
    auto applied = apply_lightweight_ide_to_canonical_launch_profile(root_, *requested_, installation_.build_number,
                                                                     installation_.app_path, diagnostics);
    if (!applied) return skip(applied.error(), diagnostics);
    report_ = std::move(*applied);
  }
  void start_runtime_proof_watcher(std::vector<OpenIdeDiagnostic>& diagnostics) {
    if (!active() || !*requested_) return;
    if (auto started = commands::start_lightweight_runtime_proof_watcher(root_, installation_.build_number,
                                                                         installation_.app_path);
        !started) {
      diagnostics.push_back(
          {"warning", "lightweight_ide_runtime_proof_watcher_unavailable",
           fmt::format("Lightweight IDE could not start its bounded Studio runtime verification watcher: {}",
                       started.error().text()),
           paths::display(root_)});
    }
  }
  // The watch's share while the wrapper regenerates the settings: only a mode turned on and applied.
  StudioGenerationLightweight generation_watch() {
    return {active() && *requested_, installation_.build_number, installation_.app_path, &report_};
  }
  std::optional<nlohmann::ordered_json> report_object() const {
    if (!report_) return std::nullopt;
    return lightweight_report_object(*report_);
  }

 private:
  bool active() const { return requested_ && !skipped_; }
  void skip(const VelmoraError& error, std::vector<OpenIdeDiagnostic>& diagnostics) {
    skipped_ = true;
    report_ = skipped_open_ide_lightweight_report(root_, *requested_, dry_run_, error, diagnostics);
  }

  fs::path root_;
  std::optional<bool> requested_;
  bool dry_run_ = false;
  const ide_runtime::IdeInstallation& installation_;
  bool skipped_ = false;
  std::optional<LightweightIdeReport> report_;
};

// The launcher's environment: the engine's less the reserved keys, with the spawn environment on top.
platform::SpawnRequest studio_launcher_request(const ide_runtime::OpenIdeLaunchPlan& plan,
                                               const std::map<std::string, std::string>& spawn_environment,
                                               const StudioLauncherOutputCapture& capture) {
  auto request = process::credential_free_std_command(plan.command.front());
  request.argv.insert(request.argv.end(), plan.command.begin() + 1, plan.command.end());
  std::erase_if(request.env,
                [&](const std::string& entry) { return spawn_environment.contains(entry.substr(0, entry.find('='))); });
  for (const auto& [key, value] : spawn_environment) request.env.push_back(key + "=" + value);
  request.cwd = plan.working_directory;
  request.in = platform::Stdio::null();
  request.out = platform::Stdio::from_fd(capture.stdout_target());
  request.err = platform::Stdio::from_fd(capture.stderr_target());
  return request;
}

// The Studio Gradle bridge's last check, on what the launcher is about to get: its exact command
// and its whole environment.
Status revalidate_studio_bridge_before_spawn(const platform::SpawnRequest& request, const fs::path& root) {
  studio_gradle_bridge::ChildEnvironment environment;
  for (const std::string& entry : request.env) {
    const auto equals = entry.find('=');
    environment.insert_or_assign(entry.substr(0, equals), equals == std::string::npos ? "" : entry.substr(equals + 1));
  }
  return studio_gradle_bridge::revalidate_before_spawn(request.argv, environment, root);
}

// The Java runtime of the project, or the fallback for its requirement. Absent only in a dry run.
Result<std::optional<ide_runtime::IntellijJavaRuntime>> resolve_open_ide_java_runtime(
    const fs::path& root, const project::IdeaRunConfiguration* application,
    const ide_runtime::StudioProfileDefaults& defaults, bool dry_run, const OpenIdeEnvironment& environment) {
  auto resolved = ide_runtime::resolve_intellij_java_runtime(root, application);
  if (resolved && resolved->java_home) return std::optional(std::move(*resolved));
  if (!resolved &&
      !ide_runtime::runtime_resolution_error_allows_portable_fallback(root, application, defaults, resolved.error())) {
    return std::unexpected(std::move(resolved.error()));
  }
  if (auto profile = ide_runtime::resolve_profile_java_runtime(defaults)) {
    return std::optional(ide_runtime::java_selection::runtime(
        ide_runtime::IntellijJavaRuntimeSource::project_profile_env, profile->first, profile->second));
  }
  auto requirement = defaults.java_runtime_requirement;
  if (!requirement) requirement = ide_runtime::infer_java_runtime_requirement(root, application, &defaults);
  if (!requirement) {
    if (dry_run) return std::nullopt;
    return VelmoraError::message(
        "could not determine the required Java runtime from the selected Application, IntelliJ Project SDK, or bounded "
        "Studio profile metadata");
  }
  if (auto candidate = ide_runtime::find_runtime_candidate_for_requirement(*requirement)) {
    return std::optional(
        ide_runtime::java_selection::runtime(ide_runtime::IntellijJavaRuntimeSource::discovered_runtime_candidate,
                                             candidate->home_path, requirement->display_name()));
  }
  if (dry_run) return std::nullopt;
  if (!environment.provisioning->auto_portable_runtime_provisioning_allowed()) {
    return VelmoraError::message(fmt::format(
        "Project runtime evidence requires {} but no usable local runtime was found", requirement->display_name()));
  }
  auto home = TRY(environment.provisioning->ensure_portable_jdk_with_mode(*requirement));
  return std::optional(ide_runtime::java_selection::runtime(
      ide_runtime::IntellijJavaRuntimeSource::portable_auto_installed, std::move(home), requirement->display_name()));
}

}  // namespace

Result<OpenIdeReport> open_ide(const OpenIdeRequest& request, const OpenIdeEnvironment& environment) {
  // Preparation.
  TRY(ide_runtime::validate_zedorizid_project_root(request.project_root));
  std::error_code ec;
  const fs::path root = fs::canonical(request.project_root, ec);
  if (ec) return IoError::from_errno(ec.value());
  if (request.skip_productmodel_verification) {
    TRY(ide_runtime::ensure_productmodel_verification_skip_policycenter(root));
    // Only whether the update can be made; the plan itself is made again where it is applied.
    if (*request.skip_productmodel_verification) {
      TRY(ide_runtime::prepare_property_gated_productmodel_skip_update(root, true, true));
    }
  }
  std::vector<OpenIdeDiagnostic> diagnostics;

  std::optional<project::IdeaRunConfiguration> application;
  if (auto selected = ide_runtime::selected_application_run_configuration_for_project(root, request.application_name)) {
    application = std::move(*selected);
  } else {
    if (request.application_name && !text::trim(*request.application_name).empty()) {
      return std::unexpected(std::move(selected.error()));
    }
    diagnostics.push_back(
        {"warning", "application_run_configuration_unavailable",
         fmt::format("Selected Application was not usable for IDE runtime resolution: {}", selected.error().text()),
         request.application_name});
  }
  const project::IdeaRunConfiguration* run_configuration = application ? &*application : nullptr;
  const std::optional<std::string> application_name =
      application ? std::optional<std::string>(application->name) : std::nullopt;

  auto defaults = ide_runtime::resolve_studio_profile_defaults(root);
  auto [installation, selection_source] =
      TRY(ide_runtime::resolve_exact_ide_installation(defaults, request.ide_app_path, diagnostics));
  defaults.profile.selected_ide_app_path = installation.app_path;
  defaults.profile.selected_ide_source = selection_source;
  if (defaults.java_runtime_requirement && !defaults.profile.java_requirement) {
    defaults.profile.java_requirement = defaults.java_runtime_requirement->display_name();
  }

  // A running Studio of the project is focused, never launched twice.
  const auto running_studio = [&]() -> Result<std::optional<ExistingProjectStudioSelection>> {
    return find_running_project_studio_selection_for_selected_ide(root, application_name, installation);
  };
  const auto focus = [&](const ExistingProjectStudioSelection& found) {
    return activate_existing_project_studio(found.pid, request, root, installation, selection_source, defaults.profile,
                                            run_configuration, request.build_accelerator, found.process_instance_id,
                                            std::move(diagnostics));
  };
  if (!request.dry_run) {
    if (auto found = TRY(running_studio())) {
      if (request.focus_existing_only && !found->process_instance_id) {
        return VelmoraError::message(fmt::format(
            "refusing to focus exact Studio process {} for `{}` because its stable process-instance identity is "
            "unavailable",
            found->pid, paths::display(root)));
      }
      return focus(*found);
    }
  }
  if (request.focus_existing_only) {
    return ide_runtime::existing_ide_unavailable_report(
        request, root, installation, selection_source, defaults.profile, run_configuration, std::move(diagnostics),
        "existing_ide_unavailable",
        "No exact running Studio process matched the selected project and IntelliJ application",
        "Existing IDE is not running for this project");
  }

  // Before a new Studio: the lease, then the broker's settlement.
  std::optional<build_accelerator::BuildAcceleratorOperationLease> operation_lease;
  std::optional<headless_jps::HeadlessJpsExclusionLease> exclusion_lease;
  if (!request.dry_run) {
    operation_lease = TRY(acquire_new_studio_project_operation_lease(root, environment.operation_lease_wait));
    if (auto found = TRY(running_studio())) return focus(*found);
    auto proof = headless_jps::stop_and_prove_exact_broker_settlement(
        root, headless_jps::RestartCheckpointDisposition::Invalidate, headless_jps::exact_stop_context());
    if (!proof) {
      return VelmoraError::message(fmt::format(
          "refusing to open Studio for `{}` because the standalone JPS broker did not prove complete settlement: {}",
          paths::display(root), proof.error().text()));
    }
    exclusion_lease = std::move(*proof).into_exclusion_lease();
    diagnostics.push_back({"info", "headless_jps_stopped_before_visible_studio",
                           "Velmora confirmed that its standalone JPS broker released compiler ownership before "
                           "opening Studio.",
                           paths::display(root)});
    if (auto found = TRY(running_studio())) return focus(*found);
  }

  // The Java runtime and the plan.
  const auto runtime =
      TRY(resolve_open_ide_java_runtime(root, run_configuration, defaults, request.dry_run, environment));
  const std::optional<std::string> java_home =
      runtime && runtime->java_home ? std::optional(paths::display(*runtime->java_home)) : std::nullopt;
  auto plan = TRY(ide_runtime::open_ide_launch_plan(installation, root, java_home, defaults));
  if (plan.launch_kind == ide_runtime::kProjectGwbStudioLaunchKind) {
    TRY(ide_runtime::validate_open_ide_studio_bootstrap_artifact(root));
  }
  // The Lightweight IDE's String Deduplication reaches Studio through the trusted Gradle bridge.
  const bool bridged = request.lightweight_ide.value_or(false);
  if (bridged) TRY(studio_gradle_bridge::configure_studio_launch(plan.command, plan.environment, root, false));
  OpenIdeLightweightSteps lightweight(root, request.lightweight_ide, request.dry_run, installation);
  lightweight.preflight(diagnostics);
  TRY(ide_runtime::add_open_ide_prepared_files(plan, root, runtime ? &*runtime : nullptr, request.power_save_mode,
                                               run_configuration, request.skip_productmodel_verification, true, true,
                                               diagnostics));
  auto spawn_environment = plan.environment;
  if (bridged) {
    const auto entries = TRY(studio_gradle_bridge::validated_spawn_environment_entries(plan.environment, root));
    for (const auto& [key, value] : entries) spawn_environment.insert_or_assign(key, value);
  }

  OpenIdeReport report;
  report.dry_run = request.dry_run;
  report.launched = !request.dry_run;
  report.project_root = paths::display(root);
  report.application_name = application_name;
  report.ide_app_path = installation.app_path;
  report.power_save_mode = request.power_save_mode;
  report.command = plan.command;
  report.environment = plan.environment;
  report.launch_kind = plan.launch_kind;
  report.ide_selection_source = selection_source;
  if (runtime) {
    report.java_home = java_home;
    report.runtime_source = std::string(ide_runtime::text_name(runtime->source));
    report.runtime_requested_name = runtime->requested_name;
  }
  report.bundled_runtime_id = installation.bundled_runtime_id;
  report.profile_resolution = defaults.profile;
  report.message = request.dry_run ? "IDE launch dry-run prepared" : "IDE launch requested";
  const auto fill_mode_reports = [&](const std::optional<build_accelerator::BuildAcceleratorReport>& accelerator) {
    report.lightweight_ide = lightweight.report_object();
    if (accelerator) report.build_accelerator = nlohmann::ordered_json(*accelerator);
  };
  if (request.dry_run) {
    report.skip_productmodel_verification = TRY(ide_runtime::apply_open_ide_productmodel_verification_skip(
        root, request.skip_productmodel_verification, true, diagnostics));
    const auto accelerator =
        TRY(reconcile_open_ide_build_accelerator(root, request.build_accelerator, true, diagnostics));
    fill_mode_reports(accelerator);
    report.diagnostics = std::move(diagnostics);
    return report;
  }

  // The launch. Open IDE never elevates: an untrusted bridge names the command that installs it.
  if (bridged) {
    if (auto trusted = studio_gradle_bridge::verify_trusted_bootstrap(); !trusted) {
      return VelmoraError::message(
          fmt::format("{}; run `Velmora install-gradle-bootstrap` as root", trusted.error().text()));
    }
  }
  if (request.skip_productmodel_verification.value_or(false)) {
    (void)TRY(ide_runtime::prepare_property_gated_productmodel_skip_update(root, true, false));
  }
  lightweight.restore_previous_owner(diagnostics);
  TRY(ide_runtime::prepare_open_ide_launch_plan(plan));
  TRY(ide_runtime::prepare_open_ide_trust_state(root));
  report.skip_productmodel_verification = TRY(ide_runtime::apply_open_ide_productmodel_verification_skip(
      root, request.skip_productmodel_verification, false, diagnostics));
  lightweight.apply(diagnostics);
  const auto accelerator =
      TRY(reconcile_open_ide_build_accelerator(root, request.build_accelerator, false, diagnostics));
  fill_mode_reports(accelerator);
  auto capture = TRY(StudioLauncherOutputCapture::create());
  auto launcher_request = studio_launcher_request(plan, spawn_environment, capture);
  if (environment.before_launcher_check) environment.before_launcher_check();
  if (bridged) TRY(revalidate_studio_bridge_before_spawn(launcher_request, root));
  auto child = TRY(platform::spawn(std::move(launcher_request)));
  capture.release_after_spawn();
  // Started as soon as Studio is: its schedule counts from the launch.
  lightweight.start_runtime_proof_watcher(diagnostics);
  StudioLauncher launcher{std::move(child), std::move(capture)};
  if (plan.launch_kind == ide_runtime::kProjectGwbStudioLaunchKind) {
    TRY(reapply_open_ide_settings_during_studio_generation(std::move(launcher), root, request.power_save_mode,
                                                           diagnostics, std::move(exclusion_lease),
                                                           environment.reapply_window, lightweight.generation_watch()));
    // The watch may have refreshed or marked the Lightweight IDE report.
    report.lightweight_ide = lightweight.report_object();
  } else {
    (void)process::reap_in_background(std::move(launcher.child.pidfd));
  }
  report.diagnostics = std::move(diagnostics);
  return report;
}

}  // namespace velmora::commands
