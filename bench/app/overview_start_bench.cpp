// A press on a card's Start to the engine's exec: the Overview page over a real store with a copy
// of the built engine on a home holding a launchable project (the fake JDK, ready at once). The
// exec is the copy's open by the kernel, seen through inotify (a scan's exec may land in the window
// now and then: the median holds); each run that started is stopped from the card before the next. Run:
// QT_QPA_PLATFORM=offscreen overview_start_bench [runs]. Medians are printed.

#include <sys/inotify.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "overview_object_names.hpp"
#include "overview_page.hpp"
#include "qt_main_actor.hpp"
#include "runner/engine_command_runner.hpp"
#include "shell/build_mode.hpp"
#include "shell/main_content.hpp"
#include "store_bridge.hpp"
#include "support/mac_test_support.hpp"
#include "views/launchable_project.hpp"

namespace {

using namespace velmora::mac;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The times the engine copy was opened (each exec opens it once).
class ExecWatch {
 public:
  explicit ExecWatch(const fs::path& file) : fd_(::inotify_init1(IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, file.c_str(), IN_OPEN);
    std::thread([this] {
      alignas(inotify_event) char buffer[4096];
      while (::read(fd_, buffer, sizeof buffer) > 0) {
        const std::lock_guard lock(mutex_);
        opens_.push_back(Clock::now());
      }
    }).detach();
  }
  // Lives until the process ends: the reader blocks in read().
  ~ExecWatch() = delete;
  std::size_t count() {
    const std::lock_guard lock(mutex_);
    return opens_.size();
  }
  std::optional<Clock::time_point> firstAfter(Clock::time_point start) {
    const std::lock_guard lock(mutex_);
    for (const auto& open : opens_)
      if (open >= start) return open;
    return std::nullopt;
  }

 private:
  int fd_;
  std::mutex mutex_;
  std::vector<Clock::time_point> opens_;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  velmora::mac::testing::TempDir dir;
  const fs::path home = dir.path();
  ::setenv("HOME", home.c_str(), 1);
  const auto port = velmora::mac::testing::freePortPair();
  velmora::mac::testing::makeFakeJdk(home / "jdk");
  const std::string root = velmora::mac::testing::makeLaunchableProject(home / "Projects/alpha", home / "jdk", port);
  velmora::mac::testing::writeFile(
      home / "engine.toml", "[monitoring]\nenabled = true\npoll_interval_ms = 50\nstartup_timeout_seconds = 20\n");
  const fs::path engine = home / "engine/Velmora";
  fs::create_directories(engine.parent_path());
  fs::copy_file(velmora::mac::testing::engineBinary(), engine);

  QApplication app(argc, argv);
  // Kept to the end of the process, as the app keeps its own: a scan's worker may post after main.
  static QtMainActor* const keptActor = new QtMainActor(&app);
  QtMainActor& actor = *keptActor;
  StoreHost host;
  host.actor = &actor;
  host.userDefaults = std::make_shared<UserDefaults>(home / "defaults.json");
  host.userDefaults->set(StoredCommandSettings::configPathKey, (home / "engine.toml").string());
  host.bundle = AppBundle::forExecutable(engine.string());
  host.environment = {{"HOME", home.string()}, {"VELMORA_CLI_PATH", engine.string()}};
  host.processName = "VelmoraMac";
  host.homeDirectory = home.string();
  host.currentDirectory = home.string();
  auto store = makeDisabledAccountStore(host, true);
  auto& watch = *new ExecWatch(engine);
  {
    StoreBridge bridge(store);
    OverviewPage page(*store, nullptr);
    page.resize(282, 400);
    page.show();
    store->startApplicationServicesIfNeeded();
    store->startProcessPolling("", "");
    const auto primary = [&]() -> QAbstractButton* {
      page.refresh(*store);
      for (const auto& [id, card] : page.cards())
        if (card->model().group.ide.projectRoot() == root) {
          auto buttons = card->findChildren<QAbstractButton*>(
              QRegularExpression(QString("^") + OverviewObjectNames::serverPrimary));
          return buttons.size() == 1 ? buttons[0] : nullptr;
        }
      return nullptr;
    };
    const auto waitFor = [&](const char* name) {
      return QTest::qWaitFor(
          [&] {
            auto* button = primary();
            return button && button->isEnabled() && button->accessibleName() == name;
          },
          60000);
    };
    std::vector<double> toExec;
    for (int run = 0; run < runs; ++run) {
      if (!waitFor("Start server")) {
        std::fprintf(stderr, "no Start on the card: %s\n", store->statusText().c_str());
        return 1;
      }
      // Just after a scan's exec, so the next open is the press's.
      const auto opened = watch.count();
      (void)QTest::qWaitFor([&] { return watch.count() > opened; }, 5000);
      QTest::qWait(5);
      auto* button = primary();
      const auto start = Clock::now();
      QTest::mouseClick(button, Qt::LeftButton);
      (void)QTest::qWaitFor([&] { return watch.firstAfter(start).has_value(); }, 5000);
      if (const auto exec = watch.firstAfter(start))
        toExec.push_back(std::chrono::duration<double, std::milli>(*exec - start).count());
      // This process is no signed app, so the engine refuses to bind the launch to its session
      // after the exec; a run that did start is stopped from the card.
      (void)QTest::qWaitFor(
          [&] {
            auto* now = primary();
            return now && now->isEnabled() && store->serverLifecycle().overviewStartingServerKeys().empty();
          },
          60000);
      if (primary()->accessibleName() == "Stop server") QTest::mouseClick(primary(), Qt::LeftButton);
      // A refused start leaves its alert; the next press needs none.
      store->serverActionSafetyAlert.set(std::nullopt);
    }
    waitFor("Start server");
    if (toExec.empty()) {
      std::fprintf(stderr, "no press reached the engine's exec\n");
      return 1;
    }
    std::printf("press on Start to the engine's exec: median %.2f ms (min %.2f, max %.2f, %zu runs)\n", median(toExec),
                *std::min_element(toExec.begin(), toExec.end()), *std::max_element(toExec.begin(), toExec.end()),
                toExec.size());
    store->stopProcessPolling();
  }
  // As the app ends: runs still in flight end, and the work still queued goes with the actor.
  store.reset();
  EngineCommandRunner::endAllRunsForExit(std::chrono::seconds(5));
  actor.close();
  return 0;
}
