// The Overview page refreshing 50 cards (two products, mixed server states) offscreen: the time
// of a refresh after a changed scan (five cards change) until the page has laid out and painted,
// and, for an unchanged scan, how many cards were rebuilt or repainted (both should be 0).
// Run: QT_QPA_PLATFORM=offscreen overview_page_bench [runs]. Medians are printed.

#include <QApplication>
#include <QEvent>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "overview_page.hpp"

namespace {

using namespace velmora::mac;
using Clock = std::chrono::steady_clock;

// Filters events of the cards it is installed on, not of their child widgets. Returning false
// passes each event on, so the cards still paint while being counted.
struct PaintCounter : QObject {
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Builds the page's whole input afresh; two calls with the same generation give equal content in
// separate objects.
OverviewPageInputs inputs(int generation) {
  std::vector<IdeDiscoveryEntry> ides;
  for (int i = 0; i < 50; ++i) {
    IdeDiscoveryEntry::Fields fields;
    fields.id = "p" + std::to_string(i);
    fields.displayName = "project-" + std::to_string(i);
    fields.productName = i % 3 ? "PolicyCenter" : "BillingCenter";
    fields.applicationName = "Server";
    fields.availableApplications = {"Server"};
    fields.projectRoot = "/w/p" + std::to_string(i);
    fields.diskUsage = IdeDiscoveryDiskUsage{1'000'000'000ULL * (i + 1), 0, 0, 0};
    ides.emplace_back(std::move(fields));
  }
  OverviewPageInputs in;
  // Grouped with no scan at all, so the groups come from the entries alone and the server states
  // are set by hand below.
  in.sections = OverviewProcessGrouping(std::optional<ProcessScanSnapshot>{}, ides).productSections();
  for (const auto& section : in.sections)
    for (const auto& group : section.ideGroups) {
      OverviewCardModel m(group);
      m.isActionable = true;
      OverviewServerLifecycleControlsState state{OverviewServerLifecycleFacts{}};
      state.mode = OverviewServerLifecycleControlsMode::lifecycleActions;
      // Turns a group id such as p17 back into 17; this relies on the group's id being the entry's
      // id set above.
      const int i = std::stoi(group.id().substr(1));
      // Odd cards are running servers with Stop and Restart, even ones are stopped with Start;
      // runtimeStatus below follows the same split.
      state.primaryAction = i % 2 ? OverviewServerAction::stop : OverviewServerAction::start;
      state.restartVisible = i % 2;
      state.primaryEnabled = state.restartEnabled = true;
      state.primaryActionDisabledReason.reset();
      state.restartActionDisabledReason.reset();
      // Cleared first, so only the cards picked next are in progress. Generation 3 picks 3, 13,
      // 23, 33 and 43; generation 4 then clears those and picks 4, 14, 24, 34 and 44. Generation
      // -1 picks none, as -1 % 10 is -1 in C++ and i % 10 is never negative.
      state.inProgressAction.reset();
      // A changed scan: five cards change their state.
      if (i % 10 == generation % 10) state.inProgressAction = state.primaryAction;
      m.lifecycleControls = state;
      m.runtimeStatus = i % 2 ? ProjectRuntimeStatus::ready : ProjectRuntimeStatus::stopped;
      in.cards.emplace(group.id(), std::move(m));
    }
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  // Read before QApplication, which removes the Qt options it knows from argv, so the count has to
  // come first on the command line.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  QApplication app(argc, argv);
  OverviewPage page(std::make_shared<OverviewCardActions>(), nullptr);
  page.resize(282, 900);
  page.show();
  page.present(inputs(0));
  QApplication::processEvents();
  PaintCounter counter;
  for (const auto& [id, card] : page.cards()) card->installEventFilter(&counter);

  std::vector<double> changed, presentOnly;
  int changedPaints = 0;
  for (int r = 1; r <= runs; ++r) {
    // Built before the clock starts, so only the page's own work is timed.
    const auto in = inputs(r);
    const auto start = Clock::now();
    page.present(in);
    presentOnly.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Layout and painting happen in the event loop, so the second time, from the same start,
    // includes them and the first doesn't.
    QApplication::processEvents();
    changed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Covers cards created by this refresh, whose paints count from the next round on. Qt doesn't
    // install the same filter twice, so older cards aren't counted double.
    for (const auto& [id, card] : page.cards()) card->installEventFilter(&counter);
    changedPaints = counter.paints;
    counter.paints = 0;
  }
  std::printf("card paints after the last changed scan: %d\n", changedPaints);
  // The sorted order is also needed at the end, where back() is read as the maximum.
  std::sort(changed.begin(), changed.end());
  std::sort(presentOnly.begin(), presentOnly.end());
  std::printf("changed present alone: median %.2f ms\n", presentOnly[presentOnly.size() / 2]);

  // The unchanged scan, with no card in progress (a progress spinner repaints its card while it turns).
  page.present(inputs(-1));
  QApplication::processEvents();
  // Equal to what the page already shows but built anew, like a second scan with the same result.
  const auto same = inputs(-1);
  // rebuildCount() keeps running from the earlier rounds, so the report subtracts this value; the
  // paint counter is zeroed for the same reason.
  const int rebuilds = page.rebuildCount();
  counter.paints = 0;
  const auto start = Clock::now();
  page.present(same);
  const double presented = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  QApplication::processEvents();
  const double unchanged = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("unchanged present alone: %.2f ms\n", presented);
  std::printf("changed scan (5 of 50 cards): median %.2f ms, max %.2f ms (target < 16 ms)\n",
              changed[changed.size() / 2], changed.back());
  std::printf("unchanged scan: %.2f ms, %d cards rebuilt, %d card paints (target 0 and 0)\n", unchanged,
              page.rebuildCount() - rebuilds, counter.paints);
  return 0;
}
