// A press on a project's Build to the engine's start, through the store on the manual main actor
// and the fake engine: the project wants the Build Accelerator (its exact Application and IDE are
// selected), so the press passes the selection check and the foreground fence (nothing to wait for)
// and then the lifecycle fence (which answers at once). Measured to the fake engine's first act
// (its call count, written as it starts), seen by turning the actor and looking for the file
// without pause, so the fake engine's own start-up is included.
// Run: project_build_press_bench [presses] (the tests' fake engine).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace {

using namespace velmora::mac;

std::string event(const std::string& phase) {
  return "err:VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"" + phase +
         "\"}\\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::atoi(argv[1]) : 21;
  testing::StoreHarness h;
  h.script("inspect-application-agents-guidance",
           {"out:" + testing::agentsGuidanceCatalogJSON("@PROJECT_ROOT@", "Server", true)});
  h.script("set-build-accelerator",
           {"out:" + testing::buildAcceleratorIdleReportJSON("@PROJECT_ROOT@", {{"requested_enabled", "true"}})});
  h.script("run-project-build-task", {event("started"), event("completed"), "exit:0"});
  h.defaults->set("dryRun", true);  // no automatic accelerator work beside the presses
  testing::DiscoveryEntryJSON project;
  project.id = "p";
  project.root = "/w/p";
  project.ideAppPath = "/opt/idea.app";
  h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
  h.answer("discover-ides", testing::discoverySnapshotJSON({testing::discoveryEntryJSON(project)}));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  auto dependencies = h.dependencies();
  dependencies.buildAcceleratorAvailable = true;
  auto& store = h.make(std::move(dependencies));
  store.startProcessPolling("/w/p", "Server");
  const auto entry = [&] { return store.discovery().projectsIDEs().front(); };
  if (!h.runUntilAdvancing(
          [&] {
            return !store.discovery().projectsIDEs().empty() && store.discovery().isIDEActionable(entry()) &&
                   store.buildAccelerator().buildAcceleratorAppliedValues().contains("/w/p") && !store.buildAccelerator().isBuildAcceleratorUpdating(entry());
          },
          std::chrono::seconds(1))) {
    std::fprintf(stderr, "the project never became actionable\n");
    return 1;
  }
  std::vector<double> latencies;
  for (int i = 1; i <= presses; ++i) {
    const auto start = std::chrono::steady_clock::now();
    store.projectBuilds().runIDEProjectBuildTask(IDEProjectBuildTask::build, entry(), false);
    while (h.calls("run-project-build-task") < i) {
      h.actor.runUntilIdle();
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
        std::fprintf(stderr, "press %d reached no engine (%s)\n", i, store.statusText().c_str());
        return 1;
      }
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!h.runUntil(
            [&] { return store.projectBuilds().ideProjectBuildTasks().empty() && !store.foreground().isRunning(); },
            10))
      return 1;
  }
  const auto args = h.arguments("run-project-build-task", 1);
  const auto on = std::ranges::find(args, "--build-accelerator");
  std::sort(latencies.begin(), latencies.end());
  std::printf("%d presses, Build Accelerator %s: median %.2f ms, min %.2f ms, max %.2f ms\n", presses,
              on != args.end() && on + 1 != args.end() ? (on + 1)->c_str() : "?", latencies[latencies.size() / 2],
              latencies.front(), latencies.back());
  return 0;
}
