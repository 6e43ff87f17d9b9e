/*
 * Tests how a fence is stored on disk and how the first one is built. A write either creates the
 * file or replaces exactly the file an earlier snapshot described, so two writers cannot silently
 * overwrite each other. Content is validated before it is stored and again when read. The initial
 * fence is derived from the launch inputs and the calling process, and must pass the same checks.
 */
#include "jps_state/fence_file.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "jps_state/broker_paths.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessJpsFenceFile, CreateUpdateAndRefuseAStaleWriter) {
  testing::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  fs::create_directories(dir / "project");
  const fs::path root = fs::canonical(dir / "project");
  const BrokerPaths paths = *broker_paths(root, home);
  // The outer result is a success and the optional inside is empty: a missing file means no fence,
  // not an error.
  EXPECT_FALSE(*read_durable_broker_fence(paths.fence_path, root));

  DurableBrokerFence fence = testing::stopping_broker_fence(root);
  const auto created = persist_durable_broker_fence(paths.fence_path, fence, std::nullopt);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_FALSE(persist_durable_broker_fence(paths.fence_path, fence, std::nullopt));  // exists already

  const auto snapshot = read_durable_broker_fence_snapshot(paths.fence_path, root);
  ASSERT_TRUE(snapshot && *snapshot) << snapshot.error().text();
  EXPECT_EQ((*snapshot)->fence, fence);
  // The identity returned by the write is that of the file now at the path, so a writer can go on
  // from it without reading again.
  EXPECT_EQ((*snapshot)->file.identity, *created);

  DurableBrokerFence next = fence;
  next.fs_event_ordinal = 5;
  // Passing the snapshot's file turns the write into a compare and replace: it goes ahead only if
  // that same file is still there.
  const auto updated = persist_durable_broker_fence(paths.fence_path, next, (*snapshot)->file);
  ASSERT_TRUE(updated) << updated.error().text();
  // The first snapshot is stale now: its writer is refused and the newer file stays.
  DurableBrokerFence stale = fence;
  // Ordinal 9 is higher than the stored 5 and is still refused. The file identity decides who may
  // write, not the ordinal.
  stale.fs_event_ordinal = 9;
  EXPECT_FALSE(persist_durable_broker_fence(paths.fence_path, stale, (*snapshot)->file));
  EXPECT_EQ((*read_durable_broker_fence(paths.fence_path, root))->fence.fs_event_ordinal, 5u);

  DurableBrokerFence invalid = next;
  // The fence file exists, so creating with nullopt would fail in any case. Getting the ownership
  // error instead shows that the content is checked first.
  invalid.output_roots.clear();
  EXPECT_EQ(persist_durable_broker_fence(paths.fence_path, invalid, std::nullopt).error().text(),
            "durable broker fence output ownership is incomplete");
  DurableBrokerFence huge = next;
  huge.application_name = std::string(200, 'a');
  // 64 paths of more than 4200 characters come to over 268,800 bytes. The index added to each path
  // keeps them distinct, so size is the only thing wrong with this fence.
  huge.output_roots.assign(64, {root / std::string(4200, 'o'), std::nullopt, std::nullopt});
  for (std::size_t i = 0; i < huge.output_roots.size(); ++i) huge.output_roots[i].path += std::to_string(i);
  EXPECT_EQ(persist_durable_broker_fence(paths.fence_path, huge, std::nullopt).error().text(),
            "durable broker fence exceeds its safety bound");

  fs::remove(paths.fence_path);
  testing::write_file(paths.fence_path, R"({"schema_version":1})", 0600);
  // The message starts with the cause and ends with the path, so that a failure can be traced to
  // its file.
  const std::string malformed = read_durable_broker_fence(paths.fence_path, root).error().text();
  EXPECT_TRUE(malformed.starts_with("durable broker fence is malformed: ")) << malformed;
  EXPECT_TRUE(malformed.ends_with("(in `" + paths.fence_path.string() + "`)")) << malformed;
}

TEST(HeadlessJpsFenceFile, TheFirstFenceNamesThisProcessAndItsLaunch) {
  testing::TempDir dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "project/.idea/settings/system/compile-server");
  const fs::path root = fs::canonical(dir / "project");
  const BrokerPaths paths = *broker_paths(root, dir / "home");
  const LaunchStatusInputs launch{root,
                                  "IU-1",
                                  "17",
                                  std::string(64, 'c'),
                                  "/ide",
                                  "/ide/java",
                                  root / ".idea/settings/system/compile-server",
                                  root / ".idea/settings/system/compile-server/data/fs_state.dat"};
  auto fence = initial_durable_broker_fence(launch, "App", paths.socket_path, 5, 6, {root / "out"}, true, false);
  ASSERT_TRUE(fence) << fence.error().text();
  // The broker recorded is the calling process, which here is the test itself.
  EXPECT_EQ(fence->broker.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(fence->phase, DurableBrokerPhase::Preloading);
  // No fs_state.dat was created under the data directory, so the count starts at 0.
  EXPECT_EQ(fence->fs_event_ordinal, 0u);
  EXPECT_FALSE(fence->output_roots[0].device);  // not there yet
  // A freshly built fence also has to be acceptable to the writer as it stands.
  EXPECT_TRUE(persist_durable_broker_fence(paths.fence_path, *fence, std::nullopt));
  // Without an output root there is nothing for the fence to own, so building it fails before
  // anything reaches the disk.
  EXPECT_EQ(initial_durable_broker_fence(launch, "App", paths.socket_path, 5, 6, {}, true, false).error().text(),
            "durable broker output-root count is invalid");
}

}  // namespace
}  // namespace velmora::headless_jps
