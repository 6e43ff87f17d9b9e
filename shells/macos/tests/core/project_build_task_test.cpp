// The project build task call: its command line, and a recorded Build replayed by the fake engine
// through the runner, with the event lines decoded from the standard error bytes.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "engine_client/build_execution_events.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "runner/engine_binary_locator.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using Args = std::vector<std::string>;
using Task = IDEProjectBuildTask;

// Sets each option to a value that would be printed, so a test can see which ones a task leaves
// out.
ProjectBuildTaskCommand command(Task task) {
  ProjectBuildTaskCommand c;
  c.configPath = "/c.toml";
  c.projectRoot = "/p";
  c.applicationName = "Server";
  c.ideAppPath = "/Applications/Studio.app";
  c.task = task;
  c.buildAccelerator = true;
  c.blockBuildOnLowMemory = false;
  c.cancelFile = "/tmp/m/cancel";
  c.lifecycleAuthority = NativeAppProjectBuildLifecycleAuthority{{"--project-name", "P"}};
  return c;
}

TEST(ProjectBuildTask, CommandLine) {
  EXPECT_EQ(
      ProcessScannerClient::runProjectBuildTaskArguments(command(Task::build)),
      (Args{"--config", "/c.toml", "run-project-build-task", "--task", "build", "--project-root", "/p",
            "--application-name", "Server", "--ide-app-path", "/Applications/Studio.app", "--build-accelerator", "on",
            "--block-build-on-low-memory", "false", "--cancel-file", "/tmp/m/cancel", "--project-name", "P"}));
  const Args clean{"--config",       "/c.toml", "run-project-build-task", "--task", "clean",
                   "--project-root", "/p",      "--application-name",     "Server"};
  // The clean command starts from the same full settings, yet the IDE path, the accelerator, the
  // memory block, the cancel file and the lifecycle arguments are all missing from its line. They
  // belong to the build task.
  EXPECT_EQ(ProcessScannerClient::runProjectBuildTaskArguments(command(Task::clean)), clean);
  auto cleanDry = command(Task::clean);
  cleanDry.dryRun = true;
  auto withDry = clean;
  withDry.push_back("--dry-run");
  EXPECT_EQ(ProcessScannerClient::runProjectBuildTaskArguments(cleanDry), withDry);
  // Index 4 is the value after "--task": the config option, its path and the subcommand come
  // first.
  EXPECT_EQ(ProcessScannerClient::runProjectBuildTaskArguments(command(Task::fullClean))[4], "full-clean");

  auto dry = command(Task::build);
  dry.dryRun = true;
  // The dry-run option comes last, even after the lifecycle arguments.
  EXPECT_EQ(ProcessScannerClient::runProjectBuildTaskArguments(dry).back(), "--dry-run");
  ProjectBuildTaskCommand blank;
  // A blank value counts as absent and removes its option too, since an option without a usable
  // value would misread the rest of the line. The accelerator is different: false is a real
  // setting and is sent as "off".
  blank.configPath = blank.projectRoot = blank.applicationName = " \n";
  blank.ideAppPath = "  ";
  blank.buildAccelerator = false;
  EXPECT_EQ(ProcessScannerClient::runProjectBuildTaskArguments(blank),
            (Args{"run-project-build-task", "--task", "build", "--build-accelerator", "off"}));
}

TEST(ProjectBuildTask, ReplayedBuildStreamsEventsAndKeepsMarkersOutOfTheText) {
  testing::TempDir dir;
  // Must be set before the locator reads the environment, or it would not find the fake engine.
  testing::ScopedEnv engine("VELMORA_CLI_PATH", testing::fakeEngine());
  const auto executable =
      EngineBinaryLocator::resolve(EngineBinaryLocator::processEnvironment(), AppBundle::main(), dir.path());
  ASSERT_TRUE(executable);

  const std::string lifecycle = "VELMORA_LIFECYCLE_EVENT_JSON:" +
                                testing::jsonObject({{"schema_version", R"("velmora_lifecycle_event.v1")"},
                                                     {"event_id", "\"lifecycle-" + std::string(64, 'b') + '"'},
                                                     {"event_type", R"("build_completed")"},
                                                     {"level", R"("info")"},
                                                     {"source", R"("ide-build-monitor")"},
                                                     {"message", R"("Build completed")"},
                                                     {"body", R"("Build completed for P")"}}) +
                                "\n";
  // Marker lines and plain lines alternate, so dropping a marker must not join or lose its
  // neighbours. The first chunk is 12 bytes long and ends inside the 29-character prefix of the
  // first marker, so a decoder that looked at chunks one by one would miss it.
  const std::string stderrBytes =
      "VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"started\"}\n"
      "compiling caf\xc3\xa9\n" +
      lifecycle +
      "VELMORA_BUILD_EXECUTION_JSON:{\"schema_version\":\"velmora_build_execution.v1\",\"phase\":\"failed\"}\n"
      "error: compilation failed\n";
  // Chunks split the first marker, the "é" and the lifecycle line.
  testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", testing::recordedRun(dir.path() / "run", R"({"status":"failed"})",
                                                                         stderrBytes, {12, 60, 31, 40}, 1));

  std::mutex mutex;
  std::string text, bytes;
  // Both decoders get the same bytes, and each picks out the lines with its own prefix. They keep
  // an unfinished line between calls, so they must live through the whole run and see the chunks
  // in order.
  AppOwnedBuildExecutionStreamDecoder buildEvents;
  VelmoraLifecycleEventStreamDecoder lifecycleEvents;
  std::vector<AppOwnedBuildExecutionEvent> phases;
  std::vector<VelmoraLifecycleEvent> lifecycles;
  ProcessScannerClient client(std::make_shared<EngineCommandRunner>());
  auto c = command(Task::build);
  c.cancelFile = (dir.path() / "markers/cancel").string();
  const auto result = client.runProjectBuildTask(
      *executable, c, 60,
      [&](std::string_view t) {
        std::lock_guard guard(mutex);
        text += t;
      },
      [&](std::string_view chunk) {
        bytes += chunk;
        for (auto& e : buildEvents.consume(chunk)) phases.push_back(e);
        for (auto& e : lifecycleEvents.consume(chunk)) lifecycles.push_back(e);
      },
      30, nullptr);

  ASSERT_FALSE(result);
  // The error is a variant inside a variant. The pointer form gives null for another kind of
  // failure, which the next check turns into a readable test failure.
  const auto* failure = std::get<EngineCommandError>(result.error()).as<EngineCommandError::NonZeroExit>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->status, 1);
  // The error text keeps the plain lines, with the split "é" whole again, then a blank line and
  // the recorded result. The markers are gone.
  EXPECT_EQ(failure->stderr, "compiling caf\xc3\xa9\nerror: compilation failed\n\n{\"status\":\"failed\"}");
  // The byte callback gets the stream unchanged, markers included; just the text callback is
  // filtered.
  EXPECT_EQ(bytes, stderrBytes);
  EXPECT_EQ(text.find("VELMORA_"), std::string::npos) << text;
  EXPECT_NE(text.find("error: compilation failed"), std::string::npos);
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[0].phase, AppOwnedBuildExecutionPhase::started);
  EXPECT_EQ(phases[1].phase, AppOwnedBuildExecutionPhase::failed);
  ASSERT_EQ(lifecycles.size(), 1u);
  EXPECT_EQ(lifecycles[0].eventType, "build_completed");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "markers"));  // prepared for the cooperative Stop
}

TEST(ProjectBuildTask, CancellingABuildStopsItThroughItsMarker) {
  testing::TempDir dir;
  // The fake engine waits for its cancel marker, so the run ends through the marker and not by
  // finishing its work.
  testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", "wait-cancel:0");
  ProcessScannerClient client(std::make_shared<EngineCommandRunner>());
  auto c = command(Task::build);
  c.cancelFile = (dir.path() / "cancel").string();
  std::stop_source stop;
  std::mutex mutex;
  std::vector<EngineCommandCooperativeSettlementEvent::Kind> events;
  // The call below blocks until the engine ends, so the stop has to come from another thread. The
  // short wait lets the engine start first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  const auto result = client.runProjectBuildTask(
      testing::fakeEngine(), c, 60, nullptr, nullptr, 30,
      [&](const EngineCommandCooperativeSettlementEvent& e) {
        std::lock_guard guard(mutex);
        events.push_back(e.kind);
      },
      stop.get_token());
  // Joined before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(result);
  // A stopped build is reported as a cancellation and not as a failed exit, so callers can tell
  // the two apart.
  EXPECT_TRUE(std::holds_alternative<CancellationError>(result.error()));
  EXPECT_TRUE(std::filesystem::exists(c.cancelFile));
  std::lock_guard guard(mutex);
  // One event and no more: the engine answered the marker, and no stronger step was reported.
  EXPECT_EQ(events, std::vector{EngineCommandCooperativeSettlementEvent::Kind::markerRequested});
}

}  // namespace
}  // namespace velmora::mac
