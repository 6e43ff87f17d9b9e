/*
 * Gains exclusive use of a project's build state by polling nonblocking locks until a deadline
 * passes or a cancellation marker appears. The lease functions lock a dedicated lock file and then
 * refuse if a fence or shutdown marker from earlier work is still on disk. The spawn/run functions
 * lock the broker log instead, and between attempts call a supplied stop action to make the
 * present holder let go. Both loops use require_headless_jps_wait_boundary as their exit test, and
 * success hands the locked descriptor to the returned object.
 */
#include "jps_state/exclusion_lease.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "jps_state/broker_log.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_state/private_files.hpp"
#include "jps_state/shutdown_marker.hpp"
#include "paths/display.hpp"
#include "process/cancellation_marker.hpp"
#include "rt/file_lock.hpp"
#include "rt/wait.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

constexpr std::string_view kSubject = "exclusive headless JPS Studio/Gradle lease";
VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

}  // namespace

Status require_headless_jps_wait_boundary(const std::optional<fs::path>& cancel_marker, rt::Clock::time_point deadline,
                                          std::string_view label) {
  // Cancellation is looked at before the clock, so a wait that is both cancelled and late is
  // reported as cancelled. A marker that cannot be inspected ends the wait as well.
  auto cancelled = process::build_cancellation_requested(cancel_marker);
  if (!cancelled) {
    return fail(fmt::format("cannot inspect standalone JPS cancellation marker `{}`: {}",
                            paths::display(cancel_marker.value_or(fs::path())), cancelled.error().text()));
  }
  if (*cancelled) return fail(fmt::format("{} was cancelled before compiler admission", label));
  // Reaching the deadline exactly already counts as expired.
  if (rt::Clock::now() >= deadline) {
    return fail(fmt::format("{} did not settle before the foreground build admission deadline", label));
  }
  return ok();
}

Result<HeadlessJpsExclusionLease> acquire_headless_jps_exclusion_lease_before(
    const fs::path& project_root, const std::optional<fs::path>& cancel_marker, rt::Clock::time_point deadline,
    const std::optional<fs::path>& account_home) {
  // Tested before any path work, so a request that is already cancelled or late creates no
  // directory or lock file.
  TRY(require_headless_jps_wait_boundary(cancel_marker, deadline, kSubject));
  const fs::path root = TRY(canonical_directory(project_root, "headless JPS lease project root"));
  const BrokerPaths paths = TRY(broker_paths_without_state_directory_creation(root, account_home));
  TRY(ensure_private_directory(paths.state_directory));
  UniqueFd lock = TRY(open_private_lock_file(paths.lock_path));
  for (;;) {
    // Repeated on every round, so even a free lock is not taken once the wait has been cancelled
    // or has expired.
    TRY(require_headless_jps_wait_boundary(cancel_marker, deadline, kSubject));
    auto taken = rt::try_lock_exclusive(lock.get());
    if (!taken) {
      // A cancelled or expired wait takes precedence over the lock error as the reported reason.
      TRY(require_headless_jps_wait_boundary(cancel_marker, deadline, kSubject));
      return fail(fmt::format("cannot acquire exclusive headless JPS Studio/Gradle lease: {}", taken.error().text()));
    }
    if (*taken) break;
    TRY(require_headless_jps_wait_boundary(cancel_marker, deadline, kSubject));
    // Sleeps 50 ms or until the deadline, whichever is earlier: with 20 ms left it wakes after 20
    // and the next check fails. The sleep is not interruptible, so a cancellation can go unnoticed
    // for up to 50 ms.
    const auto pause = rt::Deadline::after(std::chrono::milliseconds{50}).earliest(rt::Deadline::at(deadline));
    (void)rt::sleep_until(pause, rt::Interrupt::none());
  }
  // Read only once the lock is held; an answer obtained earlier could be out of date by the time
  // the lock is granted. From here on, each early return destroys `lock` and so gives it up.
  const auto fence = read_durable_broker_fence_snapshot(paths.fence_path, root);
  if (!fence) {
    return fail(fmt::format("recovery_pending: durable headless JPS broker fence cannot be verified: {}",
                            fence.error().text()));
  }
  // A readable fence blocks the lease just as an unreadable one does; only its absence lets the
  // code go on.
  if (*fence) return fail("recovery_pending: durable headless JPS broker fence still owns compiler outputs");
  const auto marker = read_durable_broker_shutdown_marker(paths, root);
  if (!marker) {
    return fail(fmt::format("recovery_pending: durable headless JPS shutdown marker cannot be verified: {}",
                            marker.error().text()));
  }
  if (*marker) {
    return fail("recovery_pending: incomplete headless JPS shutdown marker still guards the restart checkpoint");
  }
  // Reading the two files takes time, so the boundary is tested once more before the lease is
  // granted.
  TRY(require_headless_jps_wait_boundary(cancel_marker, deadline, kSubject));
  return HeadlessJpsExclusionLease(root, std::move(lock));
}

// False means that another holder has the lock, which callers treat as a reason to wait, not as a
// failure. The descriptor stays the caller's, so if validation fails after the lock was taken, the
// lock lasts until the caller closes it.
Result<bool> try_acquire_broker_spawn_run_lock(int log, const fs::path& log_path) {
  auto taken = rt::try_lock_exclusive(log);
  if (!taken) return fail("cannot acquire broker spawn/run exclusion lock: " + taken.error().text());
  if (!*taken) return false;
  TRY(validate_private_open_file(log, log_path, "headless JPS broker log"));
  return true;
}

// Each round tries the lock, calls `stop`, tries again and then pauses.
Result<BrokerSpawnRunExclusion> acquire_broker_spawn_run_exclusion_with(const BrokerPaths& paths,
                                                                        const std::optional<fs::path>& cancel_marker,
                                                                        rt::Clock::time_point deadline,
                                                                        std::string_view subject,
                                                                        const BrokerStopAttempt& stop) {
  std::optional<std::string> last_stop_failure;
  std::optional<HeadlessJpsStatus> last_status;
  // Adds the latest stop failure to a timeout or cancellation message, which would otherwise not
  // say why the holder stayed.
  const auto with_suffix = [&](const VelmoraError& error) {
    if (!last_stop_failure) return error;
    return fail(error.text() + "; last authenticated Stop attempt failed: " + *last_stop_failure);
  };
  auto log = open_private_broker_log(paths.log_path);
  if (!log) return log.error();
  bool stop_attempted = false;
  // Taken: the exclusion; busy: nothing; a lock error wins unless the boundary has closed.
  const auto try_lock = [&]() -> Result<std::optional<BrokerSpawnRunExclusion>> {
    const auto taken = try_acquire_broker_spawn_run_lock(log->get(), paths.log_path);
    if (!taken) {
      TRY(require_headless_jps_wait_boundary(cancel_marker, deadline, subject));
      return taken.error();
    }
    if (!*taken) return std::optional<BrokerSpawnRunExclusion>{};
    // Moves the log and the status out of the enclosing function, so try_lock must not run again
    // after it succeeds; both call sites return at once.
    return std::optional(BrokerSpawnRunExclusion{std::move(last_status), std::move(*log), stop_attempted});
  };
  const auto boundary = [&]() -> Status {
    if (auto open = require_headless_jps_wait_boundary(cancel_marker, deadline, subject); !open) {
      return with_suffix(open.error());
    }
    return ok();
  };
  for (;;) {
    TRY(boundary());
    // Tried before the first stop, so a free lock is taken without disturbing anyone and
    // stop_attempted remains false.
    if (auto exclusion = TRY(try_lock())) return std::move(*exclusion);
    stop_attempted = true;
    if (auto stopped = stop()) {
      // A stop that succeeds without a status changes neither remembered value. One with a status
      // replaces the old status and clears the earlier failure, so a later timeout does not quote
      // it.
      if (*stopped) {
        last_status = std::move(**stopped);
        last_stop_failure.reset();
      }
    } else {
      // A final failure ends the wait immediately; other failures are remembered and the loop goes
      // on.
      if (stopped.error().final) return fail(std::move(stopped.error().text));
      last_stop_failure = std::move(stopped.error().text);
    }
    TRY(boundary());
    // A holder that has just stopped may already have released the lock, so this attempt saves the
    // pause.
    if (auto exclusion = TRY(try_lock())) return std::move(*exclusion);
    TRY(boundary());
    const auto pause = rt::Deadline::after(std::chrono::milliseconds{50}).earliest(rt::Deadline::at(deadline));
    (void)rt::sleep_until(pause, rt::Interrupt::none());
  }
}

Result<HeadlessJpsExclusionLease> acquire_headless_jps_exclusion_lease(const fs::path& project_root,
                                                                       const std::optional<fs::path>& account_home) {
  // Waits at most 15 seconds and has no cancellation marker, so apart from errors only the clock
  // ends the wait.
  return acquire_headless_jps_exclusion_lease_before(project_root, std::nullopt,
                                                     rt::Clock::now() + std::chrono::seconds{15}, account_home);
}

}  // namespace velmora::headless_jps
