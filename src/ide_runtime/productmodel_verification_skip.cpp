#include "ide_runtime/productmodel_verification_skip.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "jar/productmodel_legacy.hpp"
#include "jar/productmodel_skip.hpp"
#include "paths/display.hpp"
#include "platform/read_file.hpp"
#include "project/run_configuration_rewrite.hpp"
#include "project/vm_parameters.hpp"
#include "project/zedorizid_project.hpp"

namespace velmora::ide_runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallingMessage =
    "Velmora managed capability is prepared; ProductModel verification skip is controlled only by the selected "
    "Application property.";
constexpr std::string_view kPresentMessage =
    "The runtime supports a property-gated ProductModel verification skip; no unconditional method-body patch is "
    "used.";
constexpr std::string_view kRetainedMessage =
    "No legacy unconditional ProductModel verification patch was detected; the runtime JAR is retained and the "
    "selected Application property is disabled.";

bool skip_path_qualifies(std::string_view status) {
  return status == "native" || status == "managed" || status == "managed_available";
}

Result<jar::ProductModelVerificationSkipReport> enable_skip(const fs::path& root, bool dry_run) {
  auto capability = TRY(jar::ensure_fast_server_mode_capability(root, dry_run));
  if (!capability.supported || !skip_path_qualifies(capability.skip_validation_status)) {
    return VelmoraError::message(fmt::format(
        "cannot enable the legacy ProductModel verification switch without a property-gated Fast Server Mode "
        "capability: {}",
        capability.message));
  }
  const bool installing = capability.capability_status == "managed_available" || !capability.changed_entries.empty();
  jar::ProductModelVerificationSkipReport report;
  report.enabled = true;
  report.dry_run = dry_run;
  report.jar_path = std::move(capability.jar_path);
  report.backup_path = std::move(capability.backup_path);
  report.changed_entries = std::move(capability.changed_entries);
  if (installing) {
    report.status = dry_run ? "would_install_property_gated_capability" : "property_gated_capability_installed";
    report.message = kInstallingMessage;
  } else {
    report.status = dry_run ? "would_enable_by_application_property" : "active_by_application_property";
    report.message = kPresentMessage;
  }
  return report;
}

// A legacy unconditional patch is active: the JAR goes back to its backup only once that backup is
// proven to be the exact unpatched original (without one the refusal says so).
Result<jar::ProductModelVerificationSkipReport> restore_legacy_patch(const fs::path& root, bool dry_run) {
  return jar::apply_productmodel_verification_skip({root, false, dry_run});
}

Result<jar::ProductModelVerificationSkipReport> disable_skip(const fs::path& root, bool dry_run) {
  auto inspection = jar::inspect_productmodel_verification_skip_for_application(root, std::nullopt);
  jar::ProductModelVerificationSkipReport report;
  report.enabled = false;
  report.dry_run = dry_run;
  if (!inspection) {
    report.status = "application_property_disabled_inspection_unavailable";
    report.message = fmt::format(
        "The selected Application property can be disabled, but the runtime JAR could not be inspected for a legacy "
        "unconditional patch: {}",
        inspection.error().text());
    return report;
  }
  if (inspection->enabled) return restore_legacy_patch(root, dry_run);
  report.jar_path = std::move(inspection->jar_path);
  report.backup_path = std::move(inspection->backup_path);
  if (inspection->status == "inactive_no_jar") {
    report.status = "unchanged_no_jar";
    report.message =
        "No PolicyCenter runtime pc-*.jar was found; only the selected Application property needs to be "
        "disabled.";
  } else {
    report.status = dry_run ? "would_disable_application_property" : "application_property_disabled";
    report.message = kRetainedMessage;
  }
  return report;
}

// The step's own error, unless the XML put-back failed too.
VelmoraError after_rollback(const fs::path& path, std::string_view previous, std::string_view written, bool was_written,
                            VelmoraError error, std::string_view failure) {
  auto rolled_back = rollback_productmodel_skip_application_update(path, previous, written, was_written, failure);
  if (!rolled_back) return std::move(rolled_back.error());
  return error;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ProductModelVerificationSkipUpdateReport& report) {
  out = application_update_json("productmodel_verification_skip_update.v1", report);
  out["jar"] = jar::to_json(report.jar);
  out["message"] = report.message;
}

Result<jar::ProductModelVerificationSkipReport> prepare_property_gated_productmodel_skip_update(const fs::path& root,
                                                                                                bool enabled,
                                                                                                bool dry_run) {
  return enabled ? enable_skip(root, dry_run) : disable_skip(root, dry_run);
}

Status rollback_productmodel_skip_application_update(const fs::path& path, std::string_view previous,
                                                     std::string_view written, bool was_written,
                                                     std::string_view failure) {
  if (!was_written) return ok();
  auto put_back = replace_open_ide_file_atomically_if_unchanged(
      path, written, previous, "rolling back the ProductModel verification skip update");
  if (put_back) return ok();
  return VelmoraError::message(
      fmt::format("ProductModel verification update failed: {}; Application XML rollback also "
                  "failed: {}",
                  failure, put_back.error().text()));
}

Result<std::optional<std::pair<OpenIdePreparedFile, OpenIdeDiagnostic>>>
open_ide_productmodel_skip_vm_parameters_prepared_file(const fs::path& project_root,
                                                       const project::IdeaRunConfiguration* configuration,
                                                       std::optional<bool> mode) {
  if (!mode) return std::nullopt;
  TRY(ensure_productmodel_verification_skip_policycenter(project_root));
  if (!configuration) {
    return VelmoraError::message(
        "cannot set ProductModel verification skip VM parameter without a selected Application run configuration");
  }
  const std::string value = *mode ? "true" : "false";
  // The bytes read before the update is computed are what Studio launch must still find: a save by
  // the IDE in between makes the later write refuse instead of overwriting it.
  const std::string current = TRY(platform::read_file_bytes(configuration->source_path));
  auto update = TRY(
      project::ZedorizidProject(project_root)
          .prepare_application_vm_properties_update(*configuration, {{std::string(kSkipValidationProperty), value}}));
  OpenIdeDiagnostic diagnostic{
      "info", "productmodel_verification_skip_vm_parameters_prepared",
      fmt::format("Selected Application `{}` VM_PARAMETERS will set -D{}={} before opening or focusing Studio",
                  configuration->name, kSkipValidationProperty, value),
      paths::display(update.xml_path)};
  OpenIdePreparedFile file{update.xml_path, std::move(update.updated_xml), ExpectedMatches{current}};
  return std::optional(std::pair{std::move(file), std::move(diagnostic)});
}

Result<std::optional<jar::ProductModelVerificationSkipReport>> apply_open_ide_productmodel_verification_skip(
    const fs::path& project_root, std::optional<bool> skip, bool dry_run, std::vector<OpenIdeDiagnostic>& diagnostics) {
  if (!skip) return std::nullopt;
  TRY(ensure_productmodel_verification_skip_policycenter(project_root));
  auto report = TRY(prepare_property_gated_productmodel_skip_update(project_root, *skip, dry_run));
  std::string status = report.status;
  std::ranges::replace(status, '-', '_');
  const std::string source = report.jar_path      ? *report.jar_path
                             : report.backup_path ? *report.backup_path
                                                  : paths::display(project_root);
  diagnostics.push_back({"info", "productmodel_verification_skip_" + status, report.message, source});
  return std::optional(std::move(report));
}

Result<ProductModelVerificationSkipUpdateReport> set_productmodel_verification_skip(
    ApplicationFastServerModeRequest request) {
  auto selected =
      TRY(select_fast_server_mode_application(request, "ProductModel verification skip requires --application-name"));
  const std::string value = request.enabled ? "true" : "false";
  const std::string updated_vm = TRY(project::set_vm_property_value(selected.configuration.vm_parameters.value_or(""),
                                                                    kSkipValidationProperty, value));
  auto prepared = TRY(
      open_ide_productmodel_skip_vm_parameters_prepared_file(selected.root, &selected.configuration, request.enabled));
  const fs::path path = prepared->first.path;
  const std::string written = std::move(prepared->first.contents);
  const std::string previous = TRY(platform::read_file_bytes(path));
  const bool changed = written != previous;
  auto plan = TRY(prepare_property_gated_productmodel_skip_update(selected.root, request.enabled, true));

  ProductModelVerificationSkipUpdateReport report;
  report.dry_run = request.dry_run;
  report.enabled = request.enabled;
  report.project_root = paths::display(selected.root);
  report.application_name = selected.name;
  report.application_vm_parameters_path = paths::display(path);
  report.application_vm_parameters_changed = changed;
  if (request.dry_run) {
    report.jar = std::move(plan);
    report.message = "ProductModel verification skip update dry-run prepared";
    return report;
  }

  const auto write = [&](std::string_view operation) -> Status {
    if (!changed) return ok();
    return replace_open_ide_file_atomically_if_unchanged(path, previous, written, operation);
  };
  if (request.enabled) {
    report.jar = TRY(prepare_property_gated_productmodel_skip_update(selected.root, true, false));
    TRY(write("applying the ProductModel verification skip update"));
    auto state = jar::inspect_fast_server_mode_for_application(selected.root, updated_vm);
    if (!state) {
      const std::string failure = state.error().text();
      return after_rollback(path, previous, written, changed, std::move(state.error()), failure);
    }
    if (!state->skip_validation_effective_enabled) {
      return after_rollback(
          path, previous, written, changed,
          VelmoraError::message(
              fmt::format("ProductModel verification skip verification failed for Application `{}`: {}", selected.name,
                          state->message)),
          fmt::format("property-gated ProductModel verification skip was not effective: {}", state->message));
    }
    report.message = "ProductModel verification skip enabled through the property-gated Fast Server Mode capability.";
    return report;
  }
  TRY(write("applying the ProductModel verification skip update"));
  auto restored = prepare_property_gated_productmodel_skip_update(selected.root, false, false);
  if (!restored) {
    const std::string failure = restored.error().text();
    return after_rollback(path, previous, written, changed, std::move(restored.error()), failure);
  }
  report.jar = std::move(*restored);
  report.message =
      "ProductModel verification skip property disabled; a recognized legacy unconditional patch was restored when "
      "safely available.";
  return report;
}

}  // namespace velmora::ide_runtime
