// The set command of the Lightweight IDE mode in a child that dies at a chosen durable step, for
// the crash-matrix test: the engine's own operation on the resolved project, the one step
// counter of the Lightweight IDE transactions, and SIGKILL right after step N.
//
// Usage: lightweight_ide_crash_driver PROJECT_ROOT on|off BUILD KILL_STEP
//   KILL_STEP 0 runs to the end. Exit 0 with the report's status on stdout when the run completed,
//   1 with the error on stderr when it failed; killed by SIGKILL when it reached KILL_STEP.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "lightweight_ide/context.hpp"
#include "lightweight_ide/durable_steps.hpp"
#include "lightweight_ide_commands/commands.hpp"

using namespace velmora;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: lightweight_ide_crash_driver PROJECT_ROOT on|off BUILD KILL_STEP\n";
    return 2;
  }
  const std::string root = argv[1];
  const bool enabled = std::string(argv[2]) == "on";
  const std::size_t kill_step = std::stoul(argv[4]);
  auto context = lightweight_ide::resolve_context(root);
  if (!context) {
    std::cerr << context.error().text() << "\n";
    return 1;
  }
  context->ide_build = argv[3];
  if (kill_step > 0) {
    lightweight_ide::observe_durable_steps([kill_step](std::size_t step) {
      if (step == kill_step) ::raise(SIGKILL);
    });
  }
  auto report = lightweight_ide::set_lightweight_ide_for_context(*context, enabled, false);
  if (!report) {
    std::cerr << report.error().text() << "\n";
    return 1;
  }
  std::cout << lightweight_ide::status_name(report->status) << "\n";
  return 0;
}
