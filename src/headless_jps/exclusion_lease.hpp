#pragma once
// The exclusive Studio/Gradle lease on a project's compiler outputs: an exclusive flock on the
// project's broker lock file. While it is held no standalone JPS broker can start for the
// project. A durable broker fence or shutdown marker left on disk makes the lease refuse with a
// "recovery_pending: " text: the broker's ownership must be settled first, never here. Blocking
// (file locks, 50 ms sleeps); asynchronous callers run it on a worker.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "headless_jps/broker_paths.hpp"
#include "platform/unique_fd.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

class HeadlessJpsExclusionLease {
 public:
  HeadlessJpsExclusionLease(std::filesystem::path project_root, platform::UniqueFd ownership_lock)
      : project_root_(std::move(project_root)), ownership_lock_(std::move(ownership_lock)) {}
  const std::filesystem::path& project_root() const noexcept { return project_root_; }

 private:
  std::filesystem::path project_root_;
  platform::UniqueFd ownership_lock_;  // closing it releases the flock
};

// "{label} was cancelled before compiler admission" (marker or the engine's interruption), then
// "{label} did not settle before the foreground build admission deadline".
Status require_headless_jps_wait_boundary(const std::optional<std::filesystem::path>& cancel_marker,
                                          rt::Clock::time_point deadline, std::string_view label);

// The lease within 15 seconds, without a marker.
Result<HeadlessJpsExclusionLease> acquire_headless_jps_exclusion_lease(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& account_home = std::nullopt);
// The lease before `deadline`, under the marker.
Result<HeadlessJpsExclusionLease> acquire_headless_jps_exclusion_lease_before(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& cancel_marker,
    rt::Clock::time_point deadline, const std::optional<std::filesystem::path>& account_home = std::nullopt);

}  // namespace velmora::headless_jps
