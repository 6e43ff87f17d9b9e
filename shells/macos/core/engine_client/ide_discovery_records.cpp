#include "engine_client/ide_discovery_records.hpp"

#include <algorithm>

#include "error/result.hpp"
#include "support/decoding_fields.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

constexpr std::string_view kPartialProperties =
    "Fast Server Mode Application properties are only partially configured. Both -Dgw.pm.skipvalidation and "
    "-Dgw.pm.boost must have the same state.";

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

Decoded<ServerLaunchProfile> decodeServerLaunchProfile(const Value& v) {
  const auto text = TRY(string(v));
  const auto profile = ServerLaunchProfile::fromRawValue(text);
  if (!profile) return std::unexpected(DecodingError{"cannot initialize ServerLaunchProfile from `" + text + "`"});
  return *profile;
}

}  // namespace

std::string IdeDiscoveryFastServerModeComponent::inactiveWarningMessage() const {
  const std::string t = trimmed(title);
  if (t.empty()) return "A Fast Server Mode improvement is not active.";
  return t + " is not active.";
}

bool IdeDiscoveryFastServerModeComponent::matchesWarningMessage(std::string_view message) const {
  const std::string m = trimmed(message);
  if (warning && trimmed(*warning) == m) return true;
  if (active) return false;
  if (m == inactiveWarningMessage()) return true;
  const std::string projectText = trimmed("Project optimization `" + title + "` is not active. " + effect);
  return m == projectText;
}

Decoded<IdeDiscoveryFastServerModeComponent> IdeDiscoveryFastServerModeComponent::decode(const Value& value) {
  using R = IdeDiscoveryFastServerModeComponent;
  static constexpr auto kTable = table<R>(
      "IdeDiscoveryFastServerModeComponent", orDefault("id", &R::id, string, "unknown"),
      orDefault("title", &R::title, string), orDefault("effect", &R::effect, string),
      orDefault("scope", &R::scope, string, "project"), orDefault("status", &R::status, string, "unknown"),
      orDefault("active", &R::active, boolean), orDefault("managed", &R::managed, boolean),
      optional("warning", &R::warning, string), orDefault("relative_paths", &R::relativePaths, stringList));
  return kTable.decode(value);
}

bool IdeDiscoveryFastServerMode::supportsConfiguration() const {
  return supported || capabilityStatus == "native" || capabilityStatus == "managed" ||
         capabilityStatus == "managed_available";
}

bool IdeDiscoveryFastServerMode::needsAutomaticProjectRecipeReconciliation() const {
  if (!effectiveEnabled) return false;
  return std::any_of(components.begin(), components.end(),
                     [](const auto& c) { return c.scope == "project" && c.status == "inactive"; });
}

std::optional<std::string> IdeDiscoveryFastServerMode::applicationPropertiesWarningSummary() const {
  if (boostPropertyEnabled != skipValidationPropertyEnabled) return std::string(kPartialProperties);
  return std::nullopt;
}

std::string IdeDiscoveryFastServerMode::effectSummary() const {
  std::vector<std::string> lines;
  for (const auto& c : components) {
    if (c.status == "not_applicable") continue;
    const std::string t = trimmed(c.title);
    const std::string e = trimmed(c.effect);
    if (e.empty()) continue;
    lines.push_back(t.empty() ? e : t + ": " + e);
  }
  if (lines.empty()) return "\u2022 Skips Product Model Verification and enables Product Model bulk-loading boost.";
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += "\u2022 " + lines[i];
  }
  return out;
}

std::vector<std::string> IdeDiscoveryFastServerMode::warningMessages() const {
  std::vector<std::string> list = warnings;
  if (boostPropertyEnabled != skipValidationPropertyEnabled) list.emplace_back(kPartialProperties);
  for (const auto& c : components) {
    if (c.status != "not_applicable" && c.warning) list.push_back(*c.warning);
  }
  if ((effectiveEnabled || projectRecipeEnabled) && !fullyOptimized) {
    std::vector<const IdeDiscoveryFastServerModeComponent*> candidates;
    for (const auto& c : components) {
      if (c.active || c.status == "not_applicable") continue;
      if (!(c.scope == "project" || c.scope == "runtime" || effectiveEnabled)) continue;
      if (c.warning && !text::trim(*c.warning).empty()) continue;
      candidates.push_back(&c);
    }
    if (!candidates.empty()) {
      for (const auto* c : candidates) {
        const bool already =
            std::any_of(list.begin(), list.end(), [&](const std::string& m) { return c->matchesWarningMessage(m); });
        if (!already) list.push_back(c->inactiveWarningMessage());
      }
    } else if (std::none_of(list.begin(), list.end(), [](const std::string& m) { return !text::trim(m).empty(); })) {
      list.emplace_back("Some Fast Server Mode improvements are not active.");
    }
  }
  std::vector<std::string> out;
  for (const auto& m : list) {
    std::string t = trimmed(m);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::string> IdeDiscoveryFastServerMode::warningSummary() const {
  const auto messages = warningMessages();
  if (messages.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += '\n';
    out += messages[i];
  }
  return out;
}

Decoded<IdeDiscoveryFastServerMode> IdeDiscoveryFastServerMode::decode(const Value& value) {
  const auto k = TRY(Keyed::open(value, "IdeDiscoveryFastServerMode"));
  IdeDiscoveryFastServerMode out;
  const auto effective = TRY(k.optional("effective_enabled", boolean));
  out.effectiveEnabled = effective.value_or(false);
  out.supported = TRY(k.orDefault("supported", boolean, false));
  out.status = TRY(k.orDefault("status", string, std::string("unknown")));
  out.capabilityStatus = TRY(k.orDefault("capability_status", string, std::string("unknown")));
  out.boostStatus = TRY(k.orDefault("boost_status", string, std::string("unknown")));
  out.skipValidationStatus = TRY(k.orDefault("skip_validation_status", string, std::string("unknown")));
  out.boostPropertyEnabled = TRY(k.orDefault("boost_property_enabled", boolean, false));
  out.skipValidationPropertyEnabled = TRY(k.orDefault("skip_validation_property_enabled", boolean, false));
  out.boostEffectiveEnabled = TRY(k.orDefault("boost_effective_enabled", boolean, false));
  out.skipValidationEffectiveEnabled = TRY(k.orDefault("skip_validation_effective_enabled", boolean, false));
  out.jarPath = TRY(k.optional("jar_path", string));
  out.backupPath = TRY(k.optional("backup_path", string));
  out.message = TRY(k.orDefault("message", string, std::string()));
  const auto fully = TRY(k.optional("fully_optimized", boolean));
  out.projectRecipeEnabled = TRY(k.orDefault("project_recipe_enabled", boolean, false));
  const auto components = TRY(
      k.optional("components", [](const Value& v) { return list(v, IdeDiscoveryFastServerModeComponent::decode); }));
  const auto warnings = TRY(k.optional("warnings", stringList));
  out.components = components.value_or(std::vector<IdeDiscoveryFastServerModeComponent>{});
  out.warnings = warnings.value_or(std::vector<std::string>{});
  out.fullyOptimized = fully ? *fully : (effective == true && !components && !warnings);
  return out;
}

Decoded<IdeDiscoveryProductModelVerificationSkip> IdeDiscoveryProductModelVerificationSkip::decode(const Value& value) {
  using R = IdeDiscoveryProductModelVerificationSkip;
  static constexpr auto kTable =
      table<R>("IdeDiscoveryProductModelVerificationSkip", required("enabled", &R::enabled, boolean),
               required("dry_run", &R::dryRun, boolean), optional("jar_path", &R::jarPath, string),
               optional("backup_path", &R::backupPath, string), required("status", &R::status, string),
               orDefault("changed_entries", &R::changedEntries, stringList), required("message", &R::message, string));
  return kTable.decode(value);
}

Decoded<IdeDiscoveryAPDMetadata> IdeDiscoveryAPDMetadata::decode(const Value& value) {
  using R = IdeDiscoveryAPDMetadata;
  static constexpr auto kTable = table<R>(
      "IdeDiscoveryAPDMetadata", required("is_apd", &R::isAPD, boolean),
      required("is_policycenter", &R::isPolicyCenter, boolean),
      required("manual_access_key_url_required", &R::manualAccessKeyURLRequired, boolean),
      required("access_key_url_configured", &R::accessKeyURLConfigured, boolean),
      required("browser_execution_allowed", &R::browserExecutionAllowed, boolean),
      required("network_execution_allowed", &R::networkExecutionAllowed, boolean),
      required("entry_point", &R::entryPoint, string), required("token_popup_id", &R::tokenPopupID, string),
      required("token_textarea_selector", &R::tokenTextareaSelector, string));
  return kTable.decode(value);
}

Decoded<IdeDiscoveryDatabaseBackend> decodeIdeDiscoveryDatabaseBackend(const Value& value) {
  static constexpr std::array<std::pair<std::string_view, IdeDiscoveryDatabaseBackend>, 3> cases{
      {{"sql_server", IdeDiscoveryDatabaseBackend::sqlServer},
       {"h2_file", IdeDiscoveryDatabaseBackend::h2File},
       {"unsupported", IdeDiscoveryDatabaseBackend::unsupported}}};
  return closedEnum(value, cases);
}

Decoded<IdeDiscoveryConfidence> decodeIdeDiscoveryConfidence(const Value& value) {
  static constexpr std::array<std::pair<std::string_view, IdeDiscoveryConfidence>, 3> cases{
      {{"high", IdeDiscoveryConfidence::high},
       {"medium", IdeDiscoveryConfidence::medium},
       {"low", IdeDiscoveryConfidence::low}}};
  return closedEnum(value, cases);
}

Decoded<IdeDiscoveryDatabaseCapability> IdeDiscoveryDatabaseCapability::decode(const Value& value) {
  using R = IdeDiscoveryDatabaseCapability;
  static constexpr auto kTable =
      table<R>("IdeDiscoveryDatabaseCapability", required("backend", &R::backend, decodeIdeDiscoveryDatabaseBackend),
               required("cleanup_sql_supported", &R::cleanupSQLSupported, boolean),
               required("restore_supported", &R::restoreSupported, boolean));
  return kTable.decode(value);
}

Decoded<IdeRuntimeMetadata> IdeRuntimeMetadata::decode(const Value& value) {
  using R = IdeRuntimeMetadata;
  static constexpr auto kTable =
      table<R>("IdeRuntimeMetadata", optional(keyOr("display_name", "name"), &R::displayName, string),
               optional("app_path", &R::appPath, string), optional("executable_path", &R::executablePath, string),
               optional("bundle_identifier", &R::bundleIdentifier, string), optional("version", &R::version, string),
               optional("build_number", &R::buildNumber, string), optional("source", &R::source, string));
  return kTable.decode(value);
}

Decoded<IdeJDKRuntimeMetadata> IdeJDKRuntimeMetadata::decode(const Value& value) {
  using R = IdeJDKRuntimeMetadata;
  static constexpr auto kTable =
      table<R>("IdeJDKRuntimeMetadata", optional("name", &R::name, string), optional("home_path", &R::homePath, string),
               optional(keyOr("java_executable_path", "java_executable"), &R::javaExecutablePath, string),
               optional("version", &R::version, string), optional("source", &R::source, string));
  return kTable.decode(value);
}

Decoded<IdeOpenCommandMetadata> IdeOpenCommandMetadata::decode(const Value& value) {
  using R = IdeOpenCommandMetadata;
  static constexpr auto kTable =
      table<R>("IdeOpenCommandMetadata", optional("executable", &R::executable, string),
               orDefault("arguments", &R::arguments, stringList),
               optional("working_directory", &R::workingDirectory, string));
  return kTable.decode(value);
}

Decoded<IdeDiscoveryRuntimeMetadata> IdeDiscoveryRuntimeMetadata::decode(const Value& value) {
  using R = IdeDiscoveryRuntimeMetadata;
  static constexpr auto kTable =
      table<R>("IdeDiscoveryRuntimeMetadata", optional("ide", &R::ide, IdeRuntimeMetadata::decode),
               optional("jdk", &R::jdk, IdeJDKRuntimeMetadata::decode),
               optional("open_command", &R::openCommand, IdeOpenCommandMetadata::decode),
               orDefault("warnings", &R::warnings, stringList));
  return kTable.decode(value);
}

Decoded<IdeServerLaunchProfileRecommendation> IdeServerLaunchProfileRecommendation::decode(const Value& value) {
  using R = IdeServerLaunchProfileRecommendation;
  static constexpr auto kTable = table<R>(
      "IdeServerLaunchProfileRecommendation", required("profile", &R::profile, decodeServerLaunchProfile),
      required("recommended_heap", &R::recommendedHeap, string), optional("applied_heap", &R::appliedHeap, string),
      required("all_recommended_values_applied", &R::allRecommendedValuesApplied, boolean),
      orDefault("missing_values", &R::missingValues, stringList));
  return kTable.decode(value);
}

Decoded<IdeDiscoveryEvidence> IdeDiscoveryEvidence::decode(const Value& value) {
  using R = IdeDiscoveryEvidence;
  static constexpr auto kTable =
      table<R>("IdeDiscoveryEvidence", required("marker", &R::marker, string), required("source", &R::source, string));
  return kTable.decode(value);
}

}  // namespace velmora::mac
