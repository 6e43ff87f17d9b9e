#include "monitoring/monitoring_event.hpp"
#include "monitoring/event_sink.hpp"

#include <gtest/gtest.h>

#include "support/recording_event_sink.hpp"

namespace velmora::monitoring {
namespace {

using bridge::EventLevel;
using bridge::MonitoringEventType;

TEST(LifecycleShapes, TwelveCombinationsOnly) {
  int shapes = 0;
  for (const std::string_view source : {kStartupMonitorSource, kIdeBuildMonitorSource, kServerPortRepairSource,
                                        kServerLaunchRepairSource, kServerReadinessRefreshSource}) {
    EXPECT_TRUE(is_internal_lifecycle_event(source));
    for (const auto type : bridge::kMonitoringEventTypes) {
      for (const auto level : bridge::kEventLevels) shapes += is_publishable_lifecycle_shape(source, type, level);
    }
  }
  EXPECT_EQ(shapes, 12);
  EXPECT_FALSE(
      is_publishable_lifecycle_shape("startup-monitor", MonitoringEventType::ServerReady, EventLevel::Warning));
  EXPECT_FALSE(
      is_publishable_lifecycle_shape("server-readiness-refresh", MonitoringEventType::ServerReady, EventLevel::Info));
  EXPECT_TRUE(
      is_publishable_lifecycle_shape("ide-build-monitor", MonitoringEventType::BuildStopped, EventLevel::Warning));
  EXPECT_TRUE(is_publishable_lifecycle_shape("server-launch-repair", MonitoringEventType::ServerConsoleCaptureRepaired,
                                             EventLevel::Info));
  for (const char* other : {"Startup-Monitor", " startup-monitor", "startup-monitor ", "", "app"}) {
    EXPECT_FALSE(is_internal_lifecycle_event(other)) << other;
  }
}

TEST(PublishEvent, WithoutSinkSucceedsAndWithSinkPassesTheResultOn) {
  MonitoringEvent event;
  event.source = "startup-monitor";
  event.message = "m";
  event.event_type = MonitoringEventType::ServerReady;
  EXPECT_TRUE(publish_event(nullptr, event));

  auto sink = std::make_shared<testing::RecordingEventSink>();
  ASSERT_TRUE(publish_event(sink, event));
  sink->fail_next_publishes(1, VelmoraError::message("refused"));
  const auto refused = publish_event(sink, event);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refused");
  const auto published = sink->events();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].event, event);
  EXPECT_FALSE(published[0].retry_identity);
}

}  // namespace
}  // namespace velmora::monitoring
