#include "ide_discovery/classification.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "clone_target_ownership/markers.hpp"
#include "fast_server_mode/project_inspection.hpp"
#include "ide_discovery/applications.hpp"
#include "ide_discovery/cache.hpp"
#include "ide_discovery/disk_usage.hpp"
#include "ide_discovery/fast_server_mode.hpp"
#include "ide_discovery/path_rules.hpp"
#include "ide_discovery/project_logo.hpp"
#include "ide_discovery/theme_apd_summary.hpp"
#include "ide_runtime/project_jdk.hpp"
#include "jar/fast_server_mode.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/file_status.hpp"
#include "platform/path_query.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::ide_discovery {

namespace fs = std::filesystem;

namespace {

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

bool all_ascii(std::string_view text, std::size_t max, bool (*accept)(char)) {
  return !text.empty() && text.size() <= max && std::all_of(text.begin(), text.end(), accept);
}
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<IoKind> io_kind(const VelmoraError& error) {
  if (const auto* io = error.as<VelmoraError::Io>()) return io->error.kind;
  return std::nullopt;
}

// lstat as a result: the metadata or the errno-based error.
// The checks of a running classification; the steps between them are what a cancellation
// waits for at most.
bool still_active(const IdeDiscoverySession* session) { return discovery_session_is_active(session); }

// Applications, environments and their summary evidence.
struct ProjectFacts {
  ApplicationDiscovery applications;
  EnvironmentDiscovery environments;
};

ProjectFacts gather_project_facts(const project::ZedorizidProject& project,
                                  std::vector<IdeDiscoveryEvidence>& evidence) {
  ProjectFacts facts{discover_applications(project), discover_environments(project)};
  const auto& apps = facts.applications;
  const auto& envs = facts.environments;
  if (apps.application_run_configuration_error) {
    evidence.push_back({"application_run_configuration_error", *apps.application_run_configuration_error});
  }
  if (apps.selected_application_run_configuration_error) {
    evidence.push_back(
        {"selected_application_run_configuration_error", *apps.selected_application_run_configuration_error});
  }
  if (apps.application_server_ports_error) {
    evidence.push_back({"application_server_ports_error", *apps.application_server_ports_error});
  }
  if (envs.environment_discovery_error) {
    evidence.push_back({"environment_discovery_error", *envs.environment_discovery_error});
  }

  if (!apps.available_applications.empty()) {
    evidence.push_back({"application_run_configurations", join(apps.available_applications)});
  }
  if (!envs.options.environments.empty()) {
    evidence.push_back({"environment_options", join(envs.options.environments)});
    evidence.push_back({"database_capabilities", database_capabilities_evidence(envs.database_capabilities)});
  }
  if (apps.selected_application) {
    evidence.push_back({"selected_application_run_configuration", *apps.selected_application});
  }
  if (!apps.application_server_ports.empty()) {
    std::string ports;
    for (const auto& [name, port] : apps.application_server_ports) {
      if (!ports.empty()) ports += ", ";
      ports += fmt::format("{}={}", name, port);
    }
    evidence.push_back({"application_server_ports", std::move(ports)});
  }
  return facts;
}

void add_runtime_evidence(const ide_runtime::ProjectRuntimeEvidence& runtime,
                          std::vector<IdeDiscoveryEvidence>& evidence) {
  if (runtime.ide_installation) evidence.push_back({"ide_installation", runtime.ide_installation->app_path});
  if (runtime.project_jdk) {
    const auto& jdk = *runtime.project_jdk;
    evidence.push_back({"project_jdk", jdk.home_path ? *jdk.home_path : jdk.name});
  }
  if (!runtime.runtime_candidates.empty()) {
    evidence.push_back({"runtime_candidates", fmt::format("{}", runtime.runtime_candidates.size())});
  }
  for (const auto& warning : runtime.warnings) evidence.push_back({"runtime_discovery_warning", warning});
}

// The project recipe, inspected only and completed with the runtime JARs' performance
// patches; a failure becomes its bounded text.
FastServerModeProjectRecipe inspect_project_recipe(const fs::path& root) {
  auto report = fast_server_mode_project::inspect_fast_server_mode_project(root, std::nullopt);
  Status completed =
      report ? jar::performance::append_to_project(root, *report, 2, true) : Status(std::unexpected(report.error()));
  if (completed) return std::move(*report);
  const std::string detail = bounded_fast_server_mode_warning(completed.error().text());
  if (detail.empty()) return std::string("Fast Server Mode project recipe inspection is unavailable.");
  return fmt::format("Fast Server Mode project recipe inspection is unavailable: {}", detail);
}

// The PolicyCenter optimisation state. False when the session check failed.
bool classify_policycenter_optimisation(const project::ZedorizidProject& project, const ProjectFacts& facts,
                                        IdeDiscoveryEntry& entry, const IdeDiscoverySession* session) {
  const fs::path& root = project.root();
  const auto& apps = facts.applications;
  auto& evidence = entry.evidence;

  ApplicationVmParameters vm_parameters;
  if (auto collected = collect_application_vm_parameters(project, apps.available_applications)) {
    vm_parameters = std::move(*collected);
  } else {
    evidence.push_back({"fast_server_mode_application_discovery_error", collected.error().text()});
  }
  std::optional<std::string> selected_vm_parameters;
  if (auto it = vm_parameters.find(apps.application_name); it != vm_parameters.end())
    selected_vm_parameters = it->second;
  if (!still_active(session)) return false;

  const FastServerModeProjectRecipe recipe = inspect_project_recipe(root);
  if (const auto* failure = std::get_if<std::string>(&recipe)) {
    evidence.push_back({"fast_server_mode_project_discovery_error", *failure});
  }
  if (!still_active(session)) return false;

  const auto capability = jar::ensure_fast_server_mode_capability(root, true);
  if (!capability) evidence.push_back({"fast_server_mode_discovery_error", capability.error().text()});
  auto modes = application_fast_server_modes(
      capability, vm_parameters, facts.environments.options.application_environments,
      facts.environments.options.environment_warnings, root, recipe, apps.application_name);
  entry.application_fast_server_modes = std::move(modes.by_application);
  const IdeDiscoveryFastServerMode& selected = entry.fast_server_mode.emplace(std::move(modes.selected));
  if (capability) {
    evidence.push_back(
        {"fast_server_mode",
         fmt::format("application={}, supported={}, effective_enabled={}, fully_optimized={}, status={}, "
                     "capability_status={}, warnings={}",
                     apps.application_name, bool_text(selected.supported), bool_text(selected.effective_enabled),
                     bool_text(selected.fully_optimized), selected.status, selected.capability_status,
                     selected.warnings.size())});
  }
  if (!still_active(session)) return false;

  std::optional<jar::ProductModelVerificationSkipReport> skip;
  if (selected.skip_validation_status == "legacy_disabled") {
    auto inspected = jar::inspect_productmodel_verification_skip_for_application(root, selected_vm_parameters);
    if (inspected) {
      skip = std::move(*inspected);
    } else {
      evidence.push_back({"productmodel_verification_skip_discovery_error", inspected.error().text()});
    }
  } else if (selected.capability_status != "inspection_unavailable") {
    skip = productmodel_verification_skip_from_fast_server_mode(selected);
  }
  if (skip) {
    evidence.push_back({"productmodel_verification_skip",
                        fmt::format("enabled={}, status={}", bool_text(skip->enabled), skip->status)});
    if (skip->jar_path) entry.productmodel_verification_skip = std::move(*skip);
  }
  if (!still_active(session)) return false;

  auto theme = summarize_minimal_ui_theme(root);
  if (theme.error) {
    evidence.push_back({"minimal_ui_theme_discovery_error", theme.error->text()});
  } else {
    const auto& t = theme.theme;
    evidence.push_back({"minimal_ui_theme",
                        fmt::format("supports_configuration={}, inspection_available={}, managed_block_present={}, "
                                    "effective_enabled={}, web_resources_pending={}",
                                    bool_text(t.supports_configuration), bool_text(t.inspection_available),
                                    bool_text(t.managed_block_present), bool_text(t.effective_enabled),
                                    bool_text(t.web_resources_pending))});
  }
  entry.minimal_ui_theme = theme.theme;
  return true;
}

// The checks the PolicyCenter steps make, for every other product.
bool skip_policycenter_optimisation(const IdeDiscoverySession* session) {
  for (int i = 0; i < 4; ++i) {
    if (!still_active(session)) return false;
  }
  return true;
}

}  // namespace

ZedorizidProductMetadata read_product_metadata(const fs::path& product_properties) {
  auto content = read_bounded_discovery_text(product_properties, kProductPropertiesLimit);
  if (!content) return {};

  constexpr std::array<std::string_view, 5> kKeys = {"product.name", "product.majorversion", "product.minorversion",
                                                     "product.patchversion", "product.patchsuffix"};
  std::array<std::optional<std::string>, 5> values;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = text::trim(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    value = text::trim(value.substr(0, value.find_first_of(";#")));
    if (value.empty()) continue;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (key == kKeys[i] && !values[i]) values[i] = std::string(value);
    }
  }

  ZedorizidProductMetadata metadata;
  metadata.product_name = std::move(values[0]);
  const auto& major = values[1];
  const auto& minor = values[2];
  const auto& patch = values[3];
  const auto& suffix = values[4];
  const bool numbers = major && minor && patch && all_ascii(*major, 12, ascii_digit) &&
                       all_ascii(*minor, 12, ascii_digit) && all_ascii(*patch, 12, ascii_digit);
  const bool suffix_ok = !suffix || all_ascii(*suffix, 16, ascii_alnum);
  if (numbers && suffix_ok) {
    metadata.product_version = fmt::format("{}.{}.{}{}", *major, *minor, *patch, suffix.value_or(""));
  }
  return metadata;
}

ExactProjectRootProbe probe_exact_project_root(const fs::path& path, const fs::path& scope_root) {
  auto metadata = platform::lstat_path(path);
  if (!metadata) {
    if (io_kind(metadata.error()) == IoKind::not_found) return ProbeAbsent{};
    return ProbeFailed{metadata.error().text()};
  }
  if (!S_ISDIR(metadata->st_mode)) return ProbeAbsent{};

  auto again = platform::lstat_path(path);
  if (!again) {
    if (io_kind(again.error()) == IoKind::not_found) return ProbeAbsent{};
    return ProbeFailed{again.error().text()};
  }
  auto canonical = canonical_discovery_directory_with_metadata(path, *again);
  if (!canonical) {
    if (io_kind(canonical.error()) == IoKind::not_found) return ProbeAbsent{};
    return ProbeFailed{canonical.error().text()};
  }
  if (path_has_hidden_project_component(*canonical)) return ProbeAbsent{};
  if (!path_components_are_inside(*canonical, scope_root)) {
    return ProbeFailed{fmt::format("root resolves outside scoped search root {}", paths::display(scope_root))};
  }

  auto owned = clone_target_ownership::has_active_clone_target_ownership_marker_at_or_above(*canonical);
  if (!owned) return ProbeFailed{fmt::format("failed to inspect clone ownership marker: {}", owned.error().text())};
  if (*owned) return ProbeAbsent{};

  auto properties = platform::lstat_path(project::ZedorizidProject(*canonical).product_properties());
  if (!properties) {
    if (io_kind(properties.error()) == IoKind::not_found) return ProbeAbsent{};
    return ProbeFailed{properties.error().text()};
  }
  if (!S_ISREG(properties->st_mode) || static_cast<std::uint64_t>(properties->st_size) > kProductPropertiesLimit) {
    return ProbeAbsent{};
  }

  auto fixture = is_macos_windows_runtime_validation_fixture(*canonical);
  if (!fixture) return ProbeFailed{fmt::format("failed to inspect project marker: {}", fixture.error().text())};
  if (*fixture) return ProbeAbsent{};
  return ProbeFound{std::move(*canonical)};
}

Result<std::optional<fs::path>> validate_exact_zedorizid_project_root(const fs::path& project_root,
                                                                      const fs::path& admission_scope) {
  auto scope = platform::canonicalize(admission_scope);
  if (!scope) {
    return VelmoraError::message(fmt::format("failed to canonicalize exact project admission scope `{}`: {}",
                                             paths::display(admission_scope), scope.error().text()));
  }
  struct stat st {};
  if (::stat(scope->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return VelmoraError::message(
        fmt::format("exact project admission scope is not a directory: `{}`", paths::display(*scope)));
  }
  auto probe = probe_exact_project_root(project_root, *scope);
  if (auto* found = std::get_if<ProbeFound>(&probe)) return std::optional<fs::path>(std::move(found->root));
  if (auto* failed = std::get_if<ProbeFailed>(&probe)) {
    return VelmoraError::message(
        fmt::format("could not validate exact project root `{}`: {}", paths::display(project_root), failed->text));
  }
  return std::optional<fs::path>();
}

std::string project_display_name(const fs::path& root) {
  auto name = paths::file_name(root.native());
  if (name && text::is_valid_utf8(*name) && !text::trim(*name).empty()) return std::string(*name);
  return std::string(kDefaultDisplayName);
}

namespace {

// The entry of a project known by its root and its product.properties file alone.
IdeDiscoveryEntry product_project_entry(const fs::path& canonical_root, const fs::path& properties) {
  auto product = read_product_metadata(properties);
  IdeDiscoveryEntry entry;
  entry.id = paths::display(canonical_root);
  entry.display_name = project_display_name(canonical_root);
  entry.product_name = product.product_name.value_or(std::string(kDefaultProductName));
  entry.product_version = std::move(product.product_version);
  entry.project_root = entry.id;
  entry.confidence = IdeDiscoveryConfidence::high;
  entry.evidence.push_back({"product_properties", paths::display(properties)});
  return entry;
}

}  // namespace

std::optional<IdeDiscoveryEntry> classify_zedorizid_membership_project(const fs::path& canonical_root) {
  const fs::path properties = project::ZedorizidProject(canonical_root).product_properties();
  auto metadata = platform::lstat_path(properties);
  if (!metadata || !S_ISREG(metadata->st_mode)) return std::nullopt;
  IdeDiscoveryEntry entry = product_project_entry(canonical_root, properties);
  entry.last_seen_unix_ms = unix_time_millis();
  return entry;
}

std::optional<IdeDiscoveryEntry> classify_zedorizid_project_with_cached_disk_usage_guarded(
    const fs::path& canonical_root, const std::optional<storage::ProjectDiskUsage>& cached, bool prefer_cached,
    const IdeDiscoverySession* session) {
  if (!still_active(session)) return std::nullopt;
  const project::ZedorizidProject project(canonical_root);
  const fs::path properties = project.product_properties();
  struct stat st {};
  if (::stat(properties.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  IdeDiscoveryEntry entry = product_project_entry(canonical_root, properties);
  ProjectFacts facts = gather_project_facts(project, entry.evidence);
  entry.application_name = facts.applications.application_name;
  entry.available_applications = facts.applications.available_applications;
  entry.application_server_ports = facts.applications.application_server_ports;
  entry.available_environments = facts.environments.options.environments;
  entry.application_environments = facts.environments.options.application_environments;
  entry.database_capabilities = facts.environments.database_capabilities;
  if (!still_active(session)) return std::nullopt;

  auto runtime = ide_runtime::discover_project_runtime(canonical_root);
  if (!still_active(session)) return std::nullopt;
  add_runtime_evidence(runtime, entry.evidence);
  entry.ide_installation = std::move(runtime.ide_installation);
  entry.project_jdk = std::move(runtime.project_jdk);

  auto power_save = discover_power_save_mode(canonical_root);
  if (power_save.power_save_mode) {
    entry.power_save_mode = power_save.power_save_mode;
    entry.evidence.push_back({"studio_power_save_mode", std::string(bool_text(*power_save.power_save_mode))});
  } else if (power_save.error) {
    entry.evidence.push_back({"power_save_mode_discovery_error", *power_save.error});
  }
  if (!still_active(session)) return std::nullopt;

  const bool optimised = project::is_policycenter_product_name(entry.product_name)
                             ? classify_policycenter_optimisation(project, facts, entry, session)
                             : skip_policycenter_optimisation(session);
  if (!optimised) return std::nullopt;
  if (!still_active(session)) return std::nullopt;

  auto apd = detect_apd_metadata_guarded(project, entry.application_name, session);
  if (!apd) {
    if (!still_active(session)) return std::nullopt;
    entry.evidence.push_back({"apd_discovery_error", apd.error().text()});
  } else if (std::holds_alternative<ApdDetectionCancelled>(*apd)) {
    return std::nullopt;
  } else if (auto* metadata = std::get_if<IdeDiscoveryApdMetadata>(&*apd)) {
    entry.evidence.push_back(
        {"apd_policycenter",
         fmt::format("is_policycenter={}, manual_access_key_url_required={}, access_key_url_configured={}",
                     bool_text(metadata->is_policycenter), bool_text(metadata->manual_access_key_url_required),
                     bool_text(metadata->access_key_url_configured))});
    entry.apd = std::move(*metadata);
  }

  if (auto logo = find_project_logo(canonical_root)) {
    entry.logo_path = paths::display(logo->logo_path);
    entry.evidence.push_back({"company_logo", *entry.logo_path});
    entry.company_id = std::move(logo->company_id);
    entry.company_name = std::move(logo->company_name);
  }

  entry.disk_usage = resolve_project_disk_usage(canonical_root, cached, prefer_cached, entry.evidence, session);
  if (!still_active(session)) return std::nullopt;

  entry.last_seen_unix_ms = unix_time_millis();
  return entry;
}

bool collect_classified_project_guarded(const fs::path& root, bool membership,
                                        const CachedDiskUsageMap& cached_disk_usage, bool prefer_cached,
                                        DiscoveryCollector& collector, const IdeDiscoverySession* session) {
  if (!still_active(session)) return false;

  auto canonical = [&]() -> Result<fs::path> {
    const struct stat metadata = TRY(platform::lstat_path(root));
    return canonical_discovery_directory_with_metadata(root, metadata);
  }();
  if (!canonical) {
    collector.raise_warning(
        fmt::format("project root changed during discovery {}: {}", paths::display(root), canonical.error().text()));
    return true;
  }

  std::string key = path_key(*canonical);
  if (collector.taken_keys.contains(key)) return true;
  if (collector.entries.size() >= collector.result_limit) {
    collector.raise_warning(fmt::format("result limit reached at {}", collector.result_limit));
    return true;
  }
  collector.count_candidate();

  std::optional<IdeDiscoveryEntry> entry;
  if (membership) {
    entry = classify_zedorizid_membership_project(*canonical);
  } else {
    std::optional<storage::ProjectDiskUsage> cached;
    if (auto it = cached_disk_usage.find(key); it != cached_disk_usage.end()) cached = it->second;
    entry = classify_zedorizid_project_with_cached_disk_usage_guarded(*canonical, cached, prefer_cached, session);
  }
  if (session != nullptr && !still_active(session)) return false;
  if (!entry) {
    collector.raise_warning(fmt::format("project root changed while it was classified {}", paths::display(*canonical)));
    return true;
  }
  collector.taken_keys.insert(std::move(key));
  collector.entries.push_back(std::move(*entry));
  return true;
}

bool collect_exact_project_root_guarded(const fs::path& path, const fs::path& scope_root, std::string_view label,
                                        bool membership, const CachedDiskUsageMap& cached_disk_usage,
                                        bool prefer_cached, DiscoveryCollector& collector,
                                        const IdeDiscoverySession* session) {
  auto probe = probe_exact_project_root(path, scope_root);
  if (auto* found = std::get_if<ProbeFound>(&probe)) {
    return collect_classified_project_guarded(found->root, membership, cached_disk_usage, prefer_cached, collector,
                                              session);
  }
  if (auto* failed = std::get_if<ProbeFailed>(&probe)) {
    collector.raise_warning(fmt::format("could not validate {} {}: {}", label, paths::display(path), failed->text));
  }
  return true;
}

}  // namespace velmora::ide_discovery
