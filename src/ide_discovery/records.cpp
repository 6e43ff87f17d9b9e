#include "ide_discovery/records.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "ide_runtime/records_json.hpp"
#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "storage/disk_usage_json.hpp"

namespace velmora::ide_discovery {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 2> kCoverageSpellings = {"complete", "truncated"};
constexpr std::array<std::string_view, 3> kConfidenceSpellings = {"high", "medium", "low"};
constexpr std::array<std::string_view, 2> kProfileSpellings = {"normal", "lightweight"};
constexpr std::array<std::string_view, 3> kBackendSpellings = {"sql_server", "h2_file", "unsupported"};

template <class Map, class F>
Json map_to_json(const Map& map, F&& convert) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = convert(value);  // std::map: byte order
  return out;
}

template <class List, class F>
Json list_to_json(const List& list, F&& convert) {
  Json out = Json::array();
  for (const auto& item : list) out.push_back(convert(item));
  return out;
}

Json to_json(const IdeDiscoveryEvidence& evidence) {
  Json out = Json::object();
  out["marker"] = evidence.marker;
  out["source"] = evidence.source;
  return out;
}

Json to_json(const IdeDiscoverySummary& summary) {
  Json out = Json::object();
  out["directories_seen"] = summary.directories_seen;
  out["candidates_seen"] = summary.candidates_seen;
  out["matched"] = summary.matched;
  return out;
}

Json to_json(const IdeServerLaunchProfileRecommendation& recommendation) {
  Json out = Json::object();
  out["profile"] = to_string(recommendation.profile);
  out["recommended_heap"] = recommendation.recommended_heap;
  if (recommendation.applied_heap) out["applied_heap"] = *recommendation.applied_heap;
  out["all_recommended_values_applied"] = recommendation.all_recommended_values_applied;
  out["missing_values"] = recommendation.missing_values;
  return out;
}

Result<IdeDiscoverySummary> read_summary(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct IdeDiscoverySummary"));
  IdeDiscoverySummary summary;
  summary.directories_seen = TRY(object.required("directories_seen", json::read_u64));
  summary.candidates_seen = TRY(object.required("candidates_seen", json::read_u64));
  summary.matched = TRY(object.required("matched", json::read_u64));
  return summary;
}

Result<IdeDiscoveryCoverage> read_coverage(const json::Value& value) {
  return static_cast<IdeDiscoveryCoverage>(TRY(json::read_variant(value, kCoverageSpellings)));
}

Result<IdeServerLaunchProfileRecommendation> read_recommendation(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct IdeServerLaunchProfileRecommendation"));
  IdeServerLaunchProfileRecommendation recommendation;
  recommendation.profile = static_cast<IdeServerLaunchProfile>(
      TRY(object.required("profile", [](const json::Value& v) { return json::read_variant(v, kProfileSpellings); })));
  recommendation.recommended_heap = TRY(object.required("recommended_heap", json::read_string));
  recommendation.applied_heap = TRY(object.optional("applied_heap", json::read_string));
  recommendation.all_recommended_values_applied =
      TRY(object.required("all_recommended_values_applied", json::read_bool));
  recommendation.missing_values = TRY(object.or_default("missing_values", json::read_string_list, {}));
  return recommendation;
}

Result<std::map<std::string, std::string>> read_string_map(const json::Value& value) {
  return json::read_map(value, json::read_string);
}

}  // namespace

std::string_view to_string(IdeDiscoveryCoverage coverage) noexcept {
  return kCoverageSpellings[static_cast<std::size_t>(coverage)];
}
std::string_view to_string(IdeDiscoveryConfidence confidence) noexcept {
  return kConfidenceSpellings[static_cast<std::size_t>(confidence)];
}
std::string_view to_string(IdeServerLaunchProfile profile) noexcept {
  return kProfileSpellings[static_cast<std::size_t>(profile)];
}

void clear_cached_membership_logo(IdeDiscoveryEntry& entry) {
  entry.company_id.reset();
  entry.company_name.reset();
  entry.logo_path.reset();
}

Json to_json(const IdeDiscoveryDatabaseCapability& capability) {
  Json out = Json::object();
  out["backend"] = to_string(capability.backend);
  out["cleanup_sql_supported"] = capability.cleanup_sql_supported;
  out["restore_supported"] = capability.restore_supported;
  return out;
}

Json to_json(const IdeDiscoveryEntry& entry) {
  Json out = Json::object();
  out["id"] = entry.id;
  out["display_name"] = entry.display_name;
  out["product_name"] = entry.product_name;
  if (entry.product_version) out["product_version"] = *entry.product_version;
  out["application_name"] = entry.application_name;
  out["available_applications"] = entry.available_applications;
  out["available_environments"] = entry.available_environments;
  out["application_environments"] = map_to_json(entry.application_environments, [](const auto& v) { return v; });
  if (!entry.database_capabilities.empty()) {
    out["database_capabilities"] =
        map_to_json(entry.database_capabilities, [](const auto& v) { return ide_discovery::to_json(v); });
  }
  if (!entry.application_server_ports.empty()) {
    out["application_server_ports"] = map_to_json(entry.application_server_ports, [](auto v) { return v; });
  }
  if (entry.power_save_mode) out["power_save_mode"] = *entry.power_save_mode;
  if (entry.productmodel_verification_skip) {
    out["productmodel_verification_skip"] = jar::to_json(*entry.productmodel_verification_skip);
  }
  if (entry.fast_server_mode) out["fast_server_mode"] = ide_discovery::to_json(*entry.fast_server_mode);
  if (!entry.application_fast_server_modes.empty()) {
    out["application_fast_server_modes"] =
        map_to_json(entry.application_fast_server_modes, [](const auto& v) { return ide_discovery::to_json(v); });
  }
  if (entry.minimal_ui_theme) out["minimal_ui_theme"] = ide_discovery::to_json(*entry.minimal_ui_theme);
  if (entry.apd) out["apd"] = ide_discovery::to_json(*entry.apd);
  if (entry.ide_installation) out["ide_installation"] = ide_runtime::to_json(*entry.ide_installation);
  if (entry.project_jdk) ide_runtime::to_json(out["project_jdk"], *entry.project_jdk);
  if (!entry.runtime_candidates.empty()) {
    out["runtime_candidates"] =
        list_to_json(entry.runtime_candidates, [](const auto& v) { return ide_runtime::to_json(v); });
  }
  if (entry.company_id) out["company_id"] = *entry.company_id;
  if (entry.company_name) out["company_name"] = *entry.company_name;
  if (entry.logo_path) out["logo_path"] = *entry.logo_path;
  if (entry.server_launch_profile_recommendation) {
    out["server_launch_profile_recommendation"] = to_json(*entry.server_launch_profile_recommendation);
  }
  if (entry.disk_usage) out["disk_usage"] = storage::to_json(*entry.disk_usage);
  out["project_root"] = entry.project_root;
  out["confidence"] = to_string(entry.confidence);
  out["evidence"] = list_to_json(entry.evidence, [](const auto& v) { return to_json(v); });
  out["last_seen_unix_ms"] = entry.last_seen_unix_ms;
  return out;
}

Json to_json(const IdeDiscoverySnapshot& snapshot) {
  Json out = Json::object();
  out["schema_version"] = snapshot.schema_version;
  out["observed_at_unix_ms"] = snapshot.observed_at_unix_ms;
  if (snapshot.disk_usage_observed_at_unix_ms) {
    out["disk_usage_observed_at_unix_ms"] = *snapshot.disk_usage_observed_at_unix_ms;
  }
  out["mode"] = snapshot.mode;
  out["coverage"] = to_string(snapshot.coverage);
  out["cache_recovery_required"] = snapshot.cache_recovery_required;
  out["platform"] = snapshot.platform;
  out["search_root"] = snapshot.search_root;
  out["summary"] = to_json(snapshot.summary);
  out["entries"] = list_to_json(snapshot.entries, [](const auto& v) { return to_json(v); });
  if (!snapshot.confirmed_absent_explicit_project_roots.empty()) {
    out["confirmed_absent_explicit_project_roots"] = snapshot.confirmed_absent_explicit_project_roots;
  }
  out["scan_warnings"] = snapshot.scan_warnings;
  return out;
}

std::string to_json_text(const IdeDiscoverySnapshot& snapshot, bool pretty) {
  return json::dump(to_json(snapshot), pretty);
}
std::string to_json_text(const IdeDiscoveryEntry& entry, bool pretty) { return json::dump(to_json(entry), pretty); }

Result<IdeDiscoveryEvidence> read_ide_discovery_evidence(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct IdeDiscoveryEvidence"));
  IdeDiscoveryEvidence evidence;
  evidence.marker = TRY(object.required("marker", json::read_string));
  evidence.source = TRY(object.required("source", json::read_string));
  return evidence;
}

Result<IdeDiscoveryDatabaseCapability> read_ide_discovery_database_capability(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct IdeDiscoveryDatabaseCapability"));
  IdeDiscoveryDatabaseCapability capability;
  capability.backend = static_cast<IdeDiscoveryDatabaseBackend>(
      TRY(object.required("backend", [](const json::Value& v) { return json::read_variant(v, kBackendSpellings); })));
  capability.cleanup_sql_supported = TRY(object.required("cleanup_sql_supported", json::read_bool));
  capability.restore_supported = TRY(object.required("restore_supported", json::read_bool));
  return capability;
}

Result<IdeDiscoveryConfidence> read_ide_discovery_confidence(const json::Value& value) {
  return static_cast<IdeDiscoveryConfidence>(TRY(json::read_variant(value, kConfidenceSpellings)));
}

Result<IdeDiscoveryEntry> read_ide_discovery_entry(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct IdeDiscoveryEntry"));
  IdeDiscoveryEntry entry;
  entry.id = TRY(object.required("id", json::read_string));
  entry.display_name = TRY(object.required("display_name", json::read_string));
  entry.product_name = TRY(object.required("product_name", json::read_string));
  entry.product_version = TRY(object.optional("product_version", json::read_string));
  entry.application_name = TRY(object.required("application_name", json::read_string));
  entry.available_applications = TRY(object.or_default("available_applications", json::read_string_list, {}));
  entry.available_environments = TRY(object.or_default("available_environments", json::read_string_list, {}));
  entry.application_environments = TRY(object.or_default("application_environments", read_string_map, {}));
  entry.database_capabilities = TRY(object.or_default(
      "database_capabilities",
      [](const json::Value& v) { return json::read_map(v, read_ide_discovery_database_capability); }, {}));
  entry.application_server_ports = TRY(object.or_default(
      "application_server_ports", [](const json::Value& v) { return json::read_map(v, json::read_u16); }, {}));
  entry.power_save_mode = TRY(object.optional("power_save_mode", json::read_bool));
  entry.productmodel_verification_skip =
      TRY(object.optional("productmodel_verification_skip", jar::read_productmodel_verification_skip_report));
  entry.fast_server_mode = TRY(object.optional("fast_server_mode", read_ide_discovery_fast_server_mode));
  entry.application_fast_server_modes = TRY(object.or_default(
      "application_fast_server_modes",
      [](const json::Value& v) { return json::read_map(v, read_ide_discovery_fast_server_mode); }, {}));
  entry.minimal_ui_theme = TRY(object.optional("minimal_ui_theme", read_ide_discovery_minimal_ui_theme));
  entry.apd = TRY(object.optional("apd", read_ide_discovery_apd_metadata));
  entry.ide_installation = TRY(
      object.optional("ide_installation", [](const json::Value& v) { return ide_runtime::read_ide_installation(v); }));
  entry.project_jdk =
      TRY(object.optional("project_jdk", [](const json::Value& v) { return ide_runtime::read_project_jdk(v); }));
  entry.runtime_candidates = TRY(object.or_default("runtime_candidates",
                                                   [](const json::Value& v) {
                                                     return json::read_list(v, [](const json::Value& item) {
                                                       return ide_runtime::read_runtime_candidate(item);
                                                     });
                                                   },
                                                   {}));
  entry.company_id = TRY(object.optional("company_id", json::read_string));
  entry.company_name = TRY(object.optional("company_name", json::read_string));
  entry.logo_path = TRY(object.optional("logo_path", json::read_string));
  entry.server_launch_profile_recommendation =
      TRY(object.optional("server_launch_profile_recommendation", read_recommendation));
  entry.disk_usage = TRY(object.optional("disk_usage", storage::read_project_disk_usage));
  entry.project_root = TRY(object.required("project_root", json::read_string));
  entry.confidence = TRY(object.required("confidence", read_ide_discovery_confidence));
  entry.evidence = TRY(object.required(
      "evidence", [](const json::Value& v) { return json::read_list(v, read_ide_discovery_evidence); }));
  entry.last_seen_unix_ms = TRY(object.required("last_seen_unix_ms", json::read_u64));
  return entry;
}

Result<IdeDiscoverySnapshot> read_ide_discovery_snapshot(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct IdeDiscoverySnapshot"));
  IdeDiscoverySnapshot snapshot;
  snapshot.schema_version = TRY(object.required("schema_version", json::read_string));
  snapshot.observed_at_unix_ms = TRY(object.required("observed_at_unix_ms", json::read_u64));
  snapshot.disk_usage_observed_at_unix_ms = TRY(object.optional("disk_usage_observed_at_unix_ms", json::read_u64));
  snapshot.mode = TRY(object.required("mode", json::read_string));
  snapshot.coverage = TRY(object.or_default("coverage", read_coverage, IdeDiscoveryCoverage::truncated));
  snapshot.cache_recovery_required = TRY(object.or_default("cache_recovery_required", json::read_bool, false));
  snapshot.platform = TRY(object.required("platform", json::read_string));
  snapshot.search_root = TRY(object.required("search_root", json::read_string));
  snapshot.summary = TRY(object.required("summary", read_summary));
  snapshot.entries = TRY(
      object.required("entries", [](const json::Value& v) { return json::read_list(v, read_ide_discovery_entry); }));
  snapshot.confirmed_absent_explicit_project_roots =
      TRY(object.or_default("confirmed_absent_explicit_project_roots", json::read_string_list, {}));
  snapshot.scan_warnings = TRY(object.required("scan_warnings", json::read_string_list));
  return snapshot;
}

Result<IdeDiscoverySnapshot> read_ide_discovery_snapshot(std::string_view text) {
  return json::read_document(text, [](const json::Value& v) { return read_ide_discovery_snapshot(v); });
}

}  // namespace velmora::ide_discovery
