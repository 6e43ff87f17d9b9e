#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "native_parent/native_parent.hpp"
#include "support/temp_dir.hpp"

namespace velmora::native_parent {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A parent check that reports the parent lost once `lost` is set.
ParentWatch watch_of(const std::shared_ptr<std::atomic<bool>>& lost, std::chrono::milliseconds grace = 8s) {
  return ParentWatch{[lost] { return !lost->load(); }, 20ms, grace};
}

TEST(NativeParent, BindsOnlyTheDirectParent) {
  auto bound = NativeParentOwnership::bind_current_direct_parent(static_cast<std::uint32_t>(::getppid()));
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_TRUE(bound->ensure_current());
  for (const std::uint32_t other : {0u, 1u, static_cast<std::uint32_t>(::getpid())}) {
    EXPECT_EQ(NativeParentOwnership::bind_current_direct_parent(other).error().text(),
              "lifecycle notification authority parent does not match");
  }
  EXPECT_EQ(bound->run_lifecycle_operation<int>(std::nullopt, [] { return Result<int>(7); }), 7);
}

TEST(NativeParent, CancelsAndEndsWorkWhenTheParentIsLost) {
  TempDir dir;
  const auto marker = dir / "cancel";
  // The parent is gone before the work starts: the work never runs, the marker is written.
  auto lost = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> ran{false};
  Status status = run_lifecycle_operation_with_parent_watch(
      [&]() -> Status {
        ran = true;
        return ok();
      },
      watch_of(lost), marker);
  EXPECT_EQ(status.error().text(), "native Velmora lifecycle owner exited or changed");
  EXPECT_FALSE(ran);
  EXPECT_EQ(testing::read_file(marker), "cancel\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Lost while running: the work sees the marker and ends with its own error within the grace.
  std::filesystem::remove(marker);
  lost->store(false);
  status = run_lifecycle_operation_with_parent_watch(
      [&]() -> Status {
        lost->store(true);
        while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(5ms);
        return VelmoraError::message("build cancelled");
      },
      watch_of(lost), marker);
  EXPECT_EQ(status.error().text(), "build cancelled");

  // A success after the loss still gives the ownership error; work that ignores the marker is
  // abandoned at the end of the grace.
  lost->store(false);
  status = run_lifecycle_operation_with_parent_watch(
      [&]() -> Status {
        lost->store(true);
        std::this_thread::sleep_for(100ms);
        return ok();
      },
      watch_of(lost), marker);
  EXPECT_EQ(status.error().text(), "native Velmora lifecycle owner exited or changed");
  lost->store(false);
  const auto start = std::chrono::steady_clock::now();
  status = run_lifecycle_operation_with_parent_watch(
      [&]() -> Status {
        lost->store(true);
        std::this_thread::sleep_for(2s);
        return ok();
      },
      watch_of(lost, 300ms), std::nullopt);
  EXPECT_EQ(status.error().text(), "native Velmora lifecycle owner exited or changed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // An existing marker is left as it is; a relative one fails only once the parent is lost.
  testing::write_file(marker, "app\n", 0600);
  EXPECT_TRUE(request_cooperative_cancellation(marker));
  EXPECT_EQ(testing::read_file(marker), "app\n");
  EXPECT_EQ(request_cooperative_cancellation("relative").error().text(),
            "native lifecycle parent-loss cancellation marker must be absolute");
}

}  // namespace
}  // namespace velmora::native_parent
