// Fast Server Mode's install of the managed JAR in a child that dies at a chosen stage of a
// confined replacement, for the test of what the next run removes: SIGKILL when STAGE is reached
// for the file named NAME (the JAR, or its backup).
//
// Usage: fast_server_mode_crash_driver PROJECT_ROOT STAGE NAME
//   Exit 0 when the install completed, 1 with the error on stderr when it failed; killed by
//   SIGKILL when it reached the stage.

#include <csignal>
#include <iostream>
#include <string>

#include "confined_fs/stage_hook.hpp"
#include "jar/capability.hpp"

using namespace velmora;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: fast_server_mode_crash_driver PROJECT_ROOT STAGE NAME\n";
    return 2;
  }
  const std::string stage = argv[2];
  const std::string name = argv[3];
  confined_fs::set_stage_hook([&](std::string_view reached, std::string_view file) {
    if (reached == stage && file == name) ::raise(SIGKILL);
  });
  auto report = jar::ensure_fast_server_mode_capability(argv[1], false);
  if (!report) {
    std::cerr << report.error().text() << "\n";
    return 1;
  }
  return 0;
}
