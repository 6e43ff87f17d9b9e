#include "cli/ide_monitor_branch.hpp"

#include <pthread.h>
#include <signal.h>

#include <stop_token>
#include <thread>

#include "cli/print_json.hpp"
#include "commands/studio/prepare_ide_monitoring.hpp"
#include "ide/monitor.hpp"

namespace velmora::cli {

Status run_monitor_ide(const Commands& command) {
  // SIGINT and SIGTERM end the monitor. A thread of its own takes them and wakes the monitor's
  // sleep at once, so the sleep between two looks needs no slices (at rest, its wake-ups were a
  // fair part of what the monitor costs). They stay blocked until the process ends; children
  // start with no signal blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::stop_source stop;
  std::thread taker([&signals, &stop] {
    int received = 0;
    ::sigwait(&signals, &received);
    stop.request_stop();
  });
  rt::Interrupt interrupt;
  interrupt.stop = stop.get_token();
  const Status status = ide::monitor(command.path("project_root"), interrupt);
  // A monitor that failed has had no signal: the taker is woken by one of its own.
  if (!stop.stop_requested()) ::pthread_kill(taker.native_handle(), SIGTERM);
  taker.join();
  return status;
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
