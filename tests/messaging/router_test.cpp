#include <gtest/gtest.h>

#include "messaging/router.hpp"
#include "support/notification_fakes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::messaging {
namespace {

using testing::FakeBotApi;
using testing::FakeRelay;
using testing::start_peer;
using testing::TempDir;
using testing::TestDeviceSigner;

// A readiness state directory of the test's own, a Telegram Bot API and a relay.
struct RouterFixture {
  TempDir dir;
  testing::ScopedEnv state{"VELMORA_SERVER_READINESS_STATE_DIR", (dir / "state").c_str()};
  std::shared_ptr<const TestDeviceSigner> signer = std::make_shared<TestDeviceSigner>();
  testing::RunningPeer<FakeBotApi> bot = start_peer<FakeBotApi>();
  testing::RunningPeer<FakeRelay> relay = start_peer<FakeRelay>(signer);

  config::NotificationConfig notifications(bool telegram, bool webex, bool teams) const {
    config::NotificationConfig out;
    out.telegram.enabled = telegram;
    out.telegram.bot_token = "123:CANARY-token";
    out.telegram.chat_id = "42";
    out.webex.enabled = webex;
    out.teams.enabled = teams;
    out.relay = {relay.origin(), signer->device_id(), (dir / "no-device").string()};
    return out;
  }
  NotificationRouter router(bool telegram, bool webex, bool teams) const {
    return *NotificationRouter::from_config(notifications(telegram, webex, teams), RouterOptions{bot.origin(), signer});
  }
};

OutboundMessage generic(ChannelKind channel) {
  OutboundMessage message;
  message.body = "pushed";
  message.event_id = CanonicalNotificationEventId::new_generic().text();
  message.channel = channel;
  return message;
}

TEST(NotificationRouter, DeliversGenericEventsDurablyOncePerAdapter) {
  RouterFixture f;
  const NotificationRouter router = f.router(true, true, true);
  EXPECT_EQ(router.enabled_channels(), (std::vector{ChannelKind::Telegram, ChannelKind::Webex, ChannelKind::Teams}));
  const OutboundMessage message = generic(ChannelKind::Broadcast);
  ASSERT_TRUE(router.send_generic_event(message));
  EXPECT_EQ(f.bot.peer->request_count(), 1u);
  EXPECT_EQ(f.relay.peer->request_count(), 2u);
  // Pushed again: admitted to the stored manifest, every adapter already settled.
  ASSERT_TRUE(router.send_generic_event(message));
  EXPECT_EQ(f.bot.peer->request_count(), 1u);
  EXPECT_EQ(f.relay.peer->request_count(), 2u);

  // A channel that is not enabled stores nothing.
  const NotificationRouter none = f.router(false, false, false);
  ASSERT_TRUE(none.send_generic_event(generic(ChannelKind::Telegram)));
  ASSERT_TRUE(none.send(generic(ChannelKind::Broadcast)));
  EXPECT_EQ(router.send_generic_event(generic(ChannelKind::NativeMacos)).error().text(),
            "native macOS notifications require the signed native adapter");
  OutboundMessage lifecycle = generic(ChannelKind::Telegram);
  lifecycle.event_id = "lifecycle-" + std::string(64, '0');
  EXPECT_EQ(router.send_generic_event(lifecycle).error().text(),
            "generic notification identity must be a lowercase UUID");
}

TEST(NotificationRouter, KeepsFailedAdaptersRetryableAndDrainsThemLater) {
  RouterFixture f;
  const NotificationRouter router = f.router(true, true, false);
  f.relay.peer->script(
      {503, {{"Retry-After", "120"}}, R"({"message":"Webex notification delivery is not configured"})"});
  const OutboundMessage message = generic(ChannelKind::Broadcast);
  const Status broadcast = router.send(message);
  ASSERT_FALSE(broadcast);
  EXPECT_EQ(broadcast.error().text(),
            "broadcast send failed: webex: notification relay send failed with status 503 Service Unavailable: Webex "
            "notification delivery is not configured");
  const auto manifest = **read_manifest(router.generic_outbox_dir(), message.event_id.value_or(""));
  const auto claim = **read_claim(router.generic_outbox_dir(), manifest, ChannelKind::Webex);
  EXPECT_EQ(claim.state, GenericClaimState::Retryable);
  EXPECT_GE(claim.next_attempt_at_unix_ms - claim.updated_at_unix_ms, 120'000u);
  // Not due yet: busy in a drain. Webex then switched off: the drain suppresses it.
  const auto busy = *router.drain_pending();
  EXPECT_EQ(busy.totals.busy, 1u);
  const auto suppressed = *f.router(true, false, false).drain_pending();
  EXPECT_EQ(suppressed.totals.suppressed, 1u);
  EXPECT_EQ(suppressed.adapters.at(ChannelKind::Webex).suppressed, 1u);
  EXPECT_TRUE(router.drain_pending()->totals == GenericAdapterDrainCounts{});
}

TEST(NotificationRouter, RecordsSetupFailuresRedactedAndStillServesTheOtherChannels) {
  RouterFixture f;
  auto notifications = f.notifications(true, true, false);
  notifications.secrets_path = f.dir / "missing-secrets.toml";
  const NotificationRouter router =
      *NotificationRouter::from_config(notifications, RouterOptions{f.bot.origin(), f.signer});
  ASSERT_TRUE(router.setup_errors().contains(ChannelKind::Telegram));
  const std::string setup = router.setup_errors().at(ChannelKind::Telegram);
  const Status direct = router.send_to_channel(ChannelKind::Telegram, generic(ChannelKind::Broadcast));
  EXPECT_EQ(direct.error().text(), "telegram notification adapter is unavailable: " + setup);
  const Status broadcast = router.send(generic(ChannelKind::Broadcast));
  EXPECT_EQ(broadcast.error().text(),
            "broadcast send failed: telegram: telegram notification adapter is unavailable: " + setup);
  EXPECT_EQ(f.relay.peer->request_count(), 1u);  // webex got it

  NotificationRouter recorder = NotificationRouter::without_channels(f.dir / "g");
  recorder.record_setup_error(ChannelKind::Teams,
                              VelmoraError::message("failed at https://relay.example/x with token=abc123 set"));
  EXPECT_EQ(recorder.setup_errors().at(ChannelKind::Teams), "failed at [redacted-url] with token=[redacted] set");
}

}  // namespace
}  // namespace velmora::messaging
