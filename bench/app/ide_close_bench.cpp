// Close IDE of a running Studio through the app's store against the engine's "dispatch stop-ide"
// run directly: each round launches the tests' fake Studio natively for a fixture project whose
// start.sh names the bundle (the fake ends on SIGTERM), then closes it, the two sides interleaved.
// A side's time runs from the command (or the store's closeIDE) until the command has ended (the
// store's closingIDEKeys() is empty) and the Studio process has ended. Medians, their ratio and the
// load average are printed. The engine scans the machine and takes account-wide leases, so the
// bench runs itself again in private pid and mount namespaces with a tmpfs over the account's home
// (root only). Run: ide_close_bench [rounds].

#include <gtest/gtest.h>  // the fake Studio's child reports its start through gtest
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine_client/process_scanner_client.hpp"
#include "runner/engine_command_runner.hpp"
#include "store/app_store.hpp"
#include "support/fake_studio.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora::mac;
namespace vt = velmora::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kInsideMarker = "IDE_CLOSE_BENCH_PRIVATE_HOME";

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Gone or a zombie: the fake Studio is this program's child, so it stays unreaped once it ended.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Runs `work` on the actor, then waits on this thread until `done` holds there.
bool onActorUntil(ThreadMainActor& actor, const std::function<void()>& work, const std::function<bool()>& done) {
  actor.post(work);
  return waitFor([&] {
    std::atomic<int> answer{-1};
    actor.post([&] { answer = done() ? 1 : 0; });
    while (answer == -1) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return answer == 1;
  });
}

// Execs this program again in new pid and mount namespaces with a tmpfs over the account's home.
int rerunInPrivateNamespaces(int argc, char** argv) {
  const passwd* account = ::getpwuid(::geteuid());
  if (account == nullptr) return 2;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> words{"unshare", "-m", "--pid", "--fork", "--mount-proc", "sh", "-c",
                                 "mount -t tmpfs -o mode=0700 tmpfs \"$1\" || exit 125; shift; exec \"$@\"", "sh",
                                 account->pw_dir, self};
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  std::vector<char*> args;
  for (auto& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  ::setenv(kInsideMarker, "1", 1);
  ::execvp("unshare", args.data());
  std::perror("unshare");
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInsideMarker) == nullptr) {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "run as root: the engine runs in private pid and mount namespaces\n");
      return 2;
    }
    return rerunInPrivateNamespaces(argc, argv);
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const std::string engine = vt::engine_path().string();
  const vt::FakeStudio studio;
  vt::TempDir homeDir;
  const fs::path home = homeDir.path();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  // The fixture project: its Studio profile, a Server run configuration, start.sh naming the bundle.
  const fs::path root = studio.project("Projects/pc");
  vt::write_file_creating_parents(root / "modules/configuration/config/config.properties", "");
  vt::write_file_creating_parents(
      root / ".idea/workspace.xml",
      R"(<project version="4"><component name="RunManager"><configuration name="Server" type="Application" )"
      R"(factoryName="Application"><option name="MAIN_CLASS_NAME" )"
      R"(value="com.zedorizid.commons.jetty.GWServerJettyServerMain"/><module name="configuration"/>)"
      R"(<option name="VM_PARAMETERS" value="-Xmx512m -Dgw.port=18080 -DSTOP.PORT=18079 -Dgw.pc.env=local"/>)"
      R"(<method v="2"></method></configuration></component></project>)");
  vt::write_file(root / "start.sh", "IDEA_HOME=" + studio.bundle().string() + "\n");

  // The row the store closes: the project as the engine discovers it, its Studio the bundle.
  ProcessScannerClient scanner(std::make_shared<EngineCommandRunner>());
  auto snapshot = scanner.discoverExactIDEProject(engine, (home / "cache.json").string(), root.string());
  if (!snapshot || snapshot->entries.size() != 1) {
    std::fprintf(stderr, "the fixture project was not discovered\n");
    return 1;
  }
  auto fields = snapshot->entries.front().fields();
  if (!fields.runtimeMetadata) fields.runtimeMetadata = IdeDiscoveryRuntimeMetadata{};
  if (!fields.runtimeMetadata->ide) fields.runtimeMetadata->ide = IdeRuntimeMetadata{};
  fields.runtimeMetadata->ide->appPath = studio.bundle().string();
  const IdeDiscoveryEntry entry(fields);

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

  EngineCommandRunner runner;
  const std::vector<std::string> stopIDE{"dispatch",
                                         "stop-ide",
                                         "--project-root",
                                         root.string(),
                                         "--application-name",
                                         "Server",
                                         "--force-close-ide-on-timeout",
                                         "true",
                                         "--ide-app-path",
                                         studio.bundle().string()};
  int failures = 0;
  const auto closeDirectly = [&] {
    auto running = studio.launch_native(root);
    const pid_t pid = running->pid();
    EngineCommandRunRequest request;
    request.executableURL = engine;
    request.arguments = stopIDE;
    request.timeoutSeconds = 60;
    const auto start = Clock::now();
    const auto result = runner.run(request);
    const bool gone = waitFor([&] { return ended(pid); });
    const double took = seconds(start);
    if (!result || !gone) {
      ++failures;
      std::fprintf(stderr, "direct stop-ide failed (Studio %s): %s\n", gone ? "ended" : "still running",
                   result ? result->combinedOutput().c_str() : describe(result.error()).c_str());
    }
    return took;
  };
  const auto closeThroughStore = [&] {
    auto running = studio.launch_native(root);
    const pid_t pid = running->pid();
    const auto start = Clock::now();
    const bool closed = onActorUntil(
        actor, [&] { store->ideSessions().closeIDE(entry, "", false); },
        [&] { return store->ideSessions().closingIDEKeys().empty(); });
    const bool gone = waitFor([&] { return ended(pid); });
    const double took = seconds(start);
    std::string status, output;
    onActorUntil(actor, [] {}, [&] {
      status = store->statusText();
      output = store->output();
      return true;
    });
    if (!closed || !gone || !status.starts_with("IDE close completed in ")) {
      ++failures;
      std::fprintf(stderr, "Close IDE failed (Studio %s): %s\n%s\n", gone ? "ended" : "still running", status.c_str(),
                   output.c_str());
    }
    return took;
  };

  std::printf("load average before: %.2f\n", loadAverage());
  closeDirectly();  // warm: the engine's first run for this project and account
  closeThroughStore();
  std::vector<double> direct, app;
  for (int round = 0; round < rounds; ++round) {
    // Alternate which side goes first, so neither always follows the other.
    if (round % 2 == 0) {
      direct.push_back(closeDirectly());
      app.push_back(closeThroughStore());
    } else {
      app.push_back(closeThroughStore());
      direct.push_back(closeDirectly());
    }
  }
  const double engineMedian = median(direct), appMedian = median(app);
  std::printf("Close IDE of a running Studio, %d rounds: engine directly %.3f s, through the app %.3f s, "
              "ratio %.3f (target <= 1.1)\n",
              rounds, engineMedian, appMedian, engineMedian > 0 ? appMedian / engineMedian : 0);
  std::printf("load average after: %.2f; failed closes: %d\n", loadAverage(), failures);
  actor.post([&] { store.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return failures == 0 ? 0 : 1;
}
