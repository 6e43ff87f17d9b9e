// A project's Build through the app's store against the built engine's `run-project-build-task
// --task build --project-root … --application-name Server` run directly, on the engine tests'
// fixture project with the tests' fake gwb as its wrapper (a 0 s build), interleaved round by round.
// The engine binds a Build's notification identity only to the sealed VelmoraMac as its direct
// parent, so this program runs itself as the executable of a sealed bundle (the contract tests'
// launcher), in pid and mount namespaces of its own with an empty tmpfs over the account's home; both
// sides run there, from the same process. The app's time runs from the call of the store's Build on
// its actor to the store having no Build task and no running action (looked at every 0.2 ms); the
// direct time is the engine child's, from spawn to exit. Before each timed run the process waits
// until it has no live child (the store's scan after a Build's end), so neither side overlaps the
// other. Two more sides split the difference: the engine run directly with the app's own arguments,
// with and without its lifecycle session. Prints the app's engine arguments, where its engine runs
// fall in its time, each side's median, the ratios and the load average.
// Run: project_build_app_bench [rounds].

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../latency_support.hpp"
#include "runner/engine_command_runner.hpp"
#include "store/app_store.hpp"
#include "support/cancel_markers.hpp"
#include "support/engine_fixtures.hpp"
#include "support/mac_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora::mac;
using Clock = std::chrono::steady_clock;

constexpr const char* kSignedRun = "VELMORA_BENCH_SIGNED_BUILD_RUN";

double ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The whole of a /proc file; empty once the process is gone.
std::string readProc(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// This process's live children, each as its pid and command line (words joined by spaces).
std::vector<std::string> liveChildren() {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = readProc(entry.path() / "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos || text.size() < close + 4) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid() || state == 'Z') continue;
    std::string words = readProc(entry.path() / "cmdline");
    std::ranges::replace(words, '\0', ' ');
    found.push_back(name + " " + words);
  }
  return found;
}

bool quiet() {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!liveChildren().empty()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int gwbCalls(const fs::path& root) {
  std::ifstream in(root / "fake-gwb.log");
  int count = 0;
  for (std::string line; std::getline(in, line);) count += line == "call";
  return count;
}

int measure(int rounds) {
  testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  const fs::path root = testing::writeFakeGwbBuildProject(dir.path() / "Projects/alpha");
  ThreadMainActor actor;
  std::shared_ptr<AppStore> store;
  AppStoreDependencies d = testing::sealedAppStoreDependencies(actor, dir.path());
  // The direct runs get the store's own environment.
  const std::map<std::string, std::string> environment = d.environment;
  testing::onActor(actor, [&] { store = AppStore::make(std::move(d)); });
  const auto found = testing::discoveredProject("alpha", root);
  if (!found) {
    std::fprintf(stderr, "the fixture's discovery entry did not decode\n");
    return 1;
  }
  const IdeDiscoveryEntry entry = *found;

  EngineCommandRunner runner;
  EngineCommandRunRequest direct;
  direct.executableURL = testing::engineBinary();
  direct.arguments = {"run-project-build-task", "--task",          "build", "--project-root", root.string(),
                      "--application-name",     "Server"};
  direct.environment = environment;
  direct.timeoutSeconds = 120;
  const auto runDirect = [&]() -> std::optional<double> {
    const int before = gwbCalls(root);
    const auto start = Clock::now();
    const auto result = runner.run(direct);
    const auto end = Clock::now();
    if (!result || gwbCalls(root) != before + 1) {
      std::fprintf(stderr, "the direct Build failed: %s\n",
                   result ? result->combinedOutput().c_str() : describe(result.error()).c_str());
      return std::nullopt;
    }
    return ms(start, end);
  };
  const auto runApp = [&]() -> std::optional<double> {
    const int before = gwbCalls(root);
    std::atomic<Clock::rep> started{0}, ended{0};
    actor.post([&] {
      started = Clock::now().time_since_epoch().count();
      store->projectBuilds().runIDEProjectBuildTask(IDEProjectBuildTask::build, entry, false);
    });
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (ended == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      testing::onActor(actor, [&] {
        if (started != 0 && store->projectBuilds().ideProjectBuildTasks().empty() && !store->foreground().isRunning())
          ended = Clock::now().time_since_epoch().count();
      });
    }
    std::string status;
    testing::onActor(actor, [&] { status = store->statusText(); });
    if (ended == 0 || !status.starts_with("Build completed in ") || gwbCalls(root) != before + 1) {
      std::fprintf(stderr, "the app's Build failed: %s\n", status.c_str());
      return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(Clock::duration(ended - started)).count();
  };

  std::printf("load average at start: %s, %u cores\n", bench::load_average().c_str(),
              std::thread::hardware_concurrency());
  // One untimed round warms both.
  if (!quiet() || !runDirect() || !quiet() || !runApp()) return 1;
  // Three more app Builds, untimed, with the engine runs the store starts watched every 0.5 ms: where
  // the app's time goes (each run's verb, first and last sight from the call).
  std::map<std::string, std::vector<double>> seenFrom, seenTo;
  std::string appArguments;
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> stop{false};
    std::map<std::string, std::pair<double, double>> seen;  // pid and command: first, last sight
    const auto call = Clock::now();
    std::thread watch([&] {
      while (!stop) {
        for (const auto& child : liveChildren()) {
          const double at = ms(call, Clock::now());
          auto [it, added] = seen.try_emplace(child, at, at);
          it->second.second = at;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    const bool built = quiet() && runApp();
    stop = true;
    watch.join();
    if (!built) return 1;
    std::vector<std::tuple<double, double, std::string>> children;
    for (const auto& [child, times] : seen) children.emplace_back(times.first, times.second, child);
    std::ranges::sort(children);
    std::map<std::string, int> count;
    for (const auto& [first, last, child] : children) {
      const std::string words = child.substr(child.find(' ') + 1);
      if (words.find("run-project-build-task") != std::string::npos) appArguments = words;
      const std::string program = words.substr(0, words.find(' '));
      // Only the engine's runs: a child not yet past its exec still shows this program's words.
      if (!program.ends_with("/Velmora")) continue;
      const auto verb = words.substr(program.size() + 1);
      std::string command = "Velmora " + verb.substr(0, verb.find(' '));
      command += " #" + std::to_string(++count[command]);
      seenFrom[command].push_back(first);
      seenTo[command].push_back(last);
    }
  }
  const auto middle = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("the app's engine child: %s\n", appArguments.empty() ? "(not seen)" : appArguments.c_str());
  for (const auto& [command, from] : seenFrom)
    std::printf("  child %-40s seen from %6.1f ms to %6.1f ms after the call (median of %zu)\n", command.c_str(),
                middle(from), middle(seenTo[command]), from.size());
  // The app's own words run directly from this process (its direct parent is still the sealed app),
  // each run with a fresh private marker folder and lifecycle session, as the store makes them: what
  // of the app's time is the engine's work for those options, not the store's.
  std::vector<std::string> appWords;
  {
    std::istringstream in(appArguments);
    for (std::string word; in >> word;) appWords.push_back(word);
  }
  if (appWords.size() < 2) {
    std::fprintf(stderr, "the app's engine child was not seen\n");
    return 1;
  }
  const CancelMarkerRoot markers = CancelMarkerRoot::forEnvironment(environment);
  // With `lifecycle` false, the lifecycle session's options (the project name, the session, the
  // parent) are left out: what the Build's notification identity costs the engine.
  const auto runAppWords = [&](bool lifecycle) -> std::optional<double> {
    EngineCommandRunRequest request = direct;
    request.executableURL = appWords.front();
    request.arguments.clear();
    for (auto word = appWords.begin() + 1; word != appWords.end(); ++word) {
      if (!lifecycle && (*word == "--project-name" || *word == "--lifecycle-session" || *word == "--native-parent-pid")) {
        if (++word == appWords.end()) break;
        continue;
      }
      request.arguments.push_back(*word);
    }
    const std::string marker = markers.makeMarkerPath("ProjectBuildCancel");
    if (!markers.writeCancelMarker(marker)) return std::nullopt;
    fs::remove(marker);
    const auto folder = fs::path(marker).parent_path();
    for (auto word = request.arguments.begin(); word + 1 < request.arguments.end(); ++word) {
      if (*word == "--cancel-file") word[1] = (folder / "cancel.marker").string();
      if (*word == "--lifecycle-session") {
        std::ifstream uuid("/proc/sys/kernel/random/uuid");
        std::getline(uuid, word[1]);
      }
    }
    request.cooperativeCancellationFile = (folder / "cancel.marker").string();
    const int before = gwbCalls(root);
    const auto start = Clock::now();
    const auto result = runner.run(request);
    const auto end = Clock::now();
    (void)markers.removeCancelFileDirectory((folder / "cancel.marker").string());
    if (!result || gwbCalls(root) != before + 1) {
      std::fprintf(stderr, "the Build with the app's arguments failed: %s\n",
                   result ? result->combinedOutput().c_str() : describe(result.error()).c_str());
      return std::nullopt;
    }
    return ms(start, end);
  };
  if (!quiet() || !runAppWords(true) || !quiet() || !runAppWords(false)) return 1;
  std::printf("direct:  %s %s\n", direct.executableURL.c_str(), [&] {
    std::string words;
    for (const auto& word : direct.arguments) words += (words.empty() ? "" : " ") + word;
    return words;
  }().c_str());

  std::vector<double> plain, unbound, words, app, ratios;
  for (int round = 0; round < rounds; ++round) {
    // The order turns each round, so no side always follows the same one's scan.
    const std::array<std::function<std::optional<double>()>, 4> sides{
        runDirect, [&] { return runAppWords(false); }, [&] { return runAppWords(true); }, runApp};
    std::array<double, 4> took{};
    for (int k = 0; k < 4; ++k) {
      const int side = (round + k) % 4;
      const auto t = quiet() ? sides[side]() : std::nullopt;
      if (!t) return 1;
      took[side] = *t;
    }
    plain.push_back(took[0]);
    unbound.push_back(took[1]);
    words.push_back(took[2]);
    app.push_back(took[3]);
    ratios.push_back(took[3] / took[0]);
  }
  const auto summary = [&](const char* side, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-46s median %6.1f ms (min %.1f, max %.1f, %zu runs)\n", side, v[v.size() / 2], v.front(),
                v.back(), v.size());
    return v[v.size() / 2];
  };
  const double medianDirect = summary("engine direct (plain words)", plain);
  const double medianUnbound = summary("engine direct (the app's words, no lifecycle)", unbound);
  const double medianWords = summary("engine direct (the app's words)", words);
  const double medianApp = summary("app (store Build)", app);
  std::printf("app / engine direct: %.3fx of the medians (%+.1f ms), median of the rounds' ratios %.3fx "
              "(target 1.1x, moonshot 1.02x)\n",
              medianApp / medianDirect, medianApp - medianDirect, middle(ratios));
  std::printf("app / engine with the app's words: %.3fx (%+.1f ms); the lifecycle options %+.1f ms; the other "
              "options %+.1f ms\n",
              medianApp / medianWords, medianApp - medianWords, medianWords - medianUnbound,
              medianUnbound - medianDirect);
  std::printf("load average at end: %s\n", bench::load_average().c_str());
  testing::onActor(actor, [&] {
    store->stopProcessPolling();
    store.reset();
  });
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (ActorTask::liveCount() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  if (std::getenv(kSignedRun)) return measure(rounds);
  testing::TempDir dir;
  const auto ran = testing::runThisBinaryAsTheSignedApp(dir.path(), {std::to_string(rounds)}, kSignedRun,
                                                        120 + rounds * 30, testing::privateNamespacesLauncher());
  std::fputs(ran.output.c_str(), stdout);
  if (!ran.ended) std::fprintf(stderr, "the sealed run did not start or end in time\n");
  return ran.exitedZero ? 0 : 1;
}
