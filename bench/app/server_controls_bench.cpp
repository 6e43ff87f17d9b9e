// The store's server controls state for 100 project rows (the question every card and the command
// grid ask on each published scan), against the wall time of one `scan-processes` run of the
// engine; the target is under 1 % of the scan. Run: server_controls_bench <path of Velmora> [runs].
// Medians are printed.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "../scratch_dir.hpp"
#include "store/app_store.hpp"
#include "support/main_actor.hpp"

namespace {

using namespace velmora::mac;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sorts its own copy, so the caller's samples keep their order. An even count gives the larger of
// the two middle values: 20 passes give v[10], the 11th smallest. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 100 projects, each with one running server that has an exact instance.
std::vector<IdeDiscoveryEntry> rows() {
  std::vector<IdeDiscoveryEntry> out;
  for (int i = 0; i < 100; ++i) {
    IdeDiscoveryEntry::Fields f;
    f.id = "row-" + std::to_string(i);
    f.displayName = "Project " + std::to_string(i);
    f.productName = "PolicyCenter";
    f.applicationName = "Server";
    f.availableApplications = {"Server"};
    // The same path that scan() puts in projectHint for the same i, so row i and process i name
    // one project; change the two together.
    f.projectRoot = "/Users/ada/work/row-" + std::to_string(i);
    out.emplace_back(std::move(f));
  }
  return out;
}

ProcessScanSnapshot scan() {
  ProcessScanSnapshot s;
  s.schemaVersion = "process_scan.v1";
  s.mode = "read_only";
  s.platform = "macos";
  s.safety = {true, 0, false, true};
  for (std::uint32_t i = 0; i < 100; ++i) {
    ProcessScanEntry e;
    e.pid = 2000 + i;
    e.kind = ProcessScanKind::of(ProcessScanKind::Case::zedorizidServer);
    e.confidence = ProcessScanConfidence::high;
    e.displayName = "java";
    e.executable = "/jdk/bin/java";
    e.commandRedacted = "<redacted>";
    e.projectHint = "/Users/ada/work/row-" + std::to_string(i);
    // The instance id is one letter from a to f written 64 times, which keeps it to hex digits: i
    // = 1 and i = 7 both give b. Such processes still differ in pid and projectHint.
    e.evidence = {{"application_name", ProcessEvidenceStrength::strong, "Server"},
                  {"process_instance_id", ProcessEvidenceStrength::strong, std::string(64, 'a' + i % 6)}};
    e.serverStatus = ServerProcessStatus::fromWireName("ready");
    s.processes.push_back(std::move(e));
  }
  // Going through the encoded form means the store is given a snapshot the decoder accepted; the
  // dereference relies on that decode succeeding.
  return *ProcessScanSnapshot::decode(s.encode());
}

// The time covers starting the shell and the engine as well as the scan. The quotes let the path
// hold spaces, but it must not hold a single quote.
double scanRun(const std::string& engine) {
  const std::string command = "'" + engine + "' scan-processes --max-results 512 >/dev/null";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::abort();
  return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: server_controls_bench <path of Velmora> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  const bench::Scratch scratch("velmora-controls-bench");
  const std::string home = scratch.root.string();
  ThreadMainActor actor;
  std::shared_ptr<AppStore> store;
  // Blocks until the work has run, so capturing `work` and `done` by reference is sound. Called
  // from the actor's own thread, it would wait forever for work that thread has to run.
  const auto onActor = [&](const std::function<void()>& work) {
    std::promise<void> done;
    actor.post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  };
  AppStoreDependencies d;
  d.actor = &actor;
  d.userDefaults = std::make_shared<UserDefaults>(home + "/defaults.json");
  d.localWorkspaceMode = true;
  d.environment = {{"HOME", home}, {"VELMORA_CLI_PATH", argv[1]}};
  d.processName = "VelmoraMac";
  d.homeDirectory = home;
  d.currentDirectory = home;
  const auto entries = rows();
  std::vector<double> passes;
  std::size_t enabled = 0;
  onActor([&] {
    store = AppStore::make(std::move(d));
    store->setIdeDiscoveryEntries(entries);
    store->processPresentation.set(OverviewProcessPresentation(scan()));
    // The views hold the rows already; only the question is timed.
    const auto shown = store->discovery().overviewIDEs();
    // The sum of primaryEnabled is printed at the end, so the timed calls have a result in use and
    // can't be optimised away.
    for (int r = 0; r < runs; ++r) {
      const auto start = Clock::now();
      for (const auto& entry : shown) enabled += store->serverLifecycle().overviewServerLifecycleControlsState(entry)->primaryEnabled;
      passes.push_back(seconds(start));
    }
    // Released on the actor's thread, where it was made and used, and while that actor still
    // exists.
    store.reset();
  });
  std::vector<double> scans;
  // The scans start after the store is gone, so the two measurements don't compete for the
  // machine.
  for (int r = 0; r < 5; ++r) scans.push_back(scanRun(argv[1]));
  std::printf("controls state of %zu rows: %.3f ms; scan-processes: %.1f ms; share %.3f %% (%zu)\n", entries.size(),
              median(passes) * 1e3, median(scans) * 1e3, 100.0 * median(passes) / median(scans), enabled % 10);
  return 0;
}
