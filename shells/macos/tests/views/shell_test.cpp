// The shell offscreen: the main window and the tray menu found by their names, and the assembled
// bundle ended by SIGTERM and SIGINT with status 0.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QApplication>
#include <QTest>
#include <thread>

#include "platform/spawn.hpp"
#include "shell.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

QApplication& application() {
  static int argc = 1;
  static char name[] = "mac_views_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    auto* a = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return a;
  }();
  return *app;
}

TEST(Shell, ShowsOneEmptyMainWindowAndATrayMenuWithQuitOnly) {
  application();
  Shell shell;
  shell.show();
  QWidget* main = nullptr;
  int windows = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == "main") {
      main = w;
      ++windows;
    }
  }
  ASSERT_EQ(windows, 1);
  EXPECT_EQ(main->windowTitle(), "Velmora");
  EXPECT_EQ(main->size(), QSize(728, 593));
  EXPECT_EQ(main->minimumSize(), QSize(228, 215));
  const auto actions = shell.trayMenu().actions();
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions[0]->text(), "Quit Velmora");
  EXPECT_EQ(actions[0]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  EXPECT_EQ(shell.trayMenu().accessibleName(), "Velmora");
  // Without a tray (offscreen), closing the window ends the app: it would have no way back.
  EXPECT_EQ(shell.trayIcon(), nullptr);
}

int runBundleAndSignal(int signal) {
  platform::SpawnRequest request;
  request.program = std::string(VELMORA_MAC_BUNDLE_DIR) + "/Contents/MacOS/VelmoraMac";
  request.argv = {request.program};
  request.env = platform::current_environment();
  request.env.push_back("QT_QPA_PLATFORM=offscreen");
  request.out = platform::Stdio::null();
  request.err = platform::Stdio::null();
  auto child = platform::spawn(request);
  if (!child) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ::kill(child->pid, signal);
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child->pidfd.get()), &info, WEXITED);
  return info.si_code == CLD_EXITED ? info.si_status : 1000 + info.si_status;
}

TEST(Bundle, EndsWithStatusZeroOnSigtermAndSigint) {
  EXPECT_EQ(runBundleAndSignal(SIGTERM), 0);
  EXPECT_EQ(runBundleAndSignal(SIGINT), 0);
  EXPECT_TRUE(std::filesystem::exists(std::string(VELMORA_MAC_BUNDLE_DIR) +
                                      "/Contents/Helpers/VelmoraHelper.app/Contents/MacOS/Velmora"));
}

}  // namespace
}  // namespace velmora::mac
