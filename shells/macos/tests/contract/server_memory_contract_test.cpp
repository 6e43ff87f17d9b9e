// The server memory inspection client against the real built engine, in a temporary HOME: one
// target, a streamed batch, a reset, a missing executable, and the monitor of a scanned server.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "engine_client/process_scanner_client.hpp"
#include "server_memory/server_memory_inspection.hpp"
#include "server_memory/server_memory_monitor.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;

class ServerMemoryContract : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  testing::ScopedEnv xdg{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  ServerMemoryInspectionClient client{std::make_shared<EngineCommandRunner>()};

  // A project whose Application "Server" runs on the fake JDK in the environment "local".
  fs::path makeProfiledProject() {
    const fs::path root = dir.path() / "project";
    testing::makeFakeJdk(dir.path() / "jdk");
    testing::writeFile(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    testing::writeFile(root / ".idea/workspace.xml",
                       R"(<project version="4"><component name="RunManager">)"
                       R"(<configuration name="Server" type="Application" factoryName="Application">)"
                       R"(<option name="MAIN_CLASS_NAME" value=")" +
                           testing::kServerMain +
                           R"("/><option name="VM_PARAMETERS" value="-Xms256m -Dgw.port=8180 -Dgw.pc.env=local"/>)"
                           R"(<option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true"/>)"
                           R"(<option name="ALTERNATIVE_JRE_PATH" value=")" +
                           (dir.path() / "jdk").string() + R"("/></configuration></component></project>)");
    return root;
  }
};

TEST_F(ServerMemoryContract, BatchReportsEveryTargetInOrderOfArrival) {
  const fs::path root = makeProfiledProject();
  const std::vector<ServerMemoryInspectionTarget> targets{{root.string() + "/", "Server", "local"},
                                                          {(dir.path() / "none").string(), "Server", "local"}};
  std::map<std::string, bool> results;
  client.inspectBatch(testing::engineBinary(), targets,
                      [&](const ServerMemoryInspectionTarget& t, const std::optional<ServerMemoryTargetInspection>& i) {
                        EXPECT_TRUE(results.emplace(t.projectRoot, i.has_value()).second)
                            << "reported twice: " << t.projectRoot;
                        if (i) {
                          EXPECT_EQ(i->target().id(), t.id());
                        }
                      });
  // The engine answers in its own order; the root spelled with a trailing "/" still matches.
  EXPECT_EQ(results, (std::map<std::string, bool>{{targets[0].projectRoot, true}, {targets[1].projectRoot, false}}));
}

TEST_F(ServerMemoryContract, InspectAndResetOneTarget) {
  const fs::path root = makeProfiledProject();
  const ServerMemoryInspectionTarget target{root.string(), "Server", "local"};
  const auto inspection = client.inspect(testing::engineBinary(), target);
  ASSERT_TRUE(inspection);
  EXPECT_EQ(inspection->schemaVersion, ServerMemoryTargetInspection::schema);
  EXPECT_EQ(inspection->target().id(), target.id());
  EXPECT_EQ(inspection->qualifyingLaunchCount, 0);
  EXPECT_FALSE(inspection->currentLiveLaunch);
  const auto reset = client.reset(testing::engineBinary(), target);
  ASSERT_TRUE(reset) << (std::holds_alternative<EngineCallError>(reset.error())
                             ? describe(std::get<EngineCallError>(reset.error()))
                             : std::get<ServerMemoryInspectionClientError>(reset.error()).message);
  EXPECT_EQ(reset->removedProfiles, 0);
  EXPECT_EQ(reset->remainingProfiles, 0);

  const auto missing = client.inspect((dir.path() / "no-engine").string(), target);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<EngineCallError>(missing.error()));
}

// A scanned fake server is a monitor target; the engine cannot sample a fake JVM, so its monitor
// fails, and the coordinator retries it only once the back-off has passed.
TEST_F(ServerMemoryContract, AScannedServersMonitorFailsAndBacksOff) {
  const fs::path root = makeProfiledProject();
  const std::uint16_t port = testing::freeLoopbackPort();
  auto server = testing::startFakeServer(dir.path() / "jdk/bin/java", root, port, {"-Xms256m", "-Xmx512m"});
  ProcessScannerClient scanner(std::make_shared<EngineCommandRunner>());
  const auto snapshot = scanner.fetch(testing::engineBinary(), root.string(), "Server", 512);
  ASSERT_TRUE(snapshot) << describe(snapshot.error());
  const auto targets = ServerMemoryMonitorCoordinator::targets(*snapshot);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].serverPID, server->pid());
  EXPECT_EQ(targets[0].environment, "local");

  const auto client = std::make_shared<ServerMemoryMonitorClient>(std::make_shared<EngineCommandRunner>());
  std::mutex mutex;
  std::vector<std::string> runs;
  std::atomic<std::uint64_t> now{1'000'000'000'000};
  ServerMemoryMonitorCoordinator coordinator(
      ServerMemoryMonitorRetryPolicy{}, [&] { return now.load(); },
      [&](const std::string& url, const ServerMemoryMonitorTarget& target, std::int32_t parent, std::stop_token stop) {
        const auto result = client->monitor(url, target, parent, std::move(stop));
        std::lock_guard lock(mutex);
        runs.push_back(result ? "ok" : describe(result.error()));
        return result.has_value();
      });
  const auto runCount = [&] {
    std::lock_guard lock(mutex);
    return runs.size();
  };
  const auto waitForRuns = [&](std::size_t count) {
    for (int i = 0; i < 400 && (runCount() < count || !coordinator.activeTargets().empty()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return runCount() == count && coordinator.activeTargets().empty();
  };
  const auto parent = static_cast<std::int32_t>(::getpid());
  coordinator.reconcile(*snapshot, testing::engineBinary(), parent, 1);
  ASSERT_TRUE(waitForRuns(1));
  EXPECT_NE(runs[0], "ok");
  coordinator.reconcile(*snapshot, testing::engineBinary(), parent, 2);
  EXPECT_TRUE(coordinator.activeTargets().empty());
  now = now + 2'000'000'000;
  coordinator.reconcile(*snapshot, testing::engineBinary(), parent, 3);
  EXPECT_TRUE(waitForRuns(2));
}

}  // namespace
}  // namespace velmora::mac
