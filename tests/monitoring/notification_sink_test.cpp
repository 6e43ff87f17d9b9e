#include <gtest/gtest.h>

#include "monitoring/lifecycle_admission.hpp"
#include "monitoring/notification_sink.hpp"
#include "monitoring/outbox_discovery.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::monitoring {
namespace {

using testing::TempDir;

constexpr std::string_view kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct SinkFixture {
  TempDir dir;
  testing::ScopedEnv state{"VELMORA_SERVER_READINESS_STATE_DIR", (dir / "state").c_str()};
  std::filesystem::path sessions = dir / "state" / "lifecycle-notification-sessions";
  std::filesystem::path config_path = dir / "velmora.toml";

  std::shared_ptr<NotificationEventSink> sink(std::string_view toml = "[notifications.teams]\nenabled = true\n") {
    testing::write_file(config_path, toml, 0600);
    const auto config = *config::AppConfig::load(config_path);
    auto authority = *LifecycleSessionAuthority::claim(sessions, kSession, 1, dir.path(), "Server",
                                                       LifecycleSessionAuthority::Kind::Launch);
    return std::static_pointer_cast<NotificationEventSink>(lifecycle_notification_sink(config, std::move(authority)));
  }

  MonitoringEvent ready() const {
    MonitoringEvent event;
    event.source = "startup-monitor";
    event.message = "Zedorizid server is ready";
    event.project_root = dir.path().string();
    event.project_name = "Claims";
    event.application_name = "Server";
    event.event_type = bridge::MonitoringEventType::ServerReady;
    event.level = bridge::EventLevel::Info;
    return event;
  }

  std::vector<AdapterDeliveryOutboxRecord> records() const {
    return *discover_adapter_delivery_outbox_records(sessions);
  }
};

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(NotificationSink, AdmitsPermittedEventsAndAnnouncesEachIdentityOnce) {
  SinkFixture f;
  auto sink = f.sink();
  EXPECT_TRUE(sink->owns_per_adapter_delivery_claims());
  testing::StderrCapture capture;
  ASSERT_TRUE(sink->publish_with_retry_identity(f.ready(), "server-ready:one"));
  ASSERT_TRUE(sink->publish_with_retry_identity(f.ready(), "server-ready:one"));
  ASSERT_TRUE(sink->publish(f.ready()));
  ASSERT_TRUE(sink->publish(f.ready()));
  const std::string lines = capture.finish();
  EXPECT_EQ(count(lines, "VELMORA_LIFECYCLE_EVENT_JSON:"), 3u) << lines;
  EXPECT_NE(lines.find("\"body\":\"Claims: \u2705 Started successfully.\""), std::string::npos) << lines;
  // Three events, each for native_macos and teams.
  const auto records = f.records();
  EXPECT_EQ(records.size(), 6u);
  EXPECT_EQ(records.front().payload.body, "Claims: \u2705 Started successfully.");
}

TEST(NotificationSink, DropsWhatTheSessionDoesNotPermitWithoutWritingAnything) {
  SinkFixture f;
  auto sink = f.sink();
  MonitoringEvent warning = f.ready();
  warning.level = bridge::EventLevel::Warning;
  MonitoringEvent elsewhere = f.ready();
  elsewhere.project_root = (f.dir / "other").string();
  testing::StderrCapture capture;
  for (const auto& event : {warning, elsewhere}) {
    EXPECT_FALSE(sink->delivery_enabled_for(event));
    ASSERT_TRUE(sink->publish(event));
  }
  EXPECT_TRUE(sink->delivery_enabled_for(f.ready()));
  EXPECT_EQ(capture.finish(), "");
  EXPECT_FALSE(std::filesystem::exists(adapter_delivery_directory(f.sessions)));
}

TEST(NotificationSink, RereadsItsSettingsAndFallsBackToTheLastThatLoaded) {
  SinkFixture f;
  auto sink = f.sink();
  testing::StderrCapture capture;
  // Delivery switched off for the project: native_macos only.
  testing::write_file(f.config_path,
                      "[notifications.teams]\nenabled = true\n[monitoring.notification_delivery_overrides]\n\"" +
                          f.dir.path().string() + "\" = false\n",
                      0600);
  ASSERT_TRUE(sink->publish(f.ready()));
  EXPECT_EQ(f.records().size(), 1u);
  // The file gone: the last snapshot that loaded still applies.
  std::filesystem::remove(f.config_path);
  ASSERT_TRUE(sink->publish(f.ready()));
  EXPECT_EQ(f.records().size(), 2u);
  std::filesystem::remove_all(f.sessions / "adapter-delivery");
  testing::write_file(f.config_path, "[notifications.teams]\nenabled = true\n", 0600);
  ASSERT_TRUE(sink->publish(f.ready()));
  EXPECT_EQ(f.records().size(), 2u);  // native_macos and teams again
  capture.finish();
}

TEST(NotificationSink, FailsAPublishWhoseAdmissionFailsAndWritesNoLine) {
  SinkFixture f;
  auto sink = f.sink();
  // A manifest that can't be read stops every admission.
  std::filesystem::create_directories(f.sessions / "adapter-delivery");
  testing::write_file(f.sessions / "adapter-delivery" / ("admission-" + std::string(64, '0') + ".json"), "{", 0600);
  testing::StderrCapture capture;
  const Status published = sink->publish(f.ready());
  ASSERT_FALSE(published);
  EXPECT_TRUE(published.error().is<VelmoraError::Json>()) << published.error().text();
  EXPECT_EQ(capture.finish(), "");
}

}  // namespace
}  // namespace velmora::monitoring
