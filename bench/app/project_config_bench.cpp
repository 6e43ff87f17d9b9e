// The plug-ins sheet with 300 plug-ins (every third with a PNG icon) offscreen over a store on the
// fake engine: the time from a search keystroke to the repainted list (target 8 ms at p95), and on
// the Projects page how many menus and detail pages an unchanged refresh builds (both should be 0).
// Run: QT_QPA_PLATFORM=offscreen project_config_bench [keystrokes]. Median and p95 are printed.

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ide_plugins_sheet.hpp"
#include "project_config_object_names.hpp"
#include "project_config_views.hpp"
#include "projects_page.hpp"
#include "support/store_harness.hpp"

namespace {

using namespace velmora::mac;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

const char* const kIcon =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

}  // namespace

int main(int argc, char** argv) {
  const int keystrokes = argc > 1 ? std::atoi(argv[1]) : 200;
  QApplication app(argc, argv);
  testing::StoreHarness h;
  testing::DiscoveryEntryJSON project;
  project.id = "pc";
  project.root = "/w/pc";
  project.environment = "local";
  project.port = 8080;
  // The project is discovered before the sheet exists, because the sheet is opened on the store's
  // first discovery entry.
  if (!h.makePollingProject("/w/pc", testing::discoveryEntryJSON(project))) {
    std::fprintf(stderr, "the project was never discovered\n");
    return 1;
  }
  std::string plugins;
  // Builds the catalog's array body: the first entry has no leading comma, and indexes 0, 3, 6 and
  // so on carry the icon, 100 of the 300.
  for (int i = 0; i < 300; ++i) {
    plugins += (i ? "," : "") + std::string(R"({"id":"org.p)") + std::to_string(i) + R"(","name":"Plugin )" +
               std::to_string(i) + R"(","version":"1.0","vendor":"Acme","description":"Does thing )" + std::to_string(i) +
               R"(","source":"bundled","enabled":true,"required_plugin_ids":[])" +
               (i % 3 == 0 ? std::string(R"(,"icon":{"media_type":"image/png","data_base64":")") + kIcon + "\"}" : "") +
               "}";
  }
  h.answer("inspect-ide-plugins",
           R"({"schema_version":"ide_plugins.v1","ide_name":"Studio","ide_app_path":"/opt/studio","config_directory":"/c",)"
           R"("disabled_plugins_path":"/c/disabled_plugins.txt","revision":"r1","plugins":[)" +
               plugins + R"(],"warnings":[]})");
  auto& store = *h.store;
  store.stopProcessPolling();
  const auto entry = store.ideDiscoveryEntries().front();
  auto* sheet = presentIDEPluginsSheet(store, entry, false, nullptr);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // The load needs both loops turned: the harness's actor for the store's work and Qt's for the
  // sheet. The predicate is never true, so each actor turn ends on its 5 ms limit.
  while (sheet->model().isLoading() && Clock::now() < deadline) {
    h.actor.runUntil([] { return false; }, std::chrono::milliseconds(5));
    QCoreApplication::processEvents();
  }
  // Catches a load that failed as well as one still going at the deadline.
  if (!sheet->model().snapshot()) {
    std::fprintf(stderr, "the catalog never loaded\n");
    return 1;
  }
  auto* search = sheet->findChild<QLineEdit*>(ProjectConfigObjectNames::pluginsSearch);
  std::vector<double> times;
  const std::string pattern = "Plugin 29";
  for (int i = 0; i < keystrokes; ++i) {
    // The pattern has 9 characters, so the cycle is 10 steps: steps 0 to 8 type one character
    // each, step 9 clears the field, and step 10 types "P" again. Clears are timed like
    // keystrokes, 20 of them in 200.
    const auto at = static_cast<std::size_t>(i) % (pattern.size() + 1);
    const auto start = Clock::now();
    if (at == pattern.size())
      search->clear();
    else
      QTest::keyClick(search, pattern[at]);
    // Paints at once instead of queueing an update, so the painting falls inside the measured
    // time.
    sheet->repaint();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("plug-ins search keystroke to repaint, 300 plug-ins: median %.2f ms, p95 %.2f ms (target 8, moonshot 2)\n",
              percentile(times, 0.5), percentile(times, 0.95));
  std::printf("rows built: %llu (once per catalog)\n", static_cast<unsigned long long>(sheet->rowBuilds()));
  delete sheet;

  IDEProjectListView page(store, nullptr);
  page.resize(1293, 900);
  page.show();
  page.refresh(store);
  QCoreApplication::processEvents();
  // The name ends in the project's id, so it must change with project.id above. The counts are
  // read after the first refresh and event turn, which keeps the initial builds out of the result.
  auto* picker = page.findChild<IDEConfigurationPopUpButton*>("projects-settings-application-pc");
  const auto menus = picker ? picker->menuBuilds() : 0;
  const auto details = page.detailBuilds();
  // No events are processed between these refreshes, so only builds made within refresh itself are
  // counted.
  for (int i = 0; i < 20; ++i) page.refresh(store);
  std::printf("unchanged refresh x20: menus built %llu, detail pages built %llu\n",
              static_cast<unsigned long long>(picker ? picker->menuBuilds() - menus : 0),
              static_cast<unsigned long long>(page.detailBuilds() - details));
  return 0;
}
