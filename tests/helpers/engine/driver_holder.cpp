// Starts a driver through the engine's bound launch and holds it, for the test that kills the
// engine side and expects the driver's process group to end with it.
//
// Usage: driver_holder CACHE_DIR PROGRAM
//   provisions PROGRAM (pinned by its own digest) into CACHE_DIR, starts it with "--port=0",
//   prints its pid on a line of its own and sleeps until killed.

#include <unistd.h>

#include <cstdio>

#include "support/driver_sources.hpp"
#include "webdriver/bound_launch.hpp"

int main(int argc, char** argv) {
  namespace testing = velmora::testing;
  namespace webdriver = velmora::webdriver;
  if (argc != 3) return 2;
  const auto sources = testing::driver_sources_for(argv[2]);
  auto install = webdriver::ChromeDriverManager(argv[1], sources).ensure_release();
  if (!install) return 3;
  auto bound = webdriver::bind_chromedriver_install_for_launch(*install, sources.pins);
  if (!bound) return 4;
  auto process = bound->spawn({"--port=0"}, {});
  if (!process) return 5;
  std::printf("%d\n", process->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
