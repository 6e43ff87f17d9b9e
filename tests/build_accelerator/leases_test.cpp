#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "build_accelerator/fence.hpp"
#include "build_accelerator/locks.hpp"
#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::build_accelerator {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Project {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path root = testing::write_build_project(dir / "project");
  Project() { fs::create_directory(home); }
};

TEST(BuildAcceleratorLeases, OperationLeaseExcludesAndHonoursTheMarker) {
  Project p;
  auto first = acquire_build_accelerator_operation_lease_with_cancellation(p.root, std::nullopt, p.home);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().text());
  EXPECT_TRUE((*first)->require_project_root(p.root, p.home));
  const auto mode = fs::status(p.home / ".velmora/velmora-build-accelerator-locks").permissions() & fs::perms::all;
  EXPECT_EQ(mode, fs::perms::owner_all);

  const fs::path marker = p.dir / "cancel";
  testing::write_file(marker, "");
  const auto cancelled = acquire_build_accelerator_operation_lease_with_cancellation(p.root, marker, p.home);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->has_value()) << "a requested cancellation gives no lease, not an error";

  const auto context = resolve_context(p.root, p.home);
  ASSERT_TRUE(context);
  const auto busy = BuildAcceleratorLock::try_acquire_named(*context, "operation.lock");
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value()) << "the held lease excludes a second holder in the same process";
}

TEST(BuildAcceleratorLeases, FenceIsPreparedBoundClearedAndRecoveredOnlyWhenProvedGone) {
  Project p;
  auto lease = acquire_build_accelerator_lease_with_cancellation_before(p.root, std::nullopt, std::nullopt, p.home);
  ASSERT_TRUE(lease && *lease) << (lease ? "" : lease.error().text());
  ASSERT_TRUE((*lease)->prepare_external_execution());
  EXPECT_EQ((*lease)->prepare_external_execution().error().text(),
            "Build Accelerator is blocked by an unfinished ExternalPrepared broker fence owned by process " +
                std::to_string(::getpid()));
  EXPECT_EQ(validate_build_accelerator_lease_plan(p.root, p.home).error().text(),
            "Build Accelerator is blocked by an unfinished ExternalPrepared broker fence owned by process " +
                std::to_string(::getpid()));
  lease->reset();

  // A prepared fence left behind blocks every later lease and is preserved.
  const auto blocked = acquire_build_accelerator_lease_with_cancellation(p.root, std::nullopt, p.home);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("Build Accelerator is blocked by an indeterminate prepared external"));

  // A running fence whose wrapper and group are gone is settled on the next acquisition.
  const auto context = *resolve_context(p.root, p.home);
  const auto fence_file = p.home / ".velmora/velmora-build-accelerator-locks" / (context.project_id + ".pending.json");
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  BuildExecutionFence running;
  running.project_root_id = context.project_id;
  running.owner_pid = 1;
  running.owner_process_instance_id = "owner";
  running.phase = BuildExecutionFencePhase::ExternalRunning;
  running.wrapper_pid = static_cast<std::uint32_t>(gone);
  running.wrapper_process_instance_id = "gone-instance";
  running.wrapper_session_id = gone;
  running.wrapper_process_group_id = gone;
  testing::write_file(fence_file, encode_build_execution_fence(running), 0600);
  auto recovered = acquire_build_accelerator_lease_with_cancellation(p.root, std::nullopt, p.home);
  ASSERT_TRUE(recovered && *recovered) << (recovered ? "" : recovered.error().text());
  EXPECT_FALSE(fs::exists(fence_file));

  // A malformed fence is refused and kept byte for byte.
  recovered->reset();
  testing::write_file(fence_file, "{\"schema_version\":1}", 0600);
  const auto malformed = acquire_build_accelerator_lease_with_cancellation(p.root, std::nullopt, p.home);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().text().starts_with("Build Accelerator broker fence is malformed and was preserved: "));
  EXPECT_EQ(testing::read_file(fence_file), "{\"schema_version\":1}");
}

TEST(BuildAcceleratorLeases, DeadlinePassedBeforeTheLockIsADistinctFailure) {
  Project p;
  const auto past = rt::Clock::now() - std::chrono::milliseconds{1};
  const auto late = acquire_build_accelerator_lease_with_cancellation_before(p.root, std::nullopt, past, p.home);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(),
            "Build Accelerator supervised process fence remained unavailable through the operation admission deadline");
}

}  // namespace
}  // namespace velmora::build_accelerator
