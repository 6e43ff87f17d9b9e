#include "cli/ide_monitor_branch.hpp"

#include <signal.h>

#include <atomic>

#include "ide/monitor.hpp"

namespace velmora::cli {
namespace {

std::atomic<bool> monitor_ide_stop{false};
extern "C" void stop_monitor_ide(int) { monitor_ide_stop.store(true); }

}  // namespace

Status run_monitor_ide(const Commands& command) {
  struct sigaction action {};
  action.sa_handler = stop_monitor_ide;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  rt::Interrupt interrupt;
  interrupt.checkpoint = [] { return monitor_ide_stop.load(); };
  return ide::monitor(command.path("project_root"), interrupt);
}

}  // namespace velmora::cli
