// IDE sessions and Application settings through the real engine: a fixture project whose start.sh
// names a fake Studio bundle launched natively for it. The card's row shows the Studio open, Close
// IDE stops exactly that Studio through "dispatch stop-ide", a dry-run Open IDE runs "open-ide",
// the environment, port and heap limit round-trip through the run configuration file, and the
// bundle's plug-in catalog is read. The engine scans the machine and takes account-wide leases, so
// the test runs again in private pid and mount namespaces with a private account home.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "store/app_store.hpp"
#include "support/fake_java.hpp"
#include "support/fake_studio.hpp"
#include "support/mac_test_support.hpp"
#include "views/launchable_project.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Async<void> inspectThenSaveHeap(AppStore& store, TaskHandle task, IdeDiscoveryEntry entry,
                                std::shared_ptr<std::optional<IDEEngineSettingsController::VMArgumentsResult>> out) {
  auto snapshot = co_await store.ideEngineSettings().inspectApplicationVMArguments(task, entry, "");
  if (!snapshot) {
    *out = std::move(snapshot);
    co_return;
  }
  *out = co_await store.ideEngineSettings().saveApplicationVMArguments(
      task, snapshot->vmArguments, snapshot->revision, IDEApplicationMemoryLimitEdit{2'000'000'000}, entry, "");
}

// Gone or a zombie: the fake Studio is this test's child, so it stays unreaped once it ended.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

Async<void> inspectPlugins(AppStore& store, TaskHandle task, IdeDiscoveryEntry entry,
                           std::shared_ptr<std::optional<EngineResult<IDEPluginSnapshot>>> out) {
  *out = co_await store.ideEngineSettings().inspectIDEPlugins(task, entry);
}

class IDESessionsWithTheEngine : public ::testing::Test {
 protected:
  ~IDESessionsWithTheEngine() override {
    if (store)
      testing::onActor(actor, [&] {
        store->stopProcessPolling();
        store.reset();
      });
    testing::waitOnActor(actor, [] { return ActorTask::liveCount() == 0; }, 20s);
  }
  bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
    return testing::waitOnActor(actor, condition, limit);
  }
  std::optional<IdeDiscoveryEntry> liveEntry() const {
    for (const auto& discovered : store->ideDiscoveryEntries())
      if (discovered.projectRoot() == root.string() && store->discovery().isIDEActionable(discovered) &&
          discovered.selectedIDEAppPath())
        return discovered;
    return std::nullopt;
  }
  std::string runConfiguration() const { return testing::readFile(root / ".idea/workspace.xml"); }

  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  testing::ScopedEnv xdg{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  std::shared_ptr<UserDefaults> defaults =
      std::make_shared<UserDefaults>(dir.path() / "Library/Preferences/com.dunmere.velmora.json");
  ThreadMainActor actor;
  std::shared_ptr<AppStore> store;
  fs::path root;
};

TEST_F(IDESessionsWithTheEngine, CloseStopsTheStudioAndTheSettingsRoundTripThroughTheRunConfiguration) {
  if (!velmora::testing::inside_private_account_home()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its private namespaces";
    velmora::testing::rerun_with_private_account_home(/*alone=*/true);
    return;
  }
  const velmora::testing::FakeStudio studio;
  const auto port = testing::freePortPair();
  testing::makeFakeJdk(dir.path() / "jdk");
  root = fs::canonical(dir.path()) / "Projects/pc";
  testing::makeLaunchableProject(root, dir.path() / "jdk", port);
  // The Studio profile a native launch names, the bundle the project's start script names, two
  // environments.
  fs::create_directories(root / ".idea/settings/config");
  fs::create_directories(root / ".idea/settings/system");
  testing::writeFile(root / ".idea/settings/idea.properties",
                     "idea.config.path=.idea/settings/config\nidea.system.path=.idea/settings/system\n");
  testing::writeFile(root / "start.sh", "IDEA_HOME=" + studio.bundle().string() + "\n");
  testing::writeFile(root / "modules/configuration/config/config.properties", "");
  testing::writeFile(root / "modules/configuration/config/config.uat.properties", "");
  // The bundle's data-directory selector names its plug-ins' profile folders.
  {
    const auto info = studio.bundle() / "Contents/Resources/product-info.json";
    auto text = testing::readFile(info);
    text.insert(1, R"("dataDirectoryName": "IdeaIC2024.1", )");
    testing::writeFile(info, text);
  }
  auto running = studio.launch_native(root);

  testing::onActor(actor, [&] {
    AppStoreDependencies d;
    d.actor = &actor;
    d.userDefaults = defaults;
    d.localWorkspaceMode = true;
    d.bundle = AppBundle::forExecutable(testing::engineBinary());
    // No automatic profile or theme work on the fixture: its commands are not all wired yet.
    d.environment = {{"HOME", dir.path().string()},
                     {"VELMORA_CLI_PATH", testing::engineBinary()},
                     {"VELMORA_AUTOMATIC_PROJECT_MUTATION_EXCLUDED_ROOTS", root.string()}};
    d.processName = "VelmoraMac";
    d.homeDirectory = dir.path().string();
    d.currentDirectory = dir.path().string();
    store = AppStore::make(std::move(d));
    store->startProcessPolling("", "");
  });
  std::optional<IdeDiscoveryEntry> entry;
  ASSERT_TRUE(
      waitUntil([&] { return (entry = liveEntry()).has_value() && store->ideSessions().isIDEOpen(*entry); }, 90s));
  testing::onActor(actor, [&] {
    EXPECT_EQ(fs::path(*entry->selectedIDEAppPath()), studio.bundle());
    EXPECT_TRUE(store->ideSessions().canOpenIDEFromOverview(*entry) || store->ideSessions().isIDEOpen(*entry));
  });

  // Close IDE: exactly that Studio ends, and the row offers Open IDE again.
  testing::onActor(actor, [&] { store->ideSessions().closeIDE(*entry, "", false); });
  ASSERT_TRUE(waitUntil([&] { return store->ideSessions().closingIDEKeys().empty(); }, 60s));
  testing::onActor(actor, [&] {
    EXPECT_TRUE(store->statusText().starts_with("IDE close completed in ")) << store->statusText() << store->output();
    EXPECT_FALSE(store->serverActionSafetyAlert()) << store->serverActionSafetyAlert()->message;
  });
  EXPECT_TRUE(waitUntil([&] { return ended(running->pid()); }, 10s));
  ASSERT_TRUE(waitUntil([&] { return !store->ideSessions().isIDEOpen(*entry); }));

  // A dry-run Open IDE runs the engine's open-ide with the app's switches and leaves the row idle;
  // this fixture has no project-local gwb wrapper, so the run ends in the open's alert with the
  // engine's refusal.
  testing::onActor(actor, [&] { store->ideSessions().openIDE(*entry, true); });
  ASSERT_TRUE(waitUntil([&] { return !store->ideSessions().isIDEOpenOperationActive(*entry); }, 60s));
  testing::onActor(actor, [&] {
    if (const auto& alert = store->serverActionSafetyAlert()) {
      EXPECT_EQ(alert->title, "Open IDE failed");
      EXPECT_NE(alert->message.find("no safe Engine-owned Studio launch plan was resolved"), std::string::npos)
          << alert->message;
      store->dismissServerActionAlert(alert->id);
    }
  });

  // The environment, then the port (confirmed by the exact rediscovery), then the heap limit.
  testing::onActor(actor, [&] { store->ideEngineSettings().setSelectedEnvironmentName("UAT", *entry, ""); });
  ASSERT_TRUE(waitUntil([&] { return !store->ideEngineSettings().isEnvironmentSavePending(*entry); }));
  testing::onActor(actor, [&] { EXPECT_EQ(store->statusText(), "Environment saved") << store->output(); });
  EXPECT_NE(runConfiguration().find("uat"), std::string::npos) << runConfiguration();

  const auto newPort = static_cast<std::uint16_t>(port + 10);
  ASSERT_TRUE(waitUntil([&] { return (entry = liveEntry()).has_value(); }));
  testing::onActor(
      actor, [&] { store->ideEngineSettings().setApplicationPort(newPort, entry->withApplicationName("Server"), ""); });
  ASSERT_TRUE(waitUntil([&] { return !store->ideEngineSettings().isApplicationPortSavePending(*entry); }, 60s));
  testing::onActor(actor, [&] {
    EXPECT_EQ(store->statusText(), "Port saved") << store->output();
    const auto live = liveEntry();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->fields().applicationServerPorts.at("Server"), newPort);
  });
  EXPECT_NE(runConfiguration().find("-Dgw.port=" + std::to_string(newPort)), std::string::npos) << runConfiguration();

  auto saved = std::make_shared<std::optional<IDEEngineSettingsController::VMArgumentsResult>>();
  testing::onActor(actor, [&] {
    (void)startTask(actor, [store = store.get(), entry = *liveEntry(), saved](TaskHandle task) {
      return inspectThenSaveHeap(*store, task, entry, saved);
    });
  });
  ASSERT_TRUE(waitUntil([&] { return saved->has_value(); }, 60s));
  ASSERT_TRUE(**saved) << describe((*saved)->error());
  EXPECT_EQ((**saved)->effectiveMaxHeapBytes(), 2'000'000'000u);
  EXPECT_NE(runConfiguration().find("-Dvelmora.server.maxHeapBytes=2000000000"), std::string::npos)
      << runConfiguration();

  // The plug-in catalog of the bundle the project names, through the engine.
  auto catalog = std::make_shared<std::optional<EngineResult<IDEPluginSnapshot>>>();
  testing::onActor(actor, [&] {
    (void)startTask(actor, [store = store.get(), entry = *liveEntry(), catalog](TaskHandle task) {
      return inspectPlugins(*store, task, entry, catalog);
    });
  });
  ASSERT_TRUE(waitUntil([&] { return catalog->has_value(); }, 60s));
  ASSERT_TRUE(**catalog) << describe((*catalog)->error());
  EXPECT_EQ(fs::path((**catalog)->ideAppPath), studio.bundle());
}

}  // namespace
}  // namespace velmora::mac
