#include <gtest/gtest.h>

#include "monitoring/lifecycle_event_line.hpp"
#include "monitoring/notification_text.hpp"
#include "support/temp_dir.hpp"

namespace velmora::monitoring {
namespace {

using bridge::EventLevel;
using bridge::MonitoringEventType;
using testing::TempDir;

// Writes a file, making its directories first.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  testing::write_file(path, bytes);
}

MonitoringEvent event_of(MonitoringEventType type, std::string message = "headline") {
  MonitoringEvent event;
  event.source = "startup-monitor";
  event.message = std::move(message);
  event.event_type = type;
  event.level = EventLevel::Error;
  return event;
}

TEST(NotificationText, RendersHeadlinesDetailsAndProjectItems) {
  TempDir dir;
  // A project with a Git branch and a known company's logo.
  write_file(dir / ".git" / "HEAD", "ref: refs/heads/feature/x\n");
  write_file(dir / "modules/configuration/webresources/logos/Contoso-Re-logo.svg", "<svg/>");
  config::MonitoringConfig plain;
  config::MonitoringConfig detailed;
  detailed.detailed_messages = true;

  MonitoringEvent failed = event_of(MonitoringEventType::BuildFailed);
  failed.details = "  error: <x> & 'y'  ";
  failed.project_name = " Claims ";
  failed.project_root = dir.path().string();
  EXPECT_EQ(legacy_notification_body_text(failed, &plain), "Contoso Claims: \u274C Build Failed");
  EXPECT_EQ(legacy_notification_body_text(failed, &detailed),
            "Contoso Claims `feature/x` \u274C Build Failed\nerror: <x> & 'y'");
  EXPECT_EQ(telegram_notification_body_html(failed, detailed),
            "<tg-emoji emoji-id=\"5368324170671202288\">\U0001F6E1</tg-emoji> Contoso Claims "
            "<pre><code>feature/x</code></pre> \u274C Build Failed\n<pre>error: &lt;x&gt; &amp; &#39;y&#39;</pre>");
  // Without settings the text is detailed and has no items.
  EXPECT_EQ(legacy_notification_body_text(failed, nullptr), "\u274C Build Failed\nerror: <x> & 'y'");

  MonitoringEvent startup = event_of(MonitoringEventType::StartupFailed);
  startup.details = "boom";
  EXPECT_EQ(legacy_notification_body_text(startup, &detailed), "\u274C it seems like, the error. \nboom");
  startup.details = "   ";
  EXPECT_EQ(legacy_notification_body_text(startup, &detailed), "\u274C it seems like, the error.");

  EXPECT_EQ(legacy_notification_body_text(
                event_of(MonitoringEventType::BuildStopped, "Zedorizid IDE build cancelled by user"), &plain),
            "\U0001F6D1 Build Cancelled by user");
  EXPECT_EQ(legacy_notification_body_text(
                event_of(MonitoringEventType::BuildStopped, "Zedorizid IDE build cancelled by user "), &plain),
            "\U0001F6D1 Build Stopped");
  // Port repairs are their message, escaped for Telegram.
  MonitoringEvent repaired = event_of(MonitoringEventType::ServerPortReassigned, "port 8080 -> 8081 <b>");
  repaired.project_name = "Claims";
  EXPECT_EQ(legacy_notification_body_text(repaired, &plain), "port 8080 -> 8081 <b>");
  EXPECT_EQ(telegram_notification_body_html(repaired, plain), "port 8080 -&gt; 8081 &lt;b&gt;");
}

TEST(NotificationText, TakesTheCompanyFromOverridesBeforeTheLogo) {
  TempDir dir;
  write_file(dir / "modules/configuration/webresources/logos/acme-logo.png", "png");
  const std::string root = dir.path().string();
  MonitoringEvent ready = event_of(MonitoringEventType::ServerReady);
  ready.project_root = root;
  config::MonitoringConfig monitoring;
  // The logo names a company that is not in the table: its own name, no emoji.
  EXPECT_EQ(legacy_notification_body_text(ready, &monitoring), "Acme: \u2705 Started successfully.");
  EXPECT_EQ(telegram_notification_body_html(ready, monitoring), "Acme \u2705 Started successfully.");

  monitoring.company_overrides[root] = "  Northwind ";
  EXPECT_EQ(notification_company_metadata(root, monitoring.company_overrides),
            (NotificationCompanyMetadata{"Northwind", "nwm"}));
  EXPECT_EQ(legacy_notification_body_text(ready, &monitoring), "Northwind: \u2705 Started successfully.");
  // Through a link: the canonical path's override applies, unless a blank one for the exact
  // text hides it.
  TempDir links;
  const std::string linked = (links / "project").string();
  std::filesystem::create_directory_symlink(root, linked);
  monitoring.company_overrides[root] = "Contoso";
  EXPECT_EQ(notification_company_metadata(linked, monitoring.company_overrides)->company_name, "Contoso");
  monitoring.company_overrides[linked] = " ";
  EXPECT_EQ(notification_company_metadata(linked, monitoring.company_overrides), std::nullopt);

  EXPECT_EQ(normalize_legacy_company_id("  Alpha-Beta  Gamma. "), "alpha_beta_gamma");
  EXPECT_EQ(normalize_legacy_company_id("   "), "");
  EXPECT_EQ(escape_telegram_html("a&b<c>\"d'\n"), "a&amp;b&lt;c&gt;&quot;d&#39;\n");
}

TEST(LifecycleEventLine, IsOneMarkedCompactLine) {
  MonitoringEvent event = event_of(MonitoringEventType::ServerReady, "line1\n\"quoted\"\t");
  event.level = EventLevel::Info;
  const std::string id = "lifecycle-" + std::string(64, 'a');
  EXPECT_EQ(*lifecycle_event_line(id, event, "body"),
            "VELMORA_LIFECYCLE_EVENT_JSON:{\"schema_version\":\"velmora_lifecycle_event.v1\",\"event_id\":\"" + id +
                "\",\"event_type\":\"server_ready\",\"level\":\"info\",\"source\":\"startup-monitor\","
                "\"message\":\"line1\\n\\\"quoted\\\"\\t\",\"body\":\"body\"}\n");
  event.timestamp = "";
  event.correlation_id = "c";
  const std::string line = *lifecycle_event_line(id, event, "b");
  EXPECT_TRUE(line.ends_with(",\"body\":\"b\",\"timestamp\":\"\",\"correlation_id\":\"c\"}\n")) << line;
}

}  // namespace
}  // namespace velmora::monitoring
