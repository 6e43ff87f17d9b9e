// When the session snapshot is published and when a publish counts as confirmed: due dates,
// confirmation of the service's receipt, revision bookkeeping, back-off, coalescing.

#include <gtest/gtest.h>

#include "remote_control/device_snapshot_schedule.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;

// All times in these tests are offsets from this fixed instant, so no result depends on the real
// clock.
const AccountInstant kScheduleNow = *parseAccountTimestamp("2026-01-01T10:00:00Z");

AccountDeviceSessionPublishRequest request() {
  return {.deviceID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301", .active = true, .displayName = "Mac",
          .capturedAt = "2026-01-01T09:59:59.000Z"};
}

// The service's answer to `request()`, received at `receivedAt`.
AccountDevice echo(const std::string& receivedAt, std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301") {
  // The capture time is written without milliseconds on purpose: the text differs from the
  // request's "09:59:59.000Z" but names the same instant, and that must still confirm.
  const auto r = request();
  AccountDevice device{.id = std::move(id), .displayName = "Mac", .platform = "macos"};
  device.session = AccountDeviceSession{.active = r.active, .displayName = r.displayName,
                                        .capturedAt = "2026-01-01T09:59:59Z", .receivedAt = receivedAt};
  return device;
}

TEST(AccountDeviceSnapshotPublishSchedule, DueDatesAndHeartbeat) {
  AccountDeviceSnapshotPublishSchedule schedule;
  const auto projection = AccountDeviceSessionProjection::of(request());
  // With no publish on record, any projection is due at once and the heartbeat has no time left.
  EXPECT_TRUE(schedule.isPublishDue(projection, kScheduleNow));
  EXPECT_EQ(schedule.timeUntilHeartbeat(kScheduleNow), 0us);
  schedule.recordSuccessfulPublish(projection, std::nullopt, kScheduleNow);
  // An unchanged projection waits for the 15 second heartbeat: 14.9 seconds is too early and
  // exactly 15 is due.
  EXPECT_FALSE(schedule.isPublishDue(projection, kScheduleNow + 14900ms));
  EXPECT_TRUE(schedule.isPublishDue(projection, kScheduleNow + 15s));
  // A current time before the last publish means the clock was set back. That counts as due, since
  // waiting for the clock to catch up could silence the device for a long time.
  EXPECT_TRUE(schedule.isPublishDue(projection, kScheduleNow - 1s));
  auto changed = projection;
  // A changed projection does not wait for the heartbeat; one second after the last publish it is
  // already due.
  changed.active = false;
  EXPECT_TRUE(schedule.isPublishDue(changed, kScheduleNow + 1s));
  // What remains is 15 - 10 = 5 seconds, and past the deadline it stays at zero instead of turning
  // negative.
  EXPECT_EQ(schedule.timeUntilHeartbeat(kScheduleNow + 10s), 5s);
  EXPECT_EQ(schedule.timeUntilHeartbeat(kScheduleNow + 20s), 0us);
}

TEST(AccountDeviceSnapshotPublishSchedule, ConfirmsOnlyANewReceiptOfTheSameSnapshot) {
  using AccountDeviceSnapshotPublishResponsePolicy::confirmedServerReceipt;
  struct Case {
    const char* receivedAt;
    std::optional<AccountInstant> previous;
    bool confirmed;
  };
  const auto previous = *parseAccountTimestamp("2026-01-01T09:59:50Z");
  // The receipt must lie between 90 seconds before and 5 seconds after the present, ends included,
  // and one millisecond outside either end fails. With a previous receipt it must also be strictly
  // later: an equal one may be an old answer seen again, and 1 ms more is enough.
  const Case cases[] = {
      {"2026-01-01T09:58:30Z", std::nullopt, true},
      {"2026-01-01T09:58:29.999Z", std::nullopt, false},
      {"2026-01-01T10:00:05Z", std::nullopt, true},
      {"2026-01-01T10:00:05.001Z", std::nullopt, false},
      {"2026-01-01T09:59:50Z", previous, false},
      {"2026-01-01T09:59:50.001Z", previous, true},
      {"not a time", std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(confirmedServerReceipt(request(), echo(c.receivedAt), c.previous, kScheduleNow).has_value(), c.confirmed)
        << c.receivedAt;
  // A receipt for another device confirms nothing, however recent it is.
  EXPECT_FALSE(confirmedServerReceipt(request(), echo("2026-01-01T10:00:00Z", "another"), std::nullopt, kScheduleNow));
  // Ids that differ only in case pass the id check but not the exact projection.
  EXPECT_FALSE(confirmedServerReceipt(request(), echo("2026-01-01T10:00:00Z", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"),
                                      std::nullopt, kScheduleNow));
  AccountDevice changed = echo("2026-01-01T10:00:00Z");
  // The answer must describe the content that was sent; here one label differs.
  changed.session->displayName = "Other";
  EXPECT_FALSE(confirmedServerReceipt(request(), changed, std::nullopt, kScheduleNow));
  AccountDevice recaptured = echo("2026-01-01T10:00:00Z");
  // The projection leaves out the capture time, so it is compared separately. One second of
  // difference means the answer belongs to another capture of the same content.
  recaptured.session->capturedAt = "2026-01-01T09:59:58Z";
  EXPECT_FALSE(confirmedServerReceipt(request(), recaptured, std::nullopt, kScheduleNow));

  // The schedule holds the later of its own and the given previous receipt.
  AccountDeviceSnapshotPublishSchedule schedule;
  // The publish is recorded at the local time passed in, not at the receipt time of 09:59:59.500,
  // so the heartbeat runs on one clock.
  ASSERT_TRUE(schedule.recordConfirmedPublish(request(), echo("2026-01-01T09:59:59.500Z"), std::nullopt, kScheduleNow));
  EXPECT_EQ(schedule.lastSuccessfulPublishAt, kScheduleNow);
  // The given previous receipt, 09:59:50, would let this answer through. The schedule's own later
  // one equals it and refuses, so a stale argument cannot confirm the same receipt twice.
  EXPECT_FALSE(
      schedule.recordConfirmedPublish(request(), echo("2026-01-01T09:59:59.500Z"), previous, kScheduleNow + 1s));
  // A refused confirmation leaves the last publish time alone; moving it would delay the next
  // heartbeat for a publish that was not confirmed.
  EXPECT_EQ(schedule.lastSuccessfulPublishAt, kScheduleNow);
}

TEST(AccountDeviceSnapshotPublication, RevisionsBackOffAndCoalescing) {
  auto state = AccountDeviceSnapshotEventPublicationState::make();
  // An attempt captures the dirty revision and the epoch at its start. Nothing has changed yet, so
  // it carries no revision.
  const auto idle = state.capturePublicationAttempt();
  EXPECT_FALSE(idle.dirtyRevision);
  state.recordProjectionMutation();
  const auto attempt = state.capturePublicationAttempt();
  state.recordProjectionMutation();  // a change while the publish runs
  EXPECT_EQ(state.recordFailure(), 1'000'000'000u);
  // Confirming settles the revision the attempt captured and clears the failure count. The change
  // made after the capture has a higher revision, so it stays pending and will be published.
  ASSERT_TRUE(state.recordConfirmedPublish(attempt));
  EXPECT_TRUE(state.hasPendingDirtyProjection());
  EXPECT_EQ(state.failureAttemptCount(), 0);
  const std::string oldEpoch = state.epoch;
  // A replaced service starts a new epoch. The attempt from the old one is then refused, and the
  // failure just recorded keeps its count of 1.
  state.resetForServiceReplacement();
  EXPECT_NE(state.epoch, oldEpoch);
  state.recordFailure();
  EXPECT_FALSE(state.recordConfirmedPublish(attempt));
  EXPECT_EQ(state.failureAttemptCount(), 1);
  // At the largest value the revision stays put instead of wrapping to 0, where it would look
  // older than the revisions before it.
  state.dirtyRevision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(state.recordProjectionMutation(), std::numeric_limits<std::uint64_t>::max());

  AccountDeviceSnapshotFailureRetrySchedule retry;
  // The delay doubles from 1 second up to a cap of 15, so the fifth failure gives 15 and not 16.
  // Results are in nanoseconds.
  for (const std::uint64_t seconds : {1, 2, 4, 8, 15, 15}) EXPECT_EQ(retry.recordFailure(), seconds * 1'000'000'000u);
  // After 6 + 40 = 46 failures the count has stopped at 31, which keeps the doubling within
  // bounds.
  for (int i = 0; i < 40; ++i) retry.recordFailure();
  EXPECT_EQ(retry.attemptCount, 31);
  // A zero first delay, or a cap that is not a number, yields no delay instead of an undefined
  // conversion to an integer.
  EXPECT_EQ((AccountDeviceSnapshotFailureRetrySchedule{0, 15, 0}.recordFailure()), 0u);
  EXPECT_EQ((AccountDeviceSnapshotFailureRetrySchedule{1, std::nan(""), 0}.recordFailure()), 0u);

  AccountDevicePendingPublishSchedule pending;
  // The arguments are a delay and the current time, and the result is the deadline to wait for:
  // 350,000,000 + 1,000. A later deadline returns nothing, as the pending one already covers it.
  EXPECT_EQ(pending.schedule(350'000'000, 1'000), 350'001'000u);
  EXPECT_FALSE(pending.schedule(400'000'000, 1'000));
  // A timer may begin the publish only with the deadline that is still pending; 1 matches none.
  // The shorter delay below moves the deadline to 1,000, so a timer set for 350,001,000 is
  // outdated too.
  EXPECT_FALSE(pending.beginScheduledPublish(1));
  EXPECT_EQ(pending.schedule(0, 1'000), 1'000u);
  EXPECT_TRUE(pending.beginScheduledPublish(1'000));
  // The begun publish freed the slot, so a new deadline is accepted. The sum would wrap around to
  // 4, a time long past; it stops at the largest value.
  EXPECT_EQ(pending.schedule(10, std::numeric_limits<std::uint64_t>::max() - 5), std::numeric_limits<std::uint64_t>::max());

  AccountDeviceSnapshotPublishQueue queue;
  // Two requests merge into one with delay 0, and taking it empties the queue, so a burst of
  // changes leads to one publish.
  queue.enqueue(5);
  queue.enqueue(0);
  EXPECT_EQ(queue.takeNext(), 0u);
  EXPECT_FALSE(queue.takeNext());

  // The capture time has to move forward even if the clock does not: it is the present or 1 ms
  // after the previous capture, whichever is later. With a previous capture 1 second ahead that
  // gives 1001 ms.
  EXPECT_EQ(AccountDeviceSnapshotCaptureClock::next(kScheduleNow, kScheduleNow + 1s), kScheduleNow + 1001ms);
  EXPECT_EQ(AccountDeviceSnapshotCaptureClock::next(kScheduleNow, kScheduleNow), kScheduleNow + 1ms);
  EXPECT_EQ(AccountDeviceSnapshotCaptureClock::next(kScheduleNow, std::nullopt), kScheduleNow);
  // A difference in the third value alone keeps the epoch, and so the pending state. Having no
  // earlier identity does require a replacement.
  EXPECT_FALSE(AccountDeviceSnapshotServiceEpochPolicy::requiresReplacement(
      AccountDeviceServiceIdentity{"https://a", "u1", "t1"}, {"https://a", "u1", "t2"}));
  EXPECT_TRUE(AccountDeviceSnapshotServiceEpochPolicy::requiresReplacement(std::nullopt, {"https://a", "u1", "t2"}));
}

TEST(AccountDeviceBuildStopProjectionPolicy, OnlyAnExactBuildCancel) {
  // This is the one shape the policy accepts: an active, starting instance whose sole action is a
  // stop that cancels a build the app owns, with the device list reduced to that stop as well.
  const AccountDeviceIDEInstance stopOnly{.id = "ide-1", .applicationName = "cc", .active = true, .status = "starting",
                                          .availableActionIDs = {{"ide.stop"}},
                                          .stopIntent = RemoteLifecycleStopIntent::cancelAppOwnedBuild};
  AccountDeviceSessionProjection projection{.deviceID = "d", .active = true, .ideInstances = {stopOnly},
                                            .allowedActionIDs = {"ide.stop"}};
  EXPECT_TRUE(AccountDeviceBuildStopProjectionPolicy::isExactStopOnly(projection, "ide-1", "cc"));
  EXPECT_FALSE(AccountDeviceBuildStopProjectionPolicy::isExactStopOnly(projection, "ide-1", "other"));
  auto twice = projection;
  // Two instances with the same id make the target ambiguous, so the policy refuses even though
  // each of them would match.
  twice.ideInstances.push_back(stopOnly);
  EXPECT_FALSE(AccountDeviceBuildStopProjectionPolicy::isExactStopOnly(twice, "ide-1", "cc"));
  auto server = projection;
  // The action id is still "ide.stop"; the intent alone tells a cancelled build from a stopped
  // server.
  server.ideInstances[0].stopIntent = RemoteLifecycleStopIntent::stopServer;
  EXPECT_FALSE(AccountDeviceBuildStopProjectionPolicy::isExactStopOnly(server, "ide-1", "cc"));
}

}  // namespace
}  // namespace velmora::mac
