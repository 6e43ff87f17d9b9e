#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "monitoring/adapter_claims.hpp"
#include "monitoring/lifecycle_admission.hpp"
#include "monitoring/native_notifications.hpp"
#include "monitoring/native_outbox_upgrade.hpp"
#include "monitoring/notification_drain.hpp"
#include "monitoring/outbox_discovery.hpp"
#include "platform/wall_clock.hpp"
#include "support/notification_fakes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::monitoring {
namespace {

using Outcome = NativeMacosLifecycleNotificationOutcome;
using Reason = NativeMacosLifecycleNotificationSuppressionReason;
using testing::FakeBotApi;
using testing::FakeRelay;
using testing::start_peer;
using testing::TempDir;

std::string event_id(int n) {
  std::string hex = std::to_string(n);
  return "lifecycle-" + std::string(64 - hex.size(), '0') + hex;
}

messaging::OutboundMessage message_of(const std::string& id,
                                      bridge::MonitoringEventType type = bridge::MonitoringEventType::ServerReady,
                                      bridge::EventLevel level = bridge::EventLevel::Info) {
  messaging::OutboundMessage message;
  message.body = "Started";
  message.message = "ready";
  message.source = "startup-monitor";
  message.event_type = type;
  message.level = level;
  message.project_root = "/p";
  message.event_id = id;
  return message;
}

struct Commands {
  TempDir dir;
  testing::ScopedEnv state{"VELMORA_SERVER_READINESS_STATE_DIR", (dir / "state").c_str()};
  std::filesystem::path root = dir / "state" / "lifecycle-notification-sessions";
  std::shared_ptr<const testing::TestDeviceSigner> signer = std::make_shared<testing::TestDeviceSigner>();
  testing::RunningPeer<FakeBotApi> bot = start_peer<FakeBotApi>();
  testing::RunningPeer<FakeRelay> relay = start_peer<FakeRelay>(signer);

  config::AppConfig config(bool telegram, bool webex, bool teams) const {
    config::AppConfig out;
    out.notifications.telegram.enabled = telegram;
    out.notifications.telegram.bot_token = "123:token";
    out.notifications.telegram.chat_id = "42";
    out.notifications.webex.enabled = webex;
    out.notifications.teams.enabled = teams;
    // A device directory without an identity, inside the test's own folder: a signer creates it.
    out.notifications.relay = {relay.origin(), signer->device_id(), (dir / "no-device").string()};
    return out;
  }
  Result<LifecycleNotificationAdapterDrainReport> drain(const config::AppConfig& config) const {
    const auto router = *messaging::NotificationRouter::from_config(config.notifications,
                                                                    messaging::RouterOptions{bot.origin(), signer});
    return drain_with_router(router, config, root);
  }
  void admit(const std::string& id, const messaging::OutboundMessage& message) const {
    const std::vector<ChannelKind> all{ChannelKind::NativeMacos, ChannelKind::Telegram, ChannelKind::Webex,
                                       ChannelKind::Teams};
    ASSERT_TRUE(admit_lifecycle_notification_event(root, id, all, message));
  }
};

TEST(NotificationDrain, DeliversSuppressesAndReportsEachRemoteRecordOnce) {
  Commands c;
  const auto empty = *c.drain(c.config(true, true, true));
  EXPECT_EQ(empty, LifecycleNotificationAdapterDrainReport::new_report());
  EXPECT_FALSE(std::filesystem::exists(c.root));

  c.admit(event_id(1), message_of(event_id(1)));
  // Webex switched off since the admission: suppressed for good; Telegram and Teams delivered.
  const auto report = *c.drain(c.config(true, false, true));
  EXPECT_EQ(report.inspected, 3u);
  EXPECT_EQ(report.delivered, 2u);
  EXPECT_EQ(report.skipped_by_current_config, 1u);
  EXPECT_EQ(report.failed, 0u);
  EXPECT_EQ(report.adapters[1].adapter, "webex");
  EXPECT_EQ(report.adapters[1].lifecycle_suppressed, 1u);
  EXPECT_EQ(c.bot.peer->request_count(), 1u);
  EXPECT_EQ(c.relay.peer->delivered_event_ids(), std::set<std::string>{event_id(1)});
  const auto claim = *read_adapter_delivery_claim_record(
      adapter_delivery_claim_path(adapter_delivery_directory(c.root), event_id(1), ChannelKind::Webex), event_id(1),
      ChannelKind::Webex);
  EXPECT_EQ(claim->reason, Reason::ConfigurationDisabled);
  const auto again = *c.drain(c.config(true, true, true));
  EXPECT_EQ(again.inspected, 0u);
  // Only the native record remains, for the app.
  EXPECT_EQ(discover_adapter_delivery_outbox_records(c.root)->size(), 1u);
}

TEST(NotificationDrain, ReschedulesFailedRecordsAfterTheProvidersDelay) {
  Commands c;
  c.admit(event_id(2), message_of(event_id(2)));
  c.bot.peer->script({429, {{"Retry-After", "120"}}, R"({"ok":false})"});
  auto config = c.config(true, false, false);
  config.monitoring.notification_delivery_overrides["/elsewhere"] = false;
  const std::uint64_t before = platform::unix_time_millis();
  const auto report = *c.drain(config);
  EXPECT_EQ(report.failed, 1u);
  EXPECT_EQ(report.adapters[0].lifecycle_failed, 1u);
  EXPECT_EQ(report.skipped_by_current_config, 2u);
  const auto record = **read_adapter_delivery_outbox(
      adapter_delivery_outbox_path(adapter_delivery_directory(c.root), event_id(2), ChannelKind::Telegram),
      ChannelKind::Telegram);
  EXPECT_EQ(record.attempt_count, 1u);
  EXPECT_GE(record.next_attempt_at_unix_ms, before + 120'000);
  EXPECT_EQ(c.drain(config)->inspected, 0u);  // not due yet

  // A project with delivery switched off is suppressed although its channel is on.
  c.admit(event_id(3), message_of(event_id(3)));
  config.monitoring.notification_delivery_overrides["/p"] = false;
  EXPECT_EQ(c.drain(config)->skipped_by_current_config, 3u);
}

TEST(NotificationDrain, EachRemoteChannelReachesItsRecordsWhateverTheOthersHold) {
  Commands c;
  const auto admit_for = [&](int n, std::vector<ChannelKind> channels) {
    ASSERT_TRUE(admit_lifecycle_notification_event(c.root, event_id(n), channels, message_of(event_id(n))));
  };
  // Ahead of them in delivery order: 70 native records the app has not acknowledged and a Webex
  // backlog of 70 (Webex switched off, so each of its records is suppressed).
  for (int n = 0; n < 70; ++n) admit_for(n, {ChannelKind::NativeMacos, ChannelKind::Webex});
  admit_for(100, {ChannelKind::NativeMacos, ChannelKind::Telegram, ChannelKind::Teams});
  const auto report = *c.drain(c.config(true, false, true));
  EXPECT_EQ(report.adapters[0].lifecycle_delivered, 1u);
  EXPECT_EQ(report.adapters[1].lifecycle_suppressed, 64u);  // its own 64 places
  EXPECT_EQ(report.adapters[2].lifecycle_delivered, 1u);
  EXPECT_EQ(report.inspected, 66u);
  EXPECT_EQ(c.bot.peer->request_count(), 1u);
  EXPECT_EQ(c.relay.peer->delivered_event_ids(), std::set<std::string>{event_id(100)});
  // The rest of the backlog goes in the next run; the native records stay for the app.
  EXPECT_EQ(c.drain(c.config(true, false, true))->adapters[1].lifecycle_suppressed, 6u);
  EXPECT_EQ(c.drain(c.config(true, false, true))->inspected, 0u);
  EXPECT_EQ(discover_adapter_delivery_outbox_records_for_channel(c.root, ChannelKind::NativeMacos)->size(), 64u);
}

TEST(NotificationDrain, ALongDrainLetsOtherProcessesOntoItsChannel) {
  Commands c;
  const std::vector<ChannelKind> telegram{ChannelKind::NativeMacos, ChannelKind::Telegram};
  for (int n = 0; n < 40; ++n) {
    const auto admitted = admit_lifecycle_notification_event(c.root, event_id(n), telegram, message_of(event_id(n)));
    ASSERT_TRUE(admitted.has_value()) << admitted.error().text();
  }
  c.bot.peer->set_latency(std::chrono::milliseconds(100));
  // An admission waits for the Telegram lock; the drain holds it for about 4 s of sends in all.
  std::atomic<bool> drained{false};
  std::atomic<bool> admitted_first{false};
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool ok =
        admit_lifecycle_notification_event(c.root, event_id(500), telegram, message_of(event_id(500))).has_value();
    admitted_first = ok && !drained;
  });
  const auto report = *c.drain(c.config(true, false, false));
  drained = true;
  other.join();
  EXPECT_TRUE(admitted_first);
  EXPECT_GE(report.delivered, 40u);
  EXPECT_EQ(report.failed, 0u);
  // Every delivered record has its claim and is gone; nothing was sent twice.
  const auto adapter = adapter_delivery_directory(c.root);
  for (int n = 0; n < 40; ++n) {
    EXPECT_TRUE(*read_adapter_delivery_claim(adapter_delivery_claim_path(adapter, event_id(n), ChannelKind::Telegram),
                                             event_id(n), ChannelKind::Telegram));
    EXPECT_FALSE(std::filesystem::exists(adapter_delivery_outbox_path(adapter, event_id(n), ChannelKind::Telegram)));
  }
  EXPECT_EQ(c.bot.peer->request_count(), report.delivered);
}

TEST(NativeNotifications, ListsAndAcknowledgesEachRecordOnce) {
  Commands c;
  const auto empty = *list_native_macos_lifecycle_notifications_in_state_dir(c.root);
  EXPECT_TRUE(empty.notifications.empty());
  const auto marker = *read_native_macos_outbox_compatibility_upgrade_marker(adapter_delivery_directory(c.root));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->state, NativeMacosOutboxCompatibilityUpgradeState::Completed);
  EXPECT_EQ(marker->planned_at_unix_ms, marker->completed_at_unix_ms);

  c.admit(event_id(4), message_of(event_id(4)));
  const auto listed = *list_native_macos_lifecycle_notifications_in_state_dir(c.root);
  ASSERT_EQ(listed.notifications.size(), 1u);
  nlohmann::ordered_json json = listed;
  EXPECT_EQ(json.dump(), R"({"schema_version":"velmora_native_macos_notification_batch.v1","notifications":[)"
                         R"({"schema_version":"velmora_lifecycle_event.v1","event_id":")" +
                             event_id(4) +
                             R"(","event_type":"server_ready","level":"info","source":"startup-monitor",)"
                             R"("message":"ready","body":"Started","project_root":"/p"}]})");
  EXPECT_EQ(list_native_macos_lifecycle_notifications_in_state_dir(c.root)->notifications, listed.notifications);

  EXPECT_TRUE(acknowledge_native_macos_lifecycle_notification_in_state_dir(c.root, event_id(4), Outcome::Delivered,
                                                                           std::nullopt)
                  ->changed);
  EXPECT_FALSE(acknowledge_native_macos_lifecycle_notification_in_state_dir(c.root, event_id(4), Outcome::Delivered,
                                                                            std::nullopt)
                   ->changed);
  EXPECT_EQ(acknowledge_native_macos_lifecycle_notification_in_state_dir(c.root, event_id(4), Outcome::Suppressed,
                                                                         Reason::PreferenceDisabled)
                .error()
                .text(),
            "native macOS notification acknowledgement conflicts with its completed outcome");
  EXPECT_EQ(acknowledge_native_macos_lifecycle_notification_in_state_dir(c.root, event_id(5), Outcome::Delivered,
                                                                         std::nullopt)
                .error()
                .text(),
            "native macOS notification is not pending");
  for (const auto& [id, outcome, reason] : std::vector<std::tuple<std::string, Outcome, std::optional<Reason>>>{
           {"lifecycle-" + std::string(63, '0') + "A", Outcome::Delivered, std::nullopt},
           {"lifecycle-" + std::string(63, '0'), Outcome::Delivered, std::nullopt},
           {event_id(4), Outcome::Delivered, Reason::AuthorizationDenied},
           {event_id(4), Outcome::Suppressed, Reason::ConfigurationDisabled},
       }) {
    EXPECT_EQ(acknowledge_native_macos_lifecycle_notification_in_state_dir(c.root, id, outcome, reason).error().text(),
              "native macOS notification acknowledgement is invalid");
  }
}

TEST(NativeOutboxUpgrade, SettlesThePoisonedBacklogOnce) {
  Commands c;
  const auto adapter = adapter_delivery_directory(c.root);
  std::filesystem::create_directories(adapter);
  // Committed native admissions created before the cutoff: A, then the poison P, then B; and a
  // server warning created after the cutoff.
  const auto admit_at = [&](const std::string& id, std::uint64_t created, bridge::MonitoringEventType type,
                            bridge::EventLevel level) {
    LifecycleNotificationAdmissionManifest manifest;
    manifest.event_id = id;
    manifest.created_at_unix_ms = created;
    manifest.eligible_adapters = {"native_macos"};
    manifest.payload = *AdapterDeliveryOutboxPayload::from_message(message_of(id, type, level));
    ASSERT_TRUE(write_lifecycle_admission_manifest(adapter, manifest));
    ASSERT_TRUE(complete_lifecycle_notification_admission_locked(c.root, manifest));
  };
  // Records take the time of their creation (and a creation prunes month-old ones): date them
  // as the backlog's once all exist.
  const auto date = [&](const std::string& id, std::uint64_t created) {
    const auto path = adapter_delivery_outbox_path(adapter, id, ChannelKind::NativeMacos);
    auto record = **read_adapter_delivery_outbox(path, ChannelKind::NativeMacos);
    record.created_at_unix_ms = created;
    ASSERT_TRUE(write_adapter_delivery_outbox(path, record));
  };
  using T = bridge::MonitoringEventType;
  using L = bridge::EventLevel;
  admit_at(event_id(10), kNativeOutboxCompatibilityCutoff - 300, T::ServerReady, L::Info);
  admit_at(event_id(11), kNativeOutboxCompatibilityCutoff - 200, T::ServerWarning, L::Warning);
  admit_at(event_id(12), kNativeOutboxCompatibilityCutoff, T::ServerReady, L::Info);
  admit_at(event_id(13), kNativeOutboxCompatibilityCutoff + 1, T::ServerWarning, L::Warning);
  for (const auto& [n, created] :
       std::vector<std::pair<int, std::uint64_t>>{{10, kNativeOutboxCompatibilityCutoff - 300},
                                                  {11, kNativeOutboxCompatibilityCutoff - 200},
                                                  {12, kNativeOutboxCompatibilityCutoff},
                                                  {13, kNativeOutboxCompatibilityCutoff + 1}}) {
    date(event_id(n), created);
  }

  const auto planned = *planned_native_macos_outbox_compatibility_upgrade(c.root, adapter);
  EXPECT_EQ(planned.state, NativeMacosOutboxCompatibilityUpgradeState::Planned);
  EXPECT_EQ(planned.poison_event_id, event_id(11));
  EXPECT_EQ(planned.target_event_ids, (std::vector{event_id(11), event_id(12)}));
  ASSERT_TRUE(write_native_macos_outbox_compatibility_upgrade_marker(adapter, planned));
  ASSERT_TRUE(settle_planned_native_macos_outbox_compatibility_upgrade(c.root, adapter, planned));
  // Settling again after a stop skips what is done.
  ASSERT_TRUE(settle_planned_native_macos_outbox_compatibility_upgrade(c.root, adapter, planned));
  for (const int n : {11, 12}) {
    const auto claim =
        *read_adapter_delivery_claim_record(adapter_delivery_claim_path(adapter, event_id(n), ChannelKind::NativeMacos),
                                            event_id(n), ChannelKind::NativeMacos);
    EXPECT_EQ(claim->reason, Reason::LegacyServerWarningDecoderBacklog);
  }
  EXPECT_TRUE(std::filesystem::exists(adapter_delivery_outbox_path(adapter, event_id(10), ChannelKind::NativeMacos)));
  EXPECT_TRUE(std::filesystem::exists(adapter_delivery_outbox_path(adapter, event_id(13), ChannelKind::NativeMacos)));
  // An app's acknowledgement of a settled record conflicts.
  EXPECT_FALSE(acknowledge_native_macos_lifecycle_notification_in_state_dir(c.root, event_id(11), Outcome::Delivered,
                                                                            std::nullopt));
  // A marker that is a link is refused.
  const auto marker_path = adapter / ".native-macos-outbox-compatibility-upgrade-v1.json";
  std::filesystem::remove(marker_path);
  std::filesystem::create_symlink(c.dir / "x", marker_path);
  EXPECT_EQ(read_native_macos_outbox_compatibility_upgrade_marker(adapter).error().text(),
            "native macOS outbox compatibility upgrade marker is unsafe");
  EXPECT_EQ(write_native_macos_outbox_compatibility_upgrade_marker(adapter, planned).error().text(),
            "native macOS outbox compatibility upgrade marker is unsafe");
}

}  // namespace
}  // namespace velmora::monitoring
