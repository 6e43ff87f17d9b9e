// A project's Build, Cancel Build, dry run and maintenance Clean and Full clean through the store and
// the built engine, on a fixture project whose `gwb` is the tests' fake wrapper. The store runs in the sealed app's own
// process (the engine binds a Build's notification identity only to its direct parent being the
// sealed VelmoraMac), on a thread actor and a temporary HOME, in pid and mount namespaces of its own
// with an empty tmpfs over the account's home, so the leases and receipts the engine keeps there
// never reach the real one and its build-activity checks see no other test's builders.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/spawn.hpp"
#include "store/app_store.hpp"
#include "support/engine_fixtures.hpp"
#include "support/mac_test_support.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSignedParentRun = "VELMORA_STORE_SIGNED_BUILD_RUN";

using testing::processEnded;

// Live children of this process (the engine runs as one).
std::vector<std::string> liveChildren() {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos || text.size() < close + 4) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z') found.push_back(name + " " + text.substr(0, close + 1));
  }
  return found;
}

class StoreBuildsWithTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kSignedParentRun)) GTEST_SKIP() << "started by StoreBuildsInTheSignedApp only";
    root = testing::writeFakeGwbBuildProject(dir.path() / "Projects/alpha");
    onActor([&] { store = AppStore::make(testing::sealedAppStoreDependencies(actor, dir.path())); });
    entry = testing::discoveredProject("alpha", root);
    ASSERT_TRUE(entry);
  }
  void TearDown() override {
    if (store)
      onActor([&] {
        store->stopProcessPolling();
        store.reset();
      });
    waitUntil([] { return ActorTask::liveCount() == 0; }, 20s);
  }
  void onActor(const std::function<void()>& work) { testing::onActor(actor, work); }
  bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    return testing::waitOnActor(actor, condition, limit, 20ms);
  }
  void knobs(const std::string& text) { testing::writeFile(root / "fake-gwb.conf", text); }
  std::string gwbLog() const {
    return fs::exists(root / "fake-gwb.log") ? testing::readFile(root / "fake-gwb.log") : "";
  }
  int gwbCalls() const {
    const auto log = gwbLog();
    int count = 0;
    for (auto at = log.find("call\n"); at != std::string::npos; at = log.find("call\n", at + 1)) ++count;
    return count;
  }
  void run(IDEProjectBuildTask task, bool dryRun = false) {
    onActor([&] { store->projectBuilds().runIDEProjectBuildTask(task, *entry, dryRun); });
  }
  bool ended() {
    return waitUntil(
        [&] { return store->projectBuilds().ideProjectBuildTasks().empty() && !store->foreground().isRunning(); }, 90s);
  }
  std::string status() {
    std::string text;
    onActor([&] { text = store->statusText() + " / " + store->output(); });
    return text;
  }
  fs::path markers() const { return dir.path() / "Library/Caches/Velmora/CancelMarkers/ProjectBuildCancel"; }

  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  ThreadMainActor actor;
  std::shared_ptr<AppStore> store;
  fs::path root;
  std::optional<IdeDiscoveryEntry> entry;
};

TEST(StoreBuildsInTheSignedApp, BuildCancelBuildCleanAndFullCleanRunThroughTheEngine) {
  testing::TempDir dir;
  const auto ran = testing::runAsTheSignedApp(dir.path(), "StoreBuildsWithTheEngine.DISABLED_*", kSignedParentRun, 240,
                                              testing::privateNamespacesLauncher());
  EXPECT_TRUE(ran.ended) << "the run did not start or end within 240 s";
  EXPECT_TRUE(ran.exitedZero) << ran.output;
  EXPECT_NE(ran.output.find("[  PASSED  ] 2 tests."), std::string::npos) << ran.output;
}

TEST_F(StoreBuildsWithTheEngine, DISABLED_BuildAndCancelBuild) {
  run(IDEProjectBuildTask::build);
  ASSERT_TRUE(ended()) << status();
  onActor([&] {
    EXPECT_TRUE(store->statusText().starts_with("Build completed in ")) << store->statusText() << store->output();
    EXPECT_NE(store->output().find("fake gwb compiled"), std::string::npos) << store->output();
    EXPECT_FALSE(store->serverActionSafetyAlert());
  });
  EXPECT_EQ(gwbCalls(), 1);
  EXPECT_TRUE(fs::exists(root / "modules/configuration/plugins/Gosu/idea-gclasses/a.gs"));
  EXPECT_TRUE(fs::is_directory(markers()) && fs::is_empty(markers()));

  // A sleeping wrapper: Cancel Build stops it through the marker.
  knobs("GCLASSES='a.gs'\nSLEEP=60\n");
  run(IDEProjectBuildTask::build);
  ASSERT_TRUE(waitUntil([&] { return gwbCalls() == 2 && store->projectBuilds().canCancelProjectBuild(*entry); }))
      << status();
  std::this_thread::sleep_for(300ms);
  const auto log = gwbLog();
  const auto pidAt = log.rfind("pid: ");
  ASSERT_NE(pidAt, std::string::npos);
  const auto gwb = static_cast<std::uint32_t>(std::stoul(log.substr(pidAt + 5)));
  onActor([&] {
    const auto marker = *store->projectBuilds().ideProjectBuildTasks().begin()->second.cancelFileURL;
    store->projectBuilds().cancelProjectBuild(*entry);
    EXPECT_EQ(store->statusText(), "Cancelling Build Project");
    EXPECT_EQ(testing::readFile(marker), "cancel\n");
  });
  ASSERT_TRUE(ended()) << status();
  onActor([&] {
    EXPECT_EQ(store->statusText(), "Build cancelled") << store->output();
    EXPECT_FALSE(store->serverActionSafetyAlert());
    EXPECT_TRUE(store->projectBuilds().canStartIDEProjectBuild(*entry));
  });
  EXPECT_TRUE(waitUntil([&] { return processEnded(gwb); }, 10s));
  // The scan after the task's end may still run; nothing else is left.
  EXPECT_TRUE(waitUntil([] { return liveChildren().empty(); }, 15s)) << ::testing::PrintToString(liveChildren());
  EXPECT_TRUE(fs::is_empty(markers()));
}

TEST_F(StoreBuildsWithTheEngine, DISABLED_ADryRunAndTheMaintenanceCleanAndFullClean) {
  run(IDEProjectBuildTask::build, true);
  ASSERT_TRUE(ended()) << status();
  onActor([&] {
    EXPECT_TRUE(store->statusText().starts_with("Build completed in ")) << store->statusText() << store->output();
  });
  EXPECT_EQ(gwbCalls(), 0);
  EXPECT_FALSE(fs::exists(root / "modules/configuration/plugins/Gosu/idea-gclasses"));

  // The maintenance actions, with their steps.
  onActor([&] { store->ideMaintenance().runIDEMaintenanceAction(IDEProjectMaintenanceAction::clean, *entry, false); });
  ASSERT_TRUE(
      waitUntil([&] { return store->statusText() == "Clean: Cleaning project" || !store->foreground().isRunning(); }));
  ASSERT_TRUE(ended()) << status();
  onActor([&] {
    EXPECT_TRUE(store->statusText().starts_with("Clean completed in ")) << store->statusText() << store->output();
    EXPECT_NE(store->output().find("fake gwb clean"), std::string::npos) << store->output();
    EXPECT_FALSE(store->foreground().hasCurrentTask());
    EXPECT_FALSE(store->ideMaintenance().maintenanceProgress(*entry));
  });
  EXPECT_EQ(gwbCalls(), 1);

  onActor(
      [&] { store->ideMaintenance().runIDEMaintenanceAction(IDEProjectMaintenanceAction::fullClean, *entry, false); });
  ASSERT_TRUE(ended()) << status();
  onActor([&] {
    EXPECT_TRUE(store->statusText().starts_with("Full Clean completed in ")) << store->statusText() << store->output();
    EXPECT_NE(store->output().find("lean target"), std::string::npos) << store->output();
  });
  EXPECT_EQ(gwbCalls(), 2);
  // The scan after the task's end may still run; nothing else is left.
  EXPECT_TRUE(waitUntil([] { return liveChildren().empty(); }, 15s)) << ::testing::PrintToString(liveChildren());
}

}  // namespace
}  // namespace velmora::mac
