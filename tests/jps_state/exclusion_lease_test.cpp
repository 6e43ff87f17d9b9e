/*
 * Covers the two ways a foreground build gets exclusive use of a project: the lease that competing
 * builds wait for, and the spawn exclusion taken on the broker log. Both wait up to a deadline and
 * then fail with a text naming the reason. A lease also depends on the fence file, so a free lock
 * is not enough while a fence remains. The spawn exclusion calls a Stop callback while the log is
 * held, and reports what the last call returned.
 */
#include "jps_state/exclusion_lease.hpp"

#include <gtest/gtest.h>

#include "jps_state/broker_log.hpp"
#include "jps_state/fence_file.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HeadlessJpsExclusionLease, ExcludesUntilReleasedAndRefusesAPendingBrokerFence) {
  testing::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directory(home);
  const fs::path root = testing::write_build_project(dir / "project");
  auto first = acquire_headless_jps_exclusion_lease(root, home);
  ASSERT_TRUE(first) << first.error().text();

  // The first lease is still held, so the second attempt waits out the whole 120 ms and then
  // fails.
  const auto soon = rt::Clock::now() + std::chrono::milliseconds{120};
  const auto second = acquire_headless_jps_exclusion_lease_before(root, std::nullopt, soon, home);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "exclusive headless JPS Studio/Gradle lease did not settle before the foreground build admission deadline");

  const fs::path marker = dir / "cancel";
  testing::write_file(marker, "");
  // The deadline has already passed by now, yet the cancellation text is expected: a marker file
  // that exists takes precedence over the time-out.
  EXPECT_EQ(acquire_headless_jps_exclusion_lease_before(root, marker, soon, home).error().text(),
            "exclusive headless JPS Studio/Gradle lease was cancelled before compiler admission");

  { auto released = std::move(*first); }
  // The first lease was moved into a local of the inner block and ended there. From here on a
  // refusal comes from the fence file and not from the lock.
  const auto paths = broker_paths(root, home);
  ASSERT_TRUE(paths);
  // Valid JSON but without any fence field, so it cannot be verified. An unreadable fence blocks
  // the lease just as a valid one does.
  testing::write_file(paths->fence_path, "{}", 0600);
  const auto pending = acquire_headless_jps_exclusion_lease(root, home);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().text().starts_with(
      "recovery_pending: durable headless JPS broker fence cannot be verified: durable broker fence is malformed: "))
      << pending.error().text();

  // A valid fence left by a crashed broker refuses the lease although the lock is free.
  DurableBrokerFence fence = testing::stopping_broker_fence(fs::canonical(root));
  fence.broker_socket = {paths->socket_path, 1, 2};
  // Persisting with nullopt creates a file and fails on an existing one, so the malformed fence
  // has to go first.
  fs::remove(paths->fence_path);
  ASSERT_TRUE(persist_durable_broker_fence(paths->fence_path, fence, std::nullopt));
  EXPECT_EQ(acquire_headless_jps_exclusion_lease(root, home).error().text(),
            "recovery_pending: durable headless JPS broker fence still owns compiler outputs");
}

TEST(HeadlessJpsSpawnRunExclusion, StopsTheHolderUntilTheLogIsFree) {
  testing::TempDir dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "project");
  const fs::path root = fs::canonical(dir / "project");
  const BrokerPaths paths = *broker_paths(root, dir / "home");

  auto held = open_private_broker_log(paths.log_path);
  // The test plays the running broker by holding the run lock on its own descriptor.
  ASSERT_TRUE(held && *try_acquire_broker_spawn_run_lock(held->get(), paths.log_path));
  int stops = 0;
  const auto stop = [&]() -> std::expected<std::optional<HeadlessJpsStatus>, std::string> {
    // Trace: the first Stop leaves the lock in place, so the wait goes on. The second closes the
    // descriptor, which frees the lock, and the next attempt gets it with stops at 2.
    if (++stops == 2) held->reset();  // the broker exits on its second Stop
    return HeadlessJpsStatus::unavailable(root, "stopping");
  };
  const auto exclusion = acquire_broker_spawn_run_exclusion_with(paths, std::nullopt, rt::Clock::now() + 5s,
                                                                 "standalone JPS broker stop", stop);
  ASSERT_TRUE(exclusion) << exclusion.error().text();
  EXPECT_EQ(stops, 2);
  EXPECT_TRUE(exclusion->stop_attempted);
  // The status from the last Stop travels with the exclusion, so the caller can still show its
  // warnings.
  ASSERT_TRUE(exclusion->last_status);
  EXPECT_EQ(exclusion->last_status->warnings, std::vector<std::string>{"stopping"});

  // While the exclusion holds the log, a Stop that keeps failing is named in the time-out.
  const auto refused = acquire_broker_spawn_run_exclusion_with(
      paths, std::nullopt, rt::Clock::now() + 200ms, "standalone JPS broker stop",
      []() -> std::expected<std::optional<HeadlessJpsStatus>, std::string> {
        // A failed Stop does not end the wait. The attempt runs to its 200 ms deadline, and this
        // text is then appended to the time-out error.
        return std::unexpected("no broker answered");
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "standalone JPS broker stop did not settle before the foreground build admission deadline; last "
            "authenticated Stop attempt failed: no broker answered");
}

}  // namespace
}  // namespace velmora::headless_jps
