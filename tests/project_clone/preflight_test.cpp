// The disk-space verdicts, on figures and on a real small volume.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app_owned_log/per_launch_path.hpp"
#include "project_clone/clone_fixture.hpp"
#include "project_clone/preflight_copy.hpp"

namespace velmora::project_clone {
namespace {

using namespace testing;

// Tests the verdict at three levels: the arithmetic alone, the whole preflight on a temporary
// project, and the same preflight on a tiny volume mounted in a child process. The whole preflight
// measures the source, then asks for total and available space through two query functions that a
// test can replace; a null pointer keeps the default query. Its result has an outer layer for
// failure and an inner optional that is empty after cancellation. The target folders in the plans
// are never created here.
constexpr std::uint64_t GiB = 1'073'741'824ULL;

TEST(CloneDiskSpace, VerdictsAtTheTierEdges) {
  // With size 0 the space left equals the space available, so 7 GiB falls under the 10 GiB tier
  // and 15 GiB still warns, while one byte more is ok. A project that fits exactly, 100 of 100
  // bytes, leaves nothing and gets the lowest tier instead of being blocked.
  struct Case {
    std::uint64_t size, available;
    DiskSpaceStatus status;
    std::optional<std::uint64_t> tier;
  } cases[] = {
      {100, 99, DiskSpaceStatus::blocked, std::nullopt},
      {100, 100, DiskSpaceStatus::warning, 5},
      {0, 5 * GiB, DiskSpaceStatus::warning, 5},
      {0, 7 * GiB, DiskSpaceStatus::warning, 10},
      {0, 15 * GiB, DiskSpaceStatus::warning, 15},
      {0, 15 * GiB + 1, DiskSpaceStatus::ok, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto preflight = evaluate_disk_space_preflight(c.size, 100 * GiB, c.available);
    EXPECT_EQ(preflight.status, c.status) << c.available;
    EXPECT_EQ(preflight.warning_threshold_gib, c.tier) << c.available;
    // A blocked clone has no estimate: 99 minus 100 has no unsigned result.
    EXPECT_EQ(preflight.estimated_post_clone_available_bytes.has_value(), c.status != DiskSpaceStatus::blocked);
  }
  EXPECT_EQ(evaluate_disk_space_preflight(100, 1000, 99).message,
            "Project clone blocked: source project size (100 bytes) exceeds available disk space on the target volume "
            "(99 bytes).");
  // The message names the tier, 10 GiB, and not the 7 GiB that would be left.
  EXPECT_EQ(evaluate_disk_space_preflight(0, 1000, 7 * GiB).message,
            "Project clone is estimated to leave at most 10 GiB free on the target volume.");
}

// Replaces a volume query and fails with EIO for any path.
Result<std::uint64_t> failing_query(const fs::path&) { return VelmoraError::io_errno(EIO); }

TEST(CloneDiskSpace, SizeSkipsPerLaunchLogsAndUnreadableFiguresAreUnknown) {
  TempDir tmp;
  const fs::path source = tmp / "Claims";
  write_project_marker(source);  // 26 bytes
  // These 5000 bytes lie in the source at the path of a per-launch log. Counting them would make
  // the size 5026 instead of 26.
  write_file_creating_parents(
      app_owned_log::app_owned_server_log_file_for_launch(source, "Server", std::string(32, 'a')),
      std::string(5000, 'x'));
  // Following the link would add the size of a file outside the project.
  fs::create_symlink("/etc/passwd", source / "link");
  const ProjectClonePlan plan{source, tmp / "Claims_1", 1};
  const auto measured = disk_space_preflight_with_cancel(plan, std::nullopt);
  ASSERT_TRUE(measured && *measured);
  EXPECT_EQ((*measured)->source_project_size_bytes, 26u);
  // A failed query is not a failed preflight: the call succeeds with the status unknown.
  const auto unknown = disk_space_preflight_with_cancel(plan, std::nullopt, failing_query, nullptr);
  ASSERT_TRUE(unknown && *unknown);
  EXPECT_EQ((*unknown)->status, DiskSpaceStatus::unknown);
  EXPECT_FALSE((*unknown)->total_bytes);
  EXPECT_THAT((*unknown)->message,
              ::testing::StartsWith("Project clone disk space preflight could not read total space for `"));
  // The null pointer keeps the default query for total space, so that figure is present and only
  // the available space is missing.
  const auto no_available = disk_space_preflight_with_cancel(plan, std::nullopt, nullptr, failing_query);
  ASSERT_TRUE(no_available && *no_available);
  EXPECT_TRUE((*no_available)->total_bytes);
  EXPECT_THAT((*no_available)->message,
              ::testing::StartsWith("Project clone disk space preflight could not read available space for /"));
  // The existence of this file is the request to cancel; it has no content.
  velmora::testing::write_file(tmp / "cancel", "");
  const auto cancelled = disk_space_preflight_with_cancel(plan, tmp / "cancel");
  ASSERT_TRUE(cancelled);
  // Cancellation is a success with an empty value, not an error.
  EXPECT_FALSE(*cancelled);
}

// The target's parent on a 4 MiB tmpfs of its own (a private mount namespace, so root only): a
// 1 MiB project is a warning, a 5 MiB one is blocked.
TEST(CloneDiskSpace, SmallVolumeGivesWarningThenBlocked) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // Only the mount point for the small volume. The projects are in a second folder, since 5 MiB of
  // data would not fit on a 4 MiB volume.
  TempDir volume;
  TempDir sources;
  const fs::path small = sources / "Small";
  const fs::path large = sources / "Large";
  write_project_marker(small);
  write_file_creating_parents(small / "data", std::string(1024 * 1024, 'x'));
  write_project_marker(large);
  write_file_creating_parents(large / "data", std::string(5 * 1024 * 1024, 'x'));
  // Changing the mount namespace in a child leaves the mounts seen by the test process as they
  // are.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: the child gets its own namespace, then makes all mounts in it private,
    // and only then mounts. With shared propagation the tmpfs could otherwise appear outside the
    // child.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", volume.path().c_str(), "tmpfs", 0, "size=4m") != 0) {
      ::_exit(10);
    }
    // A failed or cancelled preflight becomes an empty optional, which differs from both expected
    // statuses and so ends in exit code 11 or 12.
    const auto verdict = [&](const fs::path& source) {
      auto preflight = disk_space_preflight_with_cancel(ProjectClonePlan{source, volume / "Clone_1", 1}, std::nullopt);
      return preflight && *preflight ? std::optional((*preflight)->status) : std::nullopt;
    };
    // The child reports through exit codes because a failed assertion in it would not reach the
    // parent. _exit also skips the exit handlers and buffered output inherited from the parent.
    if (verdict(small) != DiskSpaceStatus::warning) ::_exit(11);
    if (verdict(large) != DiskSpaceStatus::blocked) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Code 10 means that the setup was not permitted, which says nothing about the verdicts, so the
  // test is skipped and not failed.
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmora::project_clone
