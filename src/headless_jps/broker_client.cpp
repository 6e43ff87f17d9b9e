#include "headless_jps/broker_client.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "headless_jps/broker_paths.hpp"
#include "headless_jps/exclusion_lease.hpp"
#include "paths/display.hpp"

namespace velmora::headless_jps {
namespace {

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

ForegroundHeadlessJpsBuildResult run_foreground_headless_jps_build(
    const HeadlessJpsBuildRequest& request, const build_accelerator::BuildAcceleratorOperationLease& lease,
    rt::Clock::time_point) {
  if (auto owned = lease.require_project_root(request.project_root); !owned) {
    return HeadlessJpsBuildOutcome::unavailable(owned.error().text());
  }
  return run_headless_jps_build_inner(request);
}

HeadlessJpsBuildOutcome run_headless_jps_build_inner(const HeadlessJpsBuildRequest&) {
  return HeadlessJpsBuildOutcome::unavailable(std::string(kBrokerNotBuilt));
}

std::optional<std::string> stop_headless_jps_and_require_settled(const std::filesystem::path& project_root) {
  auto paths = broker_paths_without_state_directory_creation(project_root);
  if (!paths) return paths.error().text();
  for (const auto& [path, what] :
       {std::pair{paths->fence_path, "durable fence"}, std::pair{paths->shutdown_marker_path, "shutdown marker"},
        std::pair{paths->socket_path, "socket"}, std::pair{paths->log_path, "log"}}) {
    if (exists_no_follow(path)) {
      return fmt::format("{}, so the project's broker {} `{}` cannot be proved settled", kBrokerNotBuilt, what,
                         paths::display(path));
    }
  }
  return std::nullopt;
}

std::optional<std::string> stop_headless_jps_and_require_settled_before(
    rt::Clock::time_point deadline, const std::filesystem::path& project_root,
    const std::optional<std::filesystem::path>& cancel_marker) {
  if (auto boundary = require_headless_jps_wait_boundary(cancel_marker, deadline, "standalone JPS broker stop");
      !boundary) {
    return boundary.error().text();
  }
  return stop_headless_jps_and_require_settled(project_root);
}

std::expected<ForegroundBuildMemoryReclaimer, std::string> ForegroundBuildMemoryReclaimer::for_claim(
    const std::filesystem::path& project_root, const build_accelerator::BuildAcceleratorOperationLease& lease) {
  if (auto owned = lease.require_project_root(project_root); !owned) return std::unexpected(owned.error().text());
  return ForegroundBuildMemoryReclaimer();
}

}  // namespace velmora::headless_jps
