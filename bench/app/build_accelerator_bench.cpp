// The Build Accelerator observer pool over many projects, and the cost of decoding its output:
// 1. 200 watched projects on the fake engine (each batch process answers each of its targets once
//    and stays): the batch processes started and the time until every watcher heard its project;
//    then a membership burst (10 leave, 10 join within the settling pause): the generations and
//    processes it costs;
// 2. the batch decoder over 10,000 observation lines of 200 targets: CPU time, as the share of one
//    core that 10,000 lines a second would take.
// Run: build_accelerator_bench <path of fake_engine>.

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "workspace_client/build_accelerator_observation.hpp"
#include "workspace_client/build_accelerator_observer_pool.hpp"

namespace {

using namespace velmora::mac;
using Clock = std::chrono::steady_clock;

// The root goes into the JSON as it is, so it must need no escaping. It may also be a placeholder,
// as in the fake engine's script.
std::string reportJSON(const std::string& root) {
  return R"({"schema_version":"build_accelerator.v2","project_root":")" + root +
         R"(","effective_enabled":false,"phase":"stopped","strategy":"lazy","ready":false,"healthy":false,)"
         R"("fallback_active":false,"fs_needs_rescan":true,"fs_changed_count":0,"fs_deleted_count":0,)"
         R"("project_lock_owned":false,"broker_fence_owned":false,"compiler_preload_managed":false,)"
         R"("compiler_preload_disabled":false,"guidance_managed":true,"recovery_pending":false,"changed":false,)"
         R"("dry_run":false,"warning_codes":["not_started"],"message":"Broker starts with the first Build"})";
}

// Counts the calling thread alone, so time spent waiting or on other threads is left out. The work
// to be measured must run on the thread that calls it.
double cpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One watcher of one project on a thread of its own. The thread keeps `this`, so the object must
// not move, which is why main holds each by unique_ptr. It copies the engine and root, since the
// constructor's arguments may be temporaries, and refers to the pool, which must live longer.
struct Watch {
  std::stop_source stop;
  std::atomic<int> heard{0};
  std::thread thread;
  Watch(BuildAcceleratorObserverPool& pool, const std::string& engine, const std::string& root) {
    thread = std::thread([this, &pool, engine, root] {
      (void)pool.watch(engine, root, "Server", "/opt/idea.app", static_cast<std::int32_t>(::getpid()),
                       [this](const BuildAcceleratorWatchResult& r) {
                         // Failed results are not counted, so `heard` means that a real report
                         // arrived.
                         if (r) ++heard;
                       },
                       stop.get_token());
    });
  }
  // The stop comes first: joining before it would wait for a watch that nobody has told to end.
  ~Watch() {
    stop.request_stop();
    thread.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: build_accelerator_bench <fake_engine>\n");
    return 2;
  }
  const std::string engine = argv[1];
  // The two @ markers stand where each target's id and root belong, so one script can answer for
  // all 200 projects.
  const std::string line = "{\"schema_version\":\"build_accelerator_observation.v1\",\"target_id\":\"@TARGET_ID@\","
                           "\"report\":" + reportJSON("@PROJECT_ROOT@") + "}\\n";
  ::setenv("FAKE_ENGINE_ACTIONS", ("out-each-target:" + line + "\nsleep:600000").c_str(), 1);

  std::atomic<int> processes{0};
  BuildAcceleratorObserverPool pool(std::chrono::seconds(30),
                                    [&](const std::string& executable,
                                        const std::vector<BuildAcceleratorObservationTarget>& targets,
                                        std::int32_t parent, const BuildAcceleratorObserverPool::ObservationHandler& handler,
                                        std::stop_token stop) {
                                      // The runner counts the start and then hands everything on
                                      // to the pool's normal runBatch, so the count does not
                                      // change what is run.
                                      ++processes;
                                      return BuildAcceleratorObserverPool::runBatch(executable, targets, parent,
                                                                                    handler, std::move(stop));
                                    });
  // `from` limits the check to the later entries, so the burst can wait for the joined watchers
  // alone.
  const auto allHeard = [](const std::vector<std::unique_ptr<Watch>>& watches, int times, std::size_t from = 0) {
    for (std::size_t i = from; i < watches.size(); ++i)
      if (watches[i]->heard < times) return false;
    return true;
  };
  // Declared after the pool, so on any way out the watchers are joined before the pool is
  // destroyed.
  std::vector<std::unique_ptr<Watch>> watches;
  const auto start = Clock::now();
  for (int i = 0; i < 200; ++i) watches.push_back(std::make_unique<Watch>(pool, engine, "/w/p" + std::to_string(i)));
  // Checked every 2 ms, so the printed time may be late by about that much. The wait is given up
  // after 60 seconds.
  while (!allHeard(watches, 1) && Clock::now() - start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double first = std::chrono::duration<double>(Clock::now() - start).count();
  // Generations begun within a settling pause end there without a process.
  std::printf("200 watches: %d batch processes, %llu generations begun, every watcher heard its project after %.3f s\n",
              processes.load(), static_cast<unsigned long long>(pool.generationCount()), first);

  // A burst: 10 leave and 10 join within the settling pause.
  const auto generations = pool.generationCount();
  const int before = processes;
  const auto burst = Clock::now();
  // Removes p0 to p9. Each destructor waits for its thread, so the time for leaving is part of the
  // burst's.
  watches.erase(watches.begin(), watches.begin() + 10);
  for (int i = 200; i < 210; ++i) watches.push_back(std::make_unique<Watch>(pool, engine, "/w/p" + std::to_string(i)));
  // After the erase and the joins there are again 200 entries, so the check starts at index 190,
  // the first that joined.
  while (!allHeard(watches, 1, watches.size() - 10) && Clock::now() - burst < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double settled = std::chrono::duration<double>(Clock::now() - burst).count();
  std::printf("burst of 10 leaves and 10 joins: %llu generations begun, %d new batch processes (one restart is 7), "
              "the joined heard after %.3f s\n",
              static_cast<unsigned long long>(pool.generationCount() - generations), processes - before, settled);
  // Ends all watchers before the decoding starts, so they do not compete with it for the
  // processor.
  watches.clear();

  // Decoding 10,000 lines of 200 targets.
  std::vector<BuildAcceleratorObservationTarget> targets;
  std::string chunk;
  // The ids t0 to t199 appear both in the target list and in the lines, so every line belongs to a
  // target the decoder knows.
  for (int i = 0; i < 200; ++i) {
    const std::string root = "/w/p" + std::to_string(i);
    targets.push_back({"t" + std::to_string(i), root, "Server", "/opt/idea.app"});
    chunk += "{\"schema_version\":\"build_accelerator_observation.v1\",\"target_id\":\"t" + std::to_string(i) +
             "\",\"report\":" + reportJSON(root) + "}\n";
  }
  BuildAcceleratorBatchDecoder decoder(targets);
  const double cpu = cpuSeconds();
  std::size_t decoded = 0;
  // 50 rounds of 200 lines make the 10,000. The chunk ends with a line break, so no line is split
  // between two calls.
  for (int round = 0; round < 50; ++round) {
    const auto observations = decoder.append(chunk);
    if (!observations) {
      std::fprintf(stderr, "decoding failed: %s\n", describe(observations.error()).c_str());
      return 1;
    }
    decoded += observations->size();
  }
  const double spent = cpuSeconds() - cpu;
  // CPU seconds per line, times 10,000 lines a second, times 100 for percent: 0.2 s for 10,000
  // lines prints 20.00 %. The bytes per line are an average, as the longer ids and roots make some
  // lines longer.
  std::printf("decoded %zu lines (%zu bytes each) in %.3f CPU-s: %.2f %% of one core at 10,000 lines a second\n",
              decoded, chunk.size() / 200, spent, spent / static_cast<double>(decoded) * 10000 * 100);
  return 0;
}
