// The store while one SQL apply job is active, against the same store idle: the app's own CPU per
// second of polling (target: within 1.2 times idle, plus one `sql-apply-status` run a second), and
// a clone writing 1,000 progress lines a second (target: no turn of the main actor over 16 ms).
// Run: sql_apply_poll_bench [seconds]. The store runs on the virtual clock of the tests' harness;
// the engine is the fake engine, its runs counted as children.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runner/engine_command_runner.hpp"
#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace {

using namespace velmora::mac;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace T = velmora::mac::testing;

double selfCPUSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string status(const std::string& phase) {
  return R"({"project_root":"/w/p","bundle":"mini","phase":")" + phase +
         R"(","current_index":1,"total_scripts":5,"updated_at_unix_ms":5,"cancel_requested":false})";
}

// The app's CPU over `seconds` polled seconds, and how many status runs they made.
std::pair<double, int> pollFor(T::StoreHarness& h, int seconds) {
  const int runsBefore = h.calls("sql-apply-status");
  const double before = selfCPUSeconds();
  for (int s = 0; s < seconds; ++s) {
    h.advance(1s);
    h.actor.runUntil([] { return false; }, 40ms);
  }
  return {selfCPUSeconds() - before, h.calls("sql-apply-status") - runsBefore};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
  T::StoreHarness h;
  if (!h.makePollingProject("/w/p", T::discoveryEntryJSON("p", "/w/p"))) {
    std::fprintf(stderr, "the store never started polling\n");
    return 1;
  }
  auto& store = *h.store;
  h.actor.runUntil([] { return false; }, 500ms);
  const auto [idle, idleRuns] = pollFor(h, seconds);
  h.answer("sql-apply-status", status("running"));
  store.sql().storeSQLApplyStatus(*SqlController::decodeSQLApplyStatus(status("running")),
                                  SqlController::sqlApplyJobKey("/w/p", "mini"));
  const auto [active, runs] = pollFor(h, seconds);
  // What one bare status run costs the app (the runner alone, no store), for the "plus one run" part.
  EngineCommandRunner runner;
  EngineCommandRunRequest request;
  request.executableURL = T::fakeEngine();
  request.arguments = {"sql-apply-status", "--project-root", "/w/p", "--bundle", "mini", "--pretty"};
  request.timeoutSeconds = 20;
  const double bareBefore = selfCPUSeconds();
  for (int i = 0; i < seconds; ++i) (void)runner.run(request);
  const double perRun = (selfCPUSeconds() - bareBefore) / seconds;
  const double idlePerSecond = idle / seconds, activePerSecond = active / seconds;
  std::printf("idle: %.2f ms CPU/s; one active job: %.2f ms CPU/s with %.2f status runs/s; target <= 1.2 x idle + "
              "one bare run (%.2f ms) = %.2f ms CPU/s\n",
              idlePerSecond * 1000, activePerSecond * 1000, static_cast<double>(runs) / seconds, perRun * 1000,
              (1.2 * idlePerSecond + perRun) * 1000);
  (void)idleRuns;

  // A clone whose engine writes 1,000 progress lines in a second.
  const auto lines = h.scripts / "progress-lines";
  {
    std::string script;
    for (int i = 0; i < 1000; ++i)
      script += R"(err:{"schema_version":"clone_project_progress.v1","phase":"copying","message":"Copying files","percent":)" +
                std::to_string(i / 10) + "}\\n\nsleep:1\n";
    script += "out:" + std::string(R"({"schema_version":"clone_project.v1","dry_run":false,"cancelled":true,)") +
              R"("source_project_root":"/w/p","target_project_root":"/w/p_1","copied":false,"message":"x"})" +
              "\nexit:0\n";
    T::writeFile(h.scripts / "clone-project", script);
  }
  const auto entry = store.ideDiscoveryEntries().front();
  store.projectClone().cloneProject(entry, false);
  double worst = 0;
  int updates = 0;
  std::optional<ProjectCloneProgressState> last;
  const auto until = Clock::now() + 20s;
  while (!store.projectClone().cloningProjectKeys().empty() && Clock::now() < until) {
    const auto start = Clock::now();
    h.actor.runUntil([] { return true; }, 1ms);
    worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (store.projectClone().cloneProgress(entry) != last) {
      last = store.projectClone().cloneProgress(entry);
      ++updates;
    }
  }
  std::printf("clone progress: %d row updates seen, longest main-actor turn %.2f ms (target <= 16 ms)\n", updates,
              worst);
  return 0;
}
