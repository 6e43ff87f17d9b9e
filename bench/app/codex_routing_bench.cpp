// The Codex window router against the fake Codex app under Xvfb, openbox and the AT-SPI bus of a
// session bus of the run's own, on a thread actor:
//  1. a press on a session whose window the verified cache holds -> that window is the X server's
//     _NET_ACTIVE_WINDOW (target: under 250 ms; moonshot 100 ms);
//  2. a press that runs the full discovery of one Codex process with 12 windows and 12 MiB of logs
//     -> its discovery line, and -> the window active (target: discovery under 1 s);
//  3. meanwhile the actor's longest wait for a posted tick (target: no turn over 16 ms).
// Run: codex_routing_bench [rounds]. Medians and the worst are printed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "actor_ticker.hpp"
#include "codex_desktop_routing.hpp"
#include "codex_sessions/codex_window_router.hpp"
#include "platform/codex_windows/native_windows.hpp"
#include "platform/logger.hpp"
#include "platform/spawn.hpp"
#include "support/accessibility_bus.hpp"
#include "support/mac_test_support.hpp"

namespace {

using namespace velmora::mac;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace T = velmora::mac::testing;

// Tells the two roles of this program apart: main starts the same executable again with this
// variable set. Only its presence is tested, not its value.
constexpr const char* kInner = "VELMORA_CODEX_ROUTING_BENCH_INNER";
constexpr int kWindows = 12;

// The number fills the last twelve digits with leading zeros, so thread(3) ends in 000000000003.
// The text is always 36 characters for the numbers used here, which fits the buffer with its
// terminator.
std::string thread(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "0a8c3c4e-1f0b-4d55-9a57-%012d", n);
  return text;
}

// Empty input gives 0 instead of an invalid access, because a press that times out adds no sample.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
double worst(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The log sink appends from whichever thread logs while the bench thread searches, so both take
// the mutex. The time stored is that of the line's arrival in the sink.
struct Lines {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, std::string>> lines;
  // `after` keeps lines of earlier rounds from matching, since the list is never cleared.
  std::optional<Clock::time_point> first(const std::string& text, Clock::time_point after) {
    std::lock_guard guard(mutex);
    for (const auto& [at, line] : lines)
      if (at >= after && line.find(text) != std::string::npos) return at;
    return std::nullopt;
  }
};

int inner(int rounds) {
  // QCoreApplication keeps references to argc and argv, so they have to live as long as the
  // application; all of them are static.
  static int argc = 1;
  static char name[] = "codex_routing_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  T::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  if (!T::enableAccessibilityBus()) {
    std::fprintf(stderr, "the accessibility bus cannot be enabled\n");
    return 1;
  }
  std::string threads, windows;
  for (int n = 1; n <= kWindows; ++n) {
    threads += (n > 1 ? ", \"" : "\"") + thread(n) + "\": {\"title\": \"Session " + std::to_string(n) +
               "\", \"project\": \"billing\"}";
    windows += (n > 1 ? ", \"" : "\"") + thread(n) + "\"";
  }
  T::writeFile(dir.path() / "script.json", "{\"threads\": {" + threads + "}, \"windows\": [" + windows + "]}");
  // The fake app gets the same HOME as the router below, so the logs it writes lie where this run
  // looks for them.
  T::ChildProcess codex(T::helperPath("ChatGPT.app/Contents/MacOS/ChatGPT"), {"ChatGPT"},
                        {"FAKE_CODEX_SCRIPT=" + (dir.path() / "script.json").string(), "HOME=" + dir.path().string()},
                        dir.path() / "fake.log");
  const auto pid = static_cast<pid_t>(codex.pid());
  auto native = codex::x11NativeWindows();
  // Keeps only the windows owned by the fake app's process. A listing that fails counts as no
  // windows.
  const auto windowsOfCodex = [&] {
    std::vector<std::uint32_t> out;
    if (const auto listed = native->windows())
      for (const auto& window : *listed)
        if (window.ownerPID == static_cast<std::uint32_t>(pid)) out.push_back(window.id);
    return out;
  };
  // Waits up to about 20 s, 400 tries 50 ms apart. The check after it wants exactly twelve
  // windows, since xidShowing maps session numbers to positions in this list.
  for (int i = 0; i < 400 && windowsOfCodex().size() < kWindows; ++i) std::this_thread::sleep_for(50ms);
  if (windowsOfCodex().size() != kWindows) {
    std::fprintf(stderr, "the fake Codex app did not show %d windows\n", kWindows);
    return 1;
  }
  std::this_thread::sleep_for(1s);  // every window registered on the accessibility bus

  // 12 MiB of the app's other log lines before the windows' own, in an older file of the process.
  {
    const auto logs = dir.path() / "Library" / "Logs" / "com.openai.codex";
    fs::path own;
    // Any regular file under the log folder serves to find the directory the fake app writes to;
    // the filler is then placed beside it, with the process id in its name.
    for (const auto& entry : fs::recursive_directory_iterator(logs))
      if (entry.is_regular_file()) own = entry.path();
    std::ofstream filler(own.parent_path() / ("codex-desktop-fake-" + std::to_string(pid) + "-t0-0.log"));
    const std::string line = "2020-01-01T00:00:00.000Z info [app] heartbeat sequence=1 detail=" + std::string(120, 'x') + "\n";
    // Stops after the line that reaches 12 x 1,048,576 bytes. The enclosing block then closes the
    // stream, so everything is on disk before the first press.
    for (std::size_t written = 0; written < (12u << 20); written += line.size()) filler << line;
  }

  Lines lines;
  Logger::setSink([&lines](const std::string& line) {
    std::lock_guard guard(lines.mutex);
    lines.lines.emplace_back(Clock::now(), line);
  });
  auto* actor = new ThreadMainActor();  // outlives the router's request threads
  std::shared_ptr<CodexWindowRouting> router;
  T::onActor(*actor, [&] {
    router = makeDesktopCodexWindowRouter(*actor, [] {}, {{"HOME", dir.path().string()}});
  });
  // The bench needs the concrete class for its cache and its request gate. The pointer owns
  // nothing; `router` keeps the object alive.
  auto* concrete = dynamic_cast<CodexWindowRouter*>(router.get());
  Ticker ticker(*actor);

  const auto xidShowing = [&](int n) -> std::optional<std::uint32_t> {
    // The windows were made in thread order; the window list names them front to back.
    auto ids = windowsOfCodex();
    // Sorting the ids ascending restores the order in which the windows were made, so session n is
    // at index n - 1.
    std::sort(ids.begin(), ids.end());
    if (static_cast<int>(ids.size()) < n) return std::nullopt;
    return ids[static_cast<std::size_t>(n - 1)];
  };
  // The id and title match those in the fake app's script. The router is called on the actor, as
  // in the other uses of it here.
  const auto press = [&](int n) {
    CodexSessionSummary session;
    session.id = thread(n);
    session.title = "Session " + std::to_string(n);
    session.projectRoots = {"/work/billing"};
    T::onActor(*actor, [&] { router->open(session); });
  };
  // Asks the X server about once a millisecond, so a measured time can be late by roughly that
  // much.
  const auto waitActive = [&](std::uint32_t xid, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (native->activeWindow() == xid) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  // Waits until the router holds no request gate, so that one press is over before the next step
  // changes the active window or the cache.
  const auto waitIdle = [&] {
    return T::waitOnActor(*actor, [&] { return concrete->routingRequestGate() == nullptr; }, 20s, 5ms);
  };

  std::vector<double> discovery, discoveryToActive, cacheHit;
  double worstTurn = 0;
  for (int round = 0; round < rounds; ++round) {
    // The two windows are five places apart in a ring of twelve, so they always differ: round 0
    // takes 1 and 6, round 7 takes 8 and 1. Without another window active first, the target could
    // already be active at the press.
    const int target = 1 + round % kWindows;
    const int other = 1 + (round + 5) % kWindows;
    const auto targetXID = xidShowing(target);
    const auto otherXID = xidShowing(other);
    if (!targetXID || !otherXID) return 1;
    // Full discovery: the thread's verified window forgotten first.
    native->activate(*otherXID, 0);
    waitActive(*otherXID, 2s);
    T::onActor(*actor, [&] { concrete->verifiedThreadCandidateCache().remove(thread(target)); });
    // Reset just before the press, so that the setup above doesn't count towards the worst turn.
    ticker.reset();
    const auto start = Clock::now();
    press(target);
    const bool active = waitActive(*targetXID, 15s);
    // Taken before waitIdle, so the router's remaining work isn't added to the time. The discovery
    // line is looked up only after that wait, using the time the sink stored for it.
    const auto activeAt = msSince(start);
    waitIdle();
    if (const auto line = lines.first("Read-only ChatGPT discovery for PID", start))
      discovery.push_back(std::chrono::duration<double, std::milli>(*line - start).count());
    if (active) discoveryToActive.push_back(activeAt);
    worstTurn = std::max(worstTurn, ticker.worstMilliseconds());

    // Cache hit: away, then the same session again.
    native->activate(*otherXID, 0);
    waitActive(*otherXID, 2s);
    ticker.reset();
    const auto again = Clock::now();
    press(target);
    // Relies on the first press of this round having put the window back into the verified cache.
    // A timeout adds no sample and so makes the run fail at the end.
    if (waitActive(*targetXID, 15s)) cacheHit.push_back(msSince(again));
    waitIdle();
    worstTurn = std::max(worstTurn, ticker.worstMilliseconds());
  }
  // The sink refers to the local `lines`, so it is removed before that goes out of scope.
  Logger::setSink(nullptr);
  std::printf("full discovery (12 windows, 12 MiB logs): press -> discovery line  median %.1f ms, worst %.1f ms (%zu)\n",
              median(discovery), worst(discovery), discovery.size());
  std::printf("full discovery: press -> _NET_ACTIVE_WINDOW                      median %.1f ms, worst %.1f ms (%zu)\n",
              median(discoveryToActive), worst(discoveryToActive), discoveryToActive.size());
  std::printf("verified cache hit: press -> _NET_ACTIVE_WINDOW                  median %.1f ms, worst %.1f ms (%zu)\n",
              median(cacheHit), worst(cacheHit), cacheHit.size());
  std::printf("actor's longest wait for a tick during the presses               %.1f ms\n", worstTurn);
  // Every round must have given a discovery line and a cache hit. Missed time targets don't change
  // the exit status; they are only to be read from the printed figures.
  const bool complete = static_cast<int>(cacheHit.size()) == rounds && static_cast<int>(discovery.size()) == rounds;
  return complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
  // The inner run takes this branch before any screen is made, as it already has the outer run's
  // display and session bus.
  if (std::getenv(kInner)) return inner(rounds);
  T::VirtualScreen screen("2400x1600");
  if (screen.display().empty()) return 1;
  T::TempDir dir;
  const auto manager = T::startWindowManager(screen.display(), dir.path());
  if (!manager) return 1;
  fs::create_directories(dir.path() / "runtime");
  // The XDG convention wants the runtime directory open to its owner only.
  fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
  velmora::platform::SpawnRequest request;
  // Only the run's own Codex processes: the router lists every one it can see.
  const auto self = fs::read_symlink("/proc/self/exe").string();
  request.argv = T::privateProcessSpaceLauncher();
  request.program = request.argv.front();
  // The launcher's own words come first, then dbus-run-session, which starts this executable on a
  // new session bus with the number of rounds as its argument.
  request.argv.insert(request.argv.end(), {"/usr/bin/dbus-run-session", "--", self, std::to_string(rounds)});
  request.env = velmora::platform::current_environment();
  // The inherited entries are removed before the new ones are added, because with two entries of
  // one name a lookup would normally find the older one first.
  std::erase_if(request.env, [](const std::string& entry) {
    return entry.starts_with("DISPLAY=") || entry.starts_with("QT_QPA_PLATFORM=") || entry.starts_with("XDG_RUNTIME_DIR=");
  });
  request.env.push_back("DISPLAY=" + screen.display());
  request.env.push_back("QT_QPA_PLATFORM=xcb");
  request.env.push_back(std::string(kInner) + "=1");
  request.env.push_back("XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string());
  const auto run = T::runLogged(request, dir.path() / "run.log", 600);
  // The inner run's report is captured and printed here once it has ended, and its success decides
  // this process's exit status.
  std::fputs(run.output.c_str(), stdout);
  return run.exitedZero ? 0 : 1;
}
