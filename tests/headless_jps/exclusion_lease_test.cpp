/*
 * Takes the exclusive lease on a project and checks what makes a second attempt fail: a lease
 * still held, a cancel file, and a broker fence on disk. The steps share one project and one home
 * and depend on their order, since the first lease must be released before the fence cases can get
 * past the lock.
 */
#include "headless_jps/exclusion_lease.hpp"

#include <gtest/gtest.h>

#include "headless_jps/fence_file.hpp"
#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessJpsExclusionLease, ExcludesUntilReleasedAndRefusesAPendingBrokerFence) {
  testing::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directory(home);
  const fs::path root = testing::write_build_project(dir / "project");
  auto first = acquire_headless_jps_exclusion_lease(root, home);
  ASSERT_TRUE(first) << first.error().text();

  // The first lease is still held here, so the second attempt waits out its 120 ms and reports the
  // deadline.
  const auto soon = rt::Clock::now() + std::chrono::milliseconds{120};
  const auto second = acquire_headless_jps_exclusion_lease_before(root, std::nullopt, soon, home);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "exclusive headless JPS Studio/Gradle lease did not settle before the foreground build admission deadline");

  const fs::path marker = dir / "cancel";
  testing::write_file(marker, "");
  // The same deadline has run out by now, yet the error names the cancellation, so the cancel file
  // is considered ahead of the deadline.
  EXPECT_EQ(acquire_headless_jps_exclusion_lease_before(root, marker, soon, home).error().text(),
            "exclusive headless JPS Studio/Gradle lease was cancelled before compiler admission");

  { auto released = std::move(*first); }
  const auto paths = broker_paths(root, home);
  ASSERT_TRUE(paths);
  // An empty JSON object stands for a damaged fence. It must refuse the lease, not count as no
  // fence at all.
  testing::write_file(paths->fence_path, "{}", 0600);
  const auto pending = acquire_headless_jps_exclusion_lease(root, home);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().text().starts_with(
      "recovery_pending: durable headless JPS broker fence cannot be verified: durable broker fence is malformed: "))
      << pending.error().text();

  // A valid fence left by a crashed broker refuses the lease although the lock is free.
  DurableBrokerFence fence;
  fence.project_root = fs::canonical(root);
  fence.application_name = "App";
  fence.product_build = "IU-1";
  fence.capability_id = "zedorizid-jps-terminal-abi-v1";
  fence.jdk_version = "17";
  fence.generation_fingerprint = std::string(64, 'a');
  fence.ide_home = "/ide";
  fence.java_executable = "/ide/java";
  fence.broker_socket = {paths->socket_path, 1, 2};
  fence.broker = {10, "i"};
  fence.phase = DurableBrokerPhase::Stopping;
  fence.compile_server = {fence.project_root / ".idea/settings/system/compile-server", 1, 3};
  fence.output_roots = {{fence.project_root / "out", std::nullopt, std::nullopt}};
  // The malformed file is removed so that the valid fence is written where no other one stands.
  fs::remove(paths->fence_path);
  ASSERT_TRUE(persist_durable_broker_fence(paths->fence_path, fence, std::nullopt));
  EXPECT_EQ(acquire_headless_jps_exclusion_lease(root, home).error().text(),
            "recovery_pending: durable headless JPS broker fence still owns compiler outputs");
}

}  // namespace
}  // namespace velmora::headless_jps
