/*
 * Tests the shared handle that owns a live fence file and keeps a copy of it in memory. Updates
 * run a callback on the fence, validate the result and replace the file, one at a time across
 * threads. Before acting, the handle compares the file with what it last knew, and refuses if
 * someone else changed, replaced or deleted it. A successful clear ends the handle's life for
 * changes, and an exception thrown inside a callback makes it unusable.
 */
#include "jps_state/fence_handle.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "jps_state/broker_paths.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// Prepares the directories, paths and a valid fence in memory. The fence file itself does not
// exist until create() is called. The root is canonical, so it stays the same path when the fence
// is read back.
struct FenceFixture {
  testing::TempDir dir;
  fs::path root;
  BrokerPaths paths;
  DurableBrokerFence fence;
  FenceFixture() {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "project");
    root = fs::canonical(dir / "project");
    paths = *broker_paths(root, dir / "home");
    fence = testing::stopping_broker_fence(root);
  }
  std::shared_ptr<DurableBrokerFenceHandle> create() {
    auto handle = DurableBrokerFenceHandle::create(paths.fence_path, fence);
    EXPECT_TRUE(handle) << handle.error().text();
    return *handle;
  }
  // Returns 0 when the file is missing. Comparing two results tells whether the file was replaced.
  std::uint64_t inode() const {
    struct stat st {};
    return ::stat(paths.fence_path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

// Success becomes the empty string, so one comparison checks both that a call failed and why.
std::string handle_failure(const Status& status) { return status ? "" : status.error().text(); }

// Returns a success status so that an update callback can end with this call.
Status set_ordinal(DurableBrokerFence& fence, std::uint64_t ordinal) {
  fence.fs_event_ordinal = ordinal;
  return ok();
}

TEST(HeadlessJpsFenceHandle, UpdatesCommitAndSerialise) {
  FenceFixture f;
  auto handle = f.create();
  // A second create over the existing file fails and keeps it.
  EXPECT_FALSE(DurableBrokerFenceHandle::create(f.paths.fence_path, f.fence));

  // Two threads add 20 each. The increment starts from the value handed to the callback, so if two
  // updates overlapped, one step would be lost and the total would fall below 40.
  std::thread a([&] {
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(handle->update([](DurableBrokerFence& x) { return set_ordinal(x, x.fs_event_ordinal + 1); }));
  });
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(handle->update([](DurableBrokerFence& x) { return set_ordinal(x, x.fs_event_ordinal + 1); }));
  a.join();
  EXPECT_EQ(handle->snapshot()->fs_event_ordinal, 40u);
  EXPECT_EQ((*read_durable_broker_fence(f.paths.fence_path, f.root))->fence.fs_event_ordinal, 40u);

  // A check that passes writes nothing.
  const auto before = fs::last_write_time(f.paths.fence_path);
  // A rewrite could keep the timestamp within its resolution, so the inode is compared as well.
  const std::uint64_t inode = f.inode();
  EXPECT_TRUE(handle->validate([](const DurableBrokerFence& x) {
    return x.fs_event_ordinal == 40 ? ok() : Status(VelmoraError::message("stale"));
  }));
  EXPECT_EQ(fs::last_write_time(f.paths.fence_path), before);
  EXPECT_EQ(f.inode(), inode);
  EXPECT_EQ(
      handle_failure(handle->validate([](const DurableBrokerFence&) -> Status { return VelmoraError::message("no"); })),
      "no");

  // A refused change and an invalid result leave file and handle as they were.
  EXPECT_EQ(
      handle_failure(handle->update([](DurableBrokerFence&) -> Status { return VelmoraError::message("refused"); })),
      "refused");
  // The callback empties the list and reports success, but the result fails validation. The change
  // must not reach the handle, which still shows one output root below.
  EXPECT_EQ(handle_failure(handle->update([](DurableBrokerFence& x) {
              x.output_roots.clear();
              return ok();
            })),
            "durable broker fence output ownership is incomplete");
  EXPECT_EQ(handle->snapshot()->output_roots.size(), 1u);
  // Neither refusal above has spoiled the handle: a valid update still goes through.
  EXPECT_TRUE(handle->update([](DurableBrokerFence& x) { return set_ordinal(x, 41); }));

  ASSERT_TRUE(handle->clear());
  EXPECT_FALSE(fs::exists(f.paths.fence_path));
  // The last committed fence stays readable after clear, though the file is gone and updates,
  // checks and a second clear are refused.
  EXPECT_EQ(handle->snapshot()->fs_event_ordinal, 41u);
  EXPECT_EQ(handle_failure(handle->update([](DurableBrokerFence&) { return ok(); })),
            "durable broker fence is already cleared");
  EXPECT_EQ(handle_failure(handle->validate([](const DurableBrokerFence&) { return ok(); })),
            "durable broker fence is already cleared");
  EXPECT_EQ(handle_failure(handle->clear()), "durable broker fence is already cleared");
  EXPECT_FALSE(fs::exists(f.paths.fence_path));
}

TEST(HeadlessJpsFenceHandle, RefusesAFileThatChangedBehindIt) {
  // Changes nothing, so a refusal in the cases below can only come from the comparison with the
  // file.
  const auto noop = [](DurableBrokerFence&) { return ok(); };
  const std::string changed = "durable broker fence content or identity changed before update";
  {  // Byte-identical content on a new inode.
    FenceFixture f;
    auto handle = f.create();
    const std::string bytes = testing::read_file(f.paths.fence_path);
    // Written beside it and renamed over it, so the old inode is not reused.
    testing::write_file(f.paths.fence_path.string() + ".new", bytes, 0600);
    fs::rename(f.paths.fence_path.string() + ".new", f.paths.fence_path);
    const std::uint64_t inode = f.inode();
    EXPECT_EQ(handle_failure(handle->update(noop)), changed);
    EXPECT_EQ(handle_failure(handle->validate([](const DurableBrokerFence&) { return ok(); })),
              "durable broker fence content or identity changed before validation");
    // Clear refuses the replacement and keeps it; the handle stays live.
    EXPECT_FALSE(handle->clear());
    EXPECT_EQ(f.inode(), inode);
    EXPECT_EQ(handle_failure(handle->update(noop)), changed);
  }
  {  // The same fence reformatted in place.
    FenceFixture f;
    auto handle = f.create();
    std::string bytes = testing::read_file(f.paths.fence_path);
    // A space after the first character leaves the JSON meaning the same but the bytes different.
    // The handle compares bytes, not the parsed fence.
    bytes.insert(1, " ");
    testing::write_file(f.paths.fence_path, bytes, 0600);
    EXPECT_EQ(handle_failure(handle->update(noop)), changed);
    // The refusal leaves the foreign version as it was found.
    EXPECT_EQ(testing::read_file(f.paths.fence_path), bytes);
  }
  {  // Deleted: nothing is recreated, and clear fails too.
    FenceFixture f;
    auto handle = f.create();
    fs::remove(f.paths.fence_path);
    // A missing file has its own message, distinct from that of a changed one.
    EXPECT_EQ(handle_failure(handle->update(noop)), "durable broker fence disappeared before update");
    EXPECT_EQ(handle_failure(handle->validate([](const DurableBrokerFence&) { return ok(); })),
              "durable broker fence disappeared before validation");
    EXPECT_FALSE(handle->clear());
    EXPECT_FALSE(fs::exists(f.paths.fence_path));
  }
}

TEST(HeadlessJpsFenceHandle, FromLoadedBindsTheReadFileAndAThrowingChangePoisons) {
  FenceFixture f;
  // The returned handle is dropped at once, and the file stays: only clear() removes it.
  f.create();
  auto loaded = *read_durable_broker_fence_snapshot(f.paths.fence_path, f.root);
  ASSERT_TRUE(loaded);
  // The snapshot is handed over with the file identity it was read from, so the first update can
  // be compared against it.
  auto handle = DurableBrokerFenceHandle::from_loaded(f.paths.fence_path, std::move(*loaded));
  ASSERT_TRUE(handle->update([](DurableBrokerFence& x) { return set_ordinal(x, 3); }));

  // The exception reaches the caller, and the handle refuses everything tried after it, even a
  // snapshot. A callback that returns an error does not have this effect.
  EXPECT_THROW(handle->update([](DurableBrokerFence&) -> Status { throw std::runtime_error("boom"); }),
               std::runtime_error);
  const std::string poisoned = "durable broker fence lock is poisoned";
  EXPECT_EQ(handle_failure(handle->update([](DurableBrokerFence&) { return ok(); })), poisoned);
  EXPECT_EQ(handle->snapshot().error().text(), poisoned);
  EXPECT_EQ(handle_failure(handle->clear()), poisoned);
  // The file still holds ordinal 3, the last update that was committed before the throw.
  EXPECT_EQ((*read_durable_broker_fence(f.paths.fence_path, f.root))->fence.fs_event_ordinal, 3u);
}

}  // namespace
}  // namespace velmora::headless_jps
