/*
 * Checks that a lifecycle session can be claimed only once per sessions directory, and what the
 * resulting authority then allows. claim leaves a JSON file named by the session's hash, which
 * blocks later claims until it is stale; the authority derives event and correlation ids and
 * decides which monitoring events it permits. Other tests cover the pruning of old claims and the
 * stamp that spaces out cleanups. Some tests overwrite the claim file by hand between calls, so
 * their steps depend on order.
 */
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "digest/sha256.hpp"
#include "monitoring/lifecycle_session.hpp"
#include "platform/wall_clock.hpp"
#include "process_scan/readiness_state.hpp"
#include "support/temp_dir.hpp"

namespace velmora::monitoring {
namespace {

using Kind = LifecycleSessionAuthority::Kind;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The spaces around the application name are deliberate: the authorities below are claimed for
// "Server", so an event is permitted only if names are compared after trimming.
MonitoringEvent startup_event(const std::filesystem::path& root, bridge::MonitoringEventType type,
                              bridge::EventLevel level, std::string source = std::string(kStartupMonitorSource)) {
  MonitoringEvent event;
  event.source = std::move(source);
  event.message = "Zedorizid server is ready";
  event.project_root = root.string();
  event.application_name = " Server ";
  event.event_type = type;
  event.level = level;
  return event;
}

// The parent pid and project key match no claim made in these tests, so a file like this blocks a
// session by its name and age alone.
std::string claim_json(std::uint64_t created) {
  return R"({"schema_version":"velmora_lifecycle_session.v1","native_parent_pid":1,"project_root_key":"k",)"
         R"("application_name":"Server","created_at_unix_ms":)" +
         std::to_string(created) + "}\n";
}

TEST(LifecycleSession, ClaimsASessionOnceAcrossBindsAndReplacesOnlyStaleClaims) {
  TempDir dir;
  const auto sessions = dir / "sessions";
  auto first = LifecycleSessionAuthority::claim(sessions, kSession, 42, dir.path(), " Server ", Kind::Launch);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->application_name(), "Server");
  // The file name depends on the session id only, which is why a claim blocks the session whatever
  // the other arguments are.
  const auto claim = sessions / ("session-" + digest::sha256_hex(kSession) + ".json");
  const std::string stored = testing::read_file(claim);
  EXPECT_TRUE(stored.starts_with(R"({"schema_version":"velmora_lifecycle_session.v1","native_parent_pid":42,)"));
  EXPECT_TRUE(stored.ends_with("}\n"));

  auto again = LifecycleSessionAuthority::claim(sessions, kSession, 42, dir.path(), "Server", Kind::Launch);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "lifecycle notification session has already been used");

  // Exactly 30 days old blocks; one millisecond more is stale and replaced. (The test's own
  // clock runs on, so the boundary is approached from both sides with a margin of a minute.)
  const std::uint64_t now = platform::unix_time_millis();
  write_file(claim, claim_json(now - kLifecycleClaimStaleMillis + 60'000), 0600);
  EXPECT_FALSE(LifecycleSessionAuthority::claim(sessions, kSession, 42, dir.path(), "Server", Kind::Launch));
  // One millisecond past the limit is enough here, because the running clock can only make the
  // claim older. The case before needs its minute of margin for the same reason.
  write_file(claim, claim_json(now - kLifecycleClaimStaleMillis - 1), 0600);
  EXPECT_TRUE(LifecycleSessionAuthority::claim(sessions, kSession, 42, dir.path(), "Server", Kind::Launch));

  // A claim that is not JSON, or not a regular file, blocks its session for good.
  write_file(claim, "not json", 0600);
  EXPECT_FALSE(LifecycleSessionAuthority::claim(sessions, kSession, 42, dir.path(), "Server", Kind::Launch));
  std::filesystem::remove(claim);
  // The link's target does not exist. A check that follows links would see no claim here, yet the
  // session must stay blocked.
  std::filesystem::create_symlink(dir / "elsewhere", claim);
  EXPECT_FALSE(LifecycleSessionAuthority::claim(sessions, kSession, 42, dir.path(), "Server", Kind::Launch));

  // Another session id is used so that no earlier claim can be the cause; only the blank
  // application name is left to refuse.
  auto blank = LifecycleSessionAuthority::claim(sessions, "1f8fad5b-d9cb-469f-a165-70867728950e", 42, dir.path(), "  ",
                                                Kind::Launch);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "lifecycle notification authority requires an exact Application");
}

TEST(LifecycleSession, RefusesSessionsThatAreNotCanonicalBeforeLookingAtTheParent) {
  // The parent pid is 1 in these calls too, so the session error shows that the format is checked
  // before the parent.
  for (const std::string_view session :
       {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e", ""}) {
    auto bound = LifecycleSessionAuthority::bind_native_app_launch(session, 1, "/", "Server");
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().text(), "lifecycle session must be a canonical lowercase UUID") << session;
  }
  // Surrounding spaces are accepted: the parent check comes next (this test's parent is no app).
  auto spaced = LifecycleSessionAuthority::bind_native_app_launch("  " + std::string(kSession) + " ", 1, "/", "Server");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().text(), "lifecycle notification authority parent does not match");
}

TEST(LifecycleSession, DerivesStableIdentitiesAndPermitsOnlyItsOwnLifecycleEvents) {
  TempDir dir;
  // Each claim in this test uses its own directory, since a second claim of the session in the
  // same one would be refused.
  const auto launch = *LifecycleSessionAuthority::claim(dir / "s", kSession, 7, dir.path(), "Server", Kind::Launch);
  const MonitoringEvent ready =
      startup_event(dir.path(), bridge::MonitoringEventType::ServerReady, bridge::EventLevel::Info);

  // The same event gets a new id on each call: the authority counts a sequence, and it does so
  // even though launch is const.
  const std::string first = launch.allocate_event_id(ready);
  const std::string second = launch.allocate_event_id(ready);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), 74u);
  EXPECT_TRUE(first.starts_with("lifecycle-"));
  // With a retry identity the id depends on that text and not on the sequence, so a retry reaches
  // the same id again.
  EXPECT_EQ(launch.event_id_for_retry_identity(ready, "server-ready:x"),
            launch.event_id_for_retry_identity(ready, "server-ready:x"));
  EXPECT_NE(launch.event_id_for_retry_identity(ready, "server-ready:x"),
            launch.event_id_for_retry_identity(ready, "server-ready:y"));
  const std::string correlation = launch.correlation_id();
  // The prefix has 22 characters and the digest 64, which makes 86.
  EXPECT_EQ(correlation.size(), 86u);
  EXPECT_TRUE(correlation.starts_with("lifecycle-correlation-"));

  // The same session bound for a build in another directory derives the same ids and sequence.
  const auto copy = *LifecycleSessionAuthority::claim(dir / "other", kSession, 7, dir.path(), "Server", Kind::Launch);
  // The claim directory plays no part in the ids, and a new authority starts its sequence again,
  // so its first id equals launch's first.
  EXPECT_EQ(copy.allocate_event_id(ready), first);
  const auto build = *LifecycleSessionAuthority::claim(dir / "b", kSession, 7, dir.path(), "Server", Kind::RowBuild);
  // Only the directory and the kind differ, and the directory has no effect, so the kind is part
  // of the identity.
  EXPECT_NE(build.correlation_id(), correlation);

  struct Case {
    MonitoringEvent event;
    bool launch;
    bool build;
  };
  MonitoringEvent other_app = ready;
  other_app.application_name = "Other";
  MonitoringEvent other_root = ready;
  other_root.project_root = (dir / "elsewhere").string();
  // A ready event from the startup monitor at Info level is for the launch kind only, while a
  // stopped build from the IDE build monitor is allowed for both. A wrong level, source,
  // application or project root is refused for both kinds.
  const Case cases[] = {
      {ready, true, false},
      {startup_event(dir.path(), bridge::MonitoringEventType::ServerReady, bridge::EventLevel::Warning), false, false},
      {startup_event(dir.path(), bridge::MonitoringEventType::BuildStopped, bridge::EventLevel::Warning,
                     std::string(kIdeBuildMonitorSource)),
       true, true},
      {startup_event(dir.path(), bridge::MonitoringEventType::ServerReady, bridge::EventLevel::Info,
                     std::string(kServerReadinessRefreshSource)),
       false, false},
      {other_app, false, false},
      {other_root, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launch.permits(c.event), c.launch) << c.event.source << " " << c.event.message;
    EXPECT_EQ(build.permits(c.event), c.build) << c.event.source;
  }
}

TEST(LifecycleSession, PrunesStaleAndSurplusClaimsAndKeepsUnreadableOnes) {
  TempDir dir;
  const auto sessions = dir / "sessions";
  std::filesystem::create_directories(sessions);
  const std::uint64_t now = platform::unix_time_millis();
  // Creation times rise with i, so session-0 is the oldest. All of them are recent, which means
  // that only the number of claims can remove them.
  for (int i = 0; i < 4100; ++i) {
    write_file(sessions / ("session-" + std::to_string(i) + ".json"), claim_json(now - 10'000 + i), 0600);
  }
  write_file(sessions / "session-stale.json", claim_json(now - kLifecycleClaimStaleMillis - 5), 0600);
  write_file(sessions / "session-broken.json", "{", 0600);
  auto bound = LifecycleSessionAuthority::claim(sessions, kSession, 1, dir.path(), "Server", Kind::Launch);
  ASSERT_TRUE(bound) << bound.error().text();
  std::size_t claims = 0;
  for (const auto& entry : std::filesystem::directory_iterator(sessions)) {
    if (entry.path().filename().string().starts_with("session-")) ++claims;
  }
  // Of the 4,100 recent claims the five oldest go, 0 to 4, so that 4,095 and the new one make
  // 4,096. The unreadable claim comes on top of that number, because its age cannot be known.
  EXPECT_EQ(claims, 4095u + 1 + 1);  // the kept ones, the new one, the unreadable one
  EXPECT_FALSE(std::filesystem::exists(sessions / "session-0.json"));
  EXPECT_TRUE(std::filesystem::exists(sessions / "session-4099.json"));
  EXPECT_FALSE(std::filesystem::exists(sessions / "session-stale.json"));
  EXPECT_TRUE(std::filesystem::exists(sessions / "session-broken.json"));
}

TEST(LifecycleSession, ReadsTheCleanupStampStrictly) {
  TempDir dir;
  const auto stamp = dir / "stamp";
  // A fixed time makes the ages exact. The stamp does not exist yet, and a missing stamp means
  // that cleanup is due.
  const std::uint64_t now = 100'000'000;
  EXPECT_TRUE(lifecycle_claim_cleanup_is_due(stamp, now));
  struct Case {
    std::string text;
    bool due;
  };
  // Spaces and a plus sign around a number are accepted: 78,400,001 is 21,599,999 ms old, one
  // short of six hours, so cleanup is not due. At 21,600,000 it is. A negative number or 33 digits
  // cannot be used as a time, and then cleanup runs rather than being put off.
  const Case cases[] = {
      {" +" + std::to_string(now - 21'599'999) + "\n", false},
      {" " + std::to_string(now - 21'599'999) + " \n", false},
      {std::to_string(now - 21'600'000), true},
      {"-5", true},
      {std::string(33, '1'), true},
      {"", true},
  };
  for (const Case& c : cases) {
    write_file(stamp, c.text, 0600);
    EXPECT_EQ(lifecycle_claim_cleanup_is_due(stamp, now), c.due) << '"' << c.text << '"';
  }
  // Recording replaces the text left by the last case, and the form it writes must be one that the
  // check reads back.
  ASSERT_TRUE(record_lifecycle_claim_cleanup(stamp, now));
  EXPECT_EQ(testing::read_file(stamp), std::to_string(now) + "\n");
  EXPECT_FALSE(lifecycle_claim_cleanup_is_due(stamp, now + 1));
}

}  // namespace
}  // namespace velmora::monitoring
