#pragma once
// The disk usage of a classified project: measured, or, when the request prefers it, the
// size kept in the discovery cache with fresh file-system figures. What happened is recorded
// as evidence of the entry; nothing here fails the classification.
//
// Runs on the discovery's thread; a measurement stops as soon as another thread cancels the
// session.

#include <filesystem>
#include <optional>
#include <vector>

#include "ide_discovery/records.hpp"
#include "ide_discovery/session.hpp"
#include "storage/disk_usage.hpp"

namespace velmora::ide_discovery {

// Prefer-cached: the cached usage refreshed (none without one; the folder is not scanned).
// Otherwise the measured usage; none, without evidence, when the session was cancelled during
// or by the end of the scan; none with "disk_usage_error" evidence on failure.
std::optional<storage::ProjectDiskUsage> resolve_project_disk_usage(
    const std::filesystem::path& project_root, const std::optional<storage::ProjectDiskUsage>& cached,
    bool prefer_cached, std::vector<IdeDiscoveryEvidence>& evidence, const IdeDiscoverySession* session);

// The cached `used_bytes` with the file system figures read anew, and the evidence
// "disk_usage_cached_size"; when those figures can't be read, the cached usage unchanged and
// "disk_usage_cached_size_refresh_error".
storage::ProjectDiskUsage refresh_cached_project_disk_usage(const std::filesystem::path& project_root,
                                                            const storage::ProjectDiskUsage& cached,
                                                            std::vector<IdeDiscoveryEvidence>& evidence);

// The size scan's cancel probe: true once the session is cancelled.
bool compute_project_disk_usage_cancelled(const IdeDiscoverySession& session) noexcept;

}  // namespace velmora::ide_discovery
