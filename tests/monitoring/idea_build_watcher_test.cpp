/*
 * Tests the build watch from end to end: it runs on a second thread while the test plays the IDE
 * by writing log lines, and the outcome is read from the returned value and from a recording event
 * sink. The order matters throughout: an existing log is read from its end, so the test first
 * waits until the watch holds the file and only then appends. A watch ends through a finished
 * marker, a cancellation, vanished build helpers, a stale parent, the time limit or a publication
 * error. The settlement and the helper rule are also tested directly, without a watch.
 */
#include "monitoring/idea_build_watcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "ide_runtime/build_cancel_events.hpp"
#include "support/fake_java.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_dir.hpp"

namespace velmora::monitoring {
namespace {

namespace fs = std::filesystem;
using bridge::MonitoringEventType;
using namespace std::chrono_literals;

// The sample lines end in a line feed because a tail hands out complete lines only; without it the
// watch would keep waiting.
constexpr std::string_view kStart =
    "2026-01-05 10:00:00,001 [  4711]   INFO - #c.i.c.i.CompileDriver - COMPILATION STARTED (BUILD PROCESS)\n";
constexpr std::string_view kAborted =
    "2026-01-05 10:00:02,000 [  4712]   INFO - #c.i.c.i.CompileDriver - Compilation aborted\n";

// The number after "Errors:" decides the outcome: 0 gives a completed build, more than 0 a failed
// one.
std::string finished_line(int errors) {
  return "2026-01-05 10:00:03,000 [  4713]   INFO - #c.i.c.i.CompilerUtil - \tCOMPILATION FINISHED (BUILD PROCESS); "
         "Errors: " +
         std::to_string(errors) + "; warnings: 0 took 1804 ms: 0 min 1sec\n";
}

// Three fields separated by tabs: marker, time in milliseconds, task class. A line of any other
// form is not taken for a click.
std::string cancel_click_line() {
  return std::string(kIdeaBuildCancelClickMarker) + "\t1767607200000\t" + std::string(kIdeaBuildCancelClickTaskClass) +
         "\n";
}

void append(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

// Waits until this process holds the file open at its end, the file being left as it is meanwhile:
// the observation has opened its tail and taken its starting point (a line appended between the
// open and the seek to the end would count as history).
bool wait_until_opened(const fs::path& path, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The links under /proc/self/fd name resolved paths, so the path is resolved too before the two
  // are compared. The file must already exist for this.
  const fs::path wanted = fs::canonical(path);
  // The first line of a descriptor's fdinfo is "pos:", a tab and the offset, for example "pos:\t0"
  // for an empty file. The size is read once, which is why the file must not grow during the wait.
  const std::string at_end = "pos:\t" + std::to_string(fs::file_size(wanted));
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      // The watch opens and closes descriptors while they are listed here. A link that is gone
      // gives an empty path, which differs from the wanted one, and the search goes on.
      if (fs::read_symlink(fd.path(), link_ec) != wanted) continue;
      std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
      std::string first_line;
      if (std::getline(info, first_line) && first_line == at_end) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::vector<MonitoringEventType> types_of(const testing::RecordingEventSink& sink) {
  std::vector<MonitoringEventType> types;
  for (const auto& published : sink.events()) types.push_back(published.event.event_type);
  return types;
}

// A project with Studio's log folder, and a watch context that publishes into a recording sink.
struct WatchFixture {
  testing::TempDir dir;
  // Members are initialised in the order of declaration, and each path is built from the ones
  // before it, so this order has to stay.
  fs::path root = fs::canonical(dir.path());
  fs::path log_dir = root / ".idea/settings/system/log";
  fs::path idea_log = log_dir / "idea.log";
  fs::path build_log = log_dir / "build-log/build.log";
  fs::path cancel_log = ide_runtime::idea_build_user_cancel_event_path(root);
  std::shared_ptr<testing::RecordingEventSink> sink = std::make_shared<testing::RecordingEventSink>();
  StartupMonitorRequest context;

  explicit WatchFixture(fs::path project = {}) {
    // The default initialisers have already used the temporary folder, so every path derived from
    // the root is built again for a given project.
    if (!project.empty()) {
      root = project;
      log_dir = root / ".idea/settings/system/log";
      idea_log = log_dir / "idea.log";
      build_log = log_dir / "build-log/build.log";
      cancel_log = ide_runtime::idea_build_user_cancel_event_path(root);
    }
    // Only the folders are made. Each test creates the logs it needs, since the presence of a log
    // decides where reading starts.
    fs::create_directories(log_dir / "build-log");
    context.project_root = root;
    context.application_name = "App";
    context.project_name = "Shop";
    context.monitoring.enabled = true;
    context.monitoring.poll_interval_ms = 50;
    context.monitoring.startup_timeout_seconds = 30;
    context.event_sink = sink;
  }

  std::future<Result<IdeBuildPublication>> watch(bool publish_completed, bool wait_for_log,
                                                 ParentProcessGuard guard = {}) {
    // The task uses this fixture through its pointer. The future of std::async waits for its task
    // when destroyed, so a future declared after the fixture ends the watch before the fixture
    // goes, even when an assertion leaves the test early.
    return std::async(std::launch::async, [this, publish_completed, wait_for_log, guard] {
      return watch_and_publish_idea_build(context, guard, publish_completed, wait_for_log);
    });
  }
};

// Waits for the watch and takes its result, which a future gives only once. A timeout or an error
// fails the test and is returned as None, so tests that expect an error read the future
// themselves.
IdeBuildPublication finished(std::future<Result<IdeBuildPublication>>& watch) {
  if (watch.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the watch did not end";
    return IdeBuildPublication::None;
  }
  auto result = watch.get();
  EXPECT_TRUE(result) << result.error().text();
  return result ? *result : IdeBuildPublication::None;
}

TEST(IdeBuildWatcher, WithoutLogsReturnsAtOnceOrWaitsForTheLogsToAppear) {
  WatchFixture fixture;
  // Without logs and without waiting for them, the watch succeeds with an empty value; this is not
  // an error.
  const auto none = watch_idea_build_until_finish(fixture.context, {}, false);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());

  auto watch = fixture.watch(true, true);
  // The build log appears first (empty); once the observation holds it, the IDE log appears with
  // its whole build already written and is read from its beginning.
  testing::write_file(fixture.build_log, "");
  ASSERT_TRUE(wait_until_opened(fixture.build_log));
  // The log is written under another name and then renamed, so the watch never meets it half
  // written.
  testing::write_file(fixture.log_dir / "idea.log.new", std::string(kStart) + "compiling\n" + finished_line(0));
  fs::rename(fixture.log_dir / "idea.log.new", fixture.idea_log);

  EXPECT_EQ(finished(watch), IdeBuildPublication::Completed);
  EXPECT_EQ(types_of(*fixture.sink),
            (std::vector{MonitoringEventType::BuildStarted, MonitoringEventType::BuildCompleted}));
  // The build log was opened first, but the events name the log in which the markers were found.
  for (const auto& published : fixture.sink->events()) EXPECT_EQ(published.event.log_path, fixture.idea_log.string());
}

TEST(IdeBuildWatcher, FinishedBuildsPublishOneStartedAndOneCompletionEvent) {
  struct Case {
    int errors;
    bool publish_completed;
    bool detailed;
    IdeBuildPublication publication;
    std::vector<MonitoringEventType> events;
  };
  // The publish flag concerns successful builds only: a failure is published in either case, while
  // a success without the flag leaves just the start event. The returned publication says
  // Completed even then.
  const Case cases[] = {
      {2,
       false,
       false,
       IdeBuildPublication::Failed,
       {MonitoringEventType::BuildStarted, MonitoringEventType::BuildFailed}},
      {2,
       true,
       true,
       IdeBuildPublication::Failed,
       {MonitoringEventType::BuildStarted, MonitoringEventType::BuildFailed}},
      {0,
       true,
       false,
       IdeBuildPublication::Completed,
       {MonitoringEventType::BuildStarted, MonitoringEventType::BuildCompleted}},
      {0, false, false, IdeBuildPublication::Completed, {MonitoringEventType::BuildStarted}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.errors) + (c.publish_completed ? " publish" : "") +
                 (c.detailed ? " detailed" : ""));
    WatchFixture fixture;
    fixture.context.monitoring.detailed_messages = c.detailed;
    // An earlier build in the log is history: an existing log is read from its end.
    testing::write_file(fixture.idea_log, std::string(kStart) + finished_line(7));
    // Had the watch read the history, it would have met seven errors and reported a failure, which
    // the cases with 0 errors would reveal.
    auto watch = fixture.watch(c.publish_completed, false);
    ASSERT_TRUE(wait_until_opened(fixture.idea_log));
    // Studio may log the start twice; the build is announced once.
    append(fixture.idea_log, std::string(kStart) + std::string(kStart) + "working\n");
    append(fixture.idea_log, finished_line(c.errors));

    // The watch has ended once this returns, so the events read from the sink afterwards are
    // complete.
    EXPECT_EQ(finished(watch), c.publication);
    EXPECT_EQ(types_of(*fixture.sink), c.events);
    const auto events = fixture.sink->events();
    // The comparison of the events above does not stop the test, so the size is checked before the
    // second event is read.
    if (c.errors > 0 && events.size() == 2) {
      const auto& failed = events[1].event;
      if (c.detailed) {
        EXPECT_EQ(failed.details, "IDEA reported 2 build error(s)");
      } else {
        EXPECT_FALSE(failed.details);
      }
    }
  }
}

TEST(IdeBuildWatcher, CancellationsStopTheBuild) {
  {
    SCOPED_TRACE("a cancel click before any start marker stops the watch at once");
    WatchFixture fixture;
    testing::write_file(fixture.idea_log, "");
    testing::write_file(fixture.cancel_log, "");
    // Calls the inner function, whose result shows times, cancellation and log path; the
    // publishing variant reports only what was published.
    auto watch =
        std::async(std::launch::async, [&] { return watch_idea_build_until_finish(fixture.context, {}, false); });
    ASSERT_TRUE(wait_until_opened(fixture.cancel_log));
    append(fixture.cancel_log, cancel_click_line());
    ASSERT_EQ(watch.wait_for(30s), std::future_status::ready);
    const auto result = watch.get();
    ASSERT_TRUE(result && *result) << (result ? "no result" : result.error().text());
    EXPECT_TRUE((*result)->stopped_at_unix_ms);
    EXPECT_FALSE((*result)->finished_at_unix_ms);
    EXPECT_EQ((*result)->cancellation, std::string(kIdeaBuildCancelClickMarker));
    EXPECT_EQ((*result)->log_path, fixture.cancel_log);
    // No start marker was seen, so no build was announced and there is nothing to publish about
    // its end.
    EXPECT_TRUE(fixture.sink->events().empty());
  }
  {
    SCOPED_TRACE("an abort followed at once by a finished marker is a stopped build");
    WatchFixture fixture;
    testing::write_file(fixture.idea_log, "");
    auto watch = fixture.watch(true, false);
    ASSERT_TRUE(wait_until_opened(fixture.idea_log));
    // All three lines arrive in one write. The abort takes precedence, although the finished
    // marker behind it reports 0 errors and would by itself mean a completed build.
    append(fixture.idea_log, std::string(kStart) + std::string(kAborted) + finished_line(0));
    EXPECT_EQ(finished(watch), IdeBuildPublication::Stopped);
    EXPECT_EQ(types_of(*fixture.sink),
              (std::vector{MonitoringEventType::BuildStarted, MonitoringEventType::BuildStopped}));
  }
}

// A build helper whose arguments can no longer be read (one of another test, ending) counts
// for every project, so the helpers are looked for where only this test's processes exist.
TEST(IdeBuildWatcher, BuildHelpersThatVanishWithoutAFinishedMarkerStopTheBuild) {
  // The first run, outside the namespace, only starts the test again within one and returns; the
  // steps below are carried out by that second run.
  if (!testing::inside_private_pid_namespace()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private pid namespace";
    testing::rerun_in_private_pid_namespace();
    return;
  }
  testing::FakeJdk jdk;
  const fs::path project = jdk.project("pc");
  WatchFixture fixture(project);
  testing::write_file(fixture.idea_log, "");
  // The command line makes this process count as a helper of the project: it names the compiler
  // class and gives the project folder as a property. It lives until end() is called.
  testing::ReportingChild helper(testing::java_argv(jdk, {"-Dgw.devroot.dir=" + project.string(), "-cp", "g.jar",
                                                          "gw.lang.gosuc.cli.CommandLineCompiler"}),
                                 {});
  auto watch =
      std::async(std::launch::async, [&] { return watch_idea_build_until_finish(fixture.context, {}, false); });
  ASSERT_TRUE(wait_until_opened(fixture.idea_log));
  append(fixture.idea_log, kStart);
  // The start event shows that the start marker has been read, so the pause that follows falls
  // into the running build.
  ASSERT_TRUE(fixture.sink->wait_for_events(1, 20s));
  // Time for a few helper checks while the compiler lives.
  std::this_thread::sleep_for(1500ms);
  EXPECT_NE(watch.wait_for(0s), std::future_status::ready) << "the build ended while its helper lived";
  const auto helper_pid = static_cast<std::uint32_t>(helper.pid());
  helper.end();

  ASSERT_EQ(watch.wait_for(30s), std::future_status::ready);
  const auto result = watch.get();
  ASSERT_TRUE(result && *result) << (result ? "no result" : result.error().text());
  EXPECT_TRUE((*result)->stopped_at_unix_ms);
  // The build counts as stopped because its helper vanished. No log line said so, hence no
  // cancellation text.
  EXPECT_FALSE((*result)->cancellation);
  EXPECT_EQ((*result)->log_path, fixture.idea_log);
  EXPECT_EQ((*result)->helper_pids, std::vector<std::uint32_t>{helper_pid});
}

TEST(IdeBuildWatcher, AStaleParentOrTheMaximumEndsTheWatchUnresolved) {
  WatchFixture fixture;
  testing::write_file(fixture.idea_log, "");
  fixture.context.monitoring.startup_timeout_seconds = 1;
  // The first guard expects a PID that is not the parent and is stale from the beginning. The
  // second expects none, so only the limit of one second can end that watch.
  const std::vector<ParentProcessGuard> guards = {ParentProcessGuard{::getppid() + 1}, ParentProcessGuard{}};
  for (const auto& guard : guards) {
    const auto began = std::chrono::steady_clock::now();
    auto watch = fixture.watch(true, false, guard);
    EXPECT_EQ(finished(watch), IdeBuildPublication::None);
    const auto took = std::chrono::steady_clock::now() - began;
    if (guard.expected_parent_pid) {
      // Ending well before one second shows that the guard ended the watch, not the time limit.
      EXPECT_LT(took, 900ms);
    } else {
      EXPECT_GE(took, 1s);
    }
  }
  EXPECT_TRUE(fixture.sink->events().empty());
  EXPECT_FALSE(ParentProcessGuard{::getppid()}.is_stale());
  EXPECT_EQ(current_parent_pid(), ::getppid());
}

TEST(IdeBuildWatcher, APublicationErrorEndsTheWatch) {
  WatchFixture fixture;
  testing::write_file(fixture.idea_log, "");
  // Only the next publication fails. The start event is the first one of a build, so the start
  // marker alone is enough to end the watch with this error.
  fixture.sink->fail_next_publishes(1, VelmoraError::message("sink refused"));
  auto watch = fixture.watch(true, false);
  ASSERT_TRUE(wait_until_opened(fixture.idea_log));
  append(fixture.idea_log, kStart);
  ASSERT_EQ(watch.wait_for(30s), std::future_status::ready);
  const auto result = watch.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "sink refused");
}

TEST(IdeBuildSettlement, ReadsTheWindowThenDrainsWithinItsBudget) {
  struct Case {
    std::string name;
    std::size_t filler_lines;
    std::string last;
    std::optional<IdeaBuildLogTerminalMarker::Kind> marker;
    std::optional<std::string> error;
  };
  // A log without a marker gives an empty result, but one that cannot be read to its end gives an
  // error, so a marker left unread is not mistaken for a missing one. The flood has 40,000 lines
  // of 54 bytes, about 2.1 MB, against 5,400 bytes of filler in the other cases.
  const Case cases[] = {
      {"finished", 100, finished_line(0), IdeaBuildLogTerminalMarker::Kind::Finished, std::nullopt},
      {"aborted", 100, std::string(kAborted), IdeaBuildLogTerminalMarker::Kind::Cancelled, std::nullopt},
      {"nothing", 100, "", std::nullopt, std::nullopt},
      // Far more than the window can read: the drain meets its bound.
      {"flood", 40'000, finished_line(0), std::nullopt,
       "IDEA build log settlement exceeded its read budget; observation rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path log = dir / "idea.log";
    std::string text;
    for (std::size_t i = 0; i < c.filler_lines; ++i) text += "2026-01-05 10:00:00,000 [  1]   INFO - compiling unit\n";
    testing::write_file(log, text + c.last);
    std::vector<IdeaBuildLogTail> tails;
    // Opened as a new log so that the text already written is still to be read; from the end there
    // would be nothing to settle.
    auto tail = IdeaBuildLogTail::open_new(log);
    ASSERT_TRUE(tail) << tail.error().text();
    tails.push_back(std::move(*tail));
    IdeaBuildErrorPattern pattern;
    // The settlement begins with the build already under way, as it is when helpers disappear.
    bool started = true;
    IdeBuildStartedChannel channel;
    std::set<std::string> recorded;
    std::vector<std::string> errors;
    // The limit of 30 s is far longer than the window of 50 ms passed below, so it does not cut
    // the settlement short.
    const IdeaBuildObservationLimits limits{{}, rt::Clock::now(), 30s, {}};
    const auto settled = terminal_marker_arrived_after_helper_disappearance(
        tails, IdeaBuildSettlementState{pattern, dir.path(), started, channel, recorded, errors}, 50ms, limits);
    if (c.error) {
      ASSERT_FALSE(settled);
      EXPECT_EQ(settled.error().text(), *c.error);
      continue;
    }
    ASSERT_TRUE(settled) << settled.error().text();
    // This stops the test on a difference, so the marker read below is known to be there.
    ASSERT_EQ(settled->has_value(), c.marker.has_value());
    if (c.marker) {
      EXPECT_EQ((*settled)->kind, *c.marker);
      EXPECT_EQ((*settled)->log_path, log);
    }
  }
}

TEST(IdeBuildHelpers, ActiveHelperRule) {
  using State = ide_build_activity::IdeBuildGuardVerdict::State;
  struct Case {
    std::vector<std::string> markers;
    State verdict;
    bool active;
  };
  // An active build process follows the verdict: idle or ended makes it inactive, while an
  // indeterminate verdict keeps it active, so doubt does not end a build. An idle compile server
  // and a Gradle daemon stay inactive even under an active verdict, the daemon also when marked as
  // a worker. Compiler, wrapper and plain worker count by themselves, whatever the idle verdict
  // says, and a mere project root never makes a helper here.
  const Case cases[] = {
      {{"jps_build_main", "jps_build_active"}, State::Idle, false},
      {{"jps_build_main", "jps_build_active"}, State::EndedBuild, false},
      {{"jps_build_main", "jps_build_active"}, State::Indeterminate, true},
      {{"jps_build_main", "jps_build_activity_indeterminate"}, State::ActiveBuild, true},
      {{"jps_build_main", "jps_compile_server_idle"}, State::ActiveBuild, false},
      {{"jps_build_main"}, State::ActiveBuild, true},
      {{"gradle_daemon", "gradle_worker"}, State::ActiveBuild, false},
      {{"gosu_compiler"}, State::Idle, true},
      {{"gradle_wrapper"}, State::Idle, true},
      {{"gradle_worker"}, State::Idle, true},
      {{"project_root"}, State::ActiveBuild, false},
  };
  for (const Case& c : cases) {
    process_scan::ProcessScanEntry entry;
    for (const auto& marker : c.markers) entry.evidence.push_back({marker, {}, "argv"});
    EXPECT_EQ(is_active_idea_build_helper_after_project_resolution(entry, {c.verdict, ""}), c.active)
        << ::testing::PrintToString(c.markers) << " " << static_cast<int>(c.verdict);
  }
}

}  // namespace
}  // namespace velmora::monitoring
