// Desktop notifications: the bus service against the fake notification server on a private bus,
// the delivery's rules, and the store's native drain, permission switches and outbox drain over the
// fake engine.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "notifications/system_notification_delivery.hpp"
#include "platform/desktop_notifications/freedesktop_notifications.hpp"
#include "platform/logger.hpp"
#include "store/notifications/notifications_controller.hpp"
#include "support/mac_records.hpp"
#include "support/notification_bus.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using testing::PrivateNotificationBus;
using testing::RecordedNotification;
using testing::StoreHarness;
using Status = SystemNotificationAuthorizationStatus;
using Level = SystemNotificationInterruptionLevel;

// The engine commands whose answers the tests script and whose calls they count.
const std::string kList = "list-native-macos-lifecycle-notifications";
const std::string kAck = "ack-native-macos-lifecycle-notification";
const std::string kDrain = "drain-lifecycle-notifications";

// The path has the layout of an app bundle, which the delivery needs before it will use the bus at
// all; a bare executable path counts as unavailable.
AppBundle appBundle() { return AppBundle::forExecutable("/opt/Velmora.app/Contents/MacOS/VelmoraMac"); }

// Pads the number with the hex letter a to 64 characters, so the result passes as a canonical
// lifecycle identifier. eventID(1) ends in 63 letters and "1", eventID(64) in 62 letters and "64".
// As the padding is no decimal digit, different numbers cannot give the same identifier.
std::string eventID(int n) {
  const auto digits = std::to_string(n);
  return "lifecycle-" + std::string(64 - digits.size(), 'a') + digits;
}

// The values are raw JSON, so each string brings its own quotes. The id and body are pasted in
// unescaped and must not contain quotes or backslashes.
std::string eventJSON(const std::string& id, const std::string& body = "PolicyCenter is ready") {
  return testing::jsonObject({{"schema_version", R"("velmora_lifecycle_event.v1")"},
                              {"event_id", '"' + id + '"'},
                              {"event_type", R"("server_ready")"},
                              {"level", R"("info")"},
                              {"source", R"("startup-monitor")"},
                              {"message", R"("Ready")"},
                              {"body", '"' + body + '"'}});
}

// Lists count events numbered from first on: batchJSON(1, 2) holds events 1 and 2. A count of 0
// gives a valid batch with an empty list.
std::string batchJSON(int first, int count) {
  std::string list;
  for (int n = first; n < first + count; ++n) list += (list.empty() ? "" : ",") + eventJSON(eventID(n));
  return R"({"schema_version":"velmora_native_macos_notification_batch.v1","notifications":[)" + list + "]}";
}

// The reason picks the outcome: without one the event counts as delivered and the reason is JSON
// null, with one it counts as suppressed and the reason is quoted.
std::string ackJSON(const std::string& id, const std::string& reason = "") {
  return testing::jsonObject({{"schema_version", R"("velmora_native_macos_notification_ack.v1")"},
                              {"event_id", '"' + id + '"'},
                              {"outcome", reason.empty() ? R"("delivered")" : R"("suppressed")"},
                              {"reason", reason.empty() ? "null" : '"' + reason + '"'},
                              {"changed", "true"}});
}

// The value of an option in an engine call's arguments.
std::string option(const std::vector<std::string>& arguments, const std::string& name) {
  // The bound i + 1 stops before the last argument, so a name at the very end, which has no value
  // after it, is not read past the vector. A missing option and one with an empty value both give
  // "".
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
    if (arguments[i] == name) return arguments[i + 1];
  return "";
}

// Runs one asynchronous step on the manual actor and answers its result.
template <class T>
T await(ManualMainActor& actor, std::function<Async<T>(TaskHandle)> body) {
  // The result is shared with the task, because the task may still be alive after the wait below
  // has run out and must not write into a dead stack frame.
  auto result = std::make_shared<std::optional<T>>();
  startTask(actor, [body, result](TaskHandle task) -> Async<void> {
    auto step = body(task);
    *result = co_await step;
  });
  actor.runUntil([&] { return result->has_value(); }, 10s);
  // When no result came within the ten seconds a default T is returned, so T has to be default
  // constructible.
  return result->value_or(T());
}

// Log lines of one category, captured for the test's life.
class CapturedLog {
 public:
  CapturedLog() {
    // The sink captures this object, so the destructor must take it out again before the lines and
    // the lock are gone. The lock is there because a line may be logged on another thread than the
    // one reading.
    Logger::setSink([this](const std::string& line) {
      std::lock_guard hold(lock_);
      lines_.push_back(line);
    });
  }
  ~CapturedLog() { Logger::setSink(nullptr); }
  std::vector<std::string> lines(const std::string& category) const {
    std::lock_guard hold(lock_);
    std::vector<std::string> found;
    // A line starts with the subsystem, a slash, the category and a space, as in
    // "com.dunmere.velmora/NotificationOutboxDrain error:". Matching the slash and the space as
    // well keeps a category from matching one whose name merely contains it.
    for (const auto& line : lines_)
      if (line.find("/" + category + " ") != std::string::npos) found.push_back(line);
    return found;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// ---- The bus service and the delivery ---------------------------------------------------------------

TEST(DesktopNotifications, TheBusServerPresentAbsentAndRefusing) {
  // The bus runs but no notification server is on it yet. The same service object is used to the
  // end, so it has to notice the server coming and going rather than remember its first answer.
  PrivateNotificationBus bus(false);
  auto service = freedesktopNotificationService(bus.address());
  EXPECT_FALSE(service->isAvailable());
  const auto absent = service->notify({"Velmora", "Velmora", "body", 2, true});
  ASSERT_FALSE(absent);
  // The serverAbsent flag separates "nobody there" from "the server said no" below; both are
  // errors, but only the first means unavailable.
  EXPECT_TRUE(absent.error().serverAbsent) << absent.error().description;

  // The argument makes the server refuse that many notifications, here the first one, and accept
  // the next.
  bus.startServer(1);
  EXPECT_TRUE(service->isAvailable());
  const auto refused = service->notify({"Velmora", "t", "first", 1, true});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().serverAbsent);
  EXPECT_NE(refused.error().description.find("refused the notification"), std::string::npos);
  const auto posted = service->notify({"Velmora", "Velmora", "Server ready\n\"quoted\"", 2, true});
  ASSERT_TRUE(posted) << posted.error().description;
  // The fake server records a refused notification too, which is why "first" is in the list. Later
  // tests rely on this to count attempts. The newline and the quotes of the second body arrive
  // unchanged.
  EXPECT_EQ(bus.notifications(), (std::vector<RecordedNotification>{{"Velmora", "t", "first", 1},
                                                                     {"Velmora", "Velmora", "Server ready\n\"quoted\"", 2}}));

  // A server that goes away is unavailable again.
  bus.stopServer();
  EXPECT_FALSE(service->isAvailable());
  EXPECT_TRUE(service->notify({"Velmora", "Velmora", "body", 2, true}).error().serverAbsent);
}

TEST(SystemNotificationDelivery, StatusAndDeliveryFollowTheBundleAndTheServer) {
  PrivateNotificationBus bus;
  ManualMainActor actor;
  const auto message = SystemNotificationMessage{eventID(1), "Velmora", "Ready", Level::timeSensitive};
  // The delivery answers asynchronously, so both helpers drive the manual actor until the answer
  // is in and let the checks below read like plain calls.
  const auto statusOf = [&](MacOSSystemNotificationDelivery& delivery) {
    return await<Status>(actor, [&](TaskHandle task) { return delivery.authorizationStatus(task); });
  };
  const auto deliver = [&](MacOSSystemNotificationDelivery& delivery, SystemNotificationMessage m) {
    using Result = std::expected<void, SystemNotificationDeliveryFailure>;
    return await<Result>(actor, [&delivery, m](TaskHandle task) { return delivery.deliver(task, m); });
  };

  // A bare executable has no notification center, whatever the bus holds.
  MacOSSystemNotificationDelivery bare(AppBundle::forExecutable("/opt/bin/VelmoraMac"),
                                       freedesktopNotificationService(bus.address()));
  EXPECT_EQ(statusOf(bare), Status::unavailable);
  // Even with the prompt allowed there is nothing to ask, so the answer stays unavailable rather
  // than turning into a refusal by the user.
  EXPECT_EQ(await<Status>(actor, [&](TaskHandle task) { return bare.requestAuthorizationIfNeeded(task, true); }),
            Status::unavailable);
  const auto bareResult = deliver(bare, message);
  ASSERT_FALSE(bareResult);
  EXPECT_EQ(bareResult.error(), SystemNotificationDeliveryFailure(SystemNotificationDeliveryError::unavailable));

  MacOSSystemNotificationDelivery bundled(appBundle(), freedesktopNotificationService(bus.address()));
  EXPECT_EQ(statusOf(bundled), Status::authorized);
  // An empty body counts as success although nothing reaches the bus, as the recorded list below
  // shows. The caller can then finish with the event instead of trying again.
  EXPECT_TRUE(deliver(bundled, {"empty", "Velmora", "", Level::active}));  // nothing is posted
  EXPECT_TRUE(deliver(bundled, message));
  EXPECT_TRUE(deliver(bundled, {eventID(2), "Velmora", "Plain", Level::active}));
  // The level decides the urgency: the time-sensitive message arrives with 2, the active one with
  // 1.
  EXPECT_EQ(bus.notifications(), (std::vector<RecordedNotification>{{"Velmora", "Velmora", "Ready", 2},
                                                                     {"Velmora", "Velmora", "Plain", 1}}));
  // The desktop has no settings pane for this, and false tells the caller that nothing was opened.
  EXPECT_FALSE(bundled.openSystemSettings());

  // No server: unavailable, and delivering fails so nothing is taken as delivered.
  bus.stopServer();
  // The status is asked of the bus anew, so the earlier authorized answer does not outlive the
  // server.
  EXPECT_EQ(statusOf(bundled), Status::unavailable);
  const auto gone = deliver(bundled, message);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), SystemNotificationDeliveryFailure(SystemNotificationDeliveryError::unavailable));
}

TEST(SystemNotificationDelivery, CanonicalEventIdentifiers) {
  const std::string hex64(64, 'f');
  // Two forms pass: "lifecycle-" with exactly 64 lowercase hex digits, and a lowercase UUID with
  // its dashes. The rows with F and g also have 64 characters after the prefix, so only the
  // character itself can be the reason for the refusal.
  const struct {
    std::string text;
    bool canonical;
  } rows[] = {
      {"lifecycle-" + hex64, true},
      {"lifecycle-" + std::string(63, 'f'), false},
      {"lifecycle-" + std::string(65, 'f'), false},
      {"lifecycle-F" + std::string(63, 'f'), false},
      {"lifecycle-g" + std::string(63, 'f'), false},
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", false},
      {"e621e1f8c36c495a93fc0c247a3e6e5f", false},
      {"", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(SystemNotificationMessage::isCanonicalEventIdentifier(row.text), row.canonical) << row.text;
}

// ---- The native drain -------------------------------------------------------------------------------

struct DrainFixture {
  // The fixture takes whether a server is on the bus, how many notifications it refuses first, and
  // whether lifecycle alerts are on. The preference has to be stored before make() builds the
  // store, and leaving it out means off, since that switch has no default of on.
  explicit DrainFixture(bool withServer = true, int failures = 0, bool lifecycleOn = true) : bus(withServer, failures) {
    if (lifecycleOn) h.defaults->set(NativeSystemNotificationPreference::lifecycleAlertsKey, UserDefaults::Value(true));
    auto dependencies = h.dependencies();
    // Replaces the delivery with the real one over the private bus, so these tests cover the way
    // from the engine's list to the posted notification.
    dependencies.systemNotificationDelivery =
        std::make_shared<MacOSSystemNotificationDelivery>(appBundle(), freedesktopNotificationService(bus.address()));
    h.make(dependencies);
  }
  NotificationsController& notifications() { return h.store->notifications(); }
  // The authorization read at construction has settled, with no drain running.
  bool settled(Status expected) {
    // The status alone is not enough: a drain may still be running when it is already right, and
    // the call counts read afterwards would then be those of a half-finished drain.
    return h.runUntil([&] {
      return notifications().systemNotificationAuthorizationStatus() == expected &&
             !notifications().isSystemNotificationAuthorizationBusy() &&
             !notifications().isNativeMacOSLifecycleNotificationDrainInProgress();
    });
  }

  // Declared before the harness, so the bus outlives the store that posts to it.
  PrivateNotificationBus bus;
  StoreHarness h;
};

TEST(NativeLifecycleNotificationDrain, PostsOnceAcknowledgesDeliveredAndRemembersTheEvent) {
  DrainFixture f;
  f.h.answer(kList, R"({"schema_version":"velmora_native_macos_notification_batch.v1","notifications":[)" +
                        eventJSON(eventID(1), "PolicyCenter is ready on port 8080") + "]}");
  f.h.answer(kAck, ackJSON(eventID(1)));
  // No drain is requested here: with the switch on and the permission given, the store starts one
  // by itself, and settled() returns once it has ended.
  ASSERT_TRUE(f.settled(Status::authorized));
  ASSERT_EQ(f.h.calls(kAck), 1);
  const auto ack = f.h.arguments(kAck, 1);
  EXPECT_EQ(option(ack, "--event-id"), eventID(1));
  EXPECT_EQ(option(ack, "--outcome"), "delivered");
  // The urgency is 2, so lifecycle events go out as time-sensitive messages.
  EXPECT_EQ(f.bus.notifications(),
            (std::vector<RecordedNotification>{{"Velmora", "Velmora", "PolicyCenter is ready on port 8080", 2}}));

  // The engine lists it again (its acknowledgement raced a listing): it is not posted twice.
  const int lists = f.h.calls(kList);
  f.notifications().requestNativeMacOSLifecycleNotificationDrain();
  ASSERT_TRUE(f.h.runUntil([&] { return f.h.calls(kList) > lists; }));
  ASSERT_TRUE(f.settled(Status::authorized));
  // The scripted list still holds event 1, but its identifier is among the completed ones, so it
  // is neither posted nor acknowledged a second time. Both counts stay at 1.
  EXPECT_EQ(f.h.calls(kAck), 1);
  EXPECT_EQ(f.bus.notifications().size(), 1u);
  EXPECT_TRUE(f.notifications().completedSystemLifecycleNotificationEventIDs().contains(eventID(1)));
}

TEST(NativeLifecycleNotificationDrain, SwitchOffSuppressesAndNoServerDefers) {
  {
    // The server is present and would accept the events, so the switch is the only thing that
    // keeps them off the bus.
    DrainFixture f(true, 0, false);
    f.h.answer(kList, batchJSON(1, 2));
    // The last argument is the number of the call that gets this answer: the first acknowledgement
    // is for event 1, the second for event 2. This fits because events are acknowledged in the
    // order of the list.
    f.h.answer(kAck, ackJSON(eventID(1), "preference-disabled"), 1);
    f.h.answer(kAck, ackJSON(eventID(2), "preference-disabled"), 2);
    f.notifications().requestNativeMacOSLifecycleNotificationDrain();
    ASSERT_TRUE(f.h.runUntil([&] { return f.h.calls(kAck) == 2; }));
    // Suppressed events are acknowledged with a reason, so the engine can drop them from its
    // outbox instead of listing them for ever.
    EXPECT_EQ(option(f.h.arguments(kAck, 2), "--reason"), "preference-disabled");
    EXPECT_TRUE(f.bus.notifications().empty());
  }
  {
    DrainFixture f(false);
    f.h.answer(kList, batchJSON(1, 1));
    ASSERT_TRUE(f.settled(Status::unavailable));
    // How many listings have already happened does not matter here, so the count is taken as a
    // baseline and only the requested one is awaited.
    const int lists = f.h.calls(kList);
    f.notifications().requestNativeMacOSLifecycleNotificationDrain();
    ASSERT_TRUE(f.h.runUntil([&] { return f.h.calls(kList) > lists; }));
    ASSERT_TRUE(f.settled(Status::unavailable));
    // Without an acknowledgement the event stays with the engine and can still be posted once a
    // server is there.
    EXPECT_EQ(f.h.calls(kAck), 0);
    // Waiting for the permission is no failure: nothing is retried.
    EXPECT_FALSE(f.notifications().hasNativeMacOSLifecycleNotificationRetryTask());
    EXPECT_EQ(f.notifications().nativeMacOSLifecycleNotificationRetryAttempt(), 0);
  }
}

TEST(NativeLifecycleNotificationDrain, FullBatchesListAgainUpToEightTimes) {
  DrainFixture f(true, 0, false);
  // A backlog the engine keeps listing whole: each pass acknowledges only what it has not yet.
  f.h.answer(kList, batchJSON(1, 64));
  // The nth acknowledgement has to be for event n, so each call gets the answer that names its own
  // event.
  for (int n = 1; n <= 64; ++n) f.h.answer(kAck, ackJSON(eventID(n), "preference-disabled"), n);
  f.notifications().requestNativeMacOSLifecycleNotificationDrain();
  // A list of 64 events counts as full and may have more behind it, so the drain lists again.
  // After eight lists it gives up its turn and leaves the rest to a retry, which keeps an endless
  // backlog from holding it for good.
  ASSERT_TRUE(f.h.runUntil([&] { return f.notifications().hasNativeMacOSLifecycleNotificationRetryTask(); }, 60));
  EXPECT_EQ(f.h.calls(kList), 8);
  // Acknowledging every event on each pass would give 8 x 64 = 512 calls. The completed
  // identifiers keep it at 64.
  EXPECT_EQ(f.h.calls(kAck), 64);
  EXPECT_EQ(f.notifications().nativeMacOSLifecycleNotificationRetryAttempt(), 1);

  // 63 events end the drain after one list, and reset the schedule.
  f.h.answer(kList, batchJSON(1, 63));
  // The first pause of the schedule is one second, so this releases the waiting retry.
  f.h.advance(1s);
  // Nine is the eight lists from before and one more: 63 events are below the full size, so the
  // drain does not ask again. They are events acknowledged earlier, which is why the
  // acknowledgements stay at 64.
  ASSERT_TRUE(f.h.runUntil([&] { return f.h.calls(kList) == 9 && !f.notifications().isNativeMacOSLifecycleNotificationDrainInProgress(); }));
  EXPECT_EQ(f.h.calls(kAck), 64);
  EXPECT_FALSE(f.notifications().hasNativeMacOSLifecycleNotificationRetryTask());
  EXPECT_EQ(f.notifications().nativeMacOSLifecycleNotificationRetryAttempt(), 0);
}

TEST(NativeLifecycleNotificationDrain, PostingFailsTwiceThenSucceedsAfterTheTwoPauses) {
  // The server refuses the first two notifications, so the third attempt is the one that succeeds.
  DrainFixture f(true, 2);
  f.h.answer(kList, batchJSON(1, 1));
  f.h.answer(kAck, ackJSON(eventID(1)));
  // One recorded notification means the first attempt was made and refused, as the fake server
  // records refusals too.
  ASSERT_TRUE(f.h.runUntil([&] { return f.bus.notifications().size() == 1; }));
  // The second attempt waits 0.25 s, the third 1 s more.
  const auto start = f.h.actor.now();
  // The clock may only move once the pause has been set. Advancing earlier would let the time pass
  // first, and the pause would then end later than this test expects.
  ASSERT_TRUE(f.h.runUntil([&] { return f.h.actor.timersDueAt(start + 250ms) == 1; }));
  f.h.advance(250ms);
  ASSERT_TRUE(f.h.runUntil([&] { return f.bus.notifications().size() == 2; }));
  // The second pause begins when the first ends, so it is due at 250 ms + 1 s = 1250 ms after
  // start.
  ASSERT_TRUE(f.h.runUntil([&] { return f.h.actor.timersDueAt(start + 1250ms) == 1; }));
  // Two attempts have failed and a third is pending, so the event must not yet be reported as
  // delivered or given up.
  EXPECT_EQ(f.h.calls(kAck), 0);
  f.h.advance(1s);
  ASSERT_TRUE(f.h.runUntil([&] { return f.h.calls(kAck) == 1; }));
  EXPECT_EQ(option(f.h.arguments(kAck, 1), "--outcome"), "delivered");
  // Three attempts, of which two were refused and one accepted, and a single acknowledgement for
  // them.
  EXPECT_EQ(f.bus.notifications().size(), 3u);
}

TEST(NativeLifecycleNotificationDrain, FailingDrainsAreRetriedOnTheSchedule) {
  DrainFixture f(true, 0, false);
  // No call number is given, so every listing fails and the schedule runs on to its end.
  f.h.fail(kList, "the outbox is locked");
  CapturedLog log;
  f.notifications().requestNativeMacOSLifecycleNotificationDrain();
  // The pauses grow from 1 to 5, 30 and 120 seconds. The second 120 shows that the last value
  // repeats instead of the retries stopping there.
  for (const auto delay : {1s, 5s, 30s, 120s, 120s}) {
    // The clock moves only when the test advances it, so the retry of the drain that is now
    // failing falls due at exactly this moment.
    const auto at = f.h.actor.now() + delay;
    // The failed drain has ended and its retry waits: a timer of another part of the store due at
    // the same moment is not taken for it (the clock would move before the retry was set).
    ASSERT_TRUE(f.h.runUntil([&] {
      return !f.notifications().isNativeMacOSLifecycleNotificationDrainInProgress() &&
             f.notifications().hasNativeMacOSLifecycleNotificationRetryTask() && f.h.actor.timersDueAt(at) >= 1;
    })) << delay.count();
    // Counted only now: the listing of the drain that failed is in, and nothing lists until the retry.
    const int lists = f.h.calls(kList);
    f.h.advance(delay);
    // Exactly one more listing: the retry ran once when its time came. The text that follows is
    // printed only on failure and tells a retry that was not set from one that is still waiting.
    ASSERT_TRUE(f.h.runUntil([&] { return f.h.calls(kList) == lists + 1; }))
        << delay.count() << " s: lists " << f.h.calls(kList) << " of " << lists + 1 << ", drain in progress "
        << f.notifications().isNativeMacOSLifecycleNotificationDrainInProgress() << ", retry waiting "
        << f.notifications().hasNativeMacOSLifecycleNotificationRetryTask() << ", attempt "
        << f.notifications().nativeMacOSLifecycleNotificationRetryAttempt() << ", tasks " << ActorTask::liveCount();
  }
  // The capture began before the first request, so the first line of the category belongs to the
  // first failed drain.
  const auto lines = log.lines("LifecycleNotifications");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("Unable to list the durable native lifecycle outbox: "), std::string::npos);
}

TEST(NativeLifecycleNotificationDrain, RequestsDuringADrainRunItOnceMore) {
  DrainFixture f(true, 0, false);
  const auto report = f.h.scripts / "empty-batch.json";
  testing::writeFile(report, batchJSON(1, 0) + "\n");
  // The first listing is made to sleep before it answers, so the requests below arrive while its
  // drain is still running. Later listings get their answer at once.
  f.h.script(kList, {"sleep:300", "out-file:" + report.string()}, 1);
  f.h.answer(kList, batchJSON(1, 0));
  f.notifications().requestNativeMacOSLifecycleNotificationDrain();
  ASSERT_TRUE(f.h.runUntil([&] { return f.h.calls(kList) == 1; }));
  // Three requests during one drain are merged into a single follow-up: one listing plus one more
  // makes 2, not 4.
  for (int i = 0; i < 3; ++i) f.notifications().acceptSystemLifecycleEvents({VelmoraLifecycleEvent{}});
  f.notifications().acceptSystemLifecycleEvents({});  // no events: nothing is asked
  ASSERT_TRUE(f.h.runUntil([&] { return !f.notifications().isNativeMacOSLifecycleNotificationDrainInProgress() && f.h.calls(kList) == 2; }));
  // Lets any remaining work run, so that a third listing would have shown itself before the count
  // is checked again.
  f.h.settle();
  EXPECT_EQ(f.h.calls(kList), 2);
}

// ---- The permission and the switches ----------------------------------------------------------------

// The system's permission as macOS keeps it (asked once, granted or refused), which the desktop's
// bus has no counterpart of: each read or request answers the next scripted status on a later turn.
class ScriptedPermission final : public SystemNotificationDelivering {
 public:
  // The answers are used up in order by reads and requests alike, so a test lists one for each
  // call it expects.
  explicit ScriptedPermission(std::deque<Status> answers) : answers_(std::move(answers)) {}
  Async<Status> authorizationStatus(TaskHandle task) override {
    calls.push_back("status");
    // The call is recorded and its answer taken at once; only the delivery of the answer waits.
    // The order in calls is therefore the order in which the store asked.
    return answer(task, next());
  }
  Async<Status> requestAuthorizationIfNeeded(TaskHandle task, bool allowingInitialPrompt) override {
    // The flag is part of the recorded name, so a test can tell a request that may prompt from one
    // that may not.
    calls.push_back(allowingInitialPrompt ? "request-prompt" : "request");
    return answer(task, next());
  }
  bool openSystemSettings() override {
    calls.push_back("open-settings");
    return true;
  }
  Async<std::expected<void, SystemNotificationDeliveryFailure>> deliver(TaskHandle, SystemNotificationMessage) override {
    // These tests are about the permission only, and their batches are empty, so nothing has to be
    // posted.
    co_return std::unexpected(SystemNotificationDeliveryFailure(SystemNotificationDeliveryError::notAuthorized));
  }
  std::vector<std::string> calls;

 private:
  Status next() {
    // An unexpected extra call gets unavailable instead of reading from an empty queue, and it
    // still shows up in calls.
    if (answers_.empty()) return Status::unavailable;
    const auto status = answers_.front();
    answers_.pop_front();
    return status;
  }
  static Async<Status> answer(TaskHandle task, Status status) {
    // Yields once before answering. In between, the store counts as busy, which is what lets a
    // test place a second request while the first is under way.
    YieldAwaiter later(task->actor());
    co_await later;
    co_return status;
  }
  std::deque<Status> answers_;
};

struct PermissionFixture {
  // The test keeps its own pointer to the permission it gives the store, so it can read the
  // recorded calls afterwards.
  explicit PermissionFixture(std::deque<Status> answers)
      : permission(std::make_shared<ScriptedPermission>(std::move(answers))) {
    auto dependencies = h.dependencies();
    dependencies.systemNotificationDelivery = permission;
    h.make(dependencies);
    // A switch that is allowed starts a drain, and this gives it an empty batch, so no event gets
    // in the way.
    h.answer(kList, batchJSON(1, 0));
  }
  NotificationsController& n() { return h.store->notifications(); }
  // Waits for the permission answer first and then for what follows from it, such as the switch
  // falling back or the pane being opened.
  void idle() {
    h.runUntil([&] { return !n().isSystemNotificationAuthorizationBusy(); });
    h.settle();
  }
  std::optional<bool> storedLifecycle() const { return stored(NativeSystemNotificationPreference::lifecycleAlertsKey); }
  std::optional<bool> storedSecurity() const { return stored(NativeSystemNotificationPreference::securityAlertsKey); }
  std::optional<bool> stored(const std::string& key) const {
    // Tells a switch that was never stored from one stored as off. A plain load would give false
    // for both.
    if (!h.defaults->object(key)) return std::nullopt;
    return NativeSystemNotificationPreference::load(key, false, *h.defaults);
  }
  std::shared_ptr<ScriptedPermission> permission;
  StoreHarness h;
};

TEST(SystemNotificationSwitches, TheLifecycleSwitchFollowsTheAnswerToItsRequest) {
  {  // Refused before: the request carries the pane flag, the refusal turns the switch off and opens it once.
    // The first answer is for the refresh, the second for the request. Only because the refresh
    // has already made the refusal known does the switch open the settings pane.
    PermissionFixture f({Status::denied, Status::denied});
    f.n().refreshSystemNotificationAuthorization();
    f.idle();
    f.n().setSystemLifecycleNotificationsEnabled(true);
    f.idle();
    EXPECT_EQ(f.permission->calls, (std::vector<std::string>{"status", "request-prompt", "open-settings"}));
    EXPECT_FALSE(f.n().systemLifecycleNotificationsEnabled());
    // The stored preference falls back as well, so the switch does not come back on at the next
    // start.
    EXPECT_EQ(f.storedLifecycle(), false);
  }
  // Without a refusal known beforehand the user has just answered the prompt, so the pane is not
  // opened on top of it. An answer that leaves the question open counts as a refusal too.
  for (const auto answer : {Status::notDetermined, Status::denied}) {  // a never-asked user refuses
    PermissionFixture f({answer});
    f.n().setSystemLifecycleNotificationsEnabled(true);
    f.idle();
    EXPECT_EQ(f.permission->calls, (std::vector<std::string>{"request-prompt"}));
    EXPECT_FALSE(f.n().systemLifecycleNotificationsEnabled());
  }
  {  // Allowed: the switch stays on and drains; turning it on again asks nothing more.
    PermissionFixture f({Status::authorized});
    f.n().setSystemLifecycleNotificationsEnabled(true);
    f.idle();
    EXPECT_TRUE(f.n().systemLifecycleNotificationsEnabled());
    EXPECT_TRUE(f.n().systemNotificationsEnabled());
    EXPECT_EQ(f.storedLifecycle(), true);
    // At least one drain, since the exact number is not what this test is about.
    EXPECT_GE(f.h.calls(kList), 1);
    f.n().setSystemLifecycleNotificationsEnabled(true);
    f.idle();
    // The status is already authorized, so the second switch-on leaves a single request in the
    // list.
    EXPECT_EQ(f.permission->calls, (std::vector<std::string>{"request-prompt"}));
  }
}

TEST(SystemNotificationSwitches, TheSecuritySwitchFollowsTheAnswerToItsRequest) {
  {  // Turned back on after a refusal: a fresh baseline, the request with the pane flag, off again.
    PermissionFixture f({Status::denied, Status::denied});
    f.n().refreshSystemNotificationAuthorization();
    f.idle();
    // The switch is on by default, so it has to go off first for turning it on to be a real
    // change.
    f.n().setSystemSecurityNotificationsEnabled(false);
    EXPECT_EQ(f.storedSecurity(), false);
    // Drops the hooks recorded so far, so the check below sees only what turning the switch on
    // sets off.
    f.h.hooks.clear();
    f.n().setSystemSecurityNotificationsEnabled(true);
    // Checked before idle(): the baseline is reset and the preference stored at once, without
    // waiting for the permission. The refusal then takes the preference back, as the last check of
    // this block shows.
    EXPECT_TRUE(f.h.hooked("resetAccountSecurityNotificationBaseline"));
    EXPECT_EQ(f.storedSecurity(), true);
    f.idle();
    EXPECT_EQ(f.permission->calls, (std::vector<std::string>{"status", "request-prompt", "open-settings"}));
    EXPECT_FALSE(f.n().systemSecurityNotificationsEnabled());
    EXPECT_EQ(f.storedSecurity(), false);
  }
  {  // On by default and never asked: turning it on asks (no new baseline); a refusal turns it off.
    PermissionFixture f({Status::notDetermined});
    f.h.hooks.clear();
    f.n().setSystemSecurityNotificationsEnabled(true);
    // The switch was already on, so there is no gap in the watching that would need a new
    // baseline. The permission is requested all the same, because it was never asked.
    EXPECT_FALSE(f.h.hooked("resetAccountSecurityNotificationBaseline"));
    f.idle();
    EXPECT_EQ(f.permission->calls, (std::vector<std::string>{"request-prompt"}));
    EXPECT_FALSE(f.n().systemSecurityNotificationsEnabled());
  }
  {  // Allowed: it stays on; asked again while authorized, nothing more is requested.
    PermissionFixture f({Status::authorized});
    f.n().setSystemSecurityNotificationsEnabled(true);
    f.idle();
    EXPECT_TRUE(f.n().systemSecurityNotificationsEnabled() && f.n().systemNotificationsEnabled());
    f.n().setSystemSecurityNotificationsEnabled(true);
    f.idle();
    // The script holds one answer only; a second request would have been recorded here as another
    // "request-prompt".
    EXPECT_EQ(f.permission->calls, (std::vector<std::string>{"request-prompt"}));
  }
}

TEST(SystemNotificationSwitches, OneStatusTaskAtATimeAndOnlyPendingSwitchesFallBack) {
  // Only the first answer is used. The authorized one is there to catch a second task: if it ran,
  // the status below would no longer be denied.
  PermissionFixture f({Status::denied, Status::authorized});
  f.n().refreshSystemNotificationAuthorization();
  f.n().refreshSystemNotificationAuthorization();  // dropped while the first runs
  // The request itself does not run, but its wish to open the settings pane is kept and carried
  // out when the running read comes back denied.
  f.n().requestSystemNotificationAuthorization(true, false);  // dropped, but its pane wish stays
  f.idle();
  EXPECT_EQ(f.permission->calls, (std::vector<std::string>{"status", "open-settings"}));
  EXPECT_EQ(f.n().systemNotificationAuthorizationStatus(), Status::denied);
  // The security switch was not waiting for that answer: it stays on.
  EXPECT_TRUE(f.n().systemSecurityNotificationsEnabled());
  // With the lifecycle switch off, an unavailable status is not read again by a drain.
  f.n().requestNativeMacOSLifecycleNotificationDrain();
  f.idle();
  // The two calls are the ones from above, so the drain request has added no status read.
  EXPECT_EQ(f.permission->calls.size(), 2u);
  // Turning the security switch off stops its polling at once, reading nothing.
  f.h.hooks.clear();
  f.n().setSystemSecurityNotificationsEnabled(false);
  EXPECT_TRUE(f.h.hooked("stopAccountSecurityNotificationPolling"));
  // Checked without letting the actor run: switching off starts no task, so the store is not busy
  // even for a moment.
  EXPECT_FALSE(f.n().isSystemNotificationAuthorizationBusy());
}

// ---- The channel switches -----------------------------------------------------------------------------

TEST(NotificationChannelSwitches, RefusedBeforeAnyWriteWithoutTheAccountServersConsent) {
  StoreHarness h;
  auto& store = h.make();
  auto& n = store.notifications();
  // The two texts are what the user would see of a refused switch, so comparing them before and
  // after shows whether anything was reported.
  const auto texts = [&] { return std::pair(store.statusText(), store.output()); };
  const auto before = texts();
  // The same value, or a Telegram switch without a connected binding: nothing at all.
  n.setServerRelayLifecycleNotificationsEnabled(static_cast<int>(ServerLifecycleNotificationChannel::webex), false,
                                                "Webex");
  n.setTelegramServerLifecycleNotificationsEnabled(true);
  EXPECT_EQ(texts(), before);
  // No account profile: the channel counts as not offered.
  for (const auto& [channel, name] : {std::pair(ServerLifecycleNotificationChannel::webex, "Webex"),
                                      std::pair(ServerLifecycleNotificationChannel::teams, "Teams")}) {
    // Turning a channel on needs the account server to offer it. Without a profile the switch
    // stops with a message, and the checks below show that neither the flags nor the state file
    // changed.
    n.setServerRelayLifecycleNotificationsEnabled(static_cast<int>(channel), true, name);
    EXPECT_EQ(texts(), std::pair(std::string(name) + " notification setting unavailable",
                                 std::string(name) + " is not configured on the account server."));
  }
  // Nothing was written: the store's directory holds no binding state.
  EXPECT_FALSE(store.telegramBinding().webexEnabled || store.telegramBinding().teamsEnabled);
  // The flags in memory could be off while a file had been written, so the file is checked on its
  // own.
  EXPECT_FALSE(std::filesystem::exists(store.telegramBindingStore()->statePath()));
}

// ---- The outbox drain -------------------------------------------------------------------------------

std::string adapterJSON(const std::string& name, int delivered, int failed) {
  // The inspected count is the sum of delivered and failed, with nothing suppressed, so the
  // numbers of one adapter agree with each other.
  return testing::jsonObject({{"adapter", '"' + name + '"'},
                              {"lifecycle_inspected", std::to_string(delivered + failed)},
                              {"lifecycle_delivered", std::to_string(delivered)},
                              {"lifecycle_suppressed", "0"},
                              {"lifecycle_failed", std::to_string(failed)},
                              {"generic_inspected", "0"},
                              {"generic_delivered", "0"},
                              {"generic_suppressed", "0"},
                              {"generic_busy", "0"},
                              {"generic_failed", "0"}});
}

// Three channels (Telegram and Teams idle); the totals hold `unscoped` failures no channel owns.
std::string drainReportJSON(int webexDelivered, int webexFailed, int unscoped) {
  const auto list = adapterJSON("telegram", 0, 0) + "," + adapterJSON("webex", webexDelivered, webexFailed) + "," +
                    adapterJSON("teams", 0, 0);
  const int delivered = webexDelivered;
  // The total of failures is larger than what the adapters add up to. For drainReportJSON(1, 1, 2)
  // it is 3 while Webex owns 1, and the difference of 2 is what the store has to report as
  // unscoped. The inspected total leaves those two out.
  const int failed = webexFailed + unscoped;
  return testing::jsonObject({{"schema_version", R"("velmora_notification_adapter_drain.v3")"},
                              {"inspected", std::to_string(webexDelivered + webexFailed)},
                              {"delivered", std::to_string(delivered)},
                              {"skipped_by_current_config", "0"},
                              {"failed", std::to_string(failed)},
                              {"generic_inspected", "0"},
                              {"generic_delivered", "0"},
                              {"generic_suppressed", "0"},
                              {"generic_busy", "0"},
                              {"generic_failed", "0"},
                              {"adapters", "[" + list + "]"}});
}

TEST(LifecycleNotificationOutboxDrain, RunsOnlyWithAChannelAndLogsWhatTheEngineReports) {
  StoreHarness h;
  auto& store = h.make();
  auto& n = store.notifications();
  n.startLifecycleNotificationOutboxDrainLoopIfNeeded();
  h.settle();
  EXPECT_EQ(h.calls(kDrain), 0);  // no external channel is on

  // The binding is copied, changed and set as a whole directly in the store, because the channel
  // switch would refuse without an account profile.
  auto binding = store.telegramBinding();
  binding.webexEnabled = true;
  store.telegramBinding.set(binding);
  CapturedLog log;
  // One answer for each of the three drains: a report with failures, a report with nothing in it,
  // and a call the engine rejects.
  h.answer(kDrain, drainReportJSON(1, 1, 2), 1);
  h.answer(kDrain, drainReportJSON(0, 0, 0), 2);
  h.fail(kDrain, "refused", 3);
  n.requestLifecycleNotificationOutboxDrain();
  // Each drain has to end before the next is requested, so that the three requests are three
  // separate calls and each gets its own answer.
  ASSERT_TRUE(h.runUntil([&] { return h.calls(kDrain) == 1 && !n.isLifecycleNotificationOutboxDrainInProgress(); }));
  EXPECT_EQ(option(h.arguments(kDrain, 1), "--config"), binding.configPath);
  n.requestLifecycleNotificationOutboxDrain();
  ASSERT_TRUE(h.runUntil([&] { return h.calls(kDrain) == 2 && !n.isLifecycleNotificationOutboxDrainInProgress(); }));
  n.requestLifecycleNotificationOutboxDrain();
  ASSERT_TRUE(h.runUntil([&] { return h.calls(kDrain) == 3 && !n.isLifecycleNotificationOutboxDrainInProgress(); }));
  // The first report gives two lines, one for Webex and one for the 3 - 1 = 2 unscoped failures;
  // the idle Telegram and Teams adapters give none. The empty report gives only a debug line. The
  // rejected call is logged by its category, without the engine's own text "refused".
  EXPECT_EQ(log.lines("NotificationOutboxDrain"),
            (std::vector<std::string>{
                "com.dunmere.velmora/NotificationOutboxDrain error: Notification outbox drain adapter=webex lifecycle "
                "inspected=2 delivered=1 suppressed=0 failed=1; generic inspected=0 delivered=0 suppressed=0 busy=0 "
                "failed=0.",
                "com.dunmere.velmora/NotificationOutboxDrain error: Notification outbox drain reported unscoped "
                "durable-state failures: lifecycle=2 generic=0.",
                "com.dunmere.velmora/NotificationOutboxDrain debug: Notification outbox drain completed with no due "
                "external adapter records.",
                "com.dunmere.velmora/NotificationOutboxDrain error: Notification outbox drain failed before a valid "
                "report; category=helper_rejected. Pending durable records remain retryable."}));
}

}  // namespace
}  // namespace velmora::mac
