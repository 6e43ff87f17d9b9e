// The Projects page switching its selected project among 50 (every other one with a ready or a
// starting server) offscreen, over a store on the fake engine: the time from the selection to the
// new detail page laid out and painted, with the main thread's time on a core and waiting for one,
// and for an unchanged refresh how many times the detail page and the sidebar were built (both
// should be 0).
// Then the page at rest, the store polling: the process's own CPU over 20 seconds with the Projects
// page shown against the Overview page over the same store (target within 1.2x).
// Run: QT_QPA_PLATFORM=offscreen projects_page_bench [switches] [rest seconds]. Medians are printed.

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include "overview_page.hpp"
#include "projects_object_names.hpp"
#include "projects_page.hpp"
#include "store_bridge.hpp"
#include "support/store_harness.hpp"

namespace {

using namespace velmora::mac;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The process's CPU seconds over `seconds` with `page` shown and refreshed by the store's changes,
// after a 3-second warm-up; the store's work runs on the harness's actor between event-loop turns.
double restingCPU(testing::StoreHarness& h, WorkspacePage& page, int seconds, std::uint64_t& refreshes) {
  StoreBridge bridge(h.store);
  bridge.onRefresh([&] { page.refresh(*h.store); });
  page.resize(1293, 900);
  page.show();
  page.refresh(*h.store);
  const auto pump = [&](std::chrono::seconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      h.actor.runUntil([] { return false; }, std::chrono::milliseconds(20));
      QApplication::processEvents();
    }
  };
  pump(std::chrono::seconds(3));
  const double start = cpuSeconds();
  const auto before = bridge.refreshCount();
  pump(std::chrono::seconds(seconds));
  refreshes = bridge.refreshCount() - before;
  page.hide();
  return cpuSeconds() - start;
}

// This thread's time on a core and its time waiting for one (run-queue delay), in milliseconds: what
// a switch's wall time holds beside the time the thread slept (on the X server, say). Under load a
// switch can take longer than its own work only by waiting.
struct ThreadTimes {
  double onCPU = 0, waitingForCore = 0;
};

ThreadTimes threadTimes() {
  ThreadTimes t;
  timespec cpu{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  t.onCPU = double(cpu.tv_sec) * 1e3 + double(cpu.tv_nsec) / 1e6;
  std::ifstream schedstat("/proc/thread-self/schedstat");
  unsigned long long running = 0, waiting = 0;
  if (schedstat >> running >> waiting) t.waitingForCore = double(waiting) / 1e6;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int switches = argc > 1 ? std::atoi(argv[1]) : 60;
  const int rest = argc > 2 ? std::atoi(argv[2]) : 20;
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

  const auto ms = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  // Each switch's time, and its phases: the selection (the detail page built), the next turn of the
  // event loop (the page shown, laid out and the changed region painted) and the whole page's repaint.
  std::vector<double> times, builds, turns, paints, onCPU, waited;
  for (int n = 0; n < switches; ++n) {
    const auto startThread = threadTimes();
    const auto start = Clock::now();
    const auto id = "p" + std::to_string((n * 7 + 1) % 50);
    page.select(id);
    const auto selected = Clock::now();
    // The page shows a new detail page at the next turn of the event loop: the switch is done once
    // that page is shown, laid out and painted.
    QApplication::processEvents();
    const auto turned = Clock::now();
    page.repaint();
    const auto painted = Clock::now();
    const auto paintedThread = threadTimes();
    onCPU.push_back(paintedThread.onCPU - startThread.onCPU);
    waited.push_back(paintedThread.waitingForCore - startThread.waitingForCore);
    times.push_back(ms(start, painted));
    builds.push_back(ms(start, selected));
    turns.push_back(ms(selected, turned));
    paints.push_back(ms(turned, painted));
    auto* shown = page.findChild<QWidget*>(ProjectsObjectNames::forEntry(ProjectsObjectNames::detail, id));
    if (!shown || !shown->isVisible() || shown->height() < 300) {
      std::fprintf(stderr, "the detail page of %s was not shown when painted\n", id.c_str());
      return 1;
    }
    QApplication::processEvents();
    // The app's event loop deletes the page a switch retired at its next turn; processEvents()
    // outside a running loop never does, and every page built would stay in memory.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  const auto detail = page.detailBuilds(), sidebar = page.sidebarBuilds();
  for (int n = 0; n < 10; ++n) page.refresh(store);
  std::printf("switch to another of 50 projects, laid out and painted: median %.2f ms, worst %.2f ms (target < 16)\n",
              median(times), *std::max_element(times.begin(), times.end()));
  const auto worst = std::size_t(std::max_element(times.begin(), times.end()) - times.begin());
  std::printf("  phases, median / worst switch's: selection %.2f / %.2f ms, event-loop turn %.2f / %.2f ms, "
              "repaint %.2f / %.2f ms\n",
              median(builds), builds[worst], median(turns), turns[worst], median(paints), paints[worst]);
  std::printf("  this thread, median / worst switch's: on a core %.2f / %.2f ms, waiting for a core %.2f / %.2f ms, "
              "the rest asleep; most on a core of any switch %.2f ms\n",
              median(onCPU), onCPU[worst], median(waited), waited[worst],
              *std::max_element(onCPU.begin(), onCPU.end()));
  std::printf("unchanged refreshes: %llu detail builds, %llu sidebar builds (target 0)\n",
              static_cast<unsigned long long>(page.detailBuilds() - detail),
              static_cast<unsigned long long>(page.sidebarBuilds() - sidebar));
  page.hide();

  // At rest: the store polls again, its unchanged scans publishing nothing.
  testing::StoreHarness resting;
  if (!resting.makePollingProjects("/w/p0", entries)) return 1;
  OverviewPage overview(*resting.store, nullptr);
  std::uint64_t overviewRefreshes = 0, projectsRefreshes = 0;
  const double overviewCPU = restingCPU(resting, overview, rest, overviewRefreshes);
  IDEProjectListView projects(*resting.store, nullptr);
  const double projectsCPU = restingCPU(resting, projects, rest, projectsRefreshes);
  std::printf("at rest over %d s: Overview page %.3f s CPU (%llu refreshes), Projects page %.3f s CPU (%llu "
              "refreshes), ratio %.2f (target <= 1.2)\n",
              rest, overviewCPU, static_cast<unsigned long long>(overviewRefreshes), projectsCPU,
              static_cast<unsigned long long>(projectsRefreshes), overviewCPU > 0 ? projectsCPU / overviewCPU : 0.0);
  return 0;
}
