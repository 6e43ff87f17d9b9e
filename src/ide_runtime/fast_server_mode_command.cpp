#include "ide_runtime/fast_server_mode_command.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "fast_server_mode_project/recipe.hpp"
#include "fast_server_mode_project/report.hpp"
#include "ide_runtime/productmodel_verification_skip.hpp"
#include "paths/display.hpp"
#include "platform/read_file.hpp"
#include "project/run_configuration_rewrite.hpp"
#include "project/zedorizid_environment.hpp"
#include "project/zedorizid_project.hpp"
#include "project_run_configuration_inputs/application_type.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {

namespace fs = std::filesystem;
using fast_server_mode_project::FastServerModeProjectReport;

namespace {

constexpr std::size_t kWarningChars = 512;
constexpr std::size_t kMaxWarnings = 32;
// The native patches' transitions (jar::performance::append_to_project).
constexpr int kNativeDisable = 0;
constexpr int kNativeEnable = 1;
constexpr int kNativeInspect = 2;

nlohmann::ordered_json nullable(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// The put-back of the Application's file after an enabling failure; always an error.
VelmoraError enable_failure_after_application_update(const fs::path& path, std::string_view previous,
                                                     std::string_view written, bool was_written,
                                                     std::string failure) {
  if (was_written) {
    auto put_back = replace_open_ide_file_atomically_if_unchanged(path, written, previous,
                                                                  "rolling back the Fast Server Mode update");
    if (!put_back) failure += "; Application XML rollback failed: " + put_back.error().text();
  }
  return VelmoraError::message(std::move(failure));
}

}  // namespace

nlohmann::ordered_json to_json(const jar::FastServerModeCapabilityReport& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema_version"] = report.schema_version;
  out["dry_run"] = report.dry_run;
  out["supported"] = report.supported;
  out["capability_status"] = report.capability_status;
  out["boost_status"] = report.boost_status;
  out["skip_validation_status"] = report.skip_validation_status;
  out["jar_path"] = nullable(report.jar_path);
  out["backup_path"] = nullable(report.backup_path);
  if (!report.changed_entries.empty()) out["changed_entries"] = report.changed_entries;
  out["message"] = report.message;
  return out;
}

nlohmann::ordered_json to_json(const jar::FastServerModeReport& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema_version"] = report.schema_version;
  out["supported"] = report.supported;
  out["effective_enabled"] = report.effective_enabled;
  out["boost_property_enabled"] = report.boost_property_enabled;
  out["skip_validation_property_enabled"] = report.skip_validation_property_enabled;
  out["boost_effective_enabled"] = report.boost_effective_enabled;
  out["skip_validation_effective_enabled"] = report.skip_validation_effective_enabled;
  out["capability_status"] = report.capability_status;
  out["boost_status"] = report.boost_status;
  out["skip_validation_status"] = report.skip_validation_status;
  out["jar_path"] = nullable(report.jar_path);
  out["backup_path"] = nullable(report.backup_path);
  out["message"] = report.message;
  return out;
}

void to_json(nlohmann::ordered_json& out, const FastServerModeUpdateReport& report) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = "fast_server_mode_update.v1";
  out["dry_run"] = report.dry_run;
  out["enabled"] = report.enabled;
  out["effective_enabled"] = report.effective_enabled;
  out["projected_effective_enabled"] = report.projected_effective_enabled;
  out["project_root"] = report.project_root;
  out["application_name"] = report.application_name;
  out["application_vm_parameters_path"] = report.application_vm_parameters_path;
  out["application_vm_parameters_changed"] = report.application_vm_parameters_changed;
  out["capability"] = to_json(report.capability);
  out["state"] = to_json(report.state);
  out["project"] = fast_server_mode_project::to_json(report.project);
  out["message"] = report.message;
}

Result<FastServerModeRequestCounts> fast_server_mode_request_counts(const fs::path& root,
                                                                    const project::IdeaRunConfiguration& selected,
                                                                    bool enabled) {
  const auto configurations = TRY(project::ZedorizidProject(root).find_run_configurations());
  std::set<std::string> others;
  for (const auto& configuration : configurations) {
    if (configuration.name == selected.name) continue;
    if (!project::run_configuration_inputs::is_application_type(configuration.configuration_type,
                                                                configuration.factory_name,
                                                                configuration.main_class_name.has_value())) {
      continue;
    }
    if (application_requests_fast_server_mode(configuration)) others.insert(configuration.name);
  }
  return FastServerModeRequestCounts{others.size() + (application_requests_fast_server_mode(selected) ? 1U : 0U),
                                     others.size() + (enabled ? 1U : 0U)};
}

jar::FastServerModeReport unavailable_fast_server_mode_state(std::string_view error) {
  jar::FastServerModeReport state;
  state.capability_status = "inspection_unavailable";
  state.boost_status = "inspection_unavailable";
  state.skip_validation_status = "inspection_unavailable";
  state.message = fmt::format(
      "Fast Server Mode properties can be disabled, but JAR capability inspection is unavailable: {}", error);
  return state;
}

jar::FastServerModeCapabilityReport fast_server_mode_capability_from_state(const jar::FastServerModeReport& state,
                                                                           bool dry_run) {
  jar::FastServerModeCapabilityReport capability;
  capability.dry_run = dry_run;
  capability.supported = state.supported;
  capability.capability_status = state.capability_status;
  capability.boost_status = state.boost_status;
  capability.skip_validation_status = state.skip_validation_status;
  capability.jar_path = state.jar_path;
  capability.backup_path = state.backup_path;
  capability.message = state.message;
  return capability;
}

Result<FastServerModeProjectReport> fast_server_mode_project_report_for_transition(const fs::path& root, bool enable,
                                                                                   std::size_t requested_count,
                                                                                   bool dry_run) {
  FastServerModeProjectReport report;
  int native = kNativeEnable;
  if (enable) {
    report = TRY(fast_server_mode_project::apply_fast_server_mode_project({root, std::nullopt, true, dry_run}));
  } else if (requested_count > 0) {
    report = TRY(fast_server_mode_project::inspect_fast_server_mode_project(root, std::nullopt));
    native = kNativeInspect;
  } else {
    report = TRY(fast_server_mode_project::apply_fast_server_mode_project({root, std::nullopt, false, dry_run}));
    native = kNativeDisable;
  }
  report.dry_run = dry_run;
  report.enabled = requested_count > 0;
  TRY(jar::performance::append_to_project(root, report, native, dry_run));
  return report;
}

Result<FastServerModeDisableSteps> run_fast_server_mode_disable_steps(const fs::path& root,
                                                                      std::size_t requested_count,
                                                                      std::string_view skip_validation_status,
                                                                      bool dry_run) {
  std::optional<Result<jar::ProductModelVerificationSkipReport>> legacy;
  if (skip_validation_status == "legacy_disabled") {
    legacy = prepare_property_gated_productmodel_skip_update(root, false, dry_run);
  }
  auto project = fast_server_mode_project_report_for_transition(root, false, requested_count, dry_run);
  const bool legacy_failed = legacy && !*legacy;
  if (legacy_failed && !project) {
    return VelmoraError::message(fmt::format(
        "Fast Server Mode disable could not complete every independent step: legacy core JAR restore failed: {}; "
        "project recipe step failed: {}",
        (*legacy).error().text(), project.error().text()));
  }
  if (legacy_failed) {
    return VelmoraError::message(fmt::format(
        "Fast Server Mode disable could not restore the recognized legacy core JAR state: {}", (*legacy).error().text()));
  }
  if (!project) {
    return VelmoraError::message(
        fmt::format("Fast Server Mode disable could not complete the project recipe step: {}", project.error().text()));
  }
  FastServerModeDisableSteps steps{std::move(*project), std::nullopt};
  if (legacy) steps.legacy = std::move(**legacy);
  return steps;
}

std::string bounded_fast_server_mode_warning(std::string_view raw) {
  const std::string_view trimmed = text::trim(raw);
  std::size_t offset = 0;
  for (std::size_t count = 0; offset < trimmed.size() && count < kWarningChars; ++count) {
    const std::size_t n = text::decode_one(trimmed.substr(offset), nullptr);
    offset += n == 0 ? 1 : n;
  }
  std::string out(trimmed.substr(0, offset));
  if (offset < trimmed.size()) out += "\u2026";
  return out;
}

void annotate_fast_server_mode_config_warnings(FastServerModeProjectReport& report,
                                               const std::vector<std::string>& warnings) {
  std::vector<std::string> kept;
  for (const auto& warning : warnings) {
    if (kept.size() == kMaxWarnings) break;
    if (text::trim(warning).empty()) continue;
    auto bounded = bounded_fast_server_mode_warning(warning);
    if (std::find(kept.begin(), kept.end(), bounded) == kept.end()) kept.push_back(std::move(bounded));
  }
  if (kept.empty()) return;
  std::string joined;
  for (const auto& text : kept) {
    if (report.warnings.size() < kMaxWarnings &&
        std::find(report.warnings.begin(), report.warnings.end(), text) == report.warnings.end()) {
      report.warnings.push_back(text);
    }
    joined += (joined.empty() ? "" : " ") + text;
  }
  joined = bounded_fast_server_mode_warning(joined);
  const auto row = std::find_if(report.components.begin(), report.components.end(),
                                [](const auto& component) { return component.id == "config_common"; });
  if (row != report.components.end()) {
    row->active = false;
    row->status = "warning";
    row->warning = row->warning && !row->warning->empty()
                       ? bounded_fast_server_mode_warning(*row->warning + " " + joined)
                       : joined;
  }
  report.fully_optimized = false;
  report.projected_fully_optimized = false;
}

void annotate_fast_server_mode_environment_warnings(FastServerModeProjectReport& report, const fs::path& root,
                                                    const project::IdeaRunConfiguration& configuration,
                                                    bool enabled) {
  if (!enabled) return;
  const auto inspection = project::inspect_zedorizid_environment_assignment_for_run_configuration(configuration);
  using Kind = project::ZedorizidEnvironmentInspection::Kind;
  if (inspection.kind == Kind::Missing || !inspection.assignment) return;
  if (inspection.kind == Kind::Unresolved) {
    annotate_fast_server_mode_config_warnings(
        report, {fmt::format("Fast Server Mode could not resolve the selected Application environment property `{}` "
                             "from that Application's explicit envs/ENV_VARIABLES; effective config.xml overrides "
                             "were not assessed.",
                             bounded_fast_server_mode_warning(inspection.assignment->key))});
    return;
  }
  const std::string& environment = inspection.assignment->value;
  auto overrides = fast_server_mode_project::inspect_fast_server_mode_environment_overrides(root, environment);
  if (!overrides) {
    annotate_fast_server_mode_config_warnings(
        report, {fmt::format("Fast Server Mode could not assess effective `{}` config.xml overrides: {}",
                             bounded_fast_server_mode_warning(environment),
                             bounded_fast_server_mode_warning(overrides.error().text()))});
    return;
  }
  std::vector<std::string> messages;
  for (const auto& record : *overrides) messages.push_back(record.message);
  annotate_fast_server_mode_config_warnings(report, messages);
}

Result<FastServerModeUpdateReport> set_fast_server_mode(ApplicationFastServerModeRequest request) {
  auto selected = TRY(select_fast_server_mode_application(request, "Fast Server Mode requires --application-name"));
  const fs::path& root = selected.root;
  const auto& configuration = selected.configuration;
  const std::size_t requested = TRY(fast_server_mode_request_counts(root, configuration, request.enabled)).requested;
  const bool enabled = request.enabled;

  jar::FastServerModeReport observed;
  if (auto inspected = jar::inspect_fast_server_mode_for_application(root, configuration.vm_parameters)) {
    observed = std::move(*inspected);
  } else if (enabled) {
    return std::unexpected(std::move(inspected.error()));
  } else {
    observed = unavailable_fast_server_mode_state(inspected.error().text());
  }
  std::optional<jar::FastServerModeCapabilityReport> preview;
  if (enabled) {
    preview = TRY(jar::ensure_fast_server_mode_capability(root, true));
    if (!preview->supported) {
      return VelmoraError::message(
          fmt::format("Fast Server Mode is unsupported for `{}`: {}", paths::display(root), preview->message));
    }
  }
  const bool matched = application_fast_server_mode_properties_match(configuration, enabled);
  const std::string value = enabled ? "true" : "false";
  const auto update = TRY(project::ZedorizidProject(root).prepare_application_vm_properties_update(
      configuration, {{std::string(kSkipValidationProperty), value}, {std::string(kBoostProperty), value}}));
  const std::string previous = TRY(platform::read_file_bytes(update.xml_path));
  const bool changed = !matched && update.updated_xml != previous;

  FastServerModeUpdateReport report;
  report.dry_run = request.dry_run;
  report.enabled = enabled;
  report.project_root = paths::display(root);
  report.application_name = selected.name;
  report.application_vm_parameters_path = paths::display(update.xml_path);
  report.application_vm_parameters_changed = changed;

  if (request.dry_run) {
    std::optional<jar::ProductModelVerificationSkipReport> legacy;
    if (enabled) {
      report.capability = *preview;
      report.project = TRY(fast_server_mode_project_report_for_transition(root, true, requested, true));
    } else {
      report.capability = fast_server_mode_capability_from_state(observed, true);
      auto steps = TRY(run_fast_server_mode_disable_steps(root, requested, observed.skip_validation_status, true));
      report.project = std::move(steps.project);
      legacy = std::move(steps.legacy);
      if (legacy) {
        report.capability.changed_entries.insert(report.capability.changed_entries.end(),
                                                 legacy->changed_entries.begin(), legacy->changed_entries.end());
      }
    }
    annotate_fast_server_mode_environment_warnings(report.project, root, configuration, enabled);
    report.effective_enabled = observed.effective_enabled;
    report.projected_effective_enabled = enabled && report.capability.supported;
    report.state = std::move(observed);
    report.message = legacy ? "Fast Server Mode disable dry-run prepared; both Application properties would be set "
                              "false and the recognized legacy unconditional verification patch would be restored"
                            : "Fast Server Mode update dry-run prepared; the observed state was not changed";
    return report;
  }

  const auto write_application = [&]() -> Status {
    if (!changed) return ok();
    auto written = replace_open_ide_file_atomically_if_unchanged(update.xml_path, previous, update.updated_xml,
                                                                 "applying the Fast Server Mode update");
    if (written) return ok();
    return VelmoraError::message(fmt::format("Fast Server Mode Application update failed: {}", written.error().text()));
  };

  if (enabled) {
    auto capability = TRY(jar::ensure_fast_server_mode_capability(root, false));
    if (!capability.supported) {
      return VelmoraError::message(fmt::format("Fast Server Mode capability could not be prepared for `{}`: {}",
                                               paths::display(root), capability.message));
    }
    const auto preflight = TRY(jar::inspect_fast_server_mode_for_application(root, update.vm_parameters));
    if (!preflight.effective_enabled) {
      return VelmoraError::message(
          fmt::format("Fast Server Mode preflight did not produce the requested state for Application `{}`: {}",
                      selected.name, preflight.message));
    }
    TRY(write_application());
    const auto fail = [&](std::string text) {
      return enable_failure_after_application_update(update.xml_path, previous, update.updated_xml, changed,
                                                     std::move(text));
    };
    auto verified = jar::inspect_fast_server_mode_for_application(root, update.vm_parameters);
    if (!verified) return fail(fmt::format("Fast Server Mode verification failed: {}", verified.error().text()));
    if (!verified->effective_enabled) {
      return fail(fmt::format("Fast Server Mode verification failed for Application `{}`: {}", selected.name,
                              verified->message));
    }
    auto project = fast_server_mode_project_report_for_transition(root, true, requested, false);
    if (!project) {
      return fail(fmt::format("Fast Server Mode core settings were enabled, but the project recipe failed: {}",
                              project.error().text()));
    }
    report.project = std::move(*project);
    annotate_fast_server_mode_environment_warnings(report.project, root, configuration, true);
    report.effective_enabled = verified->effective_enabled;
    report.projected_effective_enabled = verified->effective_enabled;
    report.state = std::move(*verified);
    report.capability = std::move(capability);
    report.message = "Fast Server Mode enabled: Product Model Verification skip and dynamic bulk loading are active.";
    return report;
  }

  report.capability = fast_server_mode_capability_from_state(observed, false);
  TRY(write_application());
  auto steps = TRY(run_fast_server_mode_disable_steps(root, requested, observed.skip_validation_status, false));
  auto after = jar::inspect_fast_server_mode_for_application(root, update.vm_parameters);
  report.state = after ? std::move(*after) : unavailable_fast_server_mode_state(after.error().text());
  report.capability = fast_server_mode_capability_from_state(report.state, false);
  if (steps.legacy) {
    report.capability.changed_entries = steps.legacy->changed_entries;
    report.capability.message += " The recognized legacy unconditional ProductModel verification patch was restored "
                                 "while disabling Fast Server Mode.";
  }
  report.project = std::move(steps.project);
  report.effective_enabled = report.state.effective_enabled;
  report.projected_effective_enabled = report.state.effective_enabled;
  report.message =
      "Fast Server Mode disabled for the selected Application; both properties are false and property-gated "
      "capability is retained when present.";
  return report;
}

}  // namespace velmora::ide_runtime
