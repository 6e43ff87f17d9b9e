#include "cli/interruptions.hpp"

#include <signal.h>

#include "process/cancellation_marker.hpp"

namespace velmora::cli {
namespace {

extern "C" void request_cancellation(int) { process::request_build_interruption(); }

}  // namespace

void route_interruptions_to_cancellation() {
  struct sigaction action {};
  action.sa_handler = request_cancellation;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace velmora::cli
