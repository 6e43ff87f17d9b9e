// A driver of the notification outboxes for the crash tests: it counts the durable write stages
// it reaches and kills itself with SIGKILL on reaching stage KILL_AT (0: never), in the middle of
// one of these operations:
//   admit    admits one lifecycle event for native_macos, Telegram, Webex and Teams;
//   drain    drains the due lifecycle records and pending generic notifications;
//   generic  sends one generic notification to every enabled channel (durably).
// Telegram goes to the Bot API at BOT_ORIGIN, Webex and Teams to the relay at RELAY_ORIGIN, signed
// with the tests' seeded device key; generic notifications live under VELMORA_SERVER_READINESS_STATE_DIR.
//
//   outbox_crash_driver MODE STATE_ROOT BOT_ORIGIN RELAY_ORIGIN KILL_AT
// Prints "stages N" and exits 0 when the operation ended; 1 with its error.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "confined_fs/stage_hook.hpp"
#include "monitoring/lifecycle_admission.hpp"
#include "monitoring/notification_drain.hpp"
#include "support/crash_fixture.hpp"
#include "support/notification_fakes.hpp"

using namespace velmora;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: outbox_crash_driver MODE STATE_ROOT BOT_ORIGIN RELAY_ORIGIN KILL_AT\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path root = argv[2];
  static std::atomic<long> reached{0};
  static long kill_at = std::stol(argv[5]);
  confined_fs::set_stage_hook([](std::string_view, std::string_view) {
    if (++reached == kill_at) ::kill(::getpid(), SIGKILL);
  });
  const config::AppConfig config = velmora::testing::crash_config(argv[4]);
  auto signer = std::make_shared<velmora::testing::TestDeviceSigner>(std::string(velmora::testing::kCrashDeviceId),
                                                                     velmora::testing::kCrashDeviceSeed);
  auto router = messaging::NotificationRouter::from_config(config.notifications,
                                                           messaging::RouterOptions{argv[3], std::move(signer)});
  if (!router) {
    std::fprintf(stderr, "%s\n", router.error().text().c_str());
    return 1;
  }
  Status done = ok();
  if (mode == "admit") {
    const auto message = velmora::testing::crash_lifecycle_message();
    const auto admitted = monitoring::admit_lifecycle_notification_event(root, velmora::testing::kCrashLifecycleEventId,
                                                                         velmora::testing::kCrashChannels, message);
    if (!admitted) done = admitted.error();
  } else if (mode == "drain") {
    const auto drained = monitoring::drain_with_router(*router, config, root);
    if (!drained) done = drained.error();
  } else {
    done = router->send_generic_event(velmora::testing::crash_generic_message());
  }
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().text().c_str());
    return 1;
  }
  std::printf("stages %ld\n", reached.load());
  return 0;
}
