// The Projects page switching its selected project among 50 (every other one with a ready or a
// starting server) offscreen, over a store on the fake engine: the time from the selection to the
// new detail page laid out and painted, and for an unchanged refresh how many times the detail
// page and the sidebar were built (both should be 0).
// Run: QT_QPA_PLATFORM=offscreen projects_page_bench [switches]. Medians are printed.

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "projects_page.hpp"
#include "support/store_harness.hpp"

namespace {

using namespace velmora::mac;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int switches = argc > 1 ? std::atoi(argv[1]) : 60;
  QApplication app(argc, argv);
  testing::StoreHarness h;
  std::vector<std::string> entries;
  std::vector<testing::ScannedServer> servers;
  for (int i = 0; i < 50; ++i) {
    testing::DiscoveryEntryJSON project;
    project.id = "p" + std::to_string(i);
    project.root = "/w/p" + std::to_string(i);
    entries.push_back(testing::discoveryEntryJSON(project));
    if (i % 2) {
      testing::ScannedServer server(static_cast<std::uint32_t>(1000 + i), project.root, "Server", 900'000'000ULL);
      server.status = i % 4 == 1 ? "ready" : "starting";
      servers.push_back(server);
    }
  }
  if (!h.makePollingProjects("/w/p0", entries)) {
    std::fprintf(stderr, "the projects were never discovered\n");
    return 1;
  }
  auto& store = *h.store;
  store.stopProcessPolling();
  const auto scan = ProcessScanSnapshot::decode(testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), servers));
  if (!scan) {
    std::fprintf(stderr, "the scan did not decode\n");
    return 1;
  }
  store.processPresentation.set(OverviewProcessPresentation(*scan));
  IDEProjectListView page(store, nullptr);
  page.resize(1293, 900);
  page.show();
  page.refresh(store);
  QApplication::processEvents();

  std::vector<double> times;
  for (int n = 0; n < switches; ++n) {
    const auto start = Clock::now();
    page.select("p" + std::to_string((n * 7 + 1) % 50));
    page.repaint();
    QApplication::processEvents();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const auto detail = page.detailBuilds(), sidebar = page.sidebarBuilds();
  for (int n = 0; n < 10; ++n) page.refresh(store);
  std::printf("switch to another of 50 projects, laid out and painted: median %.2f ms, worst %.2f ms (target < 16)\n",
              median(times), *std::max_element(times.begin(), times.end()));
  std::printf("unchanged refreshes: %llu detail builds, %llu sidebar builds (target 0)\n",
              static_cast<unsigned long long>(page.detailBuilds() - detail),
              static_cast<unsigned long long>(page.sidebarBuilds() - sidebar));
  return 0;
}
