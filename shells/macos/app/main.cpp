// VelmoraMac: the desktop app. Starts with its main window and tray icon; SIGTERM and SIGINT end
// it as Quit does (through a self-pipe into the event loop), with status 0.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "qt_main_actor.hpp"
#include "shell.hpp"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  QApplication app(argc, argv);
  QApplication::setApplicationName("Velmora");
  QApplication::setQuitOnLastWindowClosed(false);

  QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [] {
    char buffer[16];
    while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
    QApplication::quit();
  });

  velmora::mac::QtMainActor mainActor(&app);
  velmora::mac::Shell shell;
  shell.show();
  return QApplication::exec();
}
