#include "cli/ide_monitor_branch.hpp"

#include <signal.h>

#include <atomic>

#include "cli/print_json.hpp"
#include "commands/prepare_ide_monitoring.hpp"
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

Status run_prepare_ide_monitoring(const Commands& command) {
  commands::IdeMonitoringPreparationRequest request;
  request.project_root = command.path("project_root");
  if (const auto* app = command.optional_path("ide_app_path")) request.ide_app_path = *app;
  request.dry_run = command.flag("dry_run");
  const auto report = TRY(commands::prepare_ide_monitoring(std::move(request)));
  return print_json(report, command.flag("pretty"));
}

}  // namespace velmora::cli
