// The native lifecycle notification drain against its floor, on the store's real actor thread, with
// the fake engine for list and acknowledge and the fake notification server on a private bus:
//  1. a decoded server-ready event line -> the desktop notification posted (target: within 1.25
//     times one list plus one acknowledgement run of the engine, and under 500 ms);
//  2. a backlog of 64 records drained (target: within 1.25 times one list plus 64 acknowledgements
//     run one after another), the actor never blocked over 16 ms meanwhile (a ticker's lateness).
// Run: notification_drain_bench [rounds]. Medians are printed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "actor_ticker.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "notifications/system_notification_delivery.hpp"
#include "platform/desktop_notifications/freedesktop_notifications.hpp"
#include "support/mac_records.hpp"
#include "support/notification_bus.hpp"
#include "support/store_harness.hpp"

namespace {

using namespace velmora::mac;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace T = velmora::mac::testing;

const std::string kList = "list-native-macos-lifecycle-notifications";
const std::string kAck = "ack-native-macos-lifecycle-notification";

std::string eventID(int n) {
  const auto digits = std::to_string(n);
  return "lifecycle-" + std::string(64 - digits.size(), 'b') + digits;
}

std::string batchJSON(int first, int count) {
  std::string list;
  for (int n = first; n < first + count; ++n)
    list += (list.empty() ? "" : ",") +
            T::jsonObject({{"schema_version", R"("velmora_lifecycle_event.v1")"},
                           {"event_id", '"' + eventID(n) + '"'},
                           {"event_type", R"("server_ready")"},
                           {"level", R"("info")"},
                           {"source", R"("startup-monitor")"},
                           {"message", R"("Ready")"},
                           {"body", R"("PolicyCenter is ready")"}});
  return R"({"schema_version":"velmora_native_macos_notification_batch.v1","notifications":[)" + list + "]}";
}

std::string ackJSON(int n) {
  return T::jsonObject({{"schema_version", R"("velmora_native_macos_notification_ack.v1")"},
                        {"event_id", '"' + eventID(n) + '"'},
                        {"outcome", R"("delivered")"},
                        {"reason", "null"},
                        {"changed", "true"}});
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  T::StoreHarness h;
  T::PrivateNotificationBus bus;
  ThreadMainActor actor;
  h.defaults->set(NativeSystemNotificationPreference::lifecycleAlertsKey, UserDefaults::Value(true));
  auto dependencies = h.dependencies();
  dependencies.actor = &actor;
  dependencies.systemNotificationDelivery = std::make_shared<MacOSSystemNotificationDelivery>(
      AppBundle::forExecutable("/opt/Velmora.app/Contents/MacOS/VelmoraMac"),
      freedesktopNotificationService(bus.address()));
  h.answer(kList, batchJSON(0, 0));
  std::shared_ptr<AppStore> store;
  T::onActor(actor, [&] { store = AppStore::make(dependencies); });
  if (!T::waitOnActor(actor, [&] {
        return store->notifications().systemNotificationAuthorizationStatus() ==
                   SystemNotificationAuthorizationStatus::authorized &&
               !store->notifications().isNativeMacOSLifecycleNotificationDrainInProgress();
      }, 10s, 1ms)) {
    std::fprintf(stderr, "the permission was never read as authorized\n");
    return 1;
  }
  const auto engine = T::fakeEngine();
  ProcessScannerClient client(std::make_shared<EngineCommandRunner>());
  int next = 1;

  // 1. One event: the floor is one list and one acknowledgement run, one after the other.
  std::vector<double> floors;
  std::vector<double> posts;
  for (int round = 0; round < rounds; ++round) {
    const int id = next++;
    h.answer(kList, batchJSON(id, 1));
    h.answer(kAck, ackJSON(id));
    const auto start = Clock::now();
    (void)client.listNativeMacOSLifecycleNotifications(engine, 15);
    (void)client.acknowledgeNativeMacOSLifecycleNotification(engine, eventID(id),
                                                             NativeMacOSLifecycleNotificationAcknowledgement::delivered(), 15);
    floors.push_back(ms(Clock::now() - start));

    const auto before = bus.notifications().size();
    const int acks = h.calls(kAck);
    const auto event = Clock::now();
    actor.post([&] { store->notifications().acceptSystemLifecycleEvents({VelmoraLifecycleEvent{}}); });
    while (bus.notifications().size() == before && Clock::now() - event < 5s) std::this_thread::sleep_for(200us);
    posts.push_back(ms(Clock::now() - event));
    T::waitOnActor(actor, [&] {
      return h.calls(kAck) > acks && !store->notifications().isNativeMacOSLifecycleNotificationDrainInProgress();
    }, 10s, 1ms);
  }
  const double floor1 = median(floors);
  const double post1 = median(posts);
  std::printf("event line -> posted: median %.1f ms; floor (list + ack) %.1f ms; ratio %.2f (target <= 1.25, < 500 ms)\n",
              post1, floor1, post1 / floor1);

  // 2. A backlog of 64: the floor is one list and 64 acknowledgements.
  std::vector<double> backlogFloors;
  std::vector<double> drains;
  std::vector<double> worstBlocks;
  Ticker ticker(actor);
  for (int round = 0; round < std::max(3, rounds / 3); ++round) {
    const int first = next;
    next += 64;
    h.answer(kList, batchJSON(first, 64));
    for (int n = 0; n < 64; ++n) h.answer(kAck, ackJSON(first + n), h.calls(kAck) + 1 + n);
    const auto start = Clock::now();
    (void)client.listNativeMacOSLifecycleNotifications(engine, 15);
    for (int n = 0; n < 64; ++n)
      (void)client.acknowledgeNativeMacOSLifecycleNotification(
          engine, eventID(first + n), NativeMacOSLifecycleNotificationAcknowledgement::delivered(), 15);
    backlogFloors.push_back(ms(Clock::now() - start));

    // The floor's acknowledgements used the scripts; write them again for the drain.
    for (int n = 0; n < 64; ++n) h.answer(kAck, ackJSON(first + n), h.calls(kAck) + 1 + n);
    // The full batch is listed again, and then the engine has nothing more.
    h.answer(kList, batchJSON(first, 64), h.calls(kList) + 1);
    h.answer(kList, batchJSON(0, 0), h.calls(kList) + 2);
    const int acks = h.calls(kAck);
    ticker.reset();
    const auto drainStart = Clock::now();
    actor.post([&] { store->notifications().requestNativeMacOSLifecycleNotificationDrain(); });
    T::waitOnActor(actor, [&] {
      return h.calls(kAck) >= acks + 64 && !store->notifications().isNativeMacOSLifecycleNotificationDrainInProgress();
    }, 60s, 1ms);
    drains.push_back(ms(Clock::now() - drainStart));
    worstBlocks.push_back(ticker.worstMilliseconds());
  }
  // What the desktop's server costs: 64 posts (each one bus round trip) from a thread of their own.
  {
    auto service = freedesktopNotificationService(bus.address());
    const auto start = Clock::now();
    std::thread([&] {
      for (int n = 0; n < 64; ++n) (void)service->notify({"Velmora", "Velmora", "probe", 2, true});
    }).join();
    std::printf("64 posts to the server: %.1f ms\n", ms(Clock::now() - start));
  }
  const double floor64 = median(backlogFloors);
  const double drain64 = median(drains);
  std::printf("64 records drained: median %.1f ms; floor (list + 64 acks) %.1f ms; ratio %.2f (target <= 1.25); "
              "longest actor block %.1f ms (target <= 16)\n",
              drain64, floor64, drain64 / floor64, *std::max_element(worstBlocks.begin(), worstBlocks.end()));

  T::onActor(actor, [&] { store.reset(); });
  return 0;
}
