// The platform facilities against the real peers: the fake Codex app on an X server managed by
// openbox, its windows read through the AT-SPI registry inside a session bus of the run's own,
// activated through _NET_ACTIVE_WINDOW and sent a route over org.freedesktop.Application. Run at
// 1x and 2x: the accessibility extents and the window list agree in device pixels.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/codex_windows/accessibility.hpp"
#include "platform/codex_windows/codex_launch.hpp"
#include "platform/codex_windows/codex_processes.hpp"
#include "platform/codex_windows/native_windows.hpp"
#include "support/accessibility_bus.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac::codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRunVariable = "VELMORA_CODEX_DESKTOP_RUN";
constexpr const char* kThreadA = "0a8c3c4e-1f0b-4d55-9a57-1c1e7a2f3b01";
constexpr const char* kThreadB = "0a8c3c4e-1f0b-4d55-9a57-1c1e7a2f3b02";
constexpr const char* kThreadC = "0a8c3c4e-1f0b-4d55-9a57-1c1e7a2f3b03";
constexpr const char* kThreadD = "0a8c3c4e-1f0b-4d55-9a57-1c1e7a2f3b04";

TEST(CodexDesktop, PlatformFacilitiesDriveTheFakeCodexApp) {
  for (const char* scale : {"1", "2"}) {
    SCOPED_TRACE(std::string("scale ") + scale);
    testing::VirtualScreen screen("2400x1600");
    ASSERT_FALSE(screen.display().empty());
    testing::TempDir dir;
    const auto manager = testing::startWindowManager(screen.display(), dir.path());
    ASSERT_TRUE(manager) << testing::readFile(dir.path() / "openbox.log");
    // The accessibility bus launcher keeps its socket in the runtime folder, else in the home.
    fs::create_directories(dir.path() / "runtime");
    fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
    const auto run = testing::runThisTestOnScreen(
        screen, "CodexDesktop.DISABLED_Run",
        {std::string(kRunVariable) + "=" + scale, "HOME=" + dir.path().string(),
         "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string()},
        dir.path() / "run.log", 120, {"/usr/bin/dbus-run-session", "--"});
    EXPECT_TRUE(run.exitedZero) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  }
}

// Without an X display (Wayland alone) there is no window list and nothing to activate: never an
// empty list that could pass for "no Codex window".
TEST(CodexDesktop, NoDisplayMeansNoWindowList) {
  const testing::ScopedEnv display("DISPLAY", std::nullopt);
  auto native = x11NativeWindows();
  EXPECT_FALSE(native->windows());
  EXPECT_FALSE(native->activeWindow());
  EXPECT_FALSE(native->activate(1, 0));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

// The first element below `root` (breadth first, bounded) that `match` accepts.
std::optional<AccessibleElement> findBelow(AccessibilityTree& tree, const AccessibleElement& root,
                                           const std::function<bool(const AccessibleElement&)>& match) {
  std::deque<AccessibleElement> queue{root};
  for (int examined = 0; !queue.empty() && examined < 512; ++examined) {
    const auto element = queue.front();
    queue.pop_front();
    if (match(element)) return element;
    if (const auto children = tree.children(element, 128))
      queue.insert(queue.end(), children->begin(), children->end());
  }
  return std::nullopt;
}

std::optional<AccessibleElement> named(AccessibilityTree& tree, const AccessibleElement& root, const std::string& name,
                                       std::optional<std::uint32_t> role = std::nullopt) {
  return findBelow(tree, root, [&](const AccessibleElement& element) {
    return tree.name(element) == name && (!role || tree.role(element) == role);
  });
}

std::vector<NativeWindow> windowsOf(NativeWindowSystem& windows, pid_t pid) {
  std::vector<NativeWindow> out;
  if (const auto listed = windows.windows())
    for (const auto& window : *listed)
      if (window.ownerPID == static_cast<std::uint32_t>(pid)) out.push_back(window);
  return out;
}

// The run itself, on its own screen and session bus; started by the test above only.
TEST(CodexDesktop, DISABLED_Run) {
  const char* scale = std::getenv(kRunVariable);
  if (!scale) GTEST_SKIP() << "started by CodexDesktop only";
  static int argc = 1;
  static char name[] = "mac_codex_windows_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  testing::TempDir dir;

  auto tree = atspiAccessibility();
  // Nobody asked for accessibility yet: the tree counts as closed to us.
  EXPECT_FALSE(tree->isEnabled());
  ASSERT_TRUE(testing::enableAccessibilityBus());
  EXPECT_TRUE(tree->isEnabled());

  testing::writeFile(dir.path() / "script.json", std::string(R"({"threads": {)") + "\"" + kThreadA +
                                                     R"(": {"title": "✱ Fix login", "project": "billing"}, ")" +
                                                     kThreadB + R"(": {"title": "Ship it", "project": "billing"}, ")" +
                                                     kThreadD + R"(": {"title": "Delivered", "project": "claims"}},
      "windows": [")" + kThreadA + "\", \"" + kThreadB + "\", \"" + kThreadC + "\"]}");
  const auto record = dir.path() / "record";
  testing::ChildProcess fake(testing::helperPath("ChatGPT.app/Contents/MacOS/ChatGPT"), {"ChatGPT"},
                             {"FAKE_CODEX_SCRIPT=" + (dir.path() / "script.json").string(),
                              "FAKE_CODEX_RECORD=" + record.string(), std::string("QT_SCALE_FACTOR=") + scale},
                             dir.path() / "fake.log");
  const auto pid = static_cast<pid_t>(fake.pid());

  std::optional<AccessibleElement> app;
  ASSERT_TRUE(eventually([&] {
    app = tree->application(pid);
    const auto windows = app ? tree->children(*app, 128) : std::nullopt;
    return windows && windows->size() == 3;
  }, 20s)) << testing::readFile(dir.path() / "fake.log");
  EXPECT_FALSE(tree->application(pid + 100000));

  auto processes = procCodexProcesses();
  const auto running = processes->running();
  const auto codex = std::ranges::find(running, pid, &CodexProcess::pid);
  ASSERT_NE(codex, running.end());
  EXPECT_EQ(codex->bundle, fs::path(testing::helperPath("ChatGPT.app")));
  ASSERT_TRUE(codex->launchDate);
  EXPECT_TRUE(processes->launchDateStillMatches(pid, *codex->launchDate));

  // Each accessibility window is a frame named "ChatGPT" whose extents are one X window's frame.
  auto native = x11NativeWindows();
  ASSERT_TRUE(eventually([&] { return windowsOf(*native, pid).size() == 3; }));
  const auto frames = *tree->children(*app, 128);
  const auto listed = windowsOf(*native, pid);
  std::map<std::string, std::uint32_t> xidByThreadTitle;
  for (const auto& frame : frames) {
    EXPECT_EQ(tree->role(frame), role::frame);
    EXPECT_EQ(tree->name(frame), "ChatGPT");
    const auto extents = tree->extents(frame);
    ASSERT_TRUE(extents);
    // Within a pixel: a logical position of the app's rounds at an odd device pixel.
    const auto same = std::ranges::find_if(listed, [&](const NativeWindow& window) {
      const auto& f = window.frame;
      return std::abs(f.x - extents->x) <= 1 && std::abs(f.y - extents->y) <= 1 && f.width == extents->width &&
             f.height == extents->height;
    });
    ASSERT_NE(same, listed.end()) << extents->x << "," << extents->y << " " << extents->width << "x" << extents->height;
    EXPECT_EQ(same->layer, 0);
    EXPECT_TRUE(same->isOnscreen);
    EXPECT_EQ(same->name, "ChatGPT");
    EXPECT_EQ(extents->width, 720 * std::stoi(scale));
    for (const char* title : {"✱ Fix login", "Ship it"})
      if (named(*tree, frame, title)) xidByThreadTitle[title] = same->id;
  }
  ASSERT_EQ(xidByThreadTitle.size(), 2u);

  // Window A's header: the title as static text beside the enabled project button, both under one parent.
  const auto frameA = std::ranges::find_if(frames, [&](const auto& frame) { return named(*tree, frame, "✱ Fix login").has_value(); });
  ASSERT_NE(frameA, frames.end());
  const auto button = named(*tree, *frameA, "Project: billing", role::pushButton);
  ASSERT_TRUE(button);
  const auto buttonStates = tree->states(*button);
  ASSERT_TRUE(buttonStates);
  EXPECT_TRUE(buttonStates->has(state::enabled));
  EXPECT_TRUE(named(*tree, *frameA, "Chat actions", role::pushButton));
  const auto header = tree->parent(*button);
  ASSERT_TRUE(header);
  const auto label = named(*tree, *header, "✱ Fix login");
  ASSERT_TRUE(label);
  EXPECT_EQ(tree->role(*label), role::label);
  EXPECT_FALSE(tree->parent(*app));
  EXPECT_FALSE(tree->children(*app, 2));

  // Activation: the window manager makes B the active window and B's frame says so.
  const auto xidB = xidByThreadTitle.at("Ship it");
  ASSERT_TRUE(native->activate(xidB, 0));
  EXPECT_TRUE(eventually([&] { return native->activeWindow() == xidB; }, 5s));
  const auto frameB = std::ranges::find_if(frames, [&](const auto& frame) { return named(*tree, frame, "Ship it").has_value(); });
  ASSERT_NE(frameB, frames.end());
  EXPECT_TRUE(eventually([&] {
    const auto states = tree->states(*frameB);
    const auto statesA = tree->states(*frameA);
    return states && states->has(state::active) && statesA && !statesA->has(state::active);
  }, 5s));

  // File > New Window pressed through its action opens a fourth window.
  const auto menuBar = findBelow(*tree, *frameB, [&](const auto& element) { return tree->role(element) == role::menuBar; });
  ASSERT_TRUE(menuBar);
  const auto file = named(*tree, *menuBar, "File", role::menuItem);
  ASSERT_TRUE(file);
  const auto newWindow = named(*tree, *file, "New Window", role::menuItem);
  ASSERT_TRUE(newWindow);
  const auto actions = tree->actions(*newWindow);
  ASSERT_TRUE(actions);
  ASSERT_FALSE(actions->empty());
  EXPECT_TRUE(tree->doAction(*newWindow, 0));
  ASSERT_TRUE(eventually([&] {
    const auto windows = tree->children(*app, 128);
    return windows && windows->size() == 4 && windowsOf(*native, pid).size() == 4;
  }));

  // A route reaches the process only once the bus name's owner is proved to be it.
  auto launcher = systemCodexLauncher();
  const std::string route = std::string("codex://threads/") + kThreadD;
  EXPECT_FALSE(launcher->openInProcess(pid + 1, [] { return true; }, route));
  EXPECT_FALSE(launcher->openInProcess(pid, [] { return false; }, route));
  const auto opened = launcher->openInProcess(pid, [&] { return processes->launchDateStillMatches(pid, *codex->launchDate); }, route);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(eventually([&] {
    const auto windows = tree->children(*app, 128);
    return windows && std::ranges::any_of(*windows, [&](const auto& frame) { return named(*tree, frame, "Delivered").has_value(); });
  }));
  const auto received = testing::readFile(record);
  // Delivered once, by the one proved call.
  EXPECT_NE(received.find("open " + route + "\n"), std::string::npos) << received;
  EXPECT_EQ(received.find("open "), received.rfind("open ")) << received;

  // The app's log names its windows' owners.
  // A second process, slow to register and whose window never takes the focus: listed as Codex
  // at once, on the accessibility bus only later, never the active window, and never sent a
  // route, since the bus name stays the first process's.
  testing::writeFile(dir.path() / "second.json",
                     R"({"faults": ["late-registration", "refuse-focus"], "delay_ms": 1500})");
  testing::ChildProcess second(testing::helperPath("ChatGPT.app/Contents/MacOS/ChatGPT"), {"ChatGPT"},
                               {"FAKE_CODEX_SCRIPT=" + (dir.path() / "second.json").string(),
                                "FAKE_CODEX_RECORD=" + (dir.path() / "second-record").string(),
                                std::string("QT_SCALE_FACTOR=") + scale},
                               dir.path() / "second.log");
  const auto secondPID = static_cast<pid_t>(second.pid());
  ASSERT_TRUE(eventually([&] {
    return std::ranges::count(processes->running(), secondPID, &CodexProcess::pid) == 1;
  }, 1s));
  EXPECT_FALSE(tree->application(secondPID));
  ASSERT_TRUE(eventually([&] { return windowsOf(*native, secondPID).size() == 1; }, 20s));
  // Its registration on the bus may trail the window's mapping by a moment.
  EXPECT_TRUE(eventually([&] { return tree->application(secondPID).has_value(); }, 5s));
  const auto refusing = windowsOf(*native, secondPID).front().id;
  EXPECT_TRUE(native->activate(refusing, 0));
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(native->activeWindow(), refusing);
  const auto refused = launcher->openInProcess(secondPID, [] { return true; }, route);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is not owned by pid " + std::to_string(secondPID)), std::string::npos)
      << refused.error();
  EXPECT_EQ(testing::readFile(dir.path() / "second-record").find("open "), std::string::npos);

  const auto day = QDateTime::currentDateTimeUtc().toString("yyyy/MM/dd").toStdString();
  const auto logFile = fs::path(std::getenv("HOME")) / "Library" / "Logs" / "com.openai.codex" / day /
                       ("codex-desktop-fake-" + std::to_string(pid) + "-t0-1.log");
  const auto lines = testing::readFile(logFile);
  EXPECT_NE(lines.find(std::string("ownerRoutePath=/local/") + kThreadA), std::string::npos) << lines;
  EXPECT_NE(lines.find("rendererWindowFocused=true"), std::string::npos) << lines;

  fake.end();
  EXPECT_FALSE(processes->launchDateStillMatches(pid, *codex->launchDate));
}

}  // namespace
}  // namespace velmora::mac::codex
