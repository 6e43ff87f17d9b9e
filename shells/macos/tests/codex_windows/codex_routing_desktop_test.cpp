// The app's Codex window router against the real peers at 2x: the fake Codex app (registered as
// the codex: handler in a temporary XDG folder) on an X server managed by openbox, read through
// the AT-SPI registry of the run's own session bus. A press with no Codex running hands the route
// to the handler; the new-session button launches the handler's bundle once and proves the
// session; with Codex running a press focuses exactly the thread's window or opens one new window
// for a thread shown nowhere; with two Codex processes that absence is refused.

#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "codex_desktop_routing.hpp"
#include "codex_sessions/codex_window_router.hpp"
#include "platform/codex_windows/codex_processes.hpp"
#include "platform/codex_windows/native_windows.hpp"
#include "platform/logger.hpp"
#include "support/accessibility_bus.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRunVariable = "VELMORA_CODEX_ROUTING_RUN";
const std::string kShown = "0a8c3c4e-1f0b-4d55-9a57-1c1e7a2f3b01";
const std::string kTarget = "0a8c3c4e-1f0b-4d55-9a57-1c1e7a2f3b02";
const std::string kThird = "0a8c3c4e-1f0b-4d55-9a57-1c1e7a2f3b03";
const std::string kNowhere = "0a8c3c4e-1f0b-4d55-9a57-1c1e7a2f3b04";

TEST(CodexRoutingDesktop, RoutesSessionsIntoTheFakeCodexApp) {
  testing::VirtualScreen screen("2400x1600");
  ASSERT_FALSE(screen.display().empty());
  testing::TempDir dir;
  const auto manager = testing::startWindowManager(screen.display(), dir.path());
  ASSERT_TRUE(manager) << testing::readFile(dir.path() / "openbox.log");
  fs::create_directories(dir.path() / "runtime");
  fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
  const auto run = testing::runThisTestOnScreen(
      screen, "CodexRoutingDesktop.DISABLED_Run",
      {std::string(kRunVariable) + "=1", "HOME=" + dir.path().string(),
       "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string(), "XDG_DATA_HOME=" + (dir.path() / "data").string(),
       "XDG_CONFIG_HOME=" + (dir.path() / "config").string()},
      dir.path() / "run.log", 240, [] {
        // Only the run's own Codex processes: the router lists every one it can see.
        auto launcher = testing::privateProcessSpaceLauncher();
        launcher.insert(launcher.end(), {"/usr/bin/dbus-run-session", "--"});
        return launcher;
      }());
  EXPECT_TRUE(run.exitedZero) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

ManualMainActor& processLivedActor() {
  static ManualMainActor* actor = new ManualMainActor();
  return *actor;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

class RoutingRun {
 public:
  RoutingRun() {
    Logger::setSink([this](const std::string& line) {
      std::lock_guard guard(mutex_);
      lines_.push_back(line);
    });
  }
  ~RoutingRun() { Logger::setSink(nullptr); }

  std::shared_ptr<CodexWindowRouting> router;
  int beeps = 0;

  // Presses a session and waits until its request ended.
  void press(const std::string& thread, const std::string& title, const std::string& project) {
    CodexSessionSummary session;
    session.id = thread;
    session.title = title;
    session.projectRoots = {"/work/" + project};
    router->open(session);
    auto* concrete = dynamic_cast<CodexWindowRouter*>(router.get());
    ASSERT_TRUE(processLivedActor().runUntil([&] { return concrete->routingRequestGate() == nullptr; }, 40s));
  }
  std::optional<bool> create(const fs::path& root) {
    std::optional<bool> opened;
    router->openNewSession(root.string(), [&](bool result) { opened = result; });
    EXPECT_TRUE(processLivedActor().runUntil([&] { return opened.has_value(); }, 60s));
    return opened;
  }
  bool logged(const std::string& text) {
    std::lock_guard guard(mutex_);
    return std::ranges::any_of(lines_, [&](const auto& line) { return line.find(text) != std::string::npos; });
  }
  std::string lines() {
    std::lock_guard guard(mutex_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Ends every Codex process the handler or a launch started (they run in sessions of their own).
void endCodexProcesses(codex::CodexProcesses& processes) {
  for (const auto& process : processes.running()) ::kill(process.pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return processes.running().empty(); }, 10s));
}

std::vector<codex::NativeWindow> windowsOf(codex::NativeWindowSystem& windows, pid_t pid) {
  std::vector<codex::NativeWindow> out;
  if (const auto listed = windows.windows())
    for (const auto& window : *listed)
      if (window.ownerPID == static_cast<std::uint32_t>(pid)) out.push_back(window);
  return out;
}

TEST(CodexRoutingDesktop, DISABLED_Run) {
  if (!std::getenv(kRunVariable)) GTEST_SKIP() << "started by CodexRoutingDesktop only";
  static int argc = 1;
  static char name[] = "mac_codex_windows_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  const fs::path home = std::getenv("HOME");
  const auto record = home / "record";
  const auto fake = testing::helperPath("ChatGPT.app/Contents/MacOS/ChatGPT");
  // What the handler and the launches start sees this environment.
  ::setenv("FAKE_CODEX_RECORD", record.c_str(), 1);
  ::setenv("QT_SCALE_FACTOR", "2", 1);
  testing::writeFile(home / "script.json", R"({"threads": {")" + kShown + R"(": {"title": "Fix login", "project": "billing"}, ")" +
                                               kTarget + R"(": {"title": "Ship it", "project": "billing"}, ")" + kThird +
                                               R"(": {"title": "Release notes", "project": "claims"}, ")" + kNowhere +
                                               R"(": {"title": "Delivered", "project": "billing"}}, "windows": [")" +
                                               kShown + "\", \"" + kTarget + "\", \"" + kThird + "\"]}");
  // The test's main gives this run a home of its own; the handler lives where the XDG variables say.
  testing::writeFile(fs::path(std::getenv("XDG_DATA_HOME")) / "applications" / "com.openai.codex.desktop",
                     "[Desktop Entry]\nType=Application\nName=ChatGPT\nExec=" + fake +
                         " %u\nMimeType=x-scheme-handler/codex;\n");
  testing::writeFile(fs::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/codex=com.openai.codex.desktop\n");
  ASSERT_TRUE(testing::enableAccessibilityBus());

  RoutingRun run;
  std::map<std::string, std::string> environment{{"HOME", home.string()},
                                                 {"XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR")}};
  run.router = makeDesktopCodexWindowRouter(processLivedActor(), [&run] { ++run.beeps; }, environment);
  auto processes = codex::procCodexProcesses();
  auto native = codex::x11NativeWindows();

  // No Codex running: the session's route goes to the registered handler, exactly once.
  run.press(kShown, "Fix login", "billing");
  EXPECT_TRUE(run.logged("Opened the requested session in a newly launched regular ChatGPT application")) << run.lines();
  ASSERT_TRUE(eventually([&] { return testing::readFile(record).find("argument ") != std::string::npos; }));
  EXPECT_EQ(count(testing::readFile(record), "argument codex://threads/" + kShown + "\n"), 1u) << testing::readFile(record);
  EXPECT_EQ(count(testing::readFile(record), "argument "), 1u);
  endCodexProcesses(*processes);

  // No Codex running: the new-session button launches the handler's bundle once with the route.
  const auto root = home / "projects" / "billing";
  fs::create_directories(root);
  fs::remove(record);
  EXPECT_EQ(run.create(root), true) << run.lines();
  EXPECT_TRUE(run.logged("Launched exactly one regular ChatGPT PID ")) << run.lines();
  EXPECT_TRUE(run.logged("and verified its new-session window and project route")) << run.lines();
  EXPECT_EQ(testing::readFile(record).find("argument codex://threads/new?path=" + root.string() + "\n"), 0u)
      << testing::readFile(record);
  EXPECT_EQ(count(testing::readFile(record), "argument "), 1u);
  endCodexProcesses(*processes);

  // Codex with three windows: the press focuses exactly the thread's window.
  const int beepsBefore = run.beeps;
  testing::ChildProcess codex(fake, {"ChatGPT"}, {"FAKE_CODEX_SCRIPT=" + (home / "script.json").string()},
                              home / "fake.log");
  const auto pid = static_cast<pid_t>(codex.pid());
  ASSERT_TRUE(eventually([&] { return windowsOf(*native, pid).size() == 3; })) << testing::readFile(home / "fake.log");
  std::this_thread::sleep_for(500ms);  // the accessibility registrations of all three
  run.press(kTarget, "Ship it", "billing");
  EXPECT_TRUE(run.logged("Focused the exact Codex process and window for the requested session")) << run.lines();
  const auto active = native->activeWindow();
  ASSERT_TRUE(active);
  EXPECT_EQ(std::ranges::count(windowsOf(*native, pid), *active, &codex::NativeWindow::id), 1);
  EXPECT_TRUE(run.logged("Focused existing ChatGPT PID " + std::to_string(pid) + ", renderer window 2,")) << run.lines();

  // A thread shown nowhere opens in one new window of that process.
  run.press(kNowhere, "Delivered", "billing");
  EXPECT_TRUE(run.logged("Opened the requested session in a new window of the primary ChatGPT process")) << run.lines();
  EXPECT_EQ(windowsOf(*native, pid).size(), 4u);
  EXPECT_EQ(count(testing::readFile(record), "open codex://threads/" + kNowhere + "\n"), 1u) << testing::readFile(record);
  EXPECT_EQ(run.beeps, beepsBefore);

  // A second Codex process: absence in both cannot be observed at once; no window is made.
  testing::ChildProcess second(fake, {"ChatGPT"}, {}, home / "second.log");
  ASSERT_TRUE(eventually([&] { return windowsOf(*native, static_cast<pid_t>(second.pid())).size() == 1; }));
  std::this_thread::sleep_for(500ms);
  run.press("0a8c3c4e-1f0b-4d55-9a57-1c1e7a2f3b05", "Elsewhere", "billing");
  EXPECT_TRUE(run.logged("Refused to create a session window because exact absence was not observed atomically across "
                         "one ChatGPT process"))
      << run.lines();
  EXPECT_EQ(run.beeps, beepsBefore + 1);
  EXPECT_EQ(windowsOf(*native, pid).size(), 4u);
  EXPECT_EQ(windowsOf(*native, static_cast<pid_t>(second.pid())).size(), 1u);
  second.end();

  // The process's exit is heard: its windows and its verified window are forgotten.
  auto* concrete = dynamic_cast<CodexWindowRouter*>(run.router.get());
  const auto remembers = [&] {
    return std::ranges::any_of(concrete->knownWindows(), [&](const auto& entry) { return entry.first.processID == pid; }) ||
           std::ranges::any_of(concrete->verifiedThreadCandidateCache().entries(),
                               [&](const auto& entry) { return entry.second.processID == pid; });
  };
  EXPECT_TRUE(remembers());
  codex.end();
  EXPECT_TRUE(processLivedActor().runUntil([&] { return !remembers(); }, 10s));
}

}  // namespace
}  // namespace velmora::mac
