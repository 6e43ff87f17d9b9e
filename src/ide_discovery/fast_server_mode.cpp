#include "ide_discovery/fast_server_mode.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/fields.hpp"
#include "text/text.hpp"

namespace velmora::ide_discovery {

namespace {

using fast_server_mode_project::FastServerModeProjectReport;

constexpr std::string_view kSkipId = "product_model_verification_skip";
constexpr std::string_view kSkipTitle = "Product Model verification";
constexpr std::string_view kSkipEffect =
    "Skips Product Model verification for the selected Application, reducing startup work.";
constexpr std::string_view kBoostId = "product_model_bulk_loading";
constexpr std::string_view kBoostTitle = "Product Model bulk loading";
constexpr std::string_view kBoostEffect =
    "Enables the verified Product Model bulk-loading path for the selected Application.";
constexpr std::string_view kUnavailable = "inspection_unavailable";

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

using FastServerMode = IdeDiscoveryFastServerMode;

// `fully_optimized` is always written. A record written before it existed (missing or null)
// was fully optimized when effective and without components or warnings.
struct FullyOptimizedField {
  void write_into(json::OrderedJson& out, const FastServerMode& record) const {
    out["fully_optimized"] = record.fully_optimized;
  }
  Status read_from(const json::Object& object, FastServerMode& record) const {
    const auto stored = TRY(object.optional("fully_optimized", json::read_bool));
    record.fully_optimized =
        stored ? *stored
               : record.effective_enabled && object.find("components") == nullptr && object.find("warnings") == nullptr;
    return ok();
  }
};

// clang-format off
constexpr auto kFastServerModeFields = json::record<FastServerMode>("struct IdeDiscoveryFastServerModeWire",
    json::required("supported", &FastServerMode::supported),
    json::required("effective_enabled", &FastServerMode::effective_enabled),
    FullyOptimizedField{},
    json::defaulted("project_recipe_enabled", &FastServerMode::project_recipe_enabled),
    json::required("status", &FastServerMode::status),
    json::required("capability_status", &FastServerMode::capability_status),
    json::required("boost_status", &FastServerMode::boost_status),
    json::required("skip_validation_status", &FastServerMode::skip_validation_status),
    json::required("boost_property_enabled", &FastServerMode::boost_property_enabled),
    json::required("skip_validation_property_enabled", &FastServerMode::skip_validation_property_enabled),
    json::required("boost_effective_enabled", &FastServerMode::boost_effective_enabled),
    json::required("skip_validation_effective_enabled", &FastServerMode::skip_validation_effective_enabled),
    json::optional("jar_path", &FastServerMode::jar_path),
    json::optional("backup_path", &FastServerMode::backup_path),
    json::omit_empty("components", &FastServerMode::components,
                     json::list_of(json::codec(
                         [](const fast_server_mode_project::FastServerModeProjectComponentReport& component) {
                           return fast_server_mode_project::to_json(component);
                         },
                         fast_server_mode_project::read_fast_server_mode_project_component_report))),
    json::omit_empty("warnings", &FastServerMode::warnings),
    json::required("message", &FastServerMode::message));
// clang-format on

std::optional<std::string> lookup(const std::map<std::string, std::string>& map, const std::string& key) {
  auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::string bounded_fast_server_mode_warning(std::string_view raw) {
  const std::string_view trimmed = text::trim(raw);
  std::size_t offset = 0;
  std::size_t chars = 0;
  while (offset < trimmed.size() && chars < kFastServerModeWarningChars) {
    const std::size_t n = text::decode_one(trimmed.substr(offset), nullptr);
    offset += n == 0 ? 1 : n;
    ++chars;
  }
  std::string out(trimmed.substr(0, offset));
  if (offset < trimmed.size()) out += "\xE2\x80\xA6";  // …
  return out;
}

FastServerModeProjectComponentReport application_fast_server_mode_component(std::string_view id, std::string_view title,
                                                                            std::string_view effect,
                                                                            bool property_enabled,
                                                                            bool effective_enabled,
                                                                            std::string_view runtime_status) {
  FastServerModeProjectComponentReport component;
  component.id = id;
  component.title = title;
  component.effect = effect;
  component.scope = "application";
  component.active = effective_enabled;
  component.managed = runtime_status == "managed";
  if (effective_enabled) {
    component.status = "active";
  } else if (runtime_status == "no_jar" || runtime_status == "unsupported" || runtime_status == "legacy_disabled" ||
             runtime_status == "unsupported_no_jar") {
    component.status = "unsupported";
    component.warning =
        fmt::format("{} is not active because its runtime capability status is `{}`.", title, runtime_status);
  } else if (runtime_status == kUnavailable) {
    component.status = std::string(kUnavailable);
    component.warning = fmt::format("{} could not be inspected for the selected Application.", title);
  } else if (property_enabled) {
    component.status = "warning";
    component.warning =
        fmt::format("{} is requested by the selected Application but is not effective; capability status is `{}`.",
                    title, runtime_status);
  } else {
    component.status = "inactive";
  }
  return component;
}

std::vector<FastServerModeProjectComponentReport> application_fast_server_mode_components(
    const IdeDiscoveryFastServerMode& record) {
  return {
      application_fast_server_mode_component(kSkipId, kSkipTitle, kSkipEffect, record.skip_validation_property_enabled,
                                             record.skip_validation_effective_enabled, record.skip_validation_status),
      application_fast_server_mode_component(kBoostId, kBoostTitle, kBoostEffect, record.boost_property_enabled,
                                             record.boost_effective_enabled, record.boost_status)};
}

IdeDiscoveryFastServerMode fast_server_mode_from_report(jar::FastServerModeReport report) {
  IdeDiscoveryFastServerMode record;
  if (!report.supported) {
    record.status = "unsupported";
  } else if (report.effective_enabled) {
    record.status = "enabled";
  } else if (report.boost_property_enabled || report.skip_validation_property_enabled ||
             report.boost_effective_enabled || report.skip_validation_effective_enabled) {
    record.status = "partial";
  } else {
    record.status = "disabled";
  }
  record.supported = report.supported;
  record.effective_enabled = report.effective_enabled;
  record.fully_optimized = report.effective_enabled;
  record.capability_status = std::move(report.capability_status);
  record.boost_status = std::move(report.boost_status);
  record.skip_validation_status = std::move(report.skip_validation_status);
  record.boost_property_enabled = report.boost_property_enabled;
  record.skip_validation_property_enabled = report.skip_validation_property_enabled;
  record.boost_effective_enabled = report.boost_effective_enabled;
  record.skip_validation_effective_enabled = report.skip_validation_effective_enabled;
  record.jar_path = std::move(report.jar_path);
  record.backup_path = std::move(report.backup_path);
  record.message = std::move(report.message);
  record.components = application_fast_server_mode_components(record);
  return record;
}

IdeDiscoveryFastServerMode IdeDiscoveryFastServerMode::inspection_unavailable(
    const std::optional<std::string>& vm_parameters, const VelmoraError& error) {
  IdeDiscoveryFastServerMode record;
  record.boost_property_enabled = jar::vm_property_is_true(vm_parameters, "gw.pm.boost");
  record.skip_validation_property_enabled = jar::vm_property_is_true(vm_parameters, "gw.pm.skipvalidation");
  record.status = record.capability_status = record.boost_status = record.skip_validation_status =
      std::string(kUnavailable);
  record.message = fmt::format(
      "Fast Server Mode capability inspection is unavailable. Its selected Application properties can still be "
      "turned off safely: {}",
      error.text());
  record.components = application_fast_server_mode_components(record);
  return record;
}

IdeDiscoveryFastServerMode compose_fast_server_mode_report(IdeDiscoveryFastServerMode record,
                                                           const std::optional<std::string>& environment,
                                                           const std::optional<std::string>& environment_warning,
                                                           const std::filesystem::path& project_root,
                                                           const FastServerModeProjectRecipe& recipe,
                                                           const EnvironmentOverrideInspection& inspect_overrides) {
  std::vector<std::string> warnings;
  std::vector<std::string> environment_findings;
  bool environment_clear = true;
  bool recipe_fully_optimized = false;

  for (const auto& component : record.components) {
    if (component.warning) warnings.push_back(*component.warning);
  }

  const auto* report = std::get_if<FastServerModeProjectReport>(&recipe);
  if (report == nullptr) {
    warnings.push_back(std::get<std::string>(recipe));
    if (environment_warning) {
      environment_findings.push_back(*environment_warning);
      environment_clear = false;
    }
  } else {
    recipe_fully_optimized = report->fully_optimized;
    record.project_recipe_enabled = report->enabled;
    record.components.insert(record.components.end(), report->components.begin(), report->components.end());
    warnings.insert(warnings.end(), report->warnings.begin(), report->warnings.end());
    if ((record.effective_enabled || report->enabled) && !report->fully_optimized) {
      for (const auto& component : report->components) {
        if (component.status == "not_applicable" || component.active) continue;
        warnings.push_back(component.warning ? *component.warning
                                             : fmt::format("Project optimization `{}` is not active. {}",
                                                           component.title, component.effect));
      }
    }
    if (environment_warning) {
      environment_findings.push_back(*environment_warning);
      environment_clear = false;
    } else if (environment && !text::trim(*environment).empty()) {
      const std::string_view name = text::trim(*environment);
      auto overrides = inspect_overrides(project_root, name);
      if (overrides) {
        for (const auto& finding : *overrides) environment_findings.push_back(finding.message);
        environment_clear = overrides->empty();
      } else {
        environment_findings.push_back(fmt::format(
            "Fast Server Mode overrides for Application environment `{}` could not be inspected: {}",
            bounded_fast_server_mode_warning(name), bounded_fast_server_mode_warning(overrides.error().text())));
        environment_clear = false;
      }
    }
  }

  if (!environment_findings.empty()) {
    std::string joined;
    std::size_t taken = 0;
    for (const auto& finding : environment_findings) {
      if (taken == kFastServerModeMaxWarnings) break;
      if (is_blank(finding)) continue;
      if (!joined.empty()) joined += ' ';
      joined += bounded_fast_server_mode_warning(finding);
      ++taken;
    }
    joined = bounded_fast_server_mode_warning(joined);
    if (!joined.empty()) {
      auto common = std::find_if(record.components.begin(), record.components.end(),
                                 [](const auto& component) { return component.id == "config_common"; });
      if (common != record.components.end()) {
        common->active = false;
        common->status = "warning";
        common->warning = common->warning && !common->warning->empty()
                              ? bounded_fast_server_mode_warning(*common->warning + " " + joined)
                              : bounded_fast_server_mode_warning(joined);
      }
    }
    warnings.insert(warnings.end(), environment_findings.begin(), environment_findings.end());
  }

  if (record.project_recipe_enabled && !(record.boost_property_enabled && record.skip_validation_property_enabled)) {
    warnings.emplace_back(
        "Fast Server Mode project optimizations are enabled, but the Overview lightning Application properties are "
        "not both active.");
  }
  if (record.effective_enabled && warnings.empty() && !(environment_clear && recipe_fully_optimized)) {
    warnings.emplace_back("One or more Fast Server Mode project optimizations are not active.");
  }

  record.warnings.clear();
  for (const auto& warning : warnings) {
    if (record.warnings.size() == kFastServerModeMaxWarnings) break;
    if (is_blank(warning)) continue;
    std::string bounded = bounded_fast_server_mode_warning(warning);
    if (std::find(record.warnings.begin(), record.warnings.end(), bounded) != record.warnings.end()) continue;
    record.warnings.push_back(std::move(bounded));
  }

  record.fully_optimized =
      record.effective_enabled && recipe_fully_optimized && environment_clear && record.warnings.empty();
  if (record.effective_enabled && !record.fully_optimized) {
    record.status = "enabled_with_warnings";
    record.message =
        fmt::format("Fast Server Mode core Application settings are enabled, but {} optimization warning(s) remain.",
                    record.warnings.size());
  }
  return record;
}

jar::ProductModelVerificationSkipReport productmodel_verification_skip_from_fast_server_mode(
    const IdeDiscoveryFastServerMode& record) {
  const bool runtime_supports = record.skip_validation_status == "managed" || record.skip_validation_status == "native";
  jar::ProductModelVerificationSkipReport report;
  if (!record.jar_path && (record.capability_status == "no_jar" || record.capability_status == "unsupported_no_jar")) {
    report.status = "inactive_no_jar";
    report.message = "No PolicyCenter runtime pc-*.jar was found; ProductModel verification skip is not active.";
  } else if (record.skip_validation_property_enabled && runtime_supports) {
    report.status = "active_by_application_property";
    report.message =
        "ProductModel verification skip is active because the selected Application sets "
        "-Dgw.pm.skipvalidation=true and the PolicyCenter runtime supports that property.";
  } else if (runtime_supports) {
    report.status = "inactive_property_supported";
    report.message =
        "The PolicyCenter runtime supports -Dgw.pm.skipvalidation, but the selected Application does not currently "
        "enable it.";
  } else {
    report.status = "inactive";
    report.message = "ProductModel verification skip is not active in the selected PolicyCenter runtime.";
  }
  report.enabled = record.skip_validation_property_enabled && runtime_supports;
  report.dry_run = true;
  report.jar_path = record.jar_path;
  report.backup_path = record.backup_path;
  return report;
}

ApplicationFastServerModes application_fast_server_modes(
    const Result<jar::FastServerModeCapabilityReport>& capability,
    const std::map<std::string, std::optional<std::string>>& vm_parameters,
    const std::map<std::string, std::string>& application_environments,
    const std::map<std::string, std::string>& environment_warnings, const std::filesystem::path& project_root,
    const FastServerModeProjectRecipe& recipe, const std::string& selected_application,
    const EnvironmentOverrideInspection& inspect_overrides) {
  auto summarize = [&](const std::string& application, const std::optional<std::string>& vm) {
    IdeDiscoveryFastServerMode record =
        capability ? fast_server_mode_from_report(jar::fast_server_mode_report_from_capability(*capability, vm))
                   : IdeDiscoveryFastServerMode::inspection_unavailable(vm, capability.error());
    return compose_fast_server_mode_report(std::move(record), lookup(application_environments, application),
                                           lookup(environment_warnings, application), project_root, recipe,
                                           inspect_overrides);
  };

  ApplicationFastServerModes out;
  for (const auto& [application, vm] : vm_parameters)
    out.by_application.emplace(application, summarize(application, vm));
  auto selected = out.by_application.find(selected_application);
  out.selected =
      selected != out.by_application.end() ? selected->second : summarize(selected_application, std::nullopt);
  return out;
}

nlohmann::ordered_json to_json(const IdeDiscoveryFastServerMode& record) { return kFastServerModeFields.write(record); }

Result<IdeDiscoveryFastServerMode> read_ide_discovery_fast_server_mode(const json::Value& value) {
  return kFastServerModeFields.read(value);
}

}  // namespace velmora::ide_discovery
