/*
 * Maps the discovery records to JSON and back through constant field tables, one for each record
 * type. The same table drives writing and reading, so the two directions share their keys and
 * can't drift apart. Small tables and adapters for records of other modules are nested in the
 * entry table, which is nested in the snapshot table, so each must be defined before the one that
 * uses it. The public functions hold no logic of their own beyond choosing a table, apart from the
 * enum spellings and the reset of logo fields.
 */
#include "ide_discovery/records.hpp"

#include <array>

#include "ide_runtime/records_json.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"
#include "storage/disk_usage_json.hpp"

namespace velmora::ide_discovery {

namespace {

// In this and the next arrays the position is the enum's numeric value, as the to_string functions
// show. Reordering an enum or its array without the other would give wrong words, both in JSON and
// in text.
constexpr std::array<std::string_view, 2> kCoverageSpellings = {"complete", "truncated"};
constexpr std::array<std::string_view, 3> kConfidenceSpellings = {"high", "medium", "low"};
constexpr std::array<std::string_view, 2> kProfileSpellings = {"normal", "lightweight"};
constexpr std::array<std::string_view, 3> kBackendSpellings = {"sql_server", "h2_file", "unsupported"};

// Named, unlike the other spellings, because it serves both the entry table and the separate
// reader for a single confidence value.
constexpr auto kConfidence = json::spellings<IdeDiscoveryConfidence>(kConfidenceSpellings);

// The records of other modules that an entry holds, through their own functions.
constexpr auto kSkipReport =
    json::codec([](const jar::ProductModelVerificationSkipReport& report) { return jar::to_json(report); },
                jar::read_productmodel_verification_skip_report);
// The lambda picks one overload: to_json is a whole set of functions and can't be passed by its
// bare name.
constexpr auto kFastServerMode = json::codec([](const IdeDiscoveryFastServerMode& mode) { return to_json(mode); },
                                             read_ide_discovery_fast_server_mode);
constexpr auto kMinimalUiTheme = json::codec([](const IdeDiscoveryMinimalUiTheme& theme) { return to_json(theme); },
                                             read_ide_discovery_minimal_ui_theme);
constexpr auto kApd =
    json::codec([](const IdeDiscoveryApdMetadata& apd) { return to_json(apd); }, read_ide_discovery_apd_metadata);
// This adapter and the ones below wrap the functions of another module, so the JSON form of those
// records is decided there and a change to it also changes what an entry contains.
constexpr auto kIdeInstallation =
    json::codec([](const ide_runtime::IdeInstallation& ide) { return ide_runtime::to_json(ide); },
                [](const json::Value& value) { return ide_runtime::read_ide_installation(value); });
// This writer fills an output argument instead of returning a value, so the adapter creates the
// object and hands it back in the form the codec expects.
constexpr auto kProjectJdk = json::codec(
    [](const ide_runtime::ProjectJdk& jdk) {
      json::OrderedJson out;
      ide_runtime::to_json(out, jdk);
      return out;
    },
    [](const json::Value& value) { return ide_runtime::read_project_jdk(value); });
constexpr auto kRuntimeCandidate =
    json::codec([](const ide_runtime::RuntimeCandidate& runtime) { return ide_runtime::to_json(runtime); },
                [](const json::Value& value) { return ide_runtime::read_runtime_candidate(value); });
constexpr auto kDiskUsage = json::codec([](const storage::ProjectDiskUsage& usage) { return storage::to_json(usage); },
                                        storage::read_project_disk_usage);

using Evidence = IdeDiscoveryEvidence;
using Summary = IdeDiscoverySummary;
using Recommendation = IdeServerLaunchProfileRecommendation;
using Capability = IdeDiscoveryDatabaseCapability;
using Entry = IdeDiscoveryEntry;
using Snapshot = IdeDiscoverySnapshot;

// clang-format off
constexpr auto kEvidenceFields = json::record<Evidence>("struct IdeDiscoveryEvidence",
    json::required("marker", &Evidence::marker),
    json::required("source", &Evidence::source));

// The keys are part of the stored form: renaming a member is harmless, while changing the quoted
// text changes what is written and what is accepted when reading.
constexpr auto kSummaryFields = json::record<Summary>("struct IdeDiscoverySummary",
    json::required("directories_seen", &Summary::directories_seen),
    json::required("candidates_seen", &Summary::candidates_seen),
    json::required("matched", &Summary::matched));

// The recommended heap is required but the applied one is optional, so a recommendation can be
// recorded when no applied value is known.
constexpr auto kRecommendationFields = json::record<Recommendation>("struct IdeServerLaunchProfileRecommendation",
    json::required("profile", &Recommendation::profile, json::spellings<IdeServerLaunchProfile>(kProfileSpellings)),
    json::required("recommended_heap", &Recommendation::recommended_heap),
    json::optional("applied_heap", &Recommendation::applied_heap),
    json::required("all_recommended_values_applied", &Recommendation::all_recommended_values_applied),
    json::defaulted("missing_values", &Recommendation::missing_values));

// Used in two places, as the map values of an entry's database capabilities and on its own through
// to_json and its reader, so a change here affects both.
constexpr auto kCapabilityFields = json::record<Capability>("struct IdeDiscoveryDatabaseCapability",
    json::required("backend", &Capability::backend, json::spellings<IdeDiscoveryDatabaseBackend>(kBackendSpellings)),
    json::required("cleanup_sql_supported", &Capability::cleanup_sql_supported),
    json::required("restore_supported", &Capability::restore_supported));

// The wrapper around each key sets how it is treated when absent or empty, so adding a required
// key would affect data written before it existed. The fast server mode codec appears twice, once
// for the entry as a whole and once as the values of a map. The three company and logo keys are
// optional, which lets clear_cached_membership_logo empty them and leave a valid entry.
constexpr auto kEntryFields = json::record<Entry>("struct IdeDiscoveryEntry",
    json::required("id", &Entry::id),
    json::required("display_name", &Entry::display_name),
    json::required("product_name", &Entry::product_name),
    json::optional("product_version", &Entry::product_version),
    json::required("application_name", &Entry::application_name),
    json::defaulted("available_applications", &Entry::available_applications),
    json::defaulted("available_environments", &Entry::available_environments),
    json::defaulted("application_environments", &Entry::application_environments),
    json::omit_empty("database_capabilities", &Entry::database_capabilities, json::map_of(kCapabilityFields)),
    json::omit_empty("application_server_ports", &Entry::application_server_ports),
    json::optional("power_save_mode", &Entry::power_save_mode),
    json::optional("productmodel_verification_skip", &Entry::productmodel_verification_skip, kSkipReport),
    json::optional("fast_server_mode", &Entry::fast_server_mode, kFastServerMode),
    json::omit_empty("application_fast_server_modes", &Entry::application_fast_server_modes, json::map_of(kFastServerMode)),
    json::optional("minimal_ui_theme", &Entry::minimal_ui_theme, kMinimalUiTheme),
    json::optional("apd", &Entry::apd, kApd),
    json::optional("ide_installation", &Entry::ide_installation, kIdeInstallation),
    json::optional("project_jdk", &Entry::project_jdk, kProjectJdk),
    json::omit_empty("runtime_candidates", &Entry::runtime_candidates, json::list_of(kRuntimeCandidate)),
    json::optional("company_id", &Entry::company_id),
    json::optional("company_name", &Entry::company_name),
    json::optional("logo_path", &Entry::logo_path),
    json::optional("server_launch_profile_recommendation", &Entry::server_launch_profile_recommendation, kRecommendationFields),
    json::optional("disk_usage", &Entry::disk_usage, kDiskUsage),
    json::required("project_root", &Entry::project_root),
    json::required("confidence", &Entry::confidence, kConfidence),
    json::required("evidence", &Entry::evidence, json::list_of(kEvidenceFields)),
    json::required("last_seen_unix_ms", &Entry::last_seen_unix_ms));

// The top of the nesting: summary and entries are handled by the tables above, so reading a
// snapshot also reads each entry in full. The schema version is carried as a plain field, and no
// function here compares it with an expected number.
constexpr auto kSnapshotFields = json::record<Snapshot>("struct IdeDiscoverySnapshot",
    json::required("schema_version", &Snapshot::schema_version),
    json::required("observed_at_unix_ms", &Snapshot::observed_at_unix_ms),
    json::optional("disk_usage_observed_at_unix_ms", &Snapshot::disk_usage_observed_at_unix_ms),
    json::required("mode", &Snapshot::mode),
    json::defaulted("coverage", &Snapshot::coverage, json::spellings<IdeDiscoveryCoverage>(kCoverageSpellings)),
    json::defaulted("cache_recovery_required", &Snapshot::cache_recovery_required),
    json::required("platform", &Snapshot::platform),
    json::required("search_root", &Snapshot::search_root),
    json::required("summary", &Snapshot::summary, kSummaryFields),
    json::required("entries", &Snapshot::entries, json::list_of(kEntryFields)),
    json::omit_empty("confirmed_absent_explicit_project_roots", &Snapshot::confirmed_absent_explicit_project_roots),
    json::required("scan_warnings", &Snapshot::scan_warnings));
// clang-format on

}  // namespace

// The value must be one of the declared enumerators, because the index isn't checked. The text
// lives in a constant array, so the returned view stays valid for the whole run.
std::string_view to_string(IdeDiscoveryCoverage coverage) noexcept {
  return kCoverageSpellings[static_cast<std::size_t>(coverage)];
}
// Relies on the enumerators counting up from zero in the order high, medium, low.
std::string_view to_string(IdeDiscoveryConfidence confidence) noexcept {
  return kConfidenceSpellings[static_cast<std::size_t>(confidence)];
}
// Gives the same word that the recommendation's "profile" key uses, since both take it from one
// array.
std::string_view to_string(IdeServerLaunchProfile profile) noexcept {
  return kProfileSpellings[static_cast<std::size_t>(profile)];
}

// The three values describe one logo, so they are reset together; clearing only some would leave a
// company name without its logo, or a path without its company. The rest of the entry is
// untouched.
void clear_cached_membership_logo(IdeDiscoveryEntry& entry) {
  entry.company_id.reset();
  entry.company_name.reset();
  entry.logo_path.reset();
}

// Writes a single capability in the same form it has inside an entry.
nlohmann::ordered_json to_json(const IdeDiscoveryDatabaseCapability& capability) {
  return kCapabilityFields.write(capability);
}
nlohmann::ordered_json to_json(const IdeDiscoveryEntry& entry) { return kEntryFields.write(entry); }
nlohmann::ordered_json to_json(const IdeDiscoverySnapshot& snapshot) { return kSnapshotFields.write(snapshot); }

// Builds the complete JSON value first and then turns it into text, so both forms hold the same
// data and the flag affects only the layout.
std::string to_json_text(const IdeDiscoverySnapshot& snapshot, bool pretty) {
  return json::dump(kSnapshotFields.write(snapshot), pretty);
}
std::string to_json_text(const IdeDiscoveryEntry& entry, bool pretty) {
  return json::dump(kEntryFields.write(entry), pretty);
}

// Like the readers below, passes the table's result on unchanged, so a failure reaches the caller
// as an error, not as a partly filled record.
Result<IdeDiscoveryEvidence> read_ide_discovery_evidence(const json::Value& value) {
  return kEvidenceFields.read(value);
}
Result<IdeDiscoveryDatabaseCapability> read_ide_discovery_database_capability(const json::Value& value) {
  return kCapabilityFields.read(value);
}
// Reads through the spellings rather than a record table, since a confidence is a single value and
// not an object with keys.
Result<IdeDiscoveryConfidence> read_ide_discovery_confidence(const json::Value& value) {
  return kConfidence.read(value);
}
Result<IdeDiscoveryEntry> read_ide_discovery_entry(const json::Value& value) { return kEntryFields.read(value); }
// For JSON that is already parsed. The overload below takes the raw text and leaves the parsing to
// the table, so a caller with text needs no separate step.
Result<IdeDiscoverySnapshot> read_ide_discovery_snapshot(const json::Value& value) {
  return kSnapshotFields.read(value);
}
Result<IdeDiscoverySnapshot> read_ide_discovery_snapshot(std::string_view text) {
  return kSnapshotFields.read_document(text);
}

}  // namespace velmora::ide_discovery
