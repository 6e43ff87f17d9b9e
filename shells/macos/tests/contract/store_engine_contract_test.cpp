// The store against the real engine on a thread actor: a temporary HOME with fixture projects (one
// inside a deletion quarantine) and a fake server of one of them. The scan shows the server under
// its project, discovery finds the projects and commits the engine's cache, a second store restores
// them, and a broken engine path fails closed from the second failure and recovers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "store/app_store.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StoreWithTheEngine : public ::testing::Test {
 protected:
  ~StoreWithTheEngine() override {
    if (store)
      onActor([&] {
        store->stopProcessPolling();
        store.reset();
      });
    waitUntil([] { return ActorTask::liveCount() == 0; }, 20s);
  }

  // Runs `work` on the actor's thread and waits for it.
  void onActor(const std::function<void()>& work) {
    std::promise<void> done;
    actor.post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }
  bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool met = false;
      onActor([&] { met = condition(); });
      if (met) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  AppStoreDependencies dependencies(const std::string& engine) {
    AppStoreDependencies d;
    d.actor = &actor;
    d.userDefaults = defaults;
    d.localWorkspaceMode = true;
    d.bundle = AppBundle::forExecutable(testing::engineBinary());
    d.environment = {{"HOME", dir.path().string()}, {"VELMORA_CLI_PATH", engine}};
    d.processName = "VelmoraMac";
    d.homeDirectory = dir.path().string();
    d.currentDirectory = dir.path().string();
    return d;
  }
  void makeStore(const std::string& engine) {
    onActor([&] { store = AppStore::make(dependencies(engine)); });
  }

  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  testing::ScopedEnv readiness{"VELMORA_SERVER_READINESS_STATE_DIR", (dir.path() / "readiness").string()};
  testing::ScopedEnv xdg{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  std::shared_ptr<UserDefaults> defaults =
      std::make_shared<UserDefaults>(dir.path() / "Library/Preferences/com.dunmere.velmora.json");
  ThreadMainActor actor;
  std::shared_ptr<AppStore> store;
};

std::set<std::string> discoveredRoots(const AppStore& store) {
  std::set<std::string> roots;
  for (const auto& entry : store.ideDiscoveryEntries()) roots.insert(entry.projectRoot());
  return roots;
}

TEST_F(StoreWithTheEngine, ShowsTheServerFindsTheProjectsAndRestoresThemFromTheCache) {
  const auto port = testing::freeLoopbackPort();
  const fs::path alpha = testing::makeProject(dir.path() / "Projects/alpha", "-Dgw.port=" + std::to_string(port));
  const fs::path beta = testing::makeProject(dir.path() / "Projects/beta", "-Dgw.port=8180");
  testing::makeProject(dir.path() / "Projects/.velmora-delete-1234/gamma", "-Dgw.port=8280");
  const fs::path java = testing::makeFakeJdk(dir.path() / "jdk");
  auto server = testing::startFakeServer(java, alpha, port);
  const std::string alphaKey = OverviewProcessGrouping::normalizedProjectPath(alpha.string());

  makeStore(testing::engineBinary());
  onActor([&] { store->startProcessPolling("", ""); });
  auto serverShown = [&] {
    const auto& index = store->processPresentation().index;
    const auto bucket = index.serverBuckets.find(alphaKey);
    if (bucket == index.serverBuckets.end()) return false;
    for (const auto& process : bucket->second)
      if (process.pid == server->pid()) return true;
    return false;
  };
  ASSERT_TRUE(waitUntil(serverShown));
  ASSERT_TRUE(waitUntil([&] { return discoveredRoots(*store).size() == 2; }, 60s));
  onActor([&] {
    EXPECT_EQ(discoveredRoots(*store), (std::set<std::string>{alpha.string(), beta.string()}));
    EXPECT_TRUE(store->isProcessTopologyAuthoritative());
  });
  // The engine's own bytes are the cache file.
  const fs::path cache = dir.path() / "Library/Application Support/Velmora/ide-discovery-cache.json";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(cache); }));
  const auto bytes = testing::readFile(cache);
  EXPECT_TRUE(bytes.ends_with("}\n"));
  const auto cached = IdeDiscoverySnapshot::decode(bytes);
  ASSERT_TRUE(cached) << cached.error().description;
  EXPECT_EQ(cached->entries.size(), 2u);

  server->end();
  ASSERT_TRUE(waitUntil([&] { return !serverShown(); }));

  // A second store shows the projects from the cache before it scans anything.
  onActor([&] {
    store->stopProcessPolling();
    store.reset();
  });
  ASSERT_TRUE(waitUntil([] { return ActorTask::liveCount() == 0; }, 20s));
  makeStore(testing::engineBinary());
  onActor([&] {
    std::set<std::string> remembered;
    for (const auto& entry : store->rememberedIDEDiscoveryEntries()) remembered.insert(entry.projectRoot());
    EXPECT_EQ(remembered, (std::set<std::string>{alpha.string(), beta.string()}));
    EXPECT_EQ(store->overviewPresentationIDEs().size(), 2u);
  });
}

TEST_F(StoreWithTheEngine, ABrokenEnginePathFailsClosedFromTheSecondFailureAndRecovers) {
  const fs::path engine = dir.path() / "engine/Velmora";
  fs::create_directories(engine.parent_path());
  fs::copy_file(testing::engineBinary(), engine);
  fs::permissions(engine, fs::perms::owner_read | fs::perms::owner_write);
  makeStore(engine.string());
  onActor([&] { store->startProcessPolling("", ""); });
  ASSERT_TRUE(waitUntil([&] { return store->processScanError().has_value(); }));
  onActor([&] { EXPECT_FALSE(store->processMonitorError()); });
  ASSERT_TRUE(waitUntil([&] { return store->processMonitorError().has_value(); }));
  onActor([&] { EXPECT_FALSE(store->isProcessTopologyAuthoritative()); });
  fs::permissions(engine, fs::perms::owner_all);
  ASSERT_TRUE(waitUntil([&] {
    return !store->processMonitorError() && store->isProcessTopologyAuthoritative() &&
           store->processPresentation().snapshot.has_value();
  }));
}

}  // namespace
}  // namespace velmora::mac
