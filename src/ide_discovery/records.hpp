#pragma once
// The records of project discovery and their exact JSON form: the "ide_discovery.v1" snapshot,
// one entry per discovered project and the small records nested in an entry. The app decodes
// them, so key names, key order, spellings and the rules for leaving keys out are a contract.
//
// Writing: keys in field order; an absent optional value is left out (never null); the lists
// and maps marked below are left out when empty, every other one is written ([] or {}); maps
// come out in byte order of their keys. Compact or indented by two spaces. Never fails.
//
// Reading: unknown keys are skipped; a repeated key fails ("duplicate field `{}`"), a missing
// required key fails ("missing field `{}`"), an unknown spelling fails ("unknown variant `{}`,
// expected {}"); an optional key also takes null as absent; anything else of the wrong type,
// and text after the document, fails. Failures name their line and column.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "ide_discovery/database_capability.hpp"
#include "ide_discovery/fast_server_mode.hpp"
#include "ide_discovery/theme_apd_summary.hpp"
#include "ide_runtime/project_jdk.hpp"
#include "ide_runtime/records.hpp"
#include "jar/fast_server_mode.hpp"
#include "json/value.hpp"
#include "storage/disk_usage.hpp"

namespace velmora::ide_discovery {

inline constexpr std::string_view kIdeDiscoverySchema = "ide_discovery.v1";

enum class IdeDiscoveryCoverage { complete, truncated };
// Declared in entry order: high first.
enum class IdeDiscoveryConfidence { high, medium, low };
enum class IdeServerLaunchProfile { normal, lightweight };

std::string_view to_string(IdeDiscoveryCoverage coverage) noexcept;
std::string_view to_string(IdeDiscoveryConfidence confidence) noexcept;
std::string_view to_string(IdeServerLaunchProfile profile) noexcept;

struct IdeDiscoverySummary {
  std::uint64_t directories_seen = 0;
  std::uint64_t candidates_seen = 0;
  std::uint64_t matched = 0;
  bool operator==(const IdeDiscoverySummary&) const = default;
};

// One fact behind a classification: a short marker and the path or text it came from.
struct IdeDiscoveryEvidence {
  std::string marker;
  std::string source;
  bool operator==(const IdeDiscoveryEvidence&) const = default;
};

// The format keeps it; discovery never produces one.
struct IdeServerLaunchProfileRecommendation {
  IdeServerLaunchProfile profile = IdeServerLaunchProfile::normal;
  std::string recommended_heap;
  std::optional<std::string> applied_heap;
  bool all_recommended_values_applied = false;
  std::vector<std::string> missing_values;
  bool operator==(const IdeServerLaunchProfileRecommendation&) const = default;
};

// One discovered project (28 keys).
struct IdeDiscoveryEntry {
  std::string id;
  std::string display_name;
  std::string product_name{"Zedorizid"};
  std::optional<std::string> product_version;
  std::string application_name;
  std::vector<std::string> available_applications;
  std::vector<std::string> available_environments;
  std::map<std::string, std::string> application_environments;
  std::map<std::string, IdeDiscoveryDatabaseCapability> database_capabilities;  // left out when empty
  std::map<std::string, std::uint16_t> application_server_ports;                // left out when empty
  std::optional<bool> power_save_mode;
  std::optional<jar::ProductModelVerificationSkipReport> productmodel_verification_skip;
  std::optional<IdeDiscoveryFastServerMode> fast_server_mode;
  std::map<std::string, IdeDiscoveryFastServerMode> application_fast_server_modes;  // left out when empty
  std::optional<IdeDiscoveryMinimalUiTheme> minimal_ui_theme;
  std::optional<IdeDiscoveryApdMetadata> apd;
  std::optional<ide_runtime::IdeInstallation> ide_installation;
  std::optional<ide_runtime::ProjectJdk> project_jdk;
  std::vector<ide_runtime::RuntimeCandidate> runtime_candidates;  // left out when empty
  std::optional<std::string> company_id;
  std::optional<std::string> company_name;
  std::optional<std::string> logo_path;
  std::optional<IdeServerLaunchProfileRecommendation> server_launch_profile_recommendation;
  std::optional<storage::ProjectDiskUsage> disk_usage;
  std::string project_root;
  IdeDiscoveryConfidence confidence = IdeDiscoveryConfidence::high;
  std::vector<IdeDiscoveryEvidence> evidence;
  std::uint64_t last_seen_unix_ms = 0;

  bool operator==(const IdeDiscoveryEntry&) const = default;
};

// The report of one discovery (12 keys).
struct IdeDiscoverySnapshot {
  std::string schema_version{kIdeDiscoverySchema};
  std::uint64_t observed_at_unix_ms = 0;
  std::optional<std::uint64_t> disk_usage_observed_at_unix_ms;
  std::string mode;
  IdeDiscoveryCoverage coverage = IdeDiscoveryCoverage::truncated;  // also when read without it
  bool cache_recovery_required = false;
  std::string platform{"macos"};  // a constant of the format, not this host
  std::string search_root;
  IdeDiscoverySummary summary;
  std::vector<IdeDiscoveryEntry> entries;
  std::vector<std::string> confirmed_absent_explicit_project_roots;  // left out when empty
  std::vector<std::string> scan_warnings;

  bool operator==(const IdeDiscoverySnapshot&) const = default;
};

// Sets the entry's company id, company name and logo path to absent together.
void clear_cached_membership_logo(IdeDiscoveryEntry& entry);

nlohmann::ordered_json to_json(const IdeDiscoveryEntry& entry);
nlohmann::ordered_json to_json(const IdeDiscoverySnapshot& snapshot);
nlohmann::ordered_json to_json(const IdeDiscoveryDatabaseCapability& capability);
// No trailing line feed.
std::string to_json_text(const IdeDiscoverySnapshot& snapshot, bool pretty);
std::string to_json_text(const IdeDiscoveryEntry& entry, bool pretty);

Result<IdeDiscoverySnapshot> read_ide_discovery_snapshot(std::string_view text);
Result<IdeDiscoverySnapshot> read_ide_discovery_snapshot(const json::Value& value);
Result<IdeDiscoveryEntry> read_ide_discovery_entry(const json::Value& value);
Result<IdeDiscoveryEvidence> read_ide_discovery_evidence(const json::Value& value);
Result<IdeDiscoveryDatabaseCapability> read_ide_discovery_database_capability(const json::Value& value);
Result<IdeDiscoveryConfidence> read_ide_discovery_confidence(const json::Value& value);

}  // namespace velmora::ide_discovery
