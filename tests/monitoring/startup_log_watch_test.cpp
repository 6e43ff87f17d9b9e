/*
 * Drives the wait-then-tail path of a startup log watch against real files, then checks the texts
 * derived from a finished startup. The fixture reserves a per-launch log in a temporary project
 * and freezes its identity; the watch tests play the launcher by settling a StartupSpawnSignal and
 * look at what watch_startup_log_after_spawn returns. That return has three levels: an error, an
 * empty optional when the watch ended before tailing, or a tail result with its start time. Where
 * a test must act while the watch blocks, the watch runs through std::async and is steered through
 * the shared signal, a stop signal or an interrupt. The StartupFailureText tests need neither
 * files nor the fixture.
 */
#include "monitoring/startup_log_watch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "process_scan/instance_id.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_dir.hpp"

namespace velmora::monitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Carries the same product name that SetUp writes into product.properties.
constexpr std::string_view kReady = "INFO Server.RunLevel ***** PolicyCenter ready *****";

// Append mode keeps the inode and the earlier bytes, so a frozen identity still fits the file. The
// stream is flushed and closed on return, which makes the bytes visible to a running tail at once.
void append(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << bytes;
}

// The test process stands in for the server: it is alive throughout the test, so its instance id
// can be looked up.
ExactServerProcess self_process() {
  return {static_cast<std::uint32_t>(::getpid()), *process_scan::current_process_instance_id(::getpid())};
}

// A project whose per-launch log is reserved, with its identity frozen.
class StartupLogWatchTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Members initialise in declaration order, so dir must stay above root. canonical resolves
  // symlinks in the temporary path and needs the directory to exist.
  fs::path root = fs::canonical(dir.path()) / "project";
  fs::path log;
  // Filled at the end of SetUp. Tests pass std::nullopt in its place to play a launch whose output
  // was not frozen.
  std::optional<logs::AppOwnedLogIdentity> identity;

  void SetUp() override {
    fs::create_directories(root / "modules/configuration");
    testing::write_file(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    // create_directories leaves the modes to the umask; chmod fixes them at 0755, so group and
    // others cannot write to these directories.
    for (const fs::path& p : {root, root / "modules", root / "modules/configuration"}) ::chmod(p.c_str(), 0755);
    // Reserving comes first because the identity is taken from the reserved path. A failed ASSERT
    // here also keeps the test body from running, so tests can use log and identity unchecked.
    auto reserved = logs::reserve_app_owned_server_log(root, "Server");
    ASSERT_TRUE(reserved) << reserved.error().text();
    log = reserved->path;
    auto frozen = logs::validated_app_owned_server_log_identity(root, "Server", log);
    ASSERT_TRUE(frozen) << frozen.error().text();
    identity = *frozen;
  }

  StartupMonitorRequest request(std::optional<StartupSpawnSignal> signal, std::uint64_t poll_ms = 20) const {
    StartupMonitorRequest r;
    r.project_root = root;
    r.application_name = "Server";
    r.monitoring.enabled = true;
    r.monitoring.poll_interval_ms = poll_ms;
    r.monitoring.startup_timeout_seconds = 1;
    r.app_owned_server_log = log;
    r.spawn_signal = std::move(signal);
    return r;
  }

  // The tail request the monitor prepares: only the per-launch log, a short limit of its own.
  logs::LogTailRequest tail(std::chrono::milliseconds timeout = 300ms) const {
    auto t = logs::LogTailRequest::create(root, "Server").with_log_overrides({log}, {});
    t.poll_interval = 20ms;
    // The 300 ms default is deliberately shorter than the 600 ms writer delay in the bound-tail
    // test, which shows whether this limit still applies.
    t.timeout = timeout;
    return t;
  }
};

TEST_F(StartupLogWatchTest, AnAbortedSpawnEndsWithoutATailResult) {
  // Nothing is recorded before the abort, so the watch has no launch to tail. It reports that as a
  // success holding an empty optional, not as an error.
  const auto signal = StartupSpawnSignal::pending();
  logs::StartupLogStopSignal stop;
  auto watching = std::async(std::launch::async,
                             [&] { return watch_startup_log_after_spawn(tail(), identity, request(signal), stop); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(signal.abort());
  const auto result = watching.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, std::nullopt);
}

TEST_F(StartupLogWatchTest, AnExactSpawnNeedsTheFrozenLaunchOutput) {
  const auto signal = StartupSpawnSignal::pending();
  // Recording a pid gives the signal an exact process at once. With that but no frozen identity,
  // the watch returns an error instead of tailing as prepared.
  ASSERT_EQ(signal.mark_spawned(1, self_process().pid), StartupSpawnTransition::Recorded);
  const auto result = watch_startup_log_after_spawn(tail(), std::nullopt, request(signal), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "the exact app-owned startup monitor could not freeze its immutable launch-output identity");
}

// With an exact process and a frozen identity, the tail starts at the first byte and outlives its
// prepared limit. The ready line arrives after 600 ms against a limit of 300 ms, yet the context
// holds both it and the earlier "booting".
TEST_F(StartupLogWatchTest, ABoundTailReadsTheWholeLaunchOutputPastThePreparedLimit) {
  // Written between the spawn and the start of the tail: still read.
  append(log, "booting\n");
  const auto signal = StartupSpawnSignal::pending();
  ASSERT_EQ(signal.mark_spawned(7, self_process().pid), StartupSpawnTransition::Recorded);
  // The jthread joins when the test body ends, also after a failed ASSERT, so the captured fixture
  // outlives the writer.
  std::jthread writer([&] {
    std::this_thread::sleep_for(600ms);  // well past the prepared 300 ms limit
    append(log, std::string(kReady) + "\n");
  });
  const auto before = rt::Clock::now();
  const auto result = watch_startup_log_after_spawn(tail(), identity, request(signal), {});
  ASSERT_TRUE(result) << result.error().text();
  // The check above rules out an error, this one an empty optional; both must hold before the
  // double dereferences below.
  ASSERT_TRUE(*result);
  EXPECT_TRUE((*result)->result.ready);
  EXPECT_EQ((*result)->result.context, (std::vector<std::string>{"booting", std::string(kReady)}));
  EXPECT_GE((*result)->tail_started, before);

  // A replaced launch output is refused, not followed.
  fs::rename(log, log.string() + ".old");  // kept, so its inode can't come back
  testing::write_file(log, "other\n");
  // The signal is still settled from the first watch, so it can be reused. The path is unchanged
  // but now names a new inode, which no longer matches the frozen identity.
  const auto replaced = watch_startup_log_after_spawn(tail(), identity, request(signal), {});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text(), "the immutable app-owned server launch output was replaced during startup");
}

TEST_F(StartupLogWatchTest, WithoutAnExactProcessThePreparedLimitApplies) {
  append(log, "booting\n");
  const auto signal = StartupSpawnSignal::pending();
  // No pid is recorded, so there is no exact process. Together with the missing identity this
  // selects the prepared tail; the next test has the same spawn with an identity and has to wait
  // for a binding instead.
  ASSERT_EQ(signal.mark_spawned(7, std::nullopt), StartupSpawnTransition::Recorded);
  // No frozen identity: the tail runs as prepared (from the end, with its own limit).
  const auto result = watch_startup_log_after_spawn(tail(), std::nullopt, request(signal), {});
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE(*result);
  // Nothing is appended after the tail starts, so it runs into its 300 ms limit. "booting" was
  // written earlier and stays out of the context.
  EXPECT_TRUE((*result)->result.timed_out);
  EXPECT_TRUE((*result)->result.context.empty());
}

TEST_F(StartupLogWatchTest, AWrapperLaunchTailsOnlyOnceTheServerJvmIsBound) {
  {
    // A stop while waiting for the binding ends the watch without a tail result.
    const auto signal = StartupSpawnSignal::pending();
    ASSERT_EQ(signal.mark_spawned(7, std::nullopt), StartupSpawnTransition::Recorded);
    logs::StartupLogStopSignal stop;
    auto watching = std::async(std::launch::async,
                               [&] { return watch_startup_log_after_spawn(tail(), identity, request(signal), stop); });
    std::this_thread::sleep_for(50ms);
    // No process is ever bound here, so this stop is what ends the wait.
    stop.stop();
    ASSERT_EQ(watching.wait_for(2s), std::future_status::ready);
    const auto result = watching.get();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, std::nullopt);
  }
  const auto signal = StartupSpawnSignal::pending();
  ASSERT_EQ(signal.mark_spawned(7, std::nullopt), StartupSpawnTransition::Recorded);
  auto watching = std::async(std::launch::async,
                             [&] { return watch_startup_log_after_spawn(tail(), identity, request(signal), {}); });
  // The ready line is written before the binding on purpose. A tail that had started early would
  // find it within the next 100 ms, about five polls of 20 ms, and the timeout check below would
  // fail. Once bound, the tail reads from the beginning and still finds it.
  append(log, std::string(kReady) + "\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(watching.wait_for(0ms), std::future_status::timeout);
  // The 7 has to equal the spawn time given to mark_spawned, or the binding is refused.
  ASSERT_TRUE(signal.bind_wrapper_spawned_exact_process(7, self_process()));
  ASSERT_EQ(watching.wait_for(5s), std::future_status::ready);
  const auto result = watching.get();
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE(*result);
  EXPECT_TRUE((*result)->result.ready);
}

TEST_F(StartupLogWatchTest, TheBindingWaitTurnIsClamped) {
  // The period is the poll interval held between 10 and 50 ms: 1000 drops to 50, 30 stays, 5 rises
  // to 10.
  EXPECT_EQ(exact_process_binding_period(request(std::nullopt, 1000)), 50ms);
  EXPECT_EQ(exact_process_binding_period(request(std::nullopt, 30)), 30ms);
  EXPECT_EQ(exact_process_binding_period(request(std::nullopt, 5)), 10ms);
}

TEST_F(StartupLogWatchTest, ACancelledWatchEndsItsTail) {
  const auto signal = StartupSpawnSignal::pending();
  // An exact process lets the tail start without a binding wait, so the cancel below meets a
  // running tail. That is why a result is present, with neither ready nor timed_out set, unlike a
  // stop during the binding wait, which leaves the optional empty.
  ASSERT_EQ(signal.mark_spawned(7, self_process().pid), StartupSpawnTransition::Recorded);
  std::stop_source cancel;
  rt::Interrupt interrupt;
  interrupt.stop = cancel.get_token();
  logs::StartupLogStopSignal stop;
  auto watching = std::async(std::launch::async, [&] {
    return watch_startup_log_after_spawn(tail(), identity, request(signal), stop, interrupt);
  });
  std::this_thread::sleep_for(100ms);
  cancel.request_stop();
  ASSERT_EQ(watching.wait_for(2s), std::future_status::ready);
  const auto result = watching.get();
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE(*result);
  EXPECT_FALSE((*result)->result.ready);
  EXPECT_FALSE((*result)->result.timed_out);
}

// The path is only a label; no file is opened for these results.
logs::LogTailResult tail_result(std::optional<std::string> matched, std::vector<std::string> context, bool failed) {
  logs::LogTailResult r;
  r.path = "/srv/server.log";
  r.matched_line = std::move(matched);
  r.context = std::move(context);
  r.failed = failed;
  return r;
}

TEST(StartupFailureText, ConfirmedFailureMessages) {
  using O = StartupMonitorOutcome;
  const auto bare = tail_result(std::nullopt, {}, false);
  const auto failing = tail_result("ERROR boom", {"start", "ERROR boom"}, true);
  // The count in the heading is the number of context lines, here two. A result with no matched
  // line and no context, such as bare, adds no details at all.
  const std::string details = "Line: ERROR boom\n\n--- last 2 lines ---\nstart\nERROR boom";
  // The kind of outcome decides whether there is a text, not the tail's failed flag:
  // Ready{failing} yields none although its result is marked failed. Failed passes its own message
  // through unchanged.
  const std::vector<std::pair<O, std::optional<std::string>>> cases = {
      {O{O::BuildFailed{}}, "Zedorizid startup build failed before server readiness was confirmed."},
      {O{O::Failed{"authority lost"}}, "authority lost"},
      {O{O::StartupFailed{failing}}, "Zedorizid startup failed before server readiness was confirmed.\n" + details},
      {O{O::TimedOut{bare}}, "Zedorizid startup timed out before server readiness was confirmed."},
      {O{O::TimedOut{failing}}, "Zedorizid startup timed out before server readiness was confirmed.\n" + details},
      {O{O::ServerStopped{4242}}, "Zedorizid server process 4242 stopped before readiness was confirmed."},
      {O{O::MonitoringDisabled{}}, std::nullopt},
      {O{O::SpawnAbandoned{}}, std::nullopt},
      {O{O::BuildStopped{}}, std::nullopt},
      {O{O::Ready{failing}}, std::nullopt},
      {O{O::Unconfirmed{"lost track"}}, std::nullopt},
  };
  for (const auto& [outcome, text] : cases) {
    // The printed index is the variant alternative, which points to the failing row; the two
    // TimedOut rows share one index.
    EXPECT_EQ(outcome.confirmed_failure_message(), text) << outcome.value.index();
    EXPECT_EQ(outcome.is_confirmed_failure(), text.has_value()) << outcome.value.index();
  }
}

TEST(StartupFailureText, TheCommandFailureEventNeverCarriesTheCommandOutput) {
  auto sink = std::make_shared<testing::RecordingEventSink>();
  // Passed in as the command's output. The exact comparisons of message and details below show
  // that fixed texts are published in its place.
  const std::string secret_output = "password=hunter2 /home/alice/project failed";
  ASSERT_TRUE(publish_startup_command_failure({"/srv/project", "Server", secret_output, "Project", "corr-1", sink}));
  const auto events = sink->events();
  // Stops the test before events[0] is read from an empty list.
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0].event;
  EXPECT_EQ(event.event_type, bridge::MonitoringEventType::StartupFailed);
  EXPECT_EQ(event.level, bridge::EventLevel::Error);
  EXPECT_EQ(event.source, "startup-monitor");
  EXPECT_EQ(event.message, "Zedorizid start command failed");
  EXPECT_EQ(event.details, "start command failed; check local command output");
  EXPECT_EQ(event.project_root, "/srv/project");
  EXPECT_EQ(event.application_name, "Server");
  EXPECT_EQ(event.project_name, "Project");
  EXPECT_EQ(event.correlation_id, "corr-1");
  EXPECT_EQ(event.log_path, std::nullopt);
  EXPECT_EQ(event.timestamp, std::nullopt);

  // Without a sink nothing is published and nothing fails.
  EXPECT_TRUE(publish_startup_command_failure({"/srv/project", "Server", secret_output, {}, {}, nullptr}));
}

}  // namespace
}  // namespace velmora::monitoring
