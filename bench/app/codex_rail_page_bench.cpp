// The Overview page with 30 cards and their Codex rails offscreen: the time from a published change
// of the Codex sessions (one project's newest session completes, another project gains a session)
// until the page has laid out and painted (target < 16 ms), and what an unchanged publication
// rebuilds (target: no rail).
// Run: QT_QPA_PLATFORM=offscreen codex_rail_page_bench [runs]. Medians are printed.

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "overview_page.hpp"

namespace {

using namespace velmora::mac;
using Clock = std::chrono::steady_clock;
using Date = CodexSessionSummary::Date;

// 30 projects with five sessions each; generation `g` completes project g's newest session and
// adds a session to project g + 1.
OverviewPageInputs inputs(int generation) {
  std::vector<IdeDiscoveryEntry> ides;
  for (int i = 0; i < 30; ++i) {
    IdeDiscoveryEntry::Fields fields;
    fields.id = "p" + std::to_string(i);
    fields.displayName = "project-" + std::to_string(i);
    fields.productName = i % 3 ? "PolicyCenter" : "BillingCenter";
    fields.applicationName = "Server";
    fields.availableApplications = {"Server"};
    fields.projectRoot = "/w/p" + std::to_string(i);
    ides.emplace_back(std::move(fields));
  }
  OverviewPageInputs in;
  in.sections = OverviewProcessGrouping(std::optional<ProcessScanSnapshot>{}, ides).productSections();
  in.showsCodexShortcuts = true;
  const Date base = Date{} + std::chrono::hours(24 * 365 * 56);
  for (const auto& section : in.sections)
    for (const auto& group : section.ideGroups) {
      OverviewCardModel m(group);
      m.isActionable = true;
      in.cards.emplace(group.id(), m);
      const int i = std::stoi(group.id().substr(1));
      CodexSessionRailModel rail;
      rail.projectName = group.ide.displayName();
      rail.projectRoot = group.ide.projectRoot();
      rail.isCreateAvailable = true;
      const int count = 5 + (i == (generation + 1) % 30 ? 1 : 0);
      for (int s = 0; s < count; ++s) {
        CodexSessionSummary session;
        session.id = group.id() + "-s" + std::to_string(s);
        session.title = "Session " + std::to_string(s);
        session.createdAt = base + std::chrono::minutes(s);
        session.lastActivityAt = base + std::chrono::minutes(s + 1);
        session.state = s == count - 1 ? (i == generation % 30 ? CodexSessionState::recentlyCompleted
                                                              : CodexSessionState::active)
                                       : CodexSessionState::inactive;
        rail.sessions.push_back(std::move(session));
      }
      in.rails.emplace(group.id(), std::move(rail));
    }
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  QApplication app(argc, argv);
  OverviewPage page(std::make_shared<OverviewCardActions>(), nullptr);
  page.resize(265, 900);
  page.show();
  page.present(inputs(0));
  QApplication::processEvents();

  std::vector<double> changed;
  for (int r = 1; r <= runs; ++r) {
    const auto in = inputs(r);
    const auto start = Clock::now();
    page.present(in);
    QApplication::processEvents();
    changed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(changed.begin(), changed.end());
  const auto same = inputs(runs);
  const int rebuilds = page.rebuildCount();
  const auto start = Clock::now();
  page.present(same);
  QApplication::processEvents();
  const double unchanged = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("published change (30 cards with rails, 2 rails change): median %.2f ms, max %.2f ms (target < 16 ms)\n",
              changed[changed.size() / 2], changed.back());
  std::printf("unchanged publication: %.2f ms, %d cards or rails rebuilt (target 0)\n", unchanged,
              page.rebuildCount() - rebuilds);
  return 0;
}
