// The overview's work on every published scan (grouping, each card's display server, endpoint,
// status and figures source, and the resource totals) over a recorded scan of 500 processes and
// 100 discovered projects, against the wall time of one `scan-processes` run of the engine.
// Run: overview_bench <path of Velmora> [runs]. Medians are printed.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "overview/overview_process_grouping.hpp"
#include "overview/overview_resource_totals.hpp"

namespace {

using namespace velmora::mac;
using Clock = std::chrono::steady_clock;
using G = OverviewProcessGrouping;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes its own copy, so the sort leaves the caller's samples in run order. An even count gives
// the upper of the two middle values: 20 samples give the 11th smallest. It needs at least one
// sample, so main's run count has to be 1 or more.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 500 processes over 100 projects (a server, a Studio, helpers), recorded and read back as the app
// reads a scan.
ProcessScanSnapshot recordedScan() {
  ProcessScanSnapshot s;
  s.schemaVersion = "process_scan.v1";
  s.mode = "read_only";
  s.platform = "macos";
  s.safety = {true, 0, false, true};
  const ProcessScanKind::Case kinds[] = {ProcessScanKind::Case::zedorizidServer, ProcessScanKind::Case::zedorizidStudio,
                                         ProcessScanKind::Case::serverHelper, ProcessScanKind::Case::ideBuildHelper,
                                         ProcessScanKind::Case::unknown};
  // The kind repeats every 5 and the project every 100, so the five processes of a project share
  // one kind: project-7 gets processes 7, 107, 207, 307 and 407, each a serverHelper.
  for (std::uint32_t i = 0; i < 500; ++i) {
    ProcessScanEntry e;
    e.pid = 1000 + i;
    e.kind = ProcessScanKind::of(kinds[i % 5]);
    e.confidence = ProcessScanConfidence::high;
    e.displayName = "java";
    e.executable = "/jdk/bin/java";
    e.commandRedacted = "<redacted>";
    // Odd projects carry a trailing slash that the roots in entries() lack, so both spellings of a
    // path reach the grouping.
    e.projectHint = "/Users/ada/work/project-" + std::to_string(i % 100) + (i % 2 ? "/" : "");
    // The instance id is one letter from a to f repeated 64 times, so only six ids occur; process
    // 8 gets 64 times c.
    e.evidence = {{"application_name", ProcessEvidenceStrength::medium, "Server"},
                  {"process_instance_id", ProcessEvidenceStrength::strong, std::string(64, 'a' + i % 6)},
                  {"ui_port_owner", ProcessEvidenceStrength::strong, "127.0.0.1:" + std::to_string(8000 + i)}};
    e.serverStatus = ServerProcessStatus::fromWireName(i % 3 ? "running" : "ready");
    // The same number as in ui_port_owner above and in the URL below, 8000 to 8499; the three have
    // to change together to keep describing one server.
    e.serverPort = static_cast<std::uint16_t>(8000 + i);
    e.serverURL = "http://127.0.0.1:" + std::to_string(8000 + i) + "/pc/PolicyCenter.do";
    e.cpuTenthsPercent = i % 1000;
    e.memoryBytes = 1'000'000ull * i;
    s.processes.push_back(std::move(e));
  }
  // The dereference needs a successful decode, so a change to the fields above must stay within
  // what decode accepts.
  return *ProcessScanSnapshot::decode(s.encode());
}

std::vector<IdeDiscoveryEntry> entries() {
  std::vector<IdeDiscoveryEntry> out;
  for (int i = 0; i < 100; ++i) {
    IdeDiscoveryEntry::Fields f;
    f.id = "entry-" + std::to_string(i);
    f.displayName = "Project " + std::to_string(i);
    f.productName = i % 3 ? "PolicyCenter" : "ClaimCenter";
    f.applicationName = "Server";
    f.availableApplications = {"Server", "Server Debug"};
    f.projectRoot = "/Users/ada/work/project-" + std::to_string(i);
    // Matches the port that recordedScan() gives process i, the first of the five processes of
    // this project.
    f.applicationServerPorts = {{"Server", static_cast<std::uint16_t>(8000 + i)}};
    f.diskUsage = IdeDiscoveryDiskUsage{5'000'000'000ull + static_cast<std::uint64_t>(i), 0, 0, 0};
    out.emplace_back(std::move(f));
  }
  return out;
}

// Times one full pass. Each result is folded into sink, which main prints, so the optimizer can't
// drop the calls as unused. The time is taken before the locals are destroyed, so their teardown
// isn't counted.
double overviewPass(const ProcessScanSnapshot& snapshot, const std::vector<IdeDiscoveryEntry>& ides,
                    std::size_t& sink) {
  const auto start = Clock::now();
  const OverviewProcessPresentation presentation(snapshot);
  // Takes the index built by the presentation on the line before, so the cost of building that
  // index is inside the measured time.
  const OverviewProcessGrouping grouping(ides, presentation.index);
  for (const auto& group : grouping.orderedIDEGroups()) {
    sink += G::displayServer(group.servers).has_value();
    sink += G::serverEndpoint(group.ide, group.servers).has_value();
    sink += static_cast<std::size_t>(G::projectRuntimeStatus(false, false, false, group.servers));
    sink += G::resourceMetricsSource(group.servers, group.relatedProcesses).has_value();
    sink += G::displayServerURL(group.servers).has_value();
  }
  const OverviewResourceTotals totals(ides, presentation.snapshot);
  sink += totals.cpuTenthsPercent.value_or(0) + grouping.serverCount();
  return seconds(start);
}

// The time includes starting the shell that std::system uses, and the quotes keep a path with
// spaces in one piece.
double scanRun(const std::string& engine) {
  const std::string command = "'" + engine + "' scan-processes --max-results 512 >/dev/null";
  const auto start = Clock::now();
  // A failed run may end early and would pull the median down, so it ends the benchmark instead.
  if (std::system(command.c_str()) != 0) std::abort();
  return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: overview_bench <path of Velmora> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  const auto snapshot = recordedScan();
  const auto ides = entries();
  std::vector<double> overview, scans;
  std::size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    overview.push_back(overviewPass(snapshot, ides, sink));
    // Each sample here runs a whole process, so five are enough; with the default 20 runs the scan
    // median is the third smallest of 5.
    if (r < 5) scans.push_back(scanRun(argv[1]));
  }
  std::printf("overview over %zu processes and %zu entries: %.3f ms; scan-processes: %.1f ms; share %.3f %% (%zu)\n",
              snapshot.processes.size(), ides.size(), median(overview) * 1e3, median(scans) * 1e3,
              100.0 * median(overview) / median(scans), sink % 10);
  return 0;
}
