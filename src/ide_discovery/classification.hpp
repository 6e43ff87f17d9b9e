#pragma once
// Turning a folder into a discovered project: the exact-root probe (is this path a Zedorizid
// project root inside the scope?), the product facts of modules/configuration/product.properties,
// and the two classifications that build an entry: the membership one (identity and product
// only, cheap) and the full one (Applications, environments, runtime, optimisation state, APD,
// logo, disk usage).
//
// Classifications never fail: a failed inspection becomes an evidence item whose marker ends in
// "_error" and leaves its field empty. Only a root that disappears, or a discovery session that
// ends, yields no entry. Everything runs on the discovery's thread; the session may be cancelled
// from another thread and is checked before every expensive step.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/result.hpp"
#include "ide_discovery/collector.hpp"
#include "ide_discovery/records.hpp"
#include "ide_discovery/session.hpp"
#include "storage/disk_usage.hpp"

namespace velmora::ide_discovery {

// Bytes read of product.properties; a larger file makes the probe answer absent.
inline constexpr std::uint64_t kProductPropertiesLimit = 262'144;
inline constexpr std::string_view kDefaultProductName = "Zedorizid";
inline constexpr std::string_view kDefaultDisplayName = "Zedorizid Project";

// The cached disk usage of each project, by path_key of its root.
using CachedDiskUsageMap = std::map<std::string, storage::ProjectDiskUsage>;

struct ZedorizidProductMetadata {
  std::optional<std::string> product_name;     // first non-empty `product.name`
  std::optional<std::string> product_version;  // "major.minor.patch" + optional suffix
  bool operator==(const ZedorizidProductMetadata&) const = default;
};

// Reads the file within 262,144 bytes. Never fails: an unreadable file gives both absent.
ZedorizidProductMetadata read_product_metadata(const std::filesystem::path& product_properties);

// The outcome of probing one path as an exact project root.
struct ProbeFound {
  std::filesystem::path root;  // canonical
};
struct ProbeAbsent {};
struct ProbeFailed {
  std::string text;
};
using ExactProjectRootProbe = std::variant<ProbeFound, ProbeAbsent, ProbeFailed>;

// Absent: missing, not a plain directory, hidden, under an active clone-target ownership marker,
// without a plain product.properties of at most 262,144 bytes, or a validation fixture. Failed:
// outside the scope ("root resolves outside scoped search root {}") or a check that could not be
// made. The scope root must already be canonical.
ExactProjectRootProbe probe_exact_project_root(const std::filesystem::path& path,
                                               const std::filesystem::path& scope_root);

// For other subsystems (project import): the canonical root when the path is a project root
// inside the admission scope, none when it simply is not one. Fails with a Message when the
// scope can't be canonicalized or is not a directory, or when the probe could not decide.
Result<std::optional<std::filesystem::path>> validate_exact_zedorizid_project_root(
    const std::filesystem::path& project_root, const std::filesystem::path& admission_scope);

// The final component of the root when it is UTF-8 and not blank (kept untrimmed), else
// "Zedorizid Project".
std::string project_display_name(const std::filesystem::path& root);

// Only the product properties are read: id, root, names, version, one evidence item. None when
// product.properties is not a regular file (a link is not).
std::optional<IdeDiscoveryEntry> classify_zedorizid_membership_project(const std::filesystem::path& canonical_root);

// The complete entry. `prefer_cached` reuses `cached` instead of measuring the folder. None when
// the root lost its product.properties or the session check fails at any step.
std::optional<IdeDiscoveryEntry> classify_zedorizid_project_with_cached_disk_usage_guarded(
    const std::filesystem::path& canonical_root, const std::optional<storage::ProjectDiskUsage>& cached,
    bool prefer_cached, const IdeDiscoverySession* session);

// Classifies a candidate root into the collector once per path key, within its result limit.
// Problems become collector warnings (which mark the result truncated). Answers false, to stop
// the whole search, only when the session check fails.
bool collect_classified_project_guarded(const std::filesystem::path& root, bool membership,
                                        const CachedDiskUsageMap& cached_disk_usage, bool prefer_cached,
                                        DiscoveryCollector& collector, const IdeDiscoverySession* session);

// Probes the path within the scope and collects it when found; a failed probe becomes the
// warning "could not validate {label} {path}: {text}". `label` is "explicit project root" or
// "Spotlight project root". The continue flag as above.
bool collect_exact_project_root_guarded(const std::filesystem::path& path, const std::filesystem::path& scope_root,
                                        std::string_view label, bool membership,
                                        const CachedDiskUsageMap& cached_disk_usage, bool prefer_cached,
                                        DiscoveryCollector& collector, const IdeDiscoverySession* session);

}  // namespace velmora::ide_discovery
