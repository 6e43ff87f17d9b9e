#include "monitoring/startup_monitor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "monitoring/configured_server.hpp"
#include "monitoring/event_details.hpp"
#include "monitoring/server_ready_marker.hpp"
#include "platform/spawn.hpp"
#include "process_scan/readiness_state.hpp"
#include "support/recording_event_sink.hpp"
#include "support/scoped_env.hpp"

namespace velmora::monitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::MonitoringEventType;
using Outcome = StartupMonitorOutcome;

constexpr std::string_view kUnable = "INFO Server.RunLevel ***** PolicyCenter unable to start *****";

std::vector<MonitoringEventType> types_of(const std::vector<testing::RecordingEventSink::Published>& events) {
  std::vector<MonitoringEventType> types;
  for (const auto& e : events) types.push_back(e.event.event_type);
  return types;
}

// The launcher's part, played by the test: a reserved per-launch log, a spawn signal, the monitor
// on a task of its own, the fake server JVM spawned with the log as its output once the
// startup-started event was admitted, then mark_spawned. Monitoring settings come from a
// configuration file; readiness state lives in a private directory named by the environment.
class StartupMonitorTest : public testing::ConfiguredServerTest {
 protected:
  testing::ScopedEnv state_env{"VELMORA_SERVER_READINESS_STATE_DIR", state.path().string()};
  std::shared_ptr<testing::RecordingEventSink> sink = std::make_shared<testing::RecordingEventSink>(false);
  StartupSpawnSignal signal = StartupSpawnSignal::pending();
  std::future<Result<Outcome>> monitor;
  fs::path log;
  platform::SpawnedChild child;
  // Reaps the server as soon as it exits, as a launcher does.
  std::jthread reaper;

  ~StartupMonitorTest() override {
    if (child.pid > 0) ::kill(child.pid, SIGKILL);
  }

  config::MonitoringConfig monitoring_config(bool enabled) const {
    const fs::path file = state.path() / "velmora.toml";
    testing::write_file(file, fmt::format("[monitoring]\nenabled = {}\npoll_interval_ms = 50\n"
                                          "startup_timeout_seconds = 30\nprocess_attach_timeout_seconds = 1\n",
                                          enabled));
    auto loaded = config::AppConfig::load(file);
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded ? loaded->monitoring : config::MonitoringConfig{};
  }

  // Starts the monitor and waits until the launcher may spawn.
  void start_monitor(bool enabled = true) {
    for (const fs::path& p : {root, root / "modules", root / "modules/configuration"}) ::chmod(p.c_str(), 0755);
    auto reserved = logs::reserve_app_owned_server_log(root, "Server");
    ASSERT_TRUE(reserved) << reserved.error().text();
    log = reserved->path;
    StartupMonitorRequest r;
    r.project_root = root;
    r.application_name = "Server";
    r.monitoring = monitoring_config(enabled);
    r.project_name = "Project";
    r.correlation_id = "launch-1";
    r.app_owned_server_log = log;
    r.event_sink = sink;
    r.spawn_signal = signal;
    monitor = std::async(std::launch::async, [r = std::move(r)]() mutable { return monitor_startup(std::move(r)); });
    ASSERT_EQ(signal.wait_for_startup_event_admission(rt::Deadline::after(30s), rt::Interrupt::none()), std::nullopt);
  }

  // Spawns the fake server in `mode` with the per-launch log as its output and records the spawn:
  // with its pid, or for a launch through a wrapper without one.
  std::uint32_t spawn_server(const std::string& mode, bool wrapper = false) {
    const platform::UniqueFd output(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    EXPECT_TRUE(output);
    platform::SpawnRequest spawn;
    spawn.argv = server_argv();
    spawn.program = spawn.argv.front();
    spawn.env = platform::current_environment();
    spawn.env.push_back("FAKE_LISTEN=" + both_ports());
    spawn.env.push_back("FAKE_SERVER=" + mode);
    spawn.env.push_back("FAKE_SERVER_DELAY_MS=300");
    spawn.out = platform::Stdio::from_fd(output.get());
    spawn.err = platform::Stdio::inherit();
    // A process's start time counts whole clock ticks; the margin keeps a server started right
    // after this moment from looking older than the spawn.
    const auto spawned_at = unix_time_millis() - 1000;
    auto started = platform::spawn(spawn);
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return 0;
    child = std::move(*started);
    reaper = std::jthread([pidfd = child.pidfd.get()] {
      siginfo_t info{};
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
    });
    const auto pid = static_cast<std::uint32_t>(child.pid);
    EXPECT_EQ(signal.mark_spawned(spawned_at, wrapper ? std::nullopt : std::optional(pid)),
              StartupSpawnTransition::Recorded);
    return pid;
  }

  // The outcome and events of a launch whose log shows the decisive failure line.
  void expect_confirmed_failure_line(const Outcome& result);

  Outcome outcome() {
    EXPECT_EQ(monitor.wait_for(60s), std::future_status::ready);
    auto result = monitor.get();
    EXPECT_TRUE(result) << result.error().text();
    return result ? *result : Outcome{};
  }
};

TEST_F(StartupMonitorTest, ASpawnedServerIsFollowedToLoginReadiness) {
  start_monitor();
  // The startup-started event is out before the server exists.
  ASSERT_EQ(types_of(sink->events()), std::vector{MonitoringEventType::StartupStarted});
  const auto pid = spawn_server("ready");

  const auto result = outcome();
  const auto* ready = std::get_if<Outcome::Ready>(&result.value);
  ASSERT_TRUE(ready) << result.value.index();
  EXPECT_EQ(ready->result.matched_line, "INFO Server.RunLevel ***** PolicyCenter ready *****");
  // Read from the launch's first line on.
  EXPECT_EQ(ready->result.context.front(), "INFO Server.RunLevel Starting Zedorizid server (fake)");

  const auto events = sink->events();
  ASSERT_EQ(types_of(events), (std::vector{MonitoringEventType::StartupStarted, MonitoringEventType::ServerReady}));
  EXPECT_EQ(events[0].event.correlation_id, "launch-1");
  EXPECT_EQ(events[0].event.message, "Zedorizid startup monitoring started");
  const auto& announced = events[1];
  EXPECT_EQ(announced.event.message, "Zedorizid server is ready");
  EXPECT_EQ(announced.event.log_path, log.string());
  ASSERT_TRUE(announced.event.correlation_id);
  EXPECT_TRUE(announced.event.correlation_id->starts_with("server-ready-"));
  EXPECT_EQ(announced.retry_identity, "server-ready:" + *announced.event.correlation_id);

  // The readiness stamp and the notification marker name this exact instance, in the state
  // directory the environment names.
  EXPECT_TRUE(fs::exists(process_scan::server_login_readiness_stamp_path(std::nullopt, root, "Server", port)));
  const auto marker =
      read_server_ready_notification_marker(server_ready_notification_marker_path(std::nullopt, root, "Server", port));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->pid, pid);
  EXPECT_EQ(marker->port, port);
  EXPECT_FALSE(result.is_confirmed_failure());
}

TEST_F(StartupMonitorTest, AFailureLineOfTheLaunchIsAConfirmedStartupFailure) {
  start_monitor();
  spawn_server("failed");
  const auto result = outcome();
  expect_confirmed_failure_line(result);
}

TEST_F(StartupMonitorTest, AWrapperLaunchIsBoundToItsServerJvmBeforeItsLogCounts) {
  start_monitor();
  const auto pid = spawn_server("failed", true);
  const auto result = outcome();
  expect_confirmed_failure_line(result);
  // The process watch found the server JVM and bound it to the spawn.
  const auto state = signal.state();
  ASSERT_TRUE(state.exact_process);
  EXPECT_EQ(state.exact_process->pid, pid);
}

void StartupMonitorTest::expect_confirmed_failure_line(const Outcome& result) {
  const auto* failed = std::get_if<Outcome::StartupFailed>(&result.value);
  ASSERT_TRUE(failed) << result.value.index();
  EXPECT_EQ(failed->result.matched_line, std::string(kUnable));

  const auto events = sink->events();
  ASSERT_EQ(types_of(events), (std::vector{MonitoringEventType::StartupStarted, MonitoringEventType::StartupFailed}));
  const auto& event = events[1].event;
  EXPECT_EQ(event.message, "Zedorizid startup failed");
  EXPECT_EQ(event.level, bridge::EventLevel::Error);
  EXPECT_EQ(event.log_path, log.string());
  ASSERT_TRUE(event.details);
  EXPECT_TRUE(event.details->starts_with(fmt::format("Line: {}", kUnable))) << *event.details;
  EXPECT_NE(event.details->find("ERROR Server.Database Could not connect"), std::string::npos);

  const auto message = result.confirmed_failure_message();
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->starts_with("Zedorizid startup failed before server readiness was confirmed.\nLine: "))
      << *message;
}

TEST_F(StartupMonitorTest, AServerThatExitsBeforeReadinessIsReportedStopped) {
  start_monitor();
  const auto pid = spawn_server("exit-before-ready");
  const auto result = outcome();
  const auto events = sink->events();
  EXPECT_EQ(result, (Outcome{Outcome::ServerStopped{pid}})) << events.back().event.message;
  ASSERT_EQ(types_of(events), (std::vector{MonitoringEventType::StartupStarted, MonitoringEventType::ServerStopped}));
  EXPECT_EQ(events[1].event.details, fmt::format("PID {} exited or disappeared", pid));
  // The log watch's result, stopped when the process watch decided, names the launch output.
  EXPECT_EQ(events[1].event.log_path, log.string());
  EXPECT_EQ(result.confirmed_failure_message(),
            fmt::format("Zedorizid server process {} stopped before readiness was confirmed.", pid));
}

TEST_F(StartupMonitorTest, ALostLaunchOutputOfABoundStartIsAConfirmedFailure) {
  start_monitor();
  spawn_server("slow");
  std::this_thread::sleep_for(500ms);
  testing::replace_with_new_file(log);
  const auto result = outcome();
  const std::string message =
      "startup monitoring failed: the immutable app-owned server launch output was replaced during startup";
  EXPECT_EQ(result, (Outcome{Outcome::Failed{message}}));
  EXPECT_EQ(result.confirmed_failure_message(), message);
  const auto events = sink->events();
  ASSERT_EQ(types_of(events), (std::vector{MonitoringEventType::StartupStarted, MonitoringEventType::StartupFailed}));
  EXPECT_EQ(events[1].event.message, message);
  EXPECT_EQ(events[1].event.log_path, std::nullopt);
}

TEST_F(StartupMonitorTest, ALaunchGivenUpBeforeTheSpawnIsAbandoned) {
  start_monitor();
  ASSERT_TRUE(signal.abort());
  EXPECT_EQ(outcome(), (Outcome{Outcome::SpawnAbandoned{}}));
  EXPECT_EQ(types_of(sink->events()), std::vector{MonitoringEventType::StartupStarted});
}

TEST_F(StartupMonitorTest, DisabledMonitoringPublishesNothingAndReleasesTheLauncher) {
  start_monitor(false);  // returns only once the admission was released
  EXPECT_EQ(outcome(), (Outcome{Outcome::MonitoringDisabled{}}));
  EXPECT_TRUE(sink->events().empty());
}

// A plan's start of a project without a configured server runtime target: only the log is
// watched, from its end, within the startup time-out; nothing is confirmed without the exact
// app-owned process.
TEST(StartupMonitorLogOnly, TheLogAloneDecidesAndNothingIsConfirmed) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "modules/configuration");
  testing::write_file(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  testing::write_file(root / "server.log", "an old run\n");
  struct Case {
    std::string name;
    std::vector<fs::path> log_paths;
    std::string message;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      // A time-out of 0 runs 1 second and is named as configured.
      {"quiet log", {root / "server.log"}, "Zedorizid startup timed out after 0 seconds", true},
      {"no log", {}, "startup monitoring failed: server log could not be resolved", false},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<testing::RecordingEventSink>();
    StartupMonitorRequest request;
    request.started_at_unix_ms = unix_time_millis();
    request.project_root = root;
    request.application_name = "Server";
    request.monitoring.enabled = true;
    request.monitoring.poll_interval_ms = 10;
    request.monitoring.startup_timeout_seconds = 0;
    request.monitoring.logs.server_log_paths = c.log_paths;
    request.event_sink = sink;
    const auto started = rt::Clock::now();
    const auto result = monitor_startup(std::move(request));
    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    const auto events = sink->events();
    ASSERT_EQ(types_of(events), (std::vector{MonitoringEventType::StartupStarted, MonitoringEventType::StartupFailed}))
        << c.name;
    EXPECT_EQ(events[1].event.message, c.message) << c.name;
    if (c.timed_out) {
      const auto* timed_out = std::get_if<Outcome::TimedOut>(&result->value);
      ASSERT_TRUE(timed_out) << c.name;
      EXPECT_TRUE(timed_out->result.context.empty()) << c.name;  // the old run is not read
      EXPECT_GE(rt::Clock::now() - started, 1s) << c.name;
      EXPECT_EQ(events[1].event.details, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(*result, (Outcome{Outcome::Unconfirmed{c.message}})) << c.name;
      EXPECT_FALSE(result->is_confirmed_failure()) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora::monitoring
