/*
 * Converts the inventory's records to and from JSON through one field table per record. The same
 * table drives writing and reading, so a key cannot be spelled differently in the two directions,
 * and the order of its entries is the order of the written keys. The choice of required, defaulted
 * or optional decides what a read does when a key is missing. The snapshot's table nests the other
 * four, so they must be declared before it, and a change to one of them also changes the
 * snapshot's format.
 */
#include "ide_runtime/records.hpp"

#include "ide_runtime/records_json.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"

namespace velmora::ide_runtime {

namespace {

// Used for the kind key in both directions. to_text below spells the kinds out separately, so a
// new kind has to be added in both places and the spellings must agree.
constexpr auto kKind = json::spellings<RuntimeCandidateKind>(kRuntimeCandidateKindSpellings);

using Safety = ToolchainDiscoverySafety;
using CacheStatus = ToolchainDiscoveryCacheStatus;
using Snapshot = ToolchainDiscoverySnapshot;

// clang-format off
constexpr auto kIdeFields = json::record<IdeInstallation>("struct IdeInstallation",
    json::defaulted("id", &IdeInstallation::id),
    json::defaulted("name", &IdeInstallation::name),
    json::defaulted("app_path", &IdeInstallation::app_path),
    json::optional("executable_path", &IdeInstallation::executable_path),
    json::defaulted("source", &IdeInstallation::source),
    json::defaulted("verified", &IdeInstallation::verified),
    json::defaulted("last_verified_unix_ms", &IdeInstallation::last_verified_unix_ms),
    json::optional("bundled_runtime_id", &IdeInstallation::bundled_runtime_id),
    json::optional("version", &IdeInstallation::version),
    json::optional("build_number", &IdeInstallation::build_number),
    json::optional("product_code", &IdeInstallation::product_code),
    json::optional("architecture", &IdeInstallation::architecture));

// Only kind needs a converter of its own, being an enum. No key is required, so even an empty
// object reads successfully; a caller that depends on home_path or java_executable has to check
// for empty text itself.
constexpr auto kRuntimeFields = json::record<RuntimeCandidate>("struct RuntimeCandidate",
    json::defaulted("id", &RuntimeCandidate::id),
    json::defaulted("name", &RuntimeCandidate::name),
    json::defaulted("kind", &RuntimeCandidate::kind, kKind),
    json::defaulted("home_path", &RuntimeCandidate::home_path),
    json::defaulted("java_executable", &RuntimeCandidate::java_executable),
    json::optional("version", &RuntimeCandidate::version),
    json::optional("architecture", &RuntimeCandidate::architecture),
    json::defaulted("source", &RuntimeCandidate::source),
    json::defaulted("verified", &RuntimeCandidate::verified),
    json::defaulted("last_verified_unix_ms", &RuntimeCandidate::last_verified_unix_ms),
    json::optional("portable_install_id", &RuntimeCandidate::portable_install_id),
    json::optional("channel", &RuntimeCandidate::channel));

// The flags are required once the object is there, although the snapshot may omit the object. A
// snapshot without safety gets the struct's defaults, while one whose safety holds only read_only
// fails because the other flags are missing.
constexpr auto kSafetyFields = json::record<Safety>("struct ToolchainDiscoverySafety",
    json::required("read_only", &Safety::read_only),
    json::required("local_only", &Safety::local_only),
    json::required("bounded_known_locations", &Safety::bounded_known_locations),
    json::required("process_inventory_read", &Safety::process_inventory_read),
    json::required("arbitrary_root_walk", &Safety::arbitrary_root_walk));

// Only the path and the expiry may be missing. An object with just cache_hit and cache_written
// fails; adding next_refresh_not_before_unix_ms with 0 makes it readable, with both optional
// values absent.
constexpr auto kCacheStatusFields = json::record<CacheStatus>("struct ToolchainDiscoveryCacheStatus",
    json::required("cache_hit", &CacheStatus::cache_hit),
    json::required("cache_written", &CacheStatus::cache_written),
    json::optional("cache_path", &CacheStatus::cache_path),
    json::optional("expires_at_unix_ms", &CacheStatus::expires_at_unix_ms),
    json::required("next_refresh_not_before_unix_ms", &CacheStatus::next_refresh_not_before_unix_ms));

// Both record lists are required, so an inventory that found nothing must still carry empty
// arrays, whereas the two warning lists may be left out. A key added here should be defaulted or
// optional if snapshots saved before the change must still read.
constexpr auto kSnapshotFields = json::record<Snapshot>("struct ToolchainDiscoverySnapshot",
    json::required("schema_version", &Snapshot::schema_version),
    json::required("observed_at_unix_ms", &Snapshot::observed_at_unix_ms),
    json::defaulted("mode", &Snapshot::mode),
    json::required("platform", &Snapshot::platform),
    json::defaulted("search_scope", &Snapshot::search_scope),
    json::defaulted("safety", &Snapshot::safety, kSafetyFields),
    json::defaulted("cache_status", &Snapshot::cache_status, kCacheStatusFields),
    json::required("ide_installations", &Snapshot::ide_installations, json::list_of(kIdeFields)),
    json::required("runtime_candidates", &Snapshot::runtime_candidates, json::list_of(kRuntimeFields)),
    json::defaulted("scan_warnings", &Snapshot::scan_warnings),
    json::defaulted("warnings", &Snapshot::warnings));
// clang-format on

}  // namespace

// Any value other than Jbr comes out as jdk, so a third enumerator would be mislabelled here, and
// in diagnostic_name, without a compile error.
std::string_view to_text(RuntimeCandidateKind kind) noexcept {
  return kind == RuntimeCandidateKind::Jbr ? "jbr" : "jdk";
}

std::string_view diagnostic_name(RuntimeCandidateKind kind) noexcept {
  return kind == RuntimeCandidateKind::Jbr ? "Jbr" : "Jdk";
}

// These return the object instead of filling an output parameter, so nlohmann's automatic
// conversion does not pick them up; callers embedding a record call them directly.
nlohmann::ordered_json to_json(const IdeInstallation& ide) { return kIdeFields.write(ide); }
nlohmann::ordered_json to_json(const RuntimeCandidate& runtime) { return kRuntimeFields.write(runtime); }

// Reads a record from an already parsed value, for use inside a larger document; the text
// overloads below go through the same tables.
Result<IdeInstallation> read_ide_installation(const json::Value& value) { return kIdeFields.read(value); }
Result<RuntimeCandidate> read_runtime_candidate(const json::Value& value) { return kRuntimeFields.read(value); }

std::string to_json_text(const IdeInstallation& ide, bool pretty) { return json::dump(kIdeFields.write(ide), pretty); }
std::string to_json_text(const RuntimeCandidate& runtime, bool pretty) {
  return json::dump(kRuntimeFields.write(runtime), pretty);
}
std::string to_json_text(const ToolchainDiscoveryCacheStatus& status, bool pretty) {
  return json::dump(kCacheStatusFields.write(status), pretty);
}
// The nested records are written through their own tables, so an installation or runtime has the
// same keys here as when it is printed alone.
std::string to_json_text(const ToolchainDiscoverySnapshot& snapshot, bool pretty) {
  return json::dump(kSnapshotFields.write(snapshot), pretty);
}

Result<IdeInstallation> read_ide_installation(std::string_view text) { return kIdeFields.read_document(text); }
Result<RuntimeCandidate> read_runtime_candidate(std::string_view text) { return kRuntimeFields.read_document(text); }
Result<ToolchainDiscoveryCacheStatus> read_toolchain_cache_status(std::string_view text) {
  return kCacheStatusFields.read_document(text);
}
// Success says only that the shape fits. A caller that needs this format has to compare
// schema_version with kToolchainDiscoverySchema before relying on the contents.
Result<ToolchainDiscoverySnapshot> read_toolchain_snapshot(std::string_view text) {
  return kSnapshotFields.read_document(text);
}

}  // namespace velmora::ide_runtime
