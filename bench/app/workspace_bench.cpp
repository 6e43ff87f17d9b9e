// The workspace frame's overhead and the store's settings reconciliation:
// 1. `set-lightweight-ide` through the engine client on the fake engine (spawn, capture, decode,
//    check) against the runner's bare run of the same fake and report; runs alternate, medians;
// 2. the Lightweight IDE and Minimal UI Theme reconciliation after a discovery of 200 projects
//    with nothing to change, on the main actor, and the engine runs it started (none wanted).
// Run: workspace_bench <path of fake_engine> [runs].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_client/process_scanner_client.hpp"
#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velmora::mac;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: workspace_bench <fake_engine> [runs]\n");
    return 2;
  }
  const std::string fake = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string report = testing::lightweightIDEReportJSON("/w/p", true);
  ::setenv("FAKE_ENGINE_ACTIONS", ("out:" + report).c_str(), 1);

  auto runner = std::make_shared<EngineCommandRunner>();
  ProcessScannerClient client(runner);
  std::vector<double> framed, bare;
  for (int i = 0; i < runs; ++i) {
    {
      const auto start = Clock::now();
      const auto r = client.setLightweightIDE(fake, "/w/p", "/opt/Studio.app", true, false, 12);
      framed.push_back(seconds(start));
      if (!r || !r->confirmsUpdate(true, false, "/w/p")) {
        std::fprintf(stderr, "frame run failed\n");
        return 1;
      }
    }
    {
      const auto start = Clock::now();
      EngineCommandRunRequest request;
      request.executableURL = fake;
      request.arguments = ProcessScannerClient::setLightweightIDEArguments("/w/p", "/opt/Studio.app", true, false);
      request.timeoutSeconds = 12;
      request.stdoutCaptureLimit = 262144;
      request.stderrCaptureLimit = 262144;
      const auto r = runner->run(request);
      bare.push_back(seconds(start));
      if (!r) return 1;
    }
  }
  const double f = median(framed), b = median(bare);
  std::printf("set-lightweight-ide on the fake engine, %d runs each: frame %.3f ms, bare runner %.3f ms, ratio %.3f\n",
              runs, f * 1e3, b * 1e3, f / b);

  // 200 discovered projects whose mode and theme are already as wanted.
  testing::StoreHarness h;
  auto& store = h.make();
  std::vector<IdeDiscoveryEntry> entries;
  std::map<std::string, bool> applied;
  for (int i = 0; i < 200; ++i) {
    const std::string root = "/w/p" + std::to_string(i);
    auto fields = testing::ide("p" + std::to_string(i), root, "Server", {"Server"}).fields();
    fields.minimalUITheme = MinimalUIThemeState{true, true, true, true, false};
    entries.emplace_back(fields);
    applied[root] = true;
  }
  store.lightweightIDE().lightweightIDEAppliedValues.set(applied);
  std::vector<double> passes;
  for (int i = 0; i < 100; ++i) {
    const auto start = Clock::now();
    store.lightweightIDE().scheduleLightweightIDEReconciliation(entries);
    store.minimalUITheme().reconcileMinimalUIThemesFromFreshDiscovery(entries, true);
    passes.push_back(seconds(start));
  }
  h.settle();
  std::printf("reconciliation of 200 settled projects: median %.3f ms, max %.3f ms; engine runs started: %d\n",
              median(passes) * 1e3, *std::max_element(passes.begin(), passes.end()) * 1e3,
              h.calls("set-lightweight-ide") + h.calls("set-minimal-ui-theme"));
  return 0;
}
