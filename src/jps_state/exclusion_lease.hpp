#pragma once
// The exclusive Studio/Gradle lease on a project's compiler outputs: an exclusive flock on the
// project's broker lock file. While it is held no standalone JPS broker can start for the
// project. A durable broker fence or shutdown marker left on disk makes the lease refuse with a
// "recovery_pending: " text: the broker's ownership must be settled first, never here. Blocking
// (file locks, 50 ms sleeps); asynchronous callers run it on a worker.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_records/status_records.hpp"
#include "platform/unique_fd.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

class HeadlessJpsExclusionLease {
 public:
  HeadlessJpsExclusionLease(std::filesystem::path project_root, platform::UniqueFd ownership_lock,
                            platform::UniqueFd spawn_run_exclusion = {})
      : project_root_(std::move(project_root)),
        ownership_lock_(std::move(ownership_lock)),
        spawn_run_exclusion_(std::move(spawn_run_exclusion)) {}
  HeadlessJpsExclusionLease(HeadlessJpsExclusionLease&&) noexcept = default;
  HeadlessJpsExclusionLease& operator=(HeadlessJpsExclusionLease&&) noexcept = default;
  // The spawn/run lock goes first, then the ownership lock.
  ~HeadlessJpsExclusionLease() { spawn_run_exclusion_.reset(); }
  const std::filesystem::path& project_root() const noexcept { return project_root_; }
  bool holds_spawn_run_exclusion() const noexcept { return static_cast<bool>(spawn_run_exclusion_); }

 private:
  std::filesystem::path project_root_;
  platform::UniqueFd ownership_lock_;       // closing it releases the flock
  platform::UniqueFd spawn_run_exclusion_;  // the broker log, only after an exact stop settlement
};

// The spawn/run lock on the project's broker log, with the last status a stopped broker gave.
struct BrokerSpawnRunExclusion {
  std::optional<HeadlessJpsStatus> last_status;
  platform::UniqueFd log;
  bool stop_attempted = false;  // the lock was busy at least once
};

// "{label} was cancelled before compiler admission" (marker or the engine's interruption), then
// "{label} did not settle before the foreground build admission deadline".
Status require_headless_jps_wait_boundary(const std::optional<std::filesystem::path>& cancel_marker,
                                          rt::Clock::time_point deadline, std::string_view label);

// True when the spawn/run lock was taken on the open log (then proved to be the private log).
Result<bool> try_acquire_broker_spawn_run_lock(int log, const std::filesystem::path& log_path);

// Why a Stop attempt failed. A final failure ends the wait with its text: the broker holding the
// lock can be neither reached nor stopped by its identity, so waiting on cannot end otherwise.
struct BrokerStopFailure {
  BrokerStopFailure(std::string failure, bool is_final = false) : text(std::move(failure)), final(is_final) {}
  std::string text;
  bool final = false;
};
// The stop step while the lock is busy: the stopped broker's status, nothing when there is no
// broker to ask yet (no token), or why the Stop failed.
using BrokerStopAttempt = std::function<std::expected<std::optional<HeadlessJpsStatus>, BrokerStopFailure>()>;
// Polls the spawn/run lock until the deadline, asking the active broker to stop while it is
// busy. A failure carries "; last authenticated Stop attempt failed: {}" once a Stop failed; a
// final Stop failure ends it at once with that text.
Result<BrokerSpawnRunExclusion> acquire_broker_spawn_run_exclusion_with(
    const BrokerPaths& paths, const std::optional<std::filesystem::path>& cancel_marker, rt::Clock::time_point deadline,
    std::string_view subject, const BrokerStopAttempt& stop);

// The lease within 15 seconds, without a marker.
Result<HeadlessJpsExclusionLease> acquire_headless_jps_exclusion_lease(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& account_home = std::nullopt);
// The lease before `deadline`, under the marker.
Result<HeadlessJpsExclusionLease> acquire_headless_jps_exclusion_lease_before(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& cancel_marker,
    rt::Clock::time_point deadline, const std::optional<std::filesystem::path>& account_home = std::nullopt);

}  // namespace velmora::headless_jps
