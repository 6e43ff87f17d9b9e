/*
 * Tests how a ready event is announced once per server instance and how a failed publish is
 * repeated. A single attempt needs an enabled sink and readiness that is still recorded. For a
 * sink without claims, a matching marker suppresses the publish, and a new marker is written only
 * after success; a sink that owns claims is handed the event again and the marker is left alone.
 * The repeating call gives up at once for an unbound start. For a bound one it keeps trying,
 * confirming authority after failures, until delivery, lost authority, the limit or a stop
 * request.
 */
#include "monitoring/server_ready_notification.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "monitoring/ready_fixture.hpp"
#include "monitoring/server_ready_marker.hpp"
#include "process_scan/readiness_invalidation.hpp"
#include "process_scan/readiness_state.hpp"
#include "support/recording_event_sink.hpp"

namespace velmora::monitoring {
namespace {

using namespace std::chrono_literals;
using Kind = ServerReadyNotificationDelivery::Kind;
using ready_test::binding;
using ready_test::ReadyDirs;
using testing::RecordingEventSink;

// googletest builds a new fixture object for each test, so dirs is not carried over. The helpers
// default to the same binding(), which keeps target, event and marker path in agreement; a test
// that changes the binding has to pass it to both target and ready_event.
struct ReadyNotification : ::testing::Test {
  ReadyDirs dirs;

  ServerReadyNotificationTarget target(EventSinkRef sink,
                                       const process_scan::ConfiguredServerReadinessBinding& b = binding()) const {
    return ServerReadyNotificationTarget{std::move(sink), dirs.state_dir, dirs.project, b};
  }
  MonitoringEvent ready_event(const process_scan::ConfiguredServerReadinessBinding& b = binding()) const {
    MonitoringEvent event;
    event.source = std::string(kStartupMonitorSource);
    event.message = "Zedorizid server is ready";
    event.project_root = dirs.project.string();
    event.application_name = b.application_name;
    // Computed from the binding, so the event for a restarted server carries a different id
    // although its message is the same.
    event.correlation_id = server_ready_notification_correlation_id(dirs.project, b);
    event.level = bridge::EventLevel::Info;
    event.event_type = bridge::MonitoringEventType::ServerReady;
    return event;
  }
  std::filesystem::path marker_path(const process_scan::ConfiguredServerReadinessBinding& b = binding()) const {
    return server_ready_notification_marker_path(dirs.state_dir, dirs.project, b.application_name, b.port);
  }
  // The identity a sink is expected to receive beside the event: the correlation id behind one
  // more prefix, so it begins with server-ready:server-ready-. It stays equal for repeated
  // publishes of one binding.
  std::string retry_identity(const process_scan::ConfiguredServerReadinessBinding& b = binding()) const {
    return "server-ready:" + server_ready_notification_correlation_id(dirs.project, b);
  }
};

TEST_F(ReadyNotification, SinkWithoutClaimsAnnouncesAnInstanceOnce) {
  auto sink = std::make_shared<RecordingEventSink>(/*owns_claims=*/false);
  const auto b = binding();
  // Readiness has to be recorded before publishing; with the record gone the call returns Failed,
  // as a later test shows.
  dirs.record(b);
  EXPECT_EQ(publish_server_ready_notification_once(target(sink), ready_event()).kind, Kind::Delivered);
  ASSERT_TRUE(read_server_ready_notification_marker(marker_path()));
  // The marker left by the first call matches this binding, so the second call ends before the
  // sink and the event count below stays at one.
  EXPECT_EQ(publish_server_ready_notification_once(target(sink), ready_event()).kind, Kind::AlreadyDelivered);
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, ready_event());
  EXPECT_EQ(events[0].retry_identity, retry_identity());

  // A restarted server behind the same project, Application and port, or the same instance
  // under another environment, is announced again and replaces the marker.
  auto restarted = binding(5151);
  // Built with the same argument as restarted, so only the environment differs between the two.
  // The loop order matters: other_env is checked against the marker that restarted has just left.
  auto other_env = binding(5151);
  other_env.environment_value = "dev";
  for (const auto& next : {restarted, other_env}) {
    dirs.record(next);
    EXPECT_EQ(publish_server_ready_notification_once(target(sink, next), ready_event(next)).kind, Kind::Delivered);
    // The path ignores instance and environment, so each round overwrites the marker of the one
    // before instead of leaving a second file beside it.
    EXPECT_EQ(marker_path(next), marker_path());
    const auto marker = read_server_ready_notification_marker(marker_path());
    ASSERT_TRUE(marker);
    EXPECT_TRUE(marker->matches_exact_server(dirs.project, next));
  }
  EXPECT_EQ(sink->events().size(), 3u);
}

TEST_F(ReadyNotification, ConcurrentConfirmationsAnnounceOnce) {
  auto sink = std::make_shared<RecordingEventSink>(false);
  // Keeps the first publish in progress long enough for the other thread to arrive before a marker
  // exists. The later thread then has to wait for the outcome instead of publishing as well.
  sink->set_publish_delay(100ms);
  dirs.record(binding());
  // Sized beforehand so that each thread assigns to its own element and needs no lock. The
  // jthreads join at the end of the inner block, before the results are read.
  std::vector<ServerReadyNotificationDelivery> deliveries(2);
  {
    std::jthread first([&] { deliveries[0] = publish_server_ready_notification_once(target(sink), ready_event()); });
    std::jthread second([&] { deliveries[1] = publish_server_ready_notification_once(target(sink), ready_event()); });
  }
  std::vector<Kind> kinds = {deliveries[0].kind, deliveries[1].kind};
  // Either thread may win, so the kinds are sorted before comparing. The expected list relies on
  // Delivered having a lower enum value than AlreadyDelivered.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Delivered, Kind::AlreadyDelivered}));
  EXPECT_EQ(sink->events().size(), 1u);
}

TEST_F(ReadyNotification, SinkWithClaimsNeverTouchesTheMarker) {
  auto sink = std::make_shared<RecordingEventSink>(/*owns_claims=*/true);
  dirs.record(binding());
  // Both calls report Delivered and pass the same retry identity, which is what lets such a sink
  // recognise the repeat by itself.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(publish_server_ready_notification_once(target(sink), ready_event()).kind, Kind::Delivered);
  }
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].retry_identity, retry_identity());
  EXPECT_EQ(events[1].retry_identity, retry_identity());

  // A matching marker is not consulted either.
  ASSERT_TRUE(write_server_ready_notification_marker(marker_path(),
                                                     ServerReadyNotificationMarker::create(dirs.project, binding())));
  EXPECT_EQ(publish_server_ready_notification_once(target(sink), ready_event()).kind, Kind::Delivered);
  EXPECT_EQ(sink->events().size(), 3u);
}

TEST_F(ReadyNotification, NotAttemptedWithoutSinkOrDeliveryTakesNoLock) {
  dirs.record(binding());
  const auto lock_file = dirs.state / (process_scan::server_readiness_application_key(
                                           process_scan::readiness_project_key(dirs.project), "Server") +
                                       ".readiness.lock");
  // Removed in case recording readiness created it, so that finding it later would point to the
  // publish calls. Removing an absent file is not an error.
  std::filesystem::remove(lock_file);
  auto disabled = std::make_shared<RecordingEventSink>(false, /*enabled=*/false);
  // Compares the whole value, so a missing sink must leave the reason at its default too.
  EXPECT_EQ(publish_server_ready_notification_once(target(nullptr), ready_event()), ServerReadyNotificationDelivery{});
  EXPECT_EQ(publish_server_ready_notification_once(target(disabled), ready_event()).kind, Kind::NotAttempted);
  EXPECT_FALSE(std::filesystem::exists(lock_file));
  EXPECT_EQ(disabled->attempts(), 0u);
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
}

TEST_F(ReadyNotification, ReadinessNoLongerRecordedPublishesNothing) {
  auto sink = std::make_shared<RecordingEventSink>(false);
  dirs.record(binding());
  ASSERT_EQ(publish_server_ready_notification_once(target(sink), ready_event()).kind, Kind::Delivered);
  // Invalidation removes the marker with the stamps: it is an owner-only file of the state directory.
  ASSERT_TRUE(process_scan::invalidate_server_login_readiness(dirs.project, "Server", dirs.state_dir));
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  const auto delivery = publish_server_ready_notification_once(target(sink), ready_event());
  EXPECT_EQ(delivery.kind, Kind::Failed);
  EXPECT_EQ(delivery.reason, "server readiness changed before the ready notification could be delivered");
  // The one attempt is the delivery made before the invalidation; the second call failed without
  // reaching the sink.
  EXPECT_EQ(sink->attempts(), 1u);
}

TEST_F(ReadyNotification, FailedPublishWritesNoMarkerAndReasonIsMadeSafe) {
  auto sink = std::make_shared<RecordingEventSink>(false);
  dirs.record(binding());
  // Only one failure is queued, so the retry further down succeeds. The 2000 trailing characters
  // alone exceed the 1000 that the reason keeps, which forces the cut, while the path and the
  // token value have to be replaced.
  sink->fail_next_publishes(
      1, VelmoraError::message("admission failed in /home/alice/state token=abc " + std::string(2000, 'z')));
  const auto failed = publish_server_ready_notification_once(target(sink), ready_event());
  EXPECT_EQ(failed.kind, Kind::Failed);
  EXPECT_TRUE(failed.reason.starts_with("admission failed in [redacted-path] token=[redacted] zzz"));
  EXPECT_EQ(failed.reason.size(), 1000u);
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  // The next attempt publishes again.
  EXPECT_EQ(publish_server_ready_notification_once(target(sink), ready_event()).kind, Kind::Delivered);
  EXPECT_TRUE(std::filesystem::exists(marker_path()));
}

TEST_F(ReadyNotification, FailedDeliveryOfAnUnboundStartIsDroppedAtOnce) {
  auto sink = std::make_shared<RecordingEventSink>(true);
  dirs.record(binding());
  // More failures are queued than the single attempt uses, so a wrongly repeated publish would
  // fail too and show up in the attempt count.
  sink->fail_next_publishes(5, VelmoraError::message("down"));
  const auto outcome =
      publish_server_ready_notification_until_admitted(target(sink), ready_event(), ServerReadyNotificationRetry{});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->delivery, ServerReadyNotificationDelivery::failed("down"));
  EXPECT_FALSE(outcome->dropped_diagnostic);
  EXPECT_EQ(sink->attempts(), 1u);
}

TEST_F(ReadyNotification, BoundStartRepeatsEveryPollIntervalUntilDelivered) {
  auto sink = std::make_shared<RecordingEventSink>(true);
  dirs.record(binding());
  sink->fail_next_publishes(2, VelmoraError::message("busy"));
  int confirmations = 0;
  // Attempts 1 and 2 fail and attempt 3 succeeds, which leaves two pauses. At the raised interval
  // they take at least 2 x 50 = 100 ms, the bound checked below. Authority is confirmed once after
  // each failure and not after the success, hence two confirmations.
  const ServerReadyNotificationRetry retry{
      .app_owned_authority_bound = true,
      .ensure_authority_for_readiness = [&]() -> std::optional<std::string> {
        ++confirmations;
        return std::nullopt;
      },
      .poll_interval = 1ms,  // raised to 50 ms
  };
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = publish_server_ready_notification_until_admitted(target(sink), ready_event(), retry);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->delivery.kind, Kind::Delivered);
  EXPECT_FALSE(outcome->dropped_diagnostic);
  EXPECT_EQ(sink->attempts(), 3u);
  EXPECT_EQ(confirmations, 2);
  EXPECT_GE(took, 100ms);
}

TEST_F(ReadyNotification, BoundStartEndsWhenItsAuthorityIsLost) {
  auto sink = std::make_shared<RecordingEventSink>(true);
  dirs.record(binding());
  sink->fail_next_publishes(100, VelmoraError::message("busy"));
  int confirmations = 0;
  const ServerReadyNotificationRetry retry{
      .app_owned_authority_bound = true,
      .ensure_authority_for_readiness = [&]() -> std::optional<std::string> {
        // Attempt 1 fails and the first confirmation lets the loop go on; attempt 2 fails and the
        // second confirmation returns a reason. That ends the call with two attempts, although the
        // sink has failures left.
        if (++confirmations < 2) return std::nullopt;
        return "Zedorizid startup authority changed";
      },
      .poll_interval = 50ms,
  };
  const auto outcome = publish_server_ready_notification_until_admitted(target(sink), ready_event(), retry);
  ASSERT_FALSE(outcome);
  // Lost authority is returned as an error with the callback's text as its title, not as a failed
  // delivery.
  EXPECT_EQ(outcome.error().title, "Zedorizid startup authority changed");
  EXPECT_EQ(sink->attempts(), 2u);
}

TEST_F(ReadyNotification, BoundStartDropsTheDeliveryAtTheRetryLimit) {
  auto sink = std::make_shared<RecordingEventSink>(true);
  dirs.record(binding());
  sink->fail_next_publishes(1000, VelmoraError::message("outbox unavailable"));
  // No authority callback is set, so a bound start has to work without one, and here only the
  // limit can end the repetition.
  const ServerReadyNotificationRetry retry{
      .app_owned_authority_bound = true,
      .poll_interval = 50ms,
      .limit = 200ms,
  };
  const auto outcome = publish_server_ready_notification_until_admitted(target(sink), ready_event(), retry);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->delivery.kind, Kind::Failed);
  ASSERT_TRUE(outcome->dropped_diagnostic);
  EXPECT_TRUE(outcome->dropped_diagnostic->starts_with("server-ready notification dropped after "));
  EXPECT_TRUE(outcome->dropped_diagnostic->ends_with(" ms: outbox unavailable"));
  // With 50 ms pauses inside 200 ms, attempts fall at about 0, 50, 100, 150 and 200 ms, so five
  // are expected. The bounds of 3 and 6 leave room for scheduling delays.
  EXPECT_GE(sink->attempts(), 3u);
  EXPECT_LE(sink->attempts(), 6u);

  // A poll interval far longer than the limit: the pause ends at the limit.
  auto slow_sink = std::make_shared<RecordingEventSink>(true);
  slow_sink->fail_next_publishes(1000, VelmoraError::message("outbox unavailable"));
  const auto started = std::chrono::steady_clock::now();
  // The first attempt fails at once and the 20 s pause is cut to what is left of the 200 ms, after
  // which at most one more attempt fits. Waiting out the full interval would break the 3 s bound.
  const auto slow = publish_server_ready_notification_until_admitted(
      target(slow_sink), ready_event(), {.app_owned_authority_bound = true, .poll_interval = 20s, .limit = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->dropped_diagnostic);
  EXPECT_LE(slow_sink->attempts(), 2u);
}

TEST_F(ReadyNotification, StopRequestEndsTheRepetition) {
  auto sink = std::make_shared<RecordingEventSink>(true);
  dirs.record(binding());
  sink->fail_next_publishes(1000, VelmoraError::message("busy"));
  std::stop_source stop;
  // Requested before the call, so the result does not depend on when another thread would stop it.
  stop.request_stop();
  const ServerReadyNotificationRetry retry{
      .app_owned_authority_bound = true,
      .poll_interval = 10s,
      .interrupt = rt::Interrupt{.stop = stop.get_token()},
  };
  const auto outcome = publish_server_ready_notification_until_admitted(target(sink), ready_event(), retry);
  // A stop is neither an error nor a drop: the failed delivery comes back as a value, and the
  // diagnostic that marks the retry limit stays empty.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->delivery.kind, Kind::Failed);
  EXPECT_FALSE(outcome->dropped_diagnostic);
}

}  // namespace
}  // namespace velmora::monitoring
