// The window server's list read from a real X server, and the IDE window matcher deciding on it:
// real Qt windows under Xvfb, once managed by a window manager that keeps the EWMH client list
// (openbox) and once with none, where the list is the root's top-level windows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "ide_config/ide_window_matching.hpp"
#include "platform/window_list.hpp"
#include "qt_application.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kWindowListRunVariable = "VELMORA_WINDOW_LIST_RUN";

TEST(IDEWindowList, TheMatcherDecidesOnRealWindowsWithAndWithoutAWindowManager) {
  for (const bool managed : {true, false}) {
    SCOPED_TRACE(managed ? "openbox" : "no window manager");
    testing::VirtualScreen screen("1200x900");
    ASSERT_FALSE(screen.display().empty());
    testing::TempDir dir;
    std::unique_ptr<testing::ChildProcess> manager;
    if (managed) {
      // openbox runs its start-up command once it manages the screen.
      const auto ready = dir.path() / "openbox-ready";
      manager = std::make_unique<testing::ChildProcess>(
          "/usr/bin/openbox",
          std::vector<std::string>{"openbox", "--sm-disable", "--startup", "/usr/bin/touch " + ready.string()},
          std::vector<std::string>{"DISPLAY=" + screen.display()}, dir.path() / "openbox.log");
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(fs::exists(ready)) << testing::readFile(dir.path() / "openbox.log");
    }
    const auto run = testing::runThisTestOnScreen(screen, "IDEWindowList.DISABLED_ReadsTheWindowsOnTheScreen",
                                                  {std::string(kWindowListRunVariable) + "=" + (managed ? "1" : "0")},
                                                  dir.path() / "run.log", 60);
    EXPECT_TRUE(run.exitedZero) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  }
}

const WindowServerWindow* titled(const std::vector<WindowServerWindow>& windows, const std::string& title) {
  for (const auto& window : windows)
    if (window.title == title) return &window;
  return nullptr;
}

// The run itself, on its own screen; started by the test above only.
TEST(IDEWindowList, DISABLED_ReadsTheWindowsOnTheScreen) {
  const char* managed = std::getenv(kWindowListRunVariable);
  if (!managed) GTEST_SKIP() << "started by IDEWindowList only";
  // The window's class, set before the first window: what the window server calls its owner.
  QCoreApplication::setApplicationName("IntelliJ IDEA");
  testing::application();
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  const std::string ideTitle = "pc \u2013 PolicyCenter";
  QWidget ide;
  ide.setWindowTitle(QString::fromStdString(ideTitle));
  ide.resize(800, 600);
  ide.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&ide));
  // In front of it: a tool window too small to be an application window, and one almost
  // transparent; behind nothing, a window never shown.
  QWidget small;
  small.setWindowTitle("Small");
  small.resize(200, 100);
  small.show();
  QWidget faint;
  faint.setWindowTitle("Faint");
  faint.resize(640, 480);
  faint.setWindowOpacity(0.005);
  faint.show();
  QWidget hidden;
  hidden.setWindowTitle("Hidden");
  hidden.resize(640, 480);
  (void)hidden.winId();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&small));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&faint));
  QTest::qWait(300);

  auto windows = windowServerWindows();
  ASSERT_TRUE(windows) << windows.error();
  const auto* listed = titled(*windows, ideTitle);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->ownerPID, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(listed->ownerName, "IntelliJ IDEA");
  EXPECT_TRUE(listed->isOnscreen);
  EXPECT_EQ(listed->layer, 0);
  EXPECT_DOUBLE_EQ(listed->alpha, 1.0);
  EXPECT_EQ(listed->width, 800);
  EXPECT_EQ(listed->height, 600);
  EXPECT_EQ(listed->id, static_cast<std::uint32_t>(ide.winId()));
  ASSERT_NE(titled(*windows, "Faint"), nullptr);
  EXPECT_LT(titled(*windows, "Faint")->alpha, 0.01);
  // A window manager lists only what it manages; without one the unmapped window is listed off screen.
  if (const auto* never = titled(*windows, "Hidden")) {
    EXPECT_EQ(std::string(managed), "0");
    EXPECT_FALSE(never->isOnscreen);
  }
  // Front first: the windows shown last come before the IDE's.
  const auto position = [&](const std::string& title) {
    return std::find_if(windows->begin(), windows->end(), [&](const auto& w) { return w.title == title; }) -
           windows->begin();
  };
  EXPECT_LT(position("Faint"), position(ideTitle));

  // The matcher passes over the small and the faint window in front and takes the IDE's.
  const auto snapshots = ideWindowSnapshots(*windows);
  const std::set<std::uint32_t> ours{static_cast<std::uint32_t>(::getpid())};
  const auto visible = IDEWindowMatcher::matchingVisibleWindow(snapshots, ours);
  ASSERT_TRUE(visible);
  EXPECT_EQ(visible->title, ideTitle);
  EXPECT_FALSE(IDEWindowMatcher::matchingVisibleWindow(snapshots, {static_cast<std::uint32_t>(::getpid()) + 1}));
  // A title naming the project wins; without one, a JetBrains window that is new since the baseline.
  const auto byTitle = IDEWindowMatcher::matchingWindow(snapshots, {}, "/nowhere/ws/pc", "PolicyCenter");
  ASSERT_TRUE(byTitle);
  EXPECT_EQ(byTitle->title, ideTitle);
  std::set<std::uint32_t> baseline;
  for (const auto& window : snapshots)
    if (window.title != ideTitle) baseline.insert(window.id);
  const auto fresh = IDEWindowMatcher::matchingWindow(snapshots, baseline, "/nowhere/other", "Other");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->title, ideTitle);
  baseline.insert(listed->id);
  EXPECT_FALSE(IDEWindowMatcher::matchingWindow(snapshots, baseline, "/nowhere/other", "Other"));
}

}  // namespace
}  // namespace velmora::mac
