#include "commands/studio/prepare_ide_monitoring.hpp"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/studio/attach_agents.hpp"
#include "commands/studio/running_studio.hpp"
#include "ide_runtime/build_cancel_events.hpp"
#include "ide_runtime/ide_selection.hpp"
#include "ide_runtime/launch_profile.hpp"
#include "ide_runtime/open_ide_debug_log_settings.hpp"
#include "ide_runtime/open_ide_launch_plan.hpp"
#include "ide_runtime/open_ide_studio_profile.hpp"
#include "ide_runtime/runtime_inventory.hpp"
#include "ide_runtime/studio_debug_categories.hpp"
#include "paths/display.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// The former permanent defaults as the live clean-up receives them.
Result<std::vector<ide_runtime::RetiredDebugCategory>> retired_debug_categories() {
  std::vector<ide_runtime::RetiredDebugCategory> out;
  for (const auto entry : ide_runtime::logging_policy::retired_default_debug_category_entries()) {
    const auto parsed = ide_runtime::parse_studio_debug_log_category(entry, "DEBUG");
    if (!parsed) return VelmoraError::message(fmt::format("invalid retired IDEA debug log category `{}`", entry));
    out.push_back({parsed->category, parsed->level});
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const IdeMonitoringPreparationReport& report) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = "ide_monitoring_preparation.v1";
  out["dry_run"] = report.dry_run;
  out["project_root"] = report.project_root;
  if (report.ide_app_path) out["ide_app_path"] = *report.ide_app_path;
  out["studio_properties_changed"] = report.studio_properties_changed;
  out["debug_log_settings_changed"] = report.debug_log_settings_changed;
  out["cancel_click_observer_status"] = report.cancel_click_observer_status;
  if (report.ide_pid) out["ide_pid"] = *report.ide_pid;
  out["cancel_event_path"] = report.cancel_event_path;
  if (!report.ide_console_captures.empty()) {
    auto& captures = out["ide_console_captures"] = nlohmann::ordered_json::array();
    for (const auto& capture : report.ide_console_captures) {
      captures.push_back(
          {{"application_name", capture.application_name}, {"changed", capture.changed}, {"reused", capture.reused}});
    }
  }
  if (!report.diagnostics.empty()) out["diagnostics"] = report.diagnostics;
  out["message"] = report.message;
}

Result<IdeMonitoringPreparationReport> prepare_ide_monitoring(IdeMonitoringPreparationRequest request) {
  TRY(ide_runtime::validate_zedorizid_project_root(request.project_root));
  std::error_code ec;
  const fs::path root = fs::canonical(request.project_root, ec);
  if (ec) return IoError::from_errno(ec.value());
  IdeMonitoringPreparationReport report;
  report.dry_run = request.dry_run;
  report.project_root = paths::display(root);
  auto& diagnostics = report.diagnostics;

  std::optional<ide_runtime::IdeInstallation> ide;
  if (request.ide_app_path) {
    ide = TRY(ide_runtime::validate_ide_app(*request.ide_app_path));
  } else if (const auto recorded = ide_runtime::resolve_studio_profile_defaults(root).idea_home_app_path) {
    if (auto valid = ide_runtime::validate_ide_app(*recorded)) ide = std::move(*valid);
  }
  if (ide) report.ide_app_path = ide->app_path;

  if (auto properties = TRY(ide_runtime::open_ide_studio_properties_prepared_file(root, false))) {
    if (!request.dry_run) TRY(ide_runtime::write_open_ide_prepared_file(properties->first));
    diagnostics.push_back(std::move(properties->second));
    report.studio_properties_changed = true;
  }
  auto debug_log = TRY(ide_runtime::open_ide_debug_log_settings_prepared_files(root, std::nullopt));
  if (!request.dry_run) {
    for (const auto& file : debug_log.files) TRY(ide_runtime::write_open_ide_prepared_file(file));
  }
  for (auto& diagnostic : debug_log.diagnostics) diagnostics.push_back(std::move(diagnostic));
  report.debug_log_settings_changed = !debug_log.files.empty();

  const auto evidence = ide_runtime::idea_build_user_cancel_event_path(root);
  TRY(ide_runtime::validate_idea_build_user_cancel_event_path(root, evidence));
  report.cancel_event_path = paths::display(evidence);

  report.ide_console_captures = TRY(prepare_all_ide_console_captures(root, request.dry_run));
  for (const auto& capture : report.ide_console_captures) {
    if (request.dry_run && capture.changed) {
      diagnostics.push_back(
          {"info", "ide_console_capture_reservation_planned",
           fmt::format("A private IDE console capture will be reserved for Application `{}`", capture.application_name),
           std::nullopt});
    } else if (capture.reused) {
      diagnostics.push_back(
          {"info", "ide_console_capture_reused",
           fmt::format("Reused the private IDE console capture for Application `{}`", capture.application_name),
           std::nullopt});
    } else {
      diagnostics.push_back({"info", "ide_console_capture_armed",
                             fmt::format("Armed a fresh private IDE console capture for the next `{}` Run/Debug launch",
                                         capture.application_name),
                             std::nullopt});
    }
  }

  if (request.dry_run) {
    report.cancel_click_observer_status = "dry_run";
    report.message = "IDE monitoring preparation plan completed without writing files or attaching to Studio";
    return report;
  }
  TRY(ide_runtime::ensure_idea_build_user_cancel_event_file(root, evidence));
  if (!ide) {
    diagnostics.push_back({"info", "idea_build_cancel_click_observer_ide_unavailable",
                           "Project-local logging settings were reconciled, but no exact IntelliJ application was "
                           "available for the Cancel-click observer",
                           paths::display(root)});
    report.cancel_click_observer_status = "ide_app_unavailable";
    report.message =
        "Project-local IDEA logging settings are prepared; Cancel-click observation awaits an exact IntelliJ "
        "application";
    return report;
  }
  const auto found = find_running_project_studio_pid_for_selected_ide(root, std::nullopt, *ide);
  if (!found) {
    diagnostics.push_back({"warning", "idea_build_cancel_click_observer_skipped",
                           "Skipped IDEA Cancel-click observer because one exact project-and-app Studio process could "
                           "not be proved",
                           found.error().text()});
    report.cancel_click_observer_status = "skipped_ambiguous";
    report.message =
        "Project-local IDEA logging settings are prepared; ambiguous Studio process evidence prevented observer "
        "attachment";
    return report;
  }
  if (!*found) {
    report.cancel_click_observer_status = "ide_not_running";
    report.message =
        "Project-local IDEA logging settings are prepared; Cancel-click observation awaits a running Studio process";
    return report;
  }
  const std::uint32_t pid = **found;
  TRY(validate_existing_project_studio_pid(pid, root, &*ide));
  const auto retired = TRY(retired_debug_categories());
  const bool retired_live = TRY(install_idea_build_cancel_observer(pid, *ide, root, evidence, retired));
  TRY(validate_existing_project_studio_pid(pid, root, &*ide));
  const auto source = std::to_string(pid);
  if (retired_live) {
    diagnostics.push_back(
        {"info", "idea_logging_defaults_retired_live",
         "Retired the former verbose defaults in the exact running Studio; unrelated logging settings "
         "and INFO build evidence are preserved",
         source});
  } else {
    diagnostics.push_back({"warning", "idea_logging_cleanup_requires_restart",
                           "Saved logging defaults were retired, but complete live cleanup could not be confirmed. "
                           "Existing runtime overrides may remain until the next ordinary Studio launch; Cancel-click "
                           "observation is still active",
                           source});
  }
  diagnostics.push_back(
      {"info", "idea_build_cancel_click_observer_attached",
       fmt::format("Attached or reused the IDEA CompilerTask Cancel-click observer for Studio process "
                   "{} without enabling verbose logging",
                   pid),
       source});
  report.cancel_click_observer_status = "attached";
  report.ide_pid = pid;
  report.message =
      "Project-local IDEA monitoring is prepared and exact CompilerTask Cancel-click observation is active";
  return report;
}

}  // namespace velmora::commands
