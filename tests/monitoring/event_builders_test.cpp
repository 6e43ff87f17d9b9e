#include "monitoring/event_builders.hpp"

#include <gtest/gtest.h>

#include "monitoring/event_details.hpp"
#include "monitoring/startup_monitor_outcome.hpp"
#include "support/recording_event_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::monitoring {
namespace {

using bridge::EventLevel;
using bridge::MonitoringEventType;
using logs::LogTailResult;

StartupMonitorRequest request() {
  StartupMonitorRequest r;
  r.project_root = "/p/root";
  r.application_name = "Server";
  r.project_name = "Acme";
  r.correlation_id = "corr-1";
  return r;
}

TEST(StartupEvents, FieldsOfTheFourStartupEvents) {
  const auto started = startup_started_event(request());
  EXPECT_EQ(started.source, "startup-monitor");
  EXPECT_EQ(started.message, "Zedorizid startup monitoring started");
  EXPECT_EQ(started.project_name, "Acme");
  EXPECT_EQ(started.project_root, "/p/root");
  EXPECT_EQ(started.application_name, "Server");
  EXPECT_EQ(started.correlation_id, "corr-1");
  EXPECT_EQ(started.log_path, std::nullopt);
  EXPECT_EQ(started.timestamp, std::nullopt);
  EXPECT_EQ(started.details, std::nullopt);
  EXPECT_EQ(started.event_type, MonitoringEventType::StartupStarted);

  const LogTailResult result{"/p/log.txt", {"a", "b"}, "INFO ***** PolicyCenter ready *****", true, false, false};
  const auto ready = server_ready_event(request(), result);
  EXPECT_EQ(ready.message, "Zedorizid server is ready");
  EXPECT_EQ(ready.log_path, "/p/log.txt");
  EXPECT_EQ(ready.details, "INFO ***** PolicyCenter ready *****");
  EXPECT_EQ(ready.event_type, MonitoringEventType::ServerReady);

  const auto failed = startup_failed_event(request(), result, "start failed", std::nullopt);
  EXPECT_EQ(failed.message, "start failed");
  EXPECT_EQ(failed.level, EventLevel::Error);
  EXPECT_EQ(failed.log_path, "/p/log.txt");
  EXPECT_EQ(startup_failed_event(request(), std::nullopt, "x", "d").log_path, std::nullopt);

  const auto stopped = server_stopped_event(request(), 4242, std::nullopt);
  EXPECT_EQ(stopped.details, "PID 4242 exited or disappeared");
  EXPECT_EQ(stopped.log_path, std::nullopt);
  EXPECT_EQ(stopped.message, "Zedorizid server process stopped before readiness");
  EXPECT_EQ(stopped.level, EventLevel::Error);
}

TEST(StartupEvents, StoppedEventExcerptsOnlyAFailedLogWithinBounds) {
  LogTailResult result{"/p/log.txt", {"one", "two"}, "boom", false, false, false};
  EXPECT_EQ(server_stopped_event(request(), 7, result).details, "PID 7 exited or disappeared");
  result.failed = true;
  EXPECT_EQ(server_stopped_event(request(), 7, result).details,
            "PID 7 exited or disappeared\nLine: boom\n\n--- last 2 lines ---\none\ntwo");
  result.matched_line = "   ";
  EXPECT_EQ(server_stopped_event(request(), 7, result).details,
            "PID 7 exited or disappeared\n\n--- last 2 lines ---\none\ntwo");
  EXPECT_EQ(startup_error_details(result), "Line:    \n\n--- last 2 lines ---\none\ntwo");

  result.matched_line = std::string(5000, 'x');
  result.context = std::vector<std::string>(10, std::string(500, 'y'));
  const auto details = *server_stopped_event(request(), 7, result).details;
  const std::string head = "PID 7 exited or disappeared\n";
  ASSERT_TRUE(details.starts_with(head + "Line: " + std::string(994, 'x') + "\n\n--- last 10 lines ---"));
  EXPECT_EQ(details.size(), 3500u);
}

TEST(StartupEvents, ErrorDetailsAreRedactedAndShaped) {
  testing::ScopedEnv home("HOME", "/home/tester");
  const LogTailResult three{"/p/l", {"l1", "l2", "/home/tester/secret.txt"}, std::nullopt, false, true, false};
  EXPECT_EQ(startup_error_details(three), "--- last 3 lines ---\nl1\nl2\n[redacted-path]");
  const LogTailResult none{"/p/l", {}, std::nullopt, false, false, false};
  EXPECT_EQ(startup_error_details(none), "");
  const LogTailResult huge{"/p/l", {}, std::string(5000, 'z'), false, true, false};
  EXPECT_EQ(startup_error_details(huge).size(), 3500u);
}

TEST(BuildEvents, StartedCompletedFailedAndStopped) {
  IdeBuildWatchResult result;
  result.log_path = "/p/root/.idea/settings/system/log/idea.log";
  const auto started = build_started_event(request(), IdeBuildStartedSignal{"/p/build.log"});
  EXPECT_EQ(started.source, "ide-build-monitor");
  EXPECT_EQ(started.message, "Zedorizid build started");
  EXPECT_EQ(started.log_path, "/p/build.log");
  EXPECT_EQ(build_completed_event(request(), result).message, "Zedorizid build completed");
  EXPECT_EQ(build_completed_event(request(), result).log_path, result.log_path.string());
  const auto failed = build_failed_event(request(), result, std::nullopt);
  EXPECT_EQ(failed.event_type, MonitoringEventType::BuildFailed);
  EXPECT_EQ(failed.details, std::nullopt);

  struct Case {
    std::optional<std::string> cancellation;
    std::vector<std::uint32_t> pids;
    std::string message;
    std::string details;
  };
  const std::vector<Case> cases = {
      {"WASKICI_NMLU_SNOJM_WYXQHB_DAVQW_E5",
       {},
       "Zedorizid IDE build cancelled by user",
       "IDEA CompilerTask Cancel button was clicked by the user"},
      {"Compilation aborted",
       {1},
       "Zedorizid IDE build stopped before completion",
       "IDEA/JPS reported build cancellation (Compilation aborted); the initiator was not proven"},
      {std::nullopt,
       {812, 77, 812},
       "Zedorizid IDE build stopped before completion",
       "IDE build helper PID(s) 77, 812 disappeared before IDEA wrote the build-finished marker"},
      {"",
       {},
       "Zedorizid IDE build stopped before completion",
       "IDE build helper disappeared before IDEA wrote the build-finished marker"},
  };
  for (const auto& c : cases) {
    result.cancellation = c.cancellation;
    result.helper_pids = c.pids;
    const auto stopped = build_stopped_event(request(), result);
    EXPECT_EQ(stopped.message, c.message);
    EXPECT_EQ(stopped.details, c.details);
    EXPECT_EQ(stopped.level, EventLevel::Warning);
  }
  result.errors = {"b", "a", "b"};
  EXPECT_EQ(build_failure_details(result), "a\nb\nb");
  result.errors.clear();
  EXPECT_EQ(build_failure_details(result), "");
}

TEST(AppOwnedBuildLifecyclePublisherTest, PublishesThroughItsSinkOnly) {
  AppOwnedBuildLifecyclePublisher publisher{"/p/root", "Server", std::nullopt, "c", nullptr, false};
  EXPECT_TRUE(publisher.publish_started());
  EXPECT_TRUE(publisher.publish_failed());

  auto sink = std::make_shared<testing::RecordingEventSink>();
  publisher.event_sink = sink;
  ASSERT_TRUE(publisher.publish_started());
  ASSERT_TRUE(publisher.publish_failed());
  publisher.detailed_push = true;
  ASSERT_TRUE(publisher.publish_failed());
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event.message, "Zedorizid build started");
  EXPECT_EQ(events[0].event.source, "ide-build-monitor");
  EXPECT_EQ(events[0].event.log_path, std::nullopt);
  EXPECT_EQ(events[1].event.details, std::nullopt);
  EXPECT_EQ(events[2].event.details, "build command failed; check local command output");
  EXPECT_EQ(publisher
                .event(MonitoringEventType::BuildStopped, EventLevel::Warning,
                       "Zedorizid build stopped before completion", std::nullopt)
                .event_type,
            MonitoringEventType::BuildStopped);

  sink->fail_next_publishes(1, VelmoraError::message("sink down"));
  const auto refused = publisher.publish_started();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sink down");
}

TEST(ProjectGitBranch, HeadFilesAndLinkedWorkTrees) {
  testing::TempDir dir;
  const auto root = dir.path();
  EXPECT_EQ(project_git_branch(root), std::nullopt);
  std::filesystem::create_directories(root / ".git");
  testing::write_file(root / ".git/HEAD", "ref: refs/heads/main\n");
  EXPECT_EQ(project_git_branch(root), "main");
  testing::write_file(root / ".git/HEAD", "ref: refs/heads/");
  EXPECT_EQ(project_git_branch(root), std::nullopt);
  testing::write_file(root / ".git/HEAD", "0123abcd\n");
  EXPECT_EQ(project_git_branch(root), "0123abcd");

  // The configuration module's repository wins, through a ".git" file pointing elsewhere.
  const auto config = root / "modules/configuration";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(root / "modules/x");
  testing::write_file(root / "modules/x/HEAD", "ref: refs/heads/feature/a \n");
  testing::write_file(config / ".git", "gitdir: ../x\n");
  EXPECT_EQ(project_git_branch(root), "feature/a");
  testing::write_file(config / ".git", "nonsense\n");
  EXPECT_EQ(project_git_branch(root), "0123abcd");
  // A FIFO as HEAD is never read (it would block).
  std::filesystem::remove(root / "modules/x/HEAD");
  ASSERT_EQ(::mkfifo((root / "modules/x/HEAD").c_str(), 0600), 0);
  testing::write_file(config / ".git", "gitdir: ../x\n");
  EXPECT_EQ(project_git_branch(root), "0123abcd");
}

TEST(StartupMonitorOutcomeTest, ConfirmedFailures) {
  using O = StartupMonitorOutcome;
  const LogTailResult r;
  for (const auto& outcome : {O{O::MonitoringDisabled{}}, O{O::SpawnAbandoned{}}, O{O::BuildStopped{}}, O{O::Ready{r}},
                              O{O::Unconfirmed{"x"}}}) {
    EXPECT_FALSE(outcome.is_confirmed_failure()) << outcome.value.index();
  }
  for (const auto& outcome :
       {O{O::BuildFailed{}}, O{O::Failed{"x"}}, O{O::StartupFailed{r}}, O{O::TimedOut{r}}, O{O::ServerStopped{9}}}) {
    EXPECT_TRUE(outcome.is_confirmed_failure()) << outcome.value.index();
  }
}

}  // namespace
}  // namespace velmora::monitoring
