// The store against the real engine on a thread actor: a temporary HOME with fixture projects (one
// inside a deletion quarantine) and a fake server of one of them. The scan shows the server under
// its project, discovery finds the projects and commits the engine's cache, a second store restores
// them, a broken engine path fails closed from the second failure and recovers, and a card's Start
// and Stop run the engine's dispatch on a launchable project's fake server, once more from inside
// a sealed app bundle with the app's lifecycle authority.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "views/launchable_project.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::freePortPair;
using testing::makeLaunchableProject;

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

  void onActor(const std::function<void()>& work) { testing::onActor(actor, work); }
  bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = 15s) {
    return testing::waitOnActor(actor, condition, limit);
  }

  AppStoreDependencies dependencies(const std::string& engine) {
    AppStoreDependencies d;
    d.actor = &actor;
    d.userDefaults = defaults;
    // The fixture has no Studio to select, so the user has the Build Accelerator off.
    d.userDefaults->set("usesBuildAcceleratorByDefault.v1", false);
    d.localWorkspaceMode = true;
    d.bundle = AppBundle::forExecutable(testing::engineBinary());
    d.environment = {{"HOME", dir.path().string()}, {"VELMORA_CLI_PATH", engine}};
    // As the sealed app, the engine is the bundle's own helper.
    if (signedBundleExecutable) {
      d.bundle = AppBundle::forExecutable(signedBundleExecutable->string());
      d.environment.erase("VELMORA_CLI_PATH");
    }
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
  std::optional<fs::path> signedBundleExecutable;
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
    EXPECT_EQ(store->discovery().overviewPresentationIDEs().size(), 2u);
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

// A discovered launchable project whose server the store starts and stops through the engine.
class StoreServerActions : public StoreWithTheEngine {
 protected:
  void launchable(const std::string& extraEnvironment = "") {
    port = freePortPair();
    testing::makeFakeJdk(dir.path() / "jdk");
    root = makeLaunchableProject(dir.path() / "Projects/alpha", dir.path() / "jdk", port, extraEnvironment);
    config = dir.path() / "engine.toml";
    testing::writeFile(config, "[monitoring]\nenabled = true\npoll_interval_ms = 50\nstartup_timeout_seconds = 20\n");
    key = OverviewProcessGrouping::lifecycleKey(root.string(), "Server");
    makeStore(testing::engineBinary());
    onActor([&] { store->startProcessPolling("", ""); });
    ASSERT_TRUE(waitUntil(
        [&] {
          for (const auto& discovered : store->ideDiscoveryEntries())
            if (discovered.projectRoot() == root.string() && store->discovery().isIDEActionable(discovered) &&
                discovered.hasServerApplication())
              entry = discovered;
          return entry.has_value();
        },
        60s));
  }
  OverviewServerActionDispatchResult press(OverviewServerAction action,
                                           std::optional<ProcessScanSnapshot> snapshot = std::nullopt) {
    OverviewServerActionRequest request;
    request.processSnapshotOverride = std::move(snapshot);
    request.configPath = config.string();
    // Only a signed parent may bind a launch to a lifecycle session.
    request.authorizesNativeAppLifecycleNotifications = signedBundleExecutable.has_value();
    request.executionCompletion = [this](const OverviewServerActionDispatchResult& result) {
      results.push_back(result);
    };
    std::optional<OverviewServerActionDispatchResult> admitted;
    onActor([&] { admitted = store->serverLifecycle().runOverviewServerAction(action, *entry, std::move(request)); });
    return *admitted;
  }
  // The displayed server of the key and its instance, on the actor.
  std::optional<std::pair<std::uint32_t, std::string>> server() const {
    const auto groups = store->serverLifecycle().overviewServerGroups(key);
    if (groups.empty() || groups.front().servers.empty()) return std::nullopt;
    const auto& shown = groups.front().servers.front();
    return std::pair(shown.pid, shown.processInstanceID().value_or(""));
  }
  std::string describe() {
    std::string status;
    onActor([&] {
      status = store->statusText() + " / " + store->output();
      if (const auto& snapshot = store->processPresentation().snapshot)
        for (const auto& p : snapshot->processes)
          status += "\n pid " + std::to_string(p.pid) + " hint " + p.projectHint.value_or("-") + " inst " +
                    p.processInstanceID().value_or("-");
    });
    return status;
  }
  bool detected() {
    return waitUntil([&] { return store->statusText() == "Server process detected"; }, 60s);
  }

  std::uint16_t port = 0;
  fs::path root;
  fs::path config;
  std::string key;
  std::optional<IdeDiscoveryEntry> entry;
  std::vector<OverviewServerActionDispatchResult> results;
};

using testing::processEnded;

TEST_F(StoreServerActions, StartRestartAndStopTheProjectsServerThroughDispatch) {
  launchable();
  EXPECT_EQ(press(OverviewServerAction::start).kind(), OverviewServerActionDispatchResult::Kind::accepted);
  ASSERT_TRUE(detected()) << describe();
  ASSERT_TRUE(waitUntil([&] {
    return store->serverLifecycle().overviewServerLifecycleControlsState(*entry)->isEnabled(OverviewServerAction::stop);
  }));
  std::optional<std::pair<std::uint32_t, std::string>> first;
  onActor([&] {
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front().kind(), OverviewServerActionDispatchResult::Kind::accepted);
    EXPECT_FALSE(store->serverLifecycle().isOverviewServerLifecycleBusy(key));
    first = server();
    // The card's dot shows the scanned server, no longer "stopped".
    const auto status =
        store->serverLifecycle().projectRuntimeStatus(*entry, store->processPresentation().index.servers(*entry));
    EXPECT_TRUE(status == ProjectRuntimeStatus::running || status == ProjectRuntimeStatus::ready)
        << static_cast<int>(status);
  });
  ASSERT_TRUE(first);

  // A Start judged against a snapshot without the server reaches the engine, which finds it
  // running: its refusal is the failed start.
  ProcessScanSnapshot empty;
  onActor([&] { empty = *store->processPresentation().snapshot; });
  empty.processes.clear();
  EXPECT_EQ(press(OverviewServerAction::start, empty).kind(), OverviewServerActionDispatchResult::Kind::accepted);
  ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }, 30s));
  onActor([&] {
    EXPECT_EQ(results.back().kind(), OverviewServerActionDispatchResult::Kind::rejected);
    ASSERT_TRUE(store->serverActionSafetyAlert() && store->serverActionSafetyAlert()->details);
    EXPECT_NE(store->serverActionSafetyAlert()->details->fullOutput.find("is already used by a TCP listener"),
              std::string::npos)
        << store->serverActionSafetyAlert()->details->fullOutput;
    EXPECT_FALSE(store->serverLifecycle().isOverviewServerLifecycleBusy(key));
    store->statusText.set("");
  });

  // A Restart names the running instance and waits for a new one.
  ASSERT_TRUE(waitUntil([&] {
    return store->serverLifecycle().overviewServerLifecycleControlsState(*entry)->isEnabled(
        OverviewServerAction::restart);
  }));
  EXPECT_EQ(press(OverviewServerAction::restart).kind(), OverviewServerActionDispatchResult::Kind::accepted);
  ASSERT_TRUE(detected()) << describe();
  std::optional<std::pair<std::uint32_t, std::string>> second;
  onActor([&] {
    second = server();
    EXPECT_EQ(results.size(), 3u);
    EXPECT_FALSE(store->serverLifecycle().isOverviewServerLifecycleBusy(key));
  });
  ASSERT_TRUE(second);
  EXPECT_NE(second->second, first->second);
  EXPECT_TRUE(processEnded(first->first));

  ASSERT_TRUE(waitUntil([&] {
    return store->serverLifecycle().overviewServerLifecycleControlsState(*entry)->isEnabled(OverviewServerAction::stop);
  }));
  EXPECT_EQ(press(OverviewServerAction::stop).kind(), OverviewServerActionDispatchResult::Kind::accepted);
  ASSERT_TRUE(waitUntil([&] { return results.size() == 4 && !server(); }, 60s));
  onActor([&] {
    EXPECT_EQ(results.back().kind(), OverviewServerActionDispatchResult::Kind::accepted) << results.back().message();
    EXPECT_FALSE(store->serverLifecycle().isOverviewServerLifecycleBusy(key));
    EXPECT_TRUE(store->serverLifecycle().overviewServerLifecyclePhases().phaseIDs.empty());
    EXPECT_FALSE(store->serverLifecycle().overviewServerLifecycleOperationOwnership().contains(root.string()));
    EXPECT_EQ(store->serverLifecycle().projectRuntimeStatus(*entry, store->processPresentation().index.servers(*entry)),
              ProjectRuntimeStatus::stopped);
  });
  EXPECT_TRUE(processEnded(second->first));
}

TEST_F(StoreServerActions, ForceStopEndsAServerThatIgnoresStopAndSigterm) {
  launchable(R"(<env name="FAKE_STOP" value="ignore"/><env name="FAKE_TERM" value="ignore"/>)");
  EXPECT_EQ(press(OverviewServerAction::start).kind(), OverviewServerActionDispatchResult::Kind::accepted);
  ASSERT_TRUE(detected()) << describe();
  ASSERT_TRUE(waitUntil([&] {
    return store->serverLifecycle().overviewServerLifecycleControlsState(*entry)->isEnabled(OverviewServerAction::stop);
  }));
  std::optional<std::pair<std::uint32_t, std::string>> shown;
  onActor([&] { shown = server(); });
  ASSERT_TRUE(shown);
  EXPECT_EQ(press(OverviewServerAction::stop).kind(), OverviewServerActionDispatchResult::Kind::accepted);
  // The Stop is in flight; Force Stop acts on the same instance.
  ASSERT_TRUE(waitUntil([&] {
    return store->serverLifecycle().overviewServerLifecycleControlsState(*entry)->isEnabled(
        OverviewServerAction::forceStop);
  }));
  EXPECT_EQ(press(OverviewServerAction::forceStop).kind(), OverviewServerActionDispatchResult::Kind::accepted);
  ASSERT_TRUE(waitUntil([&] { return results.size() == 3 && !server(); }, 60s)) << describe();
  EXPECT_TRUE(processEnded(shown->first));
  onActor([&] {
    EXPECT_FALSE(store->serverLifecycle().isOverviewServerLifecycleBusy(key));
    EXPECT_FALSE(store->serverLifecycle().overviewServerLifecycleOperationOwnership().contains(root.string()));
  });
}

constexpr const char* kSignedParentRun = "VELMORA_STORE_SIGNED_PARENT_RUN";

// The store in the sealed app's own process, as a card presses: the Start carries the app's
// lifecycle authority, which the engine accepts only from its direct parent being the sealed
// VelmoraMac, and runs with its Build owner and private cancel marker. The run is this binary as
// that executable, started here.
TEST(StoreInTheSignedApp, StartsAndStopsTheServerAsTheAppsDirectChild) {
  testing::TempDir dir;
  const auto run = testing::runAsTheSignedApp(
      dir.path(), "StoreServerActions.DISABLED_StartAndStopAsTheSignedAppsChild", kSignedParentRun, 150);
  EXPECT_TRUE(run.ended) << "the run did not start or end within 150 s";
  EXPECT_TRUE(run.exitedZero) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

TEST_F(StoreServerActions, DISABLED_StartAndStopAsTheSignedAppsChild) {
  if (!std::getenv(kSignedParentRun)) GTEST_SKIP() << "started by StoreInTheSignedApp only";
  signedBundleExecutable = fs::read_symlink("/proc/self/exe");
  launchable();
  EXPECT_EQ(press(OverviewServerAction::start).kind(), OverviewServerActionDispatchResult::Kind::accepted);
  ASSERT_TRUE(detected()) << describe();
  const fs::path markers = dir.path() / "Library/Caches/Velmora/CancelMarkers/ProjectBuildCancel";
  std::optional<std::pair<std::uint32_t, std::string>> shown;
  ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
  onActor([&] {
    EXPECT_EQ(results.front().kind(), OverviewServerActionDispatchResult::Kind::accepted) << results.front().message();
    // The Build's owner, record and private marker folder are gone with the launching command.
    EXPECT_TRUE(store->projectBuilds().appOwnedBuildLifecycleCommands().empty());
    EXPECT_TRUE(store->projectBuilds().appOwnedBuildExecutionCoordinator().isEmpty());
    shown = server();
  });
  ASSERT_TRUE(shown);
  EXPECT_TRUE(fs::is_directory(markers) && fs::is_empty(markers));

  ASSERT_TRUE(waitUntil([&] {
    return store->serverLifecycle().overviewServerLifecycleControlsState(*entry)->isEnabled(OverviewServerAction::stop);
  }));
  EXPECT_EQ(press(OverviewServerAction::stop).kind(), OverviewServerActionDispatchResult::Kind::accepted);
  ASSERT_TRUE(waitUntil([&] { return results.size() == 2 && !server(); }, 60s)) << describe();
  onActor([&] {
    EXPECT_EQ(results.back().kind(), OverviewServerActionDispatchResult::Kind::accepted) << results.back().message();
    EXPECT_FALSE(store->serverLifecycle().isOverviewServerLifecycleBusy(key));
    EXPECT_TRUE(store->serverLifecycle().overviewServerLifecyclePhases().phaseIDs.empty());
  });
  EXPECT_TRUE(processEnded(shown->first));
}

// The engine reads the project's memory profile and finds the running server's launch; leaving
// adaptive memory resets the profile and reads its state back.
TEST_F(StoreServerActions, InspectsTheRunningServersMemoryAndResetsItsProfile) {
  launchable();
  const auto inspection = [&]() -> std::optional<ServerMemoryTargetInspection> {
    const auto state = store->serverMemory().serverMemoryInspection(*entry);
    const auto* available = state ? std::get_if<ServerMemoryInspectionState::Available>(&state->value) : nullptr;
    if (!available) return std::nullopt;
    return available->inspection;
  };
  // The scans' batch refresh answers before any server runs.
  ASSERT_TRUE(waitUntil([&] { return inspection().has_value(); }, 30s)) << describe();
  onActor([&] { EXPECT_FALSE(inspection()->currentLiveLaunch); });
  auto server =
      testing::startFakeServer(dir.path() / "jdk/bin/java", root, port, {"-Xmx512m"}, dir.path() / "server.log");
  // The reset ends with a refresh at once, which finds the server.
  onActor([&] { store->idePreferences().setServerLaunchProfile(ServerLaunchProfile::Case::normal, *entry); });
  ASSERT_TRUE(waitUntil([&] { return store->statusText() == "Adaptive memory reset"; }, 30s)) << describe();
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto found = inspection();
        return found && found->currentLiveLaunch && found->currentLiveLaunch->pid == server->pid();
      },
      30s))
      << describe();
  onActor([&] {
    const auto found = inspection();
    EXPECT_EQ(found->key.environment, "local");
    EXPECT_EQ(found->currentLiveLaunch->configuredXMXBytes, 512ull << 20);
    EXPECT_EQ(found->qualifyingLaunchCount, 0);
  });
}
}  // namespace
}  // namespace velmora::mac
