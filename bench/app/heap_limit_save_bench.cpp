// A heap limit Save through the app (the sheet's request through the store and its VM arguments
// client) against the engine's `set-application-memory-limit` run directly, on a fixture project
// with the real engine; each save presents the revision the previous one returned. Target: the app
// within 1.1 times the direct run plus 10 ms. Run: heap_limit_save_bench [rounds]. Medians printed.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "project_config/application_sheets.hpp"
#include "store/app_store.hpp"
#include "support/fake_java.hpp"
#include "support/mac_test_support.hpp"
#include "views/launchable_project.hpp"

namespace {

using namespace velmora::mac;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace T = velmora::mac::testing;

// An even count gives the upper of the two middle values, and an empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The entry, revision and result holder are taken by value, so the coroutine owns them across its
// suspension; the store is a reference and must outlive the task. The outer optional stays empty
// until the save has finished, whether it succeeded or failed, so a filled one is the caller's
// sign of completion.
Async<void> saveThroughStore(AppStore& store, TaskHandle task, IdeDiscoveryEntry entry, std::string revision,
                             std::uint64_t bytes,
                             std::shared_ptr<std::optional<IDEEngineSettingsController::VMArgumentsResult>> out) {
  *out = co_await store.ideEngineSettings().saveApplicationVMArguments(task, "", revision,
                                                                       IDEApplicationMemoryLimitEdit{bytes}, entry, "");
}

// The engine's report on standard output, from spawn to exit.
std::string runDirect(const std::vector<std::string>& arguments) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeEnds[1], 1);
    ::close(pipeEnds[0]);
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  std::string out;
  char buffer[4096];
  // Reads to end of file before waiting for the child, since a child blocked on a full pipe would
  // never exit. End of file can arrive only because the parent has closed its own copy of the
  // write end.
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeEnds[0]);
  // The status is collected to reap the child but not examined; callers judge the run by whether
  // its output yields a revision.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// A plain text search, not a JSON parse: it takes the text between the first pair of quotes after
// the key's colon, so {"revision": "ab12"} gives ab12. The value must be a quoted string, and
// escapes are left as they stand. Without the key the answer is empty, which callers treat as
// failure.
std::string revisionOf(const std::string& report) {
  const auto at = report.find("\"revision\"");
  if (at == std::string::npos) return {};
  const auto open = report.find('"', report.find(':', at) + 1);
  return report.substr(open + 1, report.find('"', open + 1) - open - 1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  T::TempDir dir;
  T::ScopedEnv home{"HOME", dir.path().string()};
  T::makeFakeJdk(dir.path() / "jdk");
  const fs::path root = fs::canonical(dir.path()) / "Projects/pc";
  T::makeLaunchableProject(root, dir.path() / "jdk", T::freePortPair());
  ThreadMainActor actor;
  std::shared_ptr<AppStore> store;
  // The store is made, used and finally released on the actor; this thread only hands it work and
  // waits.
  T::onActor(actor, [&] {
    AppStoreDependencies d;
    d.actor = &actor;
    d.userDefaults = std::make_shared<UserDefaults>(dir.path() / "defaults.json");
    d.localWorkspaceMode = true;
    d.bundle = AppBundle::forExecutable(T::engineBinary());
    // The store is pointed at the same engine binary and home folder that the direct runs use, so
    // both sides do the same work.
    d.environment = {{"HOME", dir.path().string()}, {"VELMORA_CLI_PATH", T::engineBinary()}};
    d.processName = "VelmoraMac";
    d.homeDirectory = dir.path().string();
    d.currentDirectory = dir.path().string();
    store = AppStore::make(std::move(d));
  });
  IdeDiscoveryEntry::Fields f;
  f.id = "pc";
  f.applicationName = "Server";
  f.availableApplications = {"Server"};
  f.projectRoot = root.string();
  const IdeDiscoveryEntry entry(std::move(f));
  // Supplies the first revision; from here on, each save must present the one returned by the save
  // before it.
  const auto inspect = runDirect({T::engineBinary(), "inspect-application-vm-arguments", "--project-root",
                                  root.string(), "--application-name", "Server"});
  std::string revision = revisionOf(inspect);
  if (revision.empty()) {
    std::fprintf(stderr, "no revision from the engine: %s\n", inspect.c_str());
    return 1;
  }
  std::vector<double> app, direct, client;
  IDEApplicationVMArgumentsClient runnerClient(std::make_shared<EngineCommandRunner>());
  for (int i = 0; i < rounds; ++i) {
    // Each save in the run asks for a different limit. Round 0 sends 80.0 billion bytes through
    // the app, 80.5 directly and 80.7 through the client; round 1 starts at 81.0.
    const std::uint64_t bytes = 80'000'000'000ULL + static_cast<std::uint64_t>(i) * 1'000'000'000ULL;
    auto out = std::make_shared<std::optional<IDEEngineSettingsController::VMArgumentsResult>>();
    const auto start = Clock::now();
    T::onActor(actor, [&] {
      (void)startTask(actor, [&, out, revision, bytes](TaskHandle task) {
        return saveThroughStore(*store, task, entry, revision, bytes, out);
      });
    });
    T::waitOnActor(actor, [&] { return out->has_value(); }, 60s, 1ms);
    // The figure includes handing the task to the actor and noticing its result from this thread,
    // not just the engine's run.
    app.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // An empty outer optional means no result arrived before the wait ended; an empty inner one
    // means the save itself failed. The order of the tests matters, as the second dereferences the
    // first.
    if (!*out || !**out) {
      std::fprintf(stderr, "the save through the app failed\n");
      return 1;
    }
    revision = (**out)->revision;
    const auto started = Clock::now();
    const auto report = runDirect({T::engineBinary(), "set-application-memory-limit", "--project-root",
                                   root.string(), "--application-name", "Server", "--expected-revision", revision,
                                   "--max-heap-bytes", std::to_string(bytes + 500'000'000ULL)});
    // Taken before the report is searched, so extracting the revision is not counted.
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    revision = revisionOf(report);
    if (revision.empty()) {
      std::fprintf(stderr, "the direct save failed: %s\n", report.c_str());
      return 1;
    }
    // The store's client alone, on this thread: the runner's share of the difference.
    const auto clientStart = Clock::now();
    const auto viaClient = runnerClient.save(T::engineBinary(), root.string(), "Server", revision, "",
                                             IDEApplicationMemoryLimitEdit{bytes + 700'000'000ULL}, "", 20);
    client.push_back(std::chrono::duration<double, std::milli>(Clock::now() - clientStart).count());
    if (!viaClient) {
      std::fprintf(stderr, "the client's save failed\n");
      return 1;
    }
    // Closes the chain: the next round's save through the app presents this revision.
    revision = viaClient->revision;
  }
  // A direct median of 100 ms gives a bound of 120 ms. The verdict is only printed; going over it
  // does not change the exit code.
  const double a = median(app), d = median(direct);
  std::printf("heap limit save: through the app %.1f ms, the store's client alone %.1f ms, direct %.1f ms; bound 1.1 x "
              "direct + 10 = %.1f ms (%s)\n",
              a, median(client), d, 1.1 * d + 10, a <= 1.1 * d + 10 ? "within" : "over");
  T::onActor(actor, [&] { store.reset(); });
  // The actor is destroyed when main returns, so tasks still alive after the store's release get
  // time to finish first.
  T::waitOnActor(actor, [] { return ActorTask::liveCount() == 0; }, 20s);
  return 0;
}
