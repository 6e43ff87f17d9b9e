#include "ide_runtime/fast_server_mode_properties.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "confined_fs/replace.hpp"
#include "ide_runtime/ide_selection.hpp"
#include "ide_runtime/selected_application.hpp"
#include "jar/productmodel_skip.hpp"
#include "paths/display.hpp"
#include "platform/read_file.hpp"
#include "project/run_configuration_rewrite.hpp"
#include "project/vm_parameters.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kApplicationXmlLimit = 67'108'864;

bool property_reads_true(const project::IdeaRunConfiguration& configuration, std::string_view key) {
  const auto value = project::extract_vm_property(configuration.vm_parameters.value_or(""), key);
  return value && text::ascii_iequals(text::trim(*value), "true");
}

}  // namespace

nlohmann::ordered_json application_update_json(std::string_view schema, const ApplicationUpdateFields& fields) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema_version"] = schema;
  out["dry_run"] = fields.dry_run;
  out["enabled"] = fields.enabled;
  out["project_root"] = fields.project_root;
  out["application_name"] = fields.application_name;
  out["application_vm_parameters_path"] = fields.application_vm_parameters_path;
  out["application_vm_parameters_changed"] = fields.application_vm_parameters_changed;
  return out;
}

void to_json(nlohmann::ordered_json& out, const FastServerModePropertiesUpdateReport& report) {
  out = application_update_json("fast_server_mode_properties_update.v1", report);
  out["message"] = report.message;
}

Status ensure_productmodel_verification_skip_policycenter(const fs::path& project_root) {
  return jar::ensure_productmodel_skip_policycenter_project(project_root);
}

bool same_run_configuration_identity(const project::IdeaRunConfiguration& a, const project::IdeaRunConfiguration& b) {
  return a.source_path == b.source_path && a.name == b.name && a.configuration_type == b.configuration_type &&
         a.factory_name == b.factory_name && a.main_class_name == b.main_class_name &&
         a.vm_parameters == b.vm_parameters;
}

bool application_requests_fast_server_mode(const project::IdeaRunConfiguration& configuration) {
  return property_reads_true(configuration, kSkipValidationProperty) &&
         property_reads_true(configuration, kBoostProperty);
}

bool application_fast_server_mode_properties_match(const project::IdeaRunConfiguration& configuration, bool enabled) {
  const bool skip = property_reads_true(configuration, kSkipValidationProperty);
  const bool boost = property_reads_true(configuration, kBoostProperty);
  return enabled ? (skip && boost) : (!skip && !boost);
}

Status replace_open_ide_file_atomically_if_unchanged(const fs::path& path, std::string_view expected,
                                                     std::string_view replacement, std::string_view operation) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) {
    return VelmoraError::message(
        fmt::format("cannot atomically replace Application XML `{}` without a parent directory", paths::display(path)));
  }
  auto replaced = confined_fs::compare_replace(parent, path, expected, replacement, kApplicationXmlLimit, false,
                                               "replacing Application XML");
  if (replaced) return ok();
  return VelmoraError::message(
      fmt::format("refusing to replace Application XML `{}` while {}: a concurrent IntelliJ change was preserved or "
                  "the confined path check failed: {}",
                  paths::display(path), operation, replaced.error().text()));
}

Result<SelectedFastServerModeApplication> select_fast_server_mode_application(
    const ApplicationFastServerModeRequest& request, std::string_view missing_name) {
  TRY(validate_zedorizid_project_root(request.project_root));
  std::error_code ec;
  fs::path root = fs::canonical(request.project_root, ec);
  if (ec) return IoError::from_errno(ec.value());
  TRY(ensure_productmodel_verification_skip_policycenter(root));
  std::string name(text::trim(request.application_name));
  if (name.empty()) return VelmoraError::message(std::string(missing_name));
  auto configuration = TRY(selected_application_run_configuration_for_project(root, name));
  if (!configuration) return VelmoraError::message(fmt::format("selected Application `{}` was not found", name));
  return SelectedFastServerModeApplication{std::move(root), std::move(name), std::move(*configuration)};
}

Result<FastServerModePropertiesUpdateReport> set_fast_server_mode_properties(ApplicationFastServerModeRequest request) {
  auto selected =
      TRY(select_fast_server_mode_application(request, "Fast Server Mode properties require --application-name"));
  const bool matched = application_fast_server_mode_properties_match(selected.configuration, request.enabled);
  const std::string value = request.enabled ? "true" : "false";
  const auto update = TRY(project::ZedorizidProject(selected.root)
                              .prepare_application_vm_properties_update(selected.configuration,
                                                                        {{std::string(kSkipValidationProperty), value},
                                                                         {std::string(kBoostProperty), value}}));
  const std::string current = TRY(platform::read_file_bytes(update.xml_path));
  const bool changed = !matched && update.updated_xml != current;
  if (changed && !request.dry_run) {
    TRY(replace_open_ide_file_atomically_if_unchanged(
        update.xml_path, current, update.updated_xml,
        "applying the Overview Fast Server Mode Application properties update"));
  }
  FastServerModePropertiesUpdateReport report;
  report.dry_run = request.dry_run;
  report.enabled = request.enabled;
  report.project_root = paths::display(selected.root);
  report.application_name = std::move(selected.name);
  report.application_vm_parameters_path = paths::display(update.xml_path);
  report.application_vm_parameters_changed = changed;
  if (request.dry_run) {
    report.message =
        "Fast Server Mode Application properties dry-run completed; no project files, runtime JARs, or Application "
        "XML were changed.";
  } else if (!changed) {
    report.message =
        "Overview Fast Server Mode properties already matched the requested state; Application XML was preserved "
        "byte-for-byte.";
  } else {
    report.message = fmt::format(
        "Overview Fast Server Mode properties were set to {}; no project recipe or runtime JAR was changed.", value);
  }
  return report;
}

}  // namespace velmora::ide_runtime
