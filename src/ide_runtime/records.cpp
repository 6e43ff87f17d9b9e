#include "ide_runtime/records.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "ide_runtime/records_json.hpp"
#include "json/decode.hpp"
#include "json/write.hpp"

namespace velmora::ide_runtime {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 2> kKindSpellings = {"jdk", "jbr"};

template <class T>
void put_optional(Json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

Json to_json(const ToolchainDiscoverySafety& safety) {
  Json out = Json::object();
  out["read_only"] = safety.read_only;
  out["local_only"] = safety.local_only;
  out["bounded_known_locations"] = safety.bounded_known_locations;
  out["process_inventory_read"] = safety.process_inventory_read;
  out["arbitrary_root_walk"] = safety.arbitrary_root_walk;
  return out;
}

Json to_json(const ToolchainDiscoveryCacheStatus& status) {
  Json out = Json::object();
  out["cache_hit"] = status.cache_hit;
  out["cache_written"] = status.cache_written;
  put_optional(out, "cache_path", status.cache_path);
  put_optional(out, "expires_at_unix_ms", status.expires_at_unix_ms);
  out["next_refresh_not_before_unix_ms"] = status.next_refresh_not_before_unix_ms;
  return out;
}

Json to_json(const ToolchainDiscoverySnapshot& snapshot) {
  Json out = Json::object();
  out["schema_version"] = snapshot.schema_version;
  out["observed_at_unix_ms"] = snapshot.observed_at_unix_ms;
  out["mode"] = snapshot.mode;
  out["platform"] = snapshot.platform;
  out["search_scope"] = snapshot.search_scope;
  out["safety"] = to_json(snapshot.safety);
  out["cache_status"] = to_json(snapshot.cache_status);
  Json ides = Json::array();
  for (const auto& ide : snapshot.ide_installations) ides.push_back(ide_runtime::to_json(ide));
  out["ide_installations"] = std::move(ides);
  Json runtimes = Json::array();
  for (const auto& runtime : snapshot.runtime_candidates) runtimes.push_back(ide_runtime::to_json(runtime));
  out["runtime_candidates"] = std::move(runtimes);
  out["scan_warnings"] = snapshot.scan_warnings;
  out["warnings"] = snapshot.warnings;
  return out;
}

using json::Object;
using json::read_bool;
using json::read_string;
using json::read_u64;

Result<ToolchainDiscoverySafety> read_safety(const json::Value& value) {
  const Object object = TRY(Object::open(value, "struct ToolchainDiscoverySafety"));
  ToolchainDiscoverySafety out;
  out.read_only = TRY(object.required("read_only", read_bool));
  out.local_only = TRY(object.required("local_only", read_bool));
  out.bounded_known_locations = TRY(object.required("bounded_known_locations", read_bool));
  out.process_inventory_read = TRY(object.required("process_inventory_read", read_bool));
  out.arbitrary_root_walk = TRY(object.required("arbitrary_root_walk", read_bool));
  return out;
}

Result<ToolchainDiscoveryCacheStatus> read_cache_status(const json::Value& value) {
  const Object object = TRY(Object::open(value, "struct ToolchainDiscoveryCacheStatus"));
  ToolchainDiscoveryCacheStatus out;
  out.cache_hit = TRY(object.required("cache_hit", read_bool));
  out.cache_written = TRY(object.required("cache_written", read_bool));
  out.cache_path = TRY(object.optional("cache_path", read_string));
  out.expires_at_unix_ms = TRY(object.optional("expires_at_unix_ms", read_u64));
  out.next_refresh_not_before_unix_ms = TRY(object.required("next_refresh_not_before_unix_ms", read_u64));
  return out;
}

Result<ToolchainDiscoverySnapshot> read_snapshot(const json::Value& value) {
  const Object object = TRY(Object::open(value, "struct ToolchainDiscoverySnapshot"));
  const auto ides = [](const json::Value& v) {
    return json::read_list(v, [](const json::Value& item) { return read_ide_installation(item); });
  };
  const auto runtimes = [](const json::Value& v) {
    return json::read_list(v, [](const json::Value& item) { return read_runtime_candidate(item); });
  };
  ToolchainDiscoverySnapshot out;
  out.schema_version = TRY(object.required("schema_version", read_string));
  out.observed_at_unix_ms = TRY(object.required("observed_at_unix_ms", read_u64));
  out.mode = TRY(object.or_default("mode", read_string, std::string()));
  out.platform = TRY(object.required("platform", read_string));
  out.search_scope = TRY(object.or_default("search_scope", read_string, std::string()));
  out.safety = TRY(object.or_default("safety", read_safety, ToolchainDiscoverySafety{}));
  out.cache_status = TRY(object.or_default("cache_status", read_cache_status, ToolchainDiscoveryCacheStatus{}));
  out.ide_installations = TRY(object.required("ide_installations", ides));
  out.runtime_candidates = TRY(object.required("runtime_candidates", runtimes));
  out.scan_warnings = TRY(object.or_default("scan_warnings", json::read_string_list, std::vector<std::string>{}));
  out.warnings = TRY(object.or_default("warnings", json::read_string_list, std::vector<std::string>{}));
  return out;
}

}  // namespace

std::string_view to_text(RuntimeCandidateKind kind) noexcept {
  return kind == RuntimeCandidateKind::Jbr ? "jbr" : "jdk";
}

std::string_view diagnostic_name(RuntimeCandidateKind kind) noexcept {
  return kind == RuntimeCandidateKind::Jbr ? "Jbr" : "Jdk";
}

nlohmann::ordered_json to_json(const IdeInstallation& ide) {
  Json out = Json::object();
  out["id"] = ide.id;
  out["name"] = ide.name;
  out["app_path"] = ide.app_path;
  put_optional(out, "executable_path", ide.executable_path);
  out["source"] = ide.source;
  out["verified"] = ide.verified;
  out["last_verified_unix_ms"] = ide.last_verified_unix_ms;
  put_optional(out, "bundled_runtime_id", ide.bundled_runtime_id);
  put_optional(out, "version", ide.version);
  put_optional(out, "build_number", ide.build_number);
  put_optional(out, "product_code", ide.product_code);
  put_optional(out, "architecture", ide.architecture);
  return out;
}

nlohmann::ordered_json to_json(const RuntimeCandidate& runtime) {
  Json out = Json::object();
  out["id"] = runtime.id;
  out["name"] = runtime.name;
  out["kind"] = to_text(runtime.kind);
  out["home_path"] = runtime.home_path;
  out["java_executable"] = runtime.java_executable;
  put_optional(out, "version", runtime.version);
  put_optional(out, "architecture", runtime.architecture);
  out["source"] = runtime.source;
  out["verified"] = runtime.verified;
  out["last_verified_unix_ms"] = runtime.last_verified_unix_ms;
  put_optional(out, "portable_install_id", runtime.portable_install_id);
  put_optional(out, "channel", runtime.channel);
  return out;
}

Result<RuntimeCandidateKind> read_runtime_candidate_kind(const json::Value& value) {
  const std::size_t index = TRY(json::read_variant(value, kKindSpellings));
  return index == 1 ? RuntimeCandidateKind::Jbr : RuntimeCandidateKind::Jdk;
}

Result<IdeInstallation> read_ide_installation(const json::Value& value) {
  const Object object = TRY(Object::open(value, "struct IdeInstallation"));
  IdeInstallation out;
  out.id = TRY(object.or_default("id", read_string, std::string()));
  out.name = TRY(object.or_default("name", read_string, std::string()));
  out.app_path = TRY(object.or_default("app_path", read_string, std::string()));
  out.executable_path = TRY(object.optional("executable_path", read_string));
  out.source = TRY(object.or_default("source", read_string, std::string()));
  out.verified = TRY(object.or_default("verified", read_bool, false));
  out.last_verified_unix_ms = TRY(object.or_default("last_verified_unix_ms", read_u64, std::uint64_t{0}));
  out.bundled_runtime_id = TRY(object.optional("bundled_runtime_id", read_string));
  out.version = TRY(object.optional("version", read_string));
  out.build_number = TRY(object.optional("build_number", read_string));
  out.product_code = TRY(object.optional("product_code", read_string));
  out.architecture = TRY(object.optional("architecture", read_string));
  return out;
}

Result<RuntimeCandidate> read_runtime_candidate(const json::Value& value) {
  const Object object = TRY(Object::open(value, "struct RuntimeCandidate"));
  RuntimeCandidate out;
  out.id = TRY(object.or_default("id", read_string, std::string()));
  out.name = TRY(object.or_default("name", read_string, std::string()));
  out.kind = TRY(object.or_default("kind", read_runtime_candidate_kind, RuntimeCandidateKind::Jdk));
  out.home_path = TRY(object.or_default("home_path", read_string, std::string()));
  out.java_executable = TRY(object.or_default("java_executable", read_string, std::string()));
  out.version = TRY(object.optional("version", read_string));
  out.architecture = TRY(object.optional("architecture", read_string));
  out.source = TRY(object.or_default("source", read_string, std::string()));
  out.verified = TRY(object.or_default("verified", read_bool, false));
  out.last_verified_unix_ms = TRY(object.or_default("last_verified_unix_ms", read_u64, std::uint64_t{0}));
  out.portable_install_id = TRY(object.optional("portable_install_id", read_string));
  out.channel = TRY(object.optional("channel", read_string));
  return out;
}

std::string to_json_text(const IdeInstallation& ide, bool pretty) { return json::dump(to_json(ide), pretty); }
std::string to_json_text(const RuntimeCandidate& runtime, bool pretty) { return json::dump(to_json(runtime), pretty); }
std::string to_json_text(const ToolchainDiscoveryCacheStatus& status, bool pretty) {
  return json::dump(to_json(status), pretty);
}
std::string to_json_text(const ToolchainDiscoverySnapshot& snapshot, bool pretty) {
  return json::dump(to_json(snapshot), pretty);
}

Result<IdeInstallation> read_ide_installation(std::string_view text) {
  return json::read_document(text, [](const json::Value& v) { return read_ide_installation(v); });
}
Result<RuntimeCandidate> read_runtime_candidate(std::string_view text) {
  return json::read_document(text, [](const json::Value& v) { return read_runtime_candidate(v); });
}
Result<ToolchainDiscoveryCacheStatus> read_toolchain_cache_status(std::string_view text) {
  return json::read_document(text, read_cache_status);
}
Result<ToolchainDiscoverySnapshot> read_toolchain_snapshot(std::string_view text) {
  return json::read_document(text, read_snapshot);
}

}  // namespace velmora::ide_runtime
