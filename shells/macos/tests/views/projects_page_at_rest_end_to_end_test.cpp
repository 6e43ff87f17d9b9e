// The Projects page at rest, end to end: the app on a virtual X display with fresh preferences (the
// Build Accelerator on by default), over the built engine behind a recording shim, on a home
// holding one project whose start script names a Studio bundle that is not running. With that
// project selected on the Projects page, the app settles: over a minute it runs the engine for its
// process scans and a handful of other runs, not a loop of inspections, plan changes or broker
// preloads. The run is this binary as the sealed app, in pid and mount namespaces of its own with
// an empty tmpfs over the account's home (the Build Accelerator keeps its leases there).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QTest>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>

#include "projects_object_names.hpp"
#include "projects_page.hpp"
#include "qt_application.hpp"
#include "qt_main_actor.hpp"
#include "support/engine_fixtures.hpp"
#include "support/mac_test_support.hpp"
#include "views/launchable_project.hpp"
#include "views/recording_engine.hpp"
#include "views/sealed_app_window.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
namespace N = ProjectsObjectNames;

constexpr const char* kAtRestRun = "VELMORA_PROJECTS_AT_REST_SIGNED_RUN";

// Each run under its subcommand (past a leading configuration option).
std::map<std::string, int> runsBySubcommand(const std::vector<testing::EngineWords>& runs) {
  std::map<std::string, int> counts;
  for (const auto& words : runs) {
    std::size_t at = 0;
    while (at + 1 < words.size() && words[at] == "--config") at += 2;
    ++counts[at < words.size() ? words[at] : ""];
  }
  return counts;
}

// This process's processor time (its own and its ended children's, the engine runs) and resident
// size at one moment.
struct AtRestUsage {
  std::chrono::steady_clock::time_point at;
  double selfSeconds = 0;
  double childrenSeconds = 0;
  long rssMiB = 0;
  static AtRestUsage now() {
    AtRestUsage usage;
    usage.at = std::chrono::steady_clock::now();
    const auto seconds = [](const rusage& r) {
      return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    usage.selfSeconds = seconds(self);
    usage.childrenSeconds = seconds(children);
    const auto status = testing::readFile("/proc/self/status");
    if (const auto line = status.find("VmRSS:"); line != std::string::npos)
      usage.rssMiB = std::strtol(status.c_str() + line + 6, nullptr, 10) / 1024;
    return usage;
  }
  double percentOfACore(const AtRestUsage& start, bool children) const {
    const double wall = std::chrono::duration<double>(at - start.at).count();
    const double busy = children ? childrenSeconds - start.childrenSeconds : selfSeconds - start.selfSeconds;
    return wall > 0 ? 100.0 * busy / wall : 0;
  }
};

std::string describeCounts(const std::map<std::string, int>& counts) {
  std::string text;
  for (const auto& [subcommand, count] : counts) text += subcommand + ": " + std::to_string(count) + "\n";
  return text;
}

TEST(ProjectsPageAtRestInTheSignedApp, ASelectedProjectWithAnIdleStudioSettles) {
  testing::TempDir dir;
  const auto ran = testing::runAsTheSignedAppOnAScreen(dir.path(), "ProjectsPageAtRestRun.DISABLED_*", kAtRestRun,
                                                       "1600x1000", 300);
  EXPECT_TRUE(ran.ended) << "the run did not start (or Xvfb did not) or did not end within 300 s";
  EXPECT_TRUE(ran.exitedZero) << ran.output;
  EXPECT_NE(ran.output.find("[  PASSED  ] 1 test."), std::string::npos) << ran.output;
  // The figures of the minute, for the benchmark that runs this test.
  if (const auto at = ran.output.find("at rest 60 s: "); at != std::string::npos)
    std::cout << ran.output.substr(at, ran.output.find('\n', at) - at) << std::endl;
}

TEST(ProjectsPageAtRestRun, DISABLED_TheSelectedProjectSettles) {
  if (!std::getenv(kAtRestRun)) GTEST_SKIP() << "started by ProjectsPageAtRestInTheSignedApp only";
  testing::application();
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  const testing::FreshAppHome fresh;
  const fs::path& home = fresh.home;
  const fs::path studio = testing::writeStudioBundle(home / "Applications/Studio.app");
  testing::makeFakeJdk(home / "jdk");
  const fs::path root = testing::makeLaunchableProject(home / "Projects/alpha", home / "jdk", testing::freePortPair());
  testing::writeFile(root / "start.sh", "IDEA_HOME=" + (studio / "Contents").string() + "\n");
  const fs::path log = home / "engine-runs.log";
  const fs::path engine = testing::writeRecordingEngine(home / "bin/velmora-recording", log);

  QtMainActor actor{&testing::application()};
  const StoreHost host = testing::freshAppHost(actor, home, engine);
  testing::SealedAppWindow app(actor, host);
  const auto& store = app.store;
  app.shell->openMainWindow(AppStore::Selection::projects);

  const auto entry = [&]() -> std::optional<IdeDiscoveryEntry> {
    for (const auto& found : store->discovery().projectsIDEs())
      if (found.projectRoot() == root.string()) return found;
    return std::nullopt;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return entry() && entry()->selectedIDEAppPath(); }, 90000))
      << store->statusText() << " / " << testing::describeRuns(testing::recordedRuns(log));
  const auto selected = [&] {
    auto* page = dynamic_cast<IDEProjectListView*>(app.window().findChild<QWidget*>(N::page));
    return page && page->selection() == entry()->id();
  };
  ASSERT_TRUE(QTest::qWaitFor(selected, 10000));

  // The discovery's own changes first: the guidance sync writes the managed rule (once), the
  // automatic updates it and the discovery started end, and the window's broker preload for the
  // selection has been asked and given back (on a loaded machine it came inside the minute).
  const auto ran = [&](const std::string& subcommand) {
    const auto counts = runsBySubcommand(testing::recordedRuns(log));
    return counts.contains(subcommand) ? counts.at(subcommand) : 0;
  };
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto current = entry();
        return current && ran("sync-application-agents-guidance") >= 1 && ran("prepare-build-accelerator") >= 1 &&
               ran("release-build-accelerator") >= 1 &&
               store->buildAccelerator().buildAcceleratorGuidanceAppliedValues().contains(root.string()) &&
               !store->buildAccelerator().isBuildAcceleratorUpdating(*current) &&
               store->lightweightIDE().lightweightIDEUpdatingProjectKeys().empty();
      },
      90000))
      << store->statusText() << " / " << testing::describeRuns(testing::recordedRuns(log));
  EXPECT_TRUE(fs::exists(root / "AGENTS.md"));

  // A minute at rest, the project selected.
  const auto before = testing::recordedRuns(log).size();
  const AtRestUsage start = AtRestUsage::now();
  QTest::qWait(60000);
  const AtRestUsage end = AtRestUsage::now();
  auto runs = testing::recordedRuns(log);
  runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(before));
  const auto counts = runsBySubcommand(runs);
  const int scans = counts.contains("scan-processes") ? counts.at("scan-processes") : 0;
  std::cout << "at rest 60 s: " << runs.size() << " engine runs (" << scans << " process scans), app "
            << fmt::format("{:.2f}", end.percentOfACore(start, false)) << " % of a core, engine "
            << fmt::format("{:.2f}", end.percentOfACore(start, true)) << " %, RSS " << start.rssMiB << " -> "
            << end.rssMiB << " MiB" << std::endl;

  // The scans, the discovery's polling (each of its runs no more than every 15 seconds), and not
  // one automatic change or guidance read: everything the discovery asked for has settled.
  const auto details = describeCounts(counts) + testing::describeRuns(runs);
  std::map<testing::EngineWords, int> repeats;
  for (const auto& words : runs) ++repeats[words];
  for (const auto& [words, count] : repeats) {
    if (words.empty() || words.front() != "scan-processes") {
      EXPECT_LE(count, 4) << details;
    }
  }
  for (const auto& [subcommand, count] : counts)
    EXPECT_FALSE(subcommand.starts_with("set-") || subcommand.starts_with("sync-") ||
                 subcommand.starts_with("prepare-") || subcommand.starts_with("release-") ||
                 subcommand == "inspect-application-agents-guidance")
        << details;
  EXPECT_LE(static_cast<int>(runs.size()), scans + 16) << details;
  EXPECT_EQ(ran("sync-application-agents-guidance"), 1) << details;
  // The window asked for the selected project's broker, and the failed prepare (no Studio runs)
  // was given back and not sent again.
  const auto all = describeCounts(runsBySubcommand(testing::recordedRuns(log)));
  EXPECT_EQ(ran("prepare-build-accelerator"), 1) << all;
  EXPECT_EQ(ran("release-build-accelerator"), 1) << all;
  app.quit();
}

}  // namespace
}  // namespace velmora::mac
