/*
 * Starts a helper program in place of the real broker and reads back what it printed about its own
 * arguments, session, descriptors and environment. The main test follows one spawn through its
 * life: the child exits, a second spawn is refused while the client holds the log, and releasing
 * the handle frees the log again. The steps share one log file, so their order matters.
 */
#include "jps_client/broker_spawn.hpp"

#include <sys/file.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// Without an IDE path there are seven entries. Setting one brings two more, making nine, with the
// path itself at the very end.
TEST(HeadlessJpsBrokerSpawn, ArgumentsCarryTheIdePairLast) {
  HeadlessJpsBrokerRequest request{"/p", "App", std::nullopt, false};
  EXPECT_EQ(broker_spawn_arguments(request),
            (std::vector<std::string>{"headless-jps-broker", "--project-root", "/p", "--application-name", "App",
                                      "--block-build-on-low-memory", "false"}));
  request.ide_app_path = "/Applications/I.app";
  EXPECT_EQ(broker_spawn_arguments(request).size(), 9u);
  EXPECT_EQ(broker_spawn_arguments(request).back(), "/Applications/I.app");
}

TEST(HeadlessJpsBrokerSpawn, TheBrokerLeadsASessionWithACleanEnvironmentAndTheLogAsOutput) {
  testing::TempDir dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "project");
  const fs::path root = fs::canonical(dir / "project");
  const BrokerPaths paths = *broker_paths(root, dir / "home");
  const HeadlessJpsBrokerRequest request{root, "App", std::nullopt, true};

  auto spawned =
      spawn_persistent_broker(request, paths, std::nullopt, std::nullopt, testing::helper_path("fake_broker"));
  ASSERT_TRUE(std::holds_alternative<SpawnedBroker>(spawned)) << std::get<PersistentBrokerSpawnError>(spawned).text;
  // The spawn result is moved into an optional because the release function takes one and empties
  // it.
  std::optional<SpawnedBroker> slot = std::move(std::get<SpawnedBroker>(spawned));
  siginfo_t info{};
  // Waiting for the exit first ensures the helper has finished printing before the log is read.
  // WNOWAIT leaves the child unreaped, so the later release still has a process to reap.
  ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(slot->child.pidfd.get()), &info, WEXITED | WNOWAIT), 0);
  const std::string printed = current_broker_log_diagnostic(paths.log_path, slot->log_run);
  EXPECT_NE(printed.find("argv: headless-jps-broker --project-root " + root.native() +
                         " --application-name App --block-build-on-low-memory true\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("\nsession leader: yes\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\nfds: 0 1 2 3\n"), std::string::npos) << printed;  // 3: the listing itself
  const auto env_at = printed.find("env: ");
  ASSERT_NE(env_at, std::string::npos);
  const std::string env = printed.substr(env_at, printed.find('\n', env_at) - env_at);
  EXPECT_NE(env.find(" PATH=/usr/bin:/bin"), std::string::npos) << env;
  EXPECT_NE(env.find(" LANG=C.UTF-8"), std::string::npos) << env;
  // Counting "=" counts the variables as long as no value contains one; a variable inherited from
  // the test's own environment would raise the number above three.
  EXPECT_EQ(std::count(env.begin(), env.end(), '='), 3) << env;

  // While the client keeps its log descriptor a second spawn is refused before it writes.
  auto second =
      spawn_persistent_broker(request, paths, std::nullopt, std::nullopt, testing::helper_path("fake_broker"));
  ASSERT_TRUE(std::holds_alternative<PersistentBrokerSpawnError>(second));
  EXPECT_EQ(std::get<PersistentBrokerSpawnError>(second).text, "another broker log run boundary is being published");

  release_client_spawn_run_handle_before_stop(slot);
  EXPECT_FALSE(slot);
  release_client_spawn_run_handle_before_stop(slot);  // twice is once
  // The reaper reaps it and the log's lock is free again.
  auto log = *open_private_broker_log(paths.log_path);
  // A lock taken through a newly opened descriptor conflicts with one held through another open of
  // the file, so success means the earlier holders have let go. This is polled because reaping
  // happens in the background.
  ASSERT_TRUE(testing::eventually([&] { return ::flock(log.get(), LOCK_EX | LOCK_NB) == 0; }));

  const fs::path marker = dir / "cancel";
  testing::write_file(marker, "");
  // The marker is empty, so its presence is what cancels. The test still holds the log's lock
  // here, and the cancellation is reported all the same.
  auto cancelled = spawn_persistent_broker(request, paths, marker, std::nullopt, testing::helper_path("fake_broker"));
  ASSERT_TRUE(std::holds_alternative<PersistentBrokerSpawnError>(cancelled));
  EXPECT_EQ(std::move(std::get<PersistentBrokerSpawnError>(cancelled)).into_reason(),
            "persistent JPS broker spawn was cancelled before process creation");
}

}  // namespace
}  // namespace velmora::headless_jps
