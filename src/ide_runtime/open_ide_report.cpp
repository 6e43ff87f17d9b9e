// The "open_ide.v1" report, the launch's prepared files and the unavailable-focus report.

#include "ide_runtime/open_ide_report.hpp"

#include <nlohmann/json.hpp>

#include "ide_runtime/open_ide_debug_log_settings.hpp"
#include "ide_runtime/open_ide_project_edits.hpp"
#include "ide_runtime/open_ide_studio_profile.hpp"
#include "ide_runtime/productmodel_verification_skip.hpp"
#include "paths/display.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::ide_runtime {

void to_json(nlohmann::ordered_json& out, const OpenIdeReport& report) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = kOpenIdeSchemaVersion;
  out["dry_run"] = report.dry_run;
  out["launched"] = report.launched;
  out["project_root"] = report.project_root;
  if (report.application_name) out["application_name"] = *report.application_name;
  out["ide_app_path"] = report.ide_app_path;
  if (report.power_save_mode) out["power_save_mode"] = *report.power_save_mode;
  if (report.skip_productmodel_verification) {
    out["skip_productmodel_verification"] = jar::to_json(*report.skip_productmodel_verification);
  }
  if (report.lightweight_ide) out["lightweight_ide"] = *report.lightweight_ide;
  if (report.build_accelerator) out["build_accelerator"] = *report.build_accelerator;
  out["command"] = report.command;
  if (!report.environment.empty()) {
    auto environment = nlohmann::ordered_json::object();
    for (const auto& [key, value] : report.environment) environment[key] = value;
    out["environment"] = std::move(environment);
  }
  const auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  put("launch_kind", report.launch_kind);
  put("ide_selection_source", report.ide_selection_source);
  put("java_home", report.java_home);
  put("runtime_source", report.runtime_source);
  put("runtime_requested_name", report.runtime_requested_name);
  put("bundled_runtime_id", report.bundled_runtime_id);
  if (report.profile_resolution) out["profile_resolution"] = *report.profile_resolution;
  if (!report.diagnostics.empty()) out["diagnostics"] = report.diagnostics;
  out["message"] = report.message;
}

Status add_open_ide_prepared_files(OpenIdeLaunchPlan& plan, const std::filesystem::path& project_root,
                                   const IntellijJavaRuntime* java_runtime, std::optional<bool> power_save_mode,
                                   const project::IdeaRunConfiguration* run_configuration,
                                   std::optional<bool> skip_productmodel_verification, bool align_gradle_jvm,
                                   bool overwrite_existing, std::vector<OpenIdeDiagnostic>& diagnostics) {
  if (auto properties = TRY(open_ide_studio_properties_prepared_file(project_root, overwrite_existing))) {
    plan.prepared_files.push_back(std::move(properties->first));
    diagnostics.push_back(std::move(properties->second));
  }
  auto logging = TRY(open_ide_debug_log_settings_prepared_files(project_root, power_save_mode));
  for (auto& file : logging.files) plan.prepared_files.push_back(std::move(file));
  for (auto& diagnostic : logging.diagnostics) diagnostics.push_back(std::move(diagnostic));
  if (auto skip = TRY(open_ide_productmodel_skip_vm_parameters_prepared_file(project_root, run_configuration,
                                                                             skip_productmodel_verification))) {
    plan.prepared_files.push_back(std::move(skip->first));
    diagnostics.push_back(std::move(skip->second));
  }
  if (align_gradle_jvm && java_runtime != nullptr && java_runtime->java_home) {
    if (auto gradle = TRY(open_ide_gradle_jvm_prepared_file(project_root, *java_runtime))) {
      plan.prepared_files.push_back(std::move(gradle->first));
      diagnostics.push_back(std::move(gradle->second));
    }
  }
  return ok();
}

OpenIdeReport existing_ide_unavailable_report(const OpenIdeRequest& request, const std::filesystem::path& project_root,
                                              const IdeInstallation& installation, std::string_view selection_source,
                                              const OpenIdeProfileResolution& profile_resolution,
                                              const project::IdeaRunConfiguration* application,
                                              std::vector<OpenIdeDiagnostic> diagnostics, std::string_view code,
                                              std::string_view detail, std::string_view summary) {
  const std::string root = paths::display(project_root);
  if (code != "existing_ide_unavailable") {
    diagnostics.push_back({"info", "existing_ide_unavailable",
                           "No exact running Studio process remains available for guarded focus", root});
  }
  diagnostics.push_back({"info", std::string(code), std::string(detail), root});
  OpenIdeReport report;
  report.dry_run = request.dry_run;
  report.launched = false;
  report.project_root = root;
  if (application != nullptr) report.application_name = application->name;
  report.ide_app_path = installation.app_path;
  report.power_save_mode = request.power_save_mode;
  report.launch_kind = "existing_ide_unavailable";
  report.ide_selection_source = std::string(selection_source);
  report.bundled_runtime_id = installation.bundled_runtime_id;
  report.profile_resolution = profile_resolution;
  report.diagnostics = std::move(diagnostics);
  report.message = std::string(summary);
  return report;
}

}  // namespace velmora::ide_runtime
