#pragma once
// The inventory's records: one installed IDE application (IdeInstallation), one Java runtime
// home (RuntimeCandidate) and the versioned snapshot that `discover-toolchains` prints and
// keeps in its cache file. The app decodes the snapshot, so key names, order, types and
// omission rules are fixed: keys are written in field order and an absent optional value is
// left out, never written as null. Paths are held as strings in their display form; times are
// milliseconds since the Unix epoch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::ide_runtime {

enum class RuntimeCandidateKind { Jdk, Jbr };

// "jdk" / "jbr", as written in JSON.
std::string_view to_text(RuntimeCandidateKind kind) noexcept;
// "Jdk" / "Jbr", as diagnostics name the kind.
std::string_view diagnostic_name(RuntimeCandidateKind kind) noexcept;

struct IdeInstallation {
  std::string id;
  std::string name;
  std::string app_path;
  std::optional<std::string> executable_path;
  std::string source;
  bool verified = false;
  std::uint64_t last_verified_unix_ms = 0;
  std::optional<std::string> bundled_runtime_id;
  std::optional<std::string> version;
  std::optional<std::string> build_number;
  std::optional<std::string> product_code;
  std::optional<std::string> architecture;

  bool operator==(const IdeInstallation&) const = default;
};

struct RuntimeCandidate {
  std::string id;
  std::string name;
  RuntimeCandidateKind kind = RuntimeCandidateKind::Jdk;
  std::string home_path;
  std::string java_executable;
  std::optional<std::string> version;
  std::optional<std::string> architecture;
  std::string source;
  bool verified = false;
  std::uint64_t last_verified_unix_ms = 0;
  std::optional<std::string> portable_install_id;  // only for an app-owned portable install
  std::optional<std::string> channel;              // "portable_toolchains" for such a runtime

  bool operator==(const RuntimeCandidate&) const = default;
};

// What a discovery did and did not do; every snapshot the engine builds carries the defaults.
struct ToolchainDiscoverySafety {
  bool read_only = true;
  bool local_only = true;
  bool bounded_known_locations = true;
  bool process_inventory_read = false;
  bool arbitrary_root_walk = false;

  bool operator==(const ToolchainDiscoverySafety&) const = default;
};

struct ToolchainDiscoveryCacheStatus {
  bool cache_hit = false;
  bool cache_written = false;
  std::optional<std::string> cache_path;
  std::optional<std::uint64_t> expires_at_unix_ms;
  std::uint64_t next_refresh_not_before_unix_ms = 0;

  bool operator==(const ToolchainDiscoveryCacheStatus&) const = default;
};

inline constexpr std::string_view kToolchainDiscoverySchema = "toolchain_discovery.v1";

struct ToolchainDiscoverySnapshot {
  std::string schema_version;
  std::uint64_t observed_at_unix_ms = 0;
  std::string mode;
  std::string platform;
  std::string search_scope;
  ToolchainDiscoverySafety safety;
  ToolchainDiscoveryCacheStatus cache_status;
  std::vector<IdeInstallation> ide_installations;
  std::vector<RuntimeCandidate> runtime_candidates;
  std::vector<std::string> scan_warnings;
  std::vector<std::string> warnings;

  bool operator==(const ToolchainDiscoverySnapshot&) const = default;
};

// JSON text of a record: compact, or indented by two spaces when `pretty`; no trailing line
// feed. Never fails.
std::string to_json_text(const IdeInstallation& ide, bool pretty);
std::string to_json_text(const RuntimeCandidate& runtime, bool pretty);
std::string to_json_text(const ToolchainDiscoveryCacheStatus& status, bool pretty);
std::string to_json_text(const ToolchainDiscoverySnapshot& snapshot, bool pretty);

// Strict reads (json/decode.hpp): unknown keys skipped, a repeated key, a wrong type or an
// unknown `kind` fails. In IdeInstallation and RuntimeCandidate every key may be missing
// (empty text, false, 0, absent, kind "jdk"); the snapshot's required keys are listed with its
// reader. Values are not checked: a snapshot of another schema reads successfully.
Result<IdeInstallation> read_ide_installation(std::string_view text);
Result<RuntimeCandidate> read_runtime_candidate(std::string_view text);
Result<ToolchainDiscoveryCacheStatus> read_toolchain_cache_status(std::string_view text);
Result<ToolchainDiscoverySnapshot> read_toolchain_snapshot(std::string_view text);

}  // namespace velmora::ide_runtime
