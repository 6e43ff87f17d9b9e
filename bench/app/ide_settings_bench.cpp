// Paired timings of the Application settings saved through the app's store against the engine
// command alone, on a fixture project in a temporary home: the environment, the port (the app's
// figure includes the exact rediscovery that confirms it; the rediscovery alone is printed too)
// and the VM arguments. Also a Close IDE press to the end of its "dispatch stop-ide" (no Studio of
// the project runs, so the engine has nothing to stop) against that command alone. Runs alternate
// between the two sides; medians are printed. With the tests' fake engine given too, a Close IDE
// press to the moment the engine child runs its first action (an upper bound of the press to its
// exec). Run: ide_settings_bench <path of Velmora> [runs] [path of fake_engine].

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../scratch_dir.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "runner/command_catalog.hpp"
#include "store/app_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora::mac;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

fs::path makeProject(const fs::path& root) {
  write(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  write(root / "modules/configuration/config/config.properties", "");
  write(root / "modules/configuration/config/config.uat.properties", "");
  write(root / ".idea/workspace.xml",
        R"(<project version="4"><component name="RunManager"><configuration name="Server" type="Application" )"
        R"(factoryName="Application"><option name="MAIN_CLASS_NAME" )"
        R"(value="com.zedorizid.commons.jetty.GWServerJettyServerMain"/><module name="configuration"/>)"
        R"(<option name="VM_PARAMETERS" value="-Xmx512m -Dgw.port=18080 -DSTOP.PORT=18079 -Dgw.pc.env=local"/>)"
        R"(<method v="2"></method></configuration></component></project>)");
  return root;
}

// Runs `work` on the actor and waits on this thread until `done` holds there; returns when the
// actor first found it holding (looked at every 50 microseconds), so a timed save ends when the
// store ended it, not at this thread's next look.
std::optional<Clock::time_point> onActorUntil(ThreadMainActor& actor, const std::function<void()>& work,
                                              const std::function<bool()>& done) {
  actor.post(work);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    std::atomic<int> answer{-1};
    Clock::time_point seen;
    actor.post([&] {
      const bool holds = done();
      seen = Clock::now();
      answer = holds ? 1 : 0;
    });
    while (answer == -1) std::this_thread::sleep_for(std::chrono::microseconds(20));
    if (answer == 1) return seen;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return std::nullopt;
}

double secondsUntil(Clock::time_point start, std::optional<Clock::time_point> end) {
  return std::chrono::duration<double>(end.value_or(Clock::now()) - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ide_settings_bench <path of Velmora> [runs]\n");
    return 2;
  }
  const std::string engine = fs::canonical(argv[1]).string();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  const bench::Scratch scratch("ide-settings-bench");
  const fs::path home = scratch.root;
  ::setenv("HOME", home.c_str(), 1);
  const fs::path root = makeProject(home / "Projects/pc");
  const std::string cache = (home / "cache.json").string();

  EngineCommandRunner runner;
  const auto runEngine = [&](const std::vector<std::string>& arguments, std::optional<std::string> input = {}) {
    EngineCommandRunRequest request;
    request.executableURL = engine;
    request.arguments = arguments;
    request.standardInput = std::move(input);
    request.timeoutSeconds = 60;
    const auto start = Clock::now();
    const auto result = runner.run(request);
    if (!result) std::fprintf(stderr, "engine run failed: %s\n", describe(result.error()).c_str());
    return seconds(start);
  };
  ProcessScannerClient scanner(std::make_shared<EngineCommandRunner>());
  const auto discover = [&] {
    auto snapshot = scanner.discoverExactIDEProject(engine, cache, root.string());
    return snapshot && snapshot->entries.size() == 1 ? std::optional(snapshot->entries.front()) : std::nullopt;
  };

  ThreadMainActor actor;
  std::shared_ptr<AppStore> store;
  actor.post([&] {
    AppStoreDependencies d;
    d.actor = &actor;
    d.userDefaults = std::make_shared<UserDefaults>(home / "Library/Preferences/com.dunmere.velmora.json");
    d.localWorkspaceMode = true;
    d.environment = {{"HOME", home.string()}, {"VELMORA_CLI_PATH", engine}};
    d.homeDirectory = home.string();
    d.currentDirectory = home.string();
    store = AppStore::make(std::move(d));
  });
  auto entry = discover();
  if (!entry) {
    std::fprintf(stderr, "the fixture project was not discovered\n");
    return 1;
  }
  onActorUntil(actor, [&] { store->setIdeDiscoveryEntries({*entry}); }, [] { return true; });

  std::vector<double> envEngine, envApp, portEngine, portApp, rediscovery, vmEngine, vmApp, closeEngine, closeApp;
  const std::vector<std::string> environments{"uat", "local"};
  std::uint16_t port = 18080;
  for (int run = 0; run < runs; ++run) {
    const auto& environment = environments[run % 2];
    envEngine.push_back(runEngine(
        EngineCommandTemplate::buildSetApplicationEnvironmentCommand(root.string(), "Server", environment, "")));
    // The store sees what the engine wrote, so its choice is a change.
    entry = discover();
    onActorUntil(actor, [&] { store->setIdeDiscoveryEntries({*entry}); }, [] { return true; });
    auto start = Clock::now();
    const auto envSaved = onActorUntil(
        actor, [&] { store->ideEngineSettings().setSelectedEnvironmentName(environments[(run + 1) % 2], *entry, ""); },
        [&] { return !store->ideEngineSettings().isEnvironmentSavePending(*entry); });
    envApp.push_back(secondsUntil(start, envSaved));

    port = static_cast<std::uint16_t>(port + 2);
    portEngine.push_back(
        runEngine(EngineCommandTemplate::buildSetApplicationPortCommand(root.string(), "Server", port, "")));
    start = Clock::now();
    entry = discover();
    rediscovery.push_back(seconds(start));
    onActorUntil(actor, [&] { store->setIdeDiscoveryEntries({*entry}); }, [] { return true; });
    port = static_cast<std::uint16_t>(port + 2);
    start = Clock::now();
    const auto portSaved = onActorUntil(
        actor, [&] { store->ideEngineSettings().setApplicationPort(port, entry->withApplicationName("Server"), ""); },
        [&] { return !store->ideEngineSettings().isApplicationPortSavePending(*entry); });
    portApp.push_back(secondsUntil(start, portSaved));
    onActorUntil(actor, [] {}, [&] {
      for (const auto& live : store->ideDiscoveryEntries()) entry = live;
      return true;
    });

    // The VM arguments: the revision first (not timed), then one save on each side.
    IDEApplicationVMArgumentsClient client(std::make_shared<EngineCommandRunner>());
    auto snapshot = client.inspect(engine, root.string(), "Server", "", 20);
    if (!snapshot) break;
    start = Clock::now();
    snapshot = client.save(engine, root.string(), "Server", snapshot->revision,
                           snapshot->vmArguments + " -Dbench=" + std::to_string(run), std::nullopt, "", 20);
    vmEngine.push_back(seconds(start));
    if (!snapshot) break;
    // The store's save is measured from the call to its result.
    start = Clock::now();
    std::atomic<bool> saved{false};
    const auto revision = snapshot->revision;
    const auto arguments = snapshot->vmArguments + " -Dapp=" + std::to_string(run);
    actor.post([&] {
      (void)startTask(actor, [&, revision, arguments](TaskHandle task) -> Async<void> {
        return [](AppStore& s, TaskHandle t, std::string a, std::string r, IdeDiscoveryEntry e,
                  std::atomic<bool>& done) -> Async<void> {
          (void)co_await s.ideEngineSettings().saveApplicationVMArguments(t, a, r, std::nullopt, e, "");
          done = true;
        }(*store, task, arguments, revision, *entry, saved);
      });
    });
    while (!saved) std::this_thread::sleep_for(std::chrono::microseconds(20));
    vmApp.push_back(seconds(start));
  }
  // Close IDE of a project whose Studio is not running: a bundle the engine accepts, no process of it.
  const std::string ide = (home / "Zedorizid Studio.app").string();
  write(fs::path(ide) / "Contents/MacOS/idea", "#!/bin/sh\n");
  fs::permissions(fs::path(ide) / "Contents/MacOS/idea", fs::perms::owner_all);
#if defined(__aarch64__)
  const char* arch = "aarch64";
#else
  const char* arch = "x86_64";
#endif
  write(fs::path(ide) / "Contents/Resources/product-info.json",
        std::string(R"({"name": "Zedorizid Studio", "productCode": "IC", "launch": [{"os": "macOS", "arch": ")") +
            arch + R"(", "launcherPath": "../MacOS/idea"}]})");
  auto fields = entry->fields();
  fields.runtimeMetadata = IdeDiscoveryRuntimeMetadata{};
  fields.runtimeMetadata->ide = IdeRuntimeMetadata{};
  fields.runtimeMetadata->ide->appPath = ide;
  const IdeDiscoveryEntry studioEntry(fields);
  for (int run = 0; run < runs; ++run) {
    closeEngine.push_back(runEngine({"dispatch", "stop-ide", "--project-root", root.string(), "--application-name",
                                     "Server", "--force-close-ide-on-timeout", "true", "--ide-app-path", ide}));
    const auto start = Clock::now();
    const auto closed = onActorUntil(
        actor, [&] { store->ideSessions().closeIDE(studioEntry, "", false); },
        [&] { return store->ideSessions().closingIDEKeys().empty(); });
    closeApp.push_back(secondsUntil(start, closed));
  }
  // A Close press to the fake engine's first action, on a store of its own.
  std::vector<double> pressToExec;
  if (argc > 3) {
    const fs::path scripts = home / "fake-engine";
    fs::create_directories(scripts);
    ::setenv("FAKE_ENGINE_SCRIPT_DIR", scripts.c_str(), 1);
    const fs::path started = home / "started";
    write(scripts / "dispatch", "pid-file:" + started.string() + "\nexit:0\n");
    std::shared_ptr<AppStore> fake;
    actor.post([&] {
      AppStoreDependencies d;
      d.actor = &actor;
      d.userDefaults = std::make_shared<UserDefaults>(home / "Library/Preferences/fake.json");
      d.localWorkspaceMode = true;
      d.environment = {{"HOME", home.string()}, {"VELMORA_CLI_PATH", fs::canonical(argv[3]).string()}};
      d.homeDirectory = home.string();
      d.currentDirectory = home.string();
      fake = AppStore::make(std::move(d));
    });
    for (int run = 0; run < runs; ++run) {
      fs::remove(started);
      std::atomic<std::int64_t> pressedAt{0};
      onActorUntil(
          actor,
          [&] {
            pressedAt = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
            fake->ideSessions().closeIDE(studioEntry, "", false);
          },
          [&] { return fake->ideSessions().closingIDEKeys().empty(); });
      struct stat st {};
      if (::stat(started.c_str(), &st) != 0) continue;
      const auto ranAt = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000;
      pressToExec.push_back(static_cast<double>(ranAt - pressedAt) / 1e6);
    }
    // The store goes on the actor, and the pointer with it: this block's own copy ends right here.
    actor.post([gone = std::move(fake)]() mutable { gone.reset(); });
  }
  if (!pressToExec.empty())
    std::printf("Close IDE press to the engine's first action: %.4f s\n", median(pressToExec));
  // Milliseconds with two decimals: the saves take a few milliseconds, so their ratios need them.
  const auto ms = [&](const std::vector<double>& runs) { return median(runs) * 1000; };
  const auto ratio = [&](const std::vector<double>& app, const std::vector<double>& engine) {
    return median(engine) > 0 ? median(app) / median(engine) : 0.0;
  };
  std::printf("environment save: engine %.2f ms, app %.2f ms (%.2fx; target <= 1.1x)\n", ms(envEngine), ms(envApp),
              ratio(envApp, envEngine));
  std::printf("port save: engine %.2f ms, app %.2f ms (%.2fx; target <= 1.1x; its exact rediscovery alone %.2f ms)\n",
              ms(portEngine), ms(portApp), ratio(portApp, portEngine), ms(rediscovery));
  std::printf("VM arguments save: engine %.2f ms, app %.2f ms (%.2fx)\n", ms(vmEngine), ms(vmApp),
              ratio(vmApp, vmEngine));
  std::printf("Close IDE (no Studio running): engine %.2f ms, app %.2f ms\n", ms(closeEngine), ms(closeApp));
  actor.post([&] {
    store.reset();
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  fs::remove_all(home);
  return 0;
}
