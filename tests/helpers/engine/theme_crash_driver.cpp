// set-minimal-ui-theme in a child that dies at a chosen durable step, for the crash-matrix test:
// the engine's own operation with the project's real Web Resources build, the one step counter of
// the theme's bound entries, and SIGKILL right after step N.
//
// Usage: theme_crash_driver PROJECT_ROOT on|off KILL_STEP
//   KILL_STEP 0 runs to the end. Exit 0 with the report's message on stdout when the run
//   completed, 1 with the error on stderr when it failed; killed by SIGKILL when it reached KILL_STEP.

#include <csignal>
#include <iostream>
#include <string>

#include "commands/web_resources/minimal_ui_theme.hpp"
#include "theme/minimal_durable_steps.hpp"

using namespace velmora;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: theme_crash_driver PROJECT_ROOT on|off KILL_STEP\n";
    return 2;
  }
  const bool enable = std::string(argv[2]) == "on";
  const std::size_t kill_step = std::stoul(argv[3]);
  if (kill_step > 0) {
    theme::minimal::observe_durable_steps([kill_step](std::size_t step) {
      if (step == kill_step) ::raise(SIGKILL);
    });
  }
  auto report = commands::web_resources::set_minimal_ui_theme(argv[1], enable, false);
  if (!report) {
    std::cerr << report.error().text() << "\n";
    return 1;
  }
  std::cout << report->message << "\n";
  return 0;
}
