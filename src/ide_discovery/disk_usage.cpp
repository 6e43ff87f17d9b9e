#include "ide_discovery/disk_usage.hpp"

namespace velmora::ide_discovery {

bool compute_project_disk_usage_cancelled(const IdeDiscoverySession& session) noexcept {
  return session.is_cancelled();
}

storage::ProjectDiskUsage refresh_cached_project_disk_usage(const std::filesystem::path& project_root,
                                                            const storage::ProjectDiskUsage& cached,
                                                            std::vector<IdeDiscoveryEvidence>& evidence) {
  auto refreshed = storage::filesystem_disk_usage(project_root, cached.used_bytes);
  if (!refreshed) {
    evidence.push_back({"disk_usage_cached_size_refresh_error", refreshed.error().text()});
    return cached;
  }
  evidence.push_back({"disk_usage_cached_size", "used_bytes reused from IDE discovery cache"});
  return *refreshed;
}

std::optional<storage::ProjectDiskUsage> resolve_project_disk_usage(
    const std::filesystem::path& project_root, const std::optional<storage::ProjectDiskUsage>& cached,
    bool prefer_cached, std::vector<IdeDiscoveryEvidence>& evidence, const IdeDiscoverySession* session) {
  if (prefer_cached) {
    if (!cached) return std::nullopt;
    return refresh_cached_project_disk_usage(project_root, *cached, evidence);
  }

  // Measured: cancellable under a session, else the plain scan. Nothing means cancelled.
  auto measure = [&]() -> Result<std::optional<storage::ProjectDiskUsage>> {
    if (session == nullptr)
      return std::optional<storage::ProjectDiskUsage>(TRY(storage::project_disk_usage(project_root)));
    auto scanned = TRY(storage::directory_size_scan_cancellable(
        project_root, std::nullopt, [session] { return compute_project_disk_usage_cancelled(*session); }));
    if (scanned.state == storage::DirectorySizeScanState::cancelled || session->is_cancelled()) {
      return std::optional<storage::ProjectDiskUsage>();
    }
    return std::optional<storage::ProjectDiskUsage>(TRY(storage::filesystem_disk_usage(project_root, scanned.bytes)));
  };
  auto usage = measure();
  if (!usage) {
    evidence.push_back({"disk_usage_error", usage.error().text()});
    return std::nullopt;
  }
  return *usage;
}

}  // namespace velmora::ide_discovery
