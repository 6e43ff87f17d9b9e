#include "headless_jps/exclusion_lease.hpp"

#include <gtest/gtest.h>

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

  const auto soon = rt::Clock::now() + std::chrono::milliseconds{120};
  const auto second = acquire_headless_jps_exclusion_lease_before(root, std::nullopt, soon, home);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "exclusive headless JPS Studio/Gradle lease did not settle before the foreground build admission deadline");

  const fs::path marker = dir / "cancel";
  testing::write_file(marker, "");
  EXPECT_EQ(acquire_headless_jps_exclusion_lease_before(root, marker, soon, home).error().text(),
            "exclusive headless JPS Studio/Gradle lease was cancelled before compiler admission");

  { auto released = std::move(*first); }
  const auto paths = broker_paths(root, home);
  ASSERT_TRUE(paths);
  testing::write_file(paths->fence_path, "{}");
  const auto pending = acquire_headless_jps_exclusion_lease(root, home);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(
      pending.error().text().starts_with("recovery_pending: durable headless JPS broker fence cannot be verified: "));
}

}  // namespace
}  // namespace velmora::headless_jps
