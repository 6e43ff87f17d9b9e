// The engine runner against real children (the fake_engine helper): outcomes, capture budgets,
// streaming, input, cancel markers, the deadline and streaming runs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "runner/engine_command_runner.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using testing::fakeEngine;
using Policy = EngineCommandCooperativeCompletionPolicy;
using Kind = EngineCommandCooperativeSettlementEvent::Kind;

EngineCommandRunRequest script(std::vector<std::string> actions) {
  EngineCommandRunRequest request;
  request.executableURL = fakeEngine();
  request.arguments = std::move(actions);
  request.stderrCaptureLimit = 262144;
  return request;
}

template <class Case>
const Case* failureAs(const EngineResult<EngineCommandResult>& result) {
  if (result) return nullptr;
  const auto* error = std::get_if<EngineCommandError>(&result.error());
  return error ? error->as<Case>() : nullptr;
}

TEST(EngineCommandRunner, ReturnsTheCapturedTextsOfASuccessfulRun) {
  EngineCommandRunner runner;
  auto request = script({"out:a\\n", "err:  ", "print-env:VELMORA_X", "print-env:PATH"});
  request.environment = {{"VELMORA_X", "1"}};
  ::setenv("VELMORA_X", "0", 1);
  const auto result = runner.run(request);
  ::unsetenv("VELMORA_X");
  ASSERT_TRUE(result) << describe(result.error());
  EXPECT_EQ(result->status, 0);
  EXPECT_TRUE(result->stdout.starts_with("a\nVELMORA_X=1\nPATH=")) << result->stdout;
  EXPECT_EQ(result->stderr, "  ");
  EXPECT_GT(result->duration, 0);
  EXPECT_EQ((EngineCommandResult{0, "x", "y", 0}).combinedOutput(), "y\nx");
  EXPECT_EQ((EngineCommandResult{0, "a\n", "  ", 0}).combinedOutput(), "a");
}

TEST(EngineCommandRunner, NonZeroExitCarriesStandardErrorThenStandardOutput) {
  EngineCommandRunner runner;
  const auto failed = runner.run(script({"out:partial", "err:broken\\n", "exit:3"}));
  ASSERT_NE(failureAs<EngineCommandError::NonZeroExit>(failed), nullptr);
  EXPECT_EQ(failureAs<EngineCommandError::NonZeroExit>(failed)->status, 3);
  EXPECT_EQ(failureAs<EngineCommandError::NonZeroExit>(failed)->stderr, "broken\n\npartial");

  const auto killed = runner.run(script({"signal:9"}));
  ASSERT_NE(failureAs<EngineCommandError::NonZeroExit>(killed), nullptr);
  EXPECT_EQ(failureAs<EngineCommandError::NonZeroExit>(killed)->status, 9);
}

TEST(EngineCommandRunner, DecidesTheOutcomeByPolicyMarkerAndDeadline) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> actions;
    bool marker;
    Policy policy;
    bool cancelAfterStart;
    std::string expected;  // "result", "timedOut", "cancelled", "exit3"
  } cases[] = {
      {"deadline without marker: SIGTERM, timed out",
       {"sleep:5000", "exit:3"},
       false,
       Policy::cancellationOrTimeoutWins,
       false,
       "timedOut"},
      {"deadline with marker, cancellation wins",
       {"wait-cancel:3"},
       true,
       Policy::cancellationOrTimeoutWins,
       false,
       "timedOut"},
      {"deadline with marker, terminal result wins",
       {"wait-cancel:3"},
       true,
       Policy::terminalResultWins,
       false,
       "exit3"},
      {"cancelled without marker", {"sleep:5000"}, false, Policy::terminalResultWins, true, "cancelled"},
      {"cancelled with marker, terminal result wins",
       {"wait-cancel:0"},
       true,
       Policy::terminalResultWins,
       true,
       "result"},
      {"cancelled with marker, cancellation wins",
       {"wait-cancel:0"},
       true,
       Policy::cancellationOrTimeoutWins,
       true,
       "cancelled"},
  };
  EngineCommandRunner runner;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = script(c.actions);
    if (c.marker) {
      const std::string marker = (dir.path() / ("marker-" + std::to_string(index++))).string();
      request.arguments.insert(request.arguments.begin(), {"--cancel-file", marker});
      request.cooperativeCancellationFile = marker;
    }
    request.cooperativeCompletionPolicy = c.policy;
    if (!c.cancelAfterStart) request.timeoutSeconds = 1;
    std::stop_source stop;
    std::jthread canceller;
    if (c.cancelAfterStart) {
      request.processDidStart = [&] {
        canceller = std::jthread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          stop.request_stop();
        });
      };
    }
    const auto result = runner.run(request, stop.get_token());
    if (c.expected == "result") {
      EXPECT_TRUE(result);
    } else if (c.expected == "timedOut") {
      EXPECT_NE(failureAs<EngineCommandError::TimedOut>(result), nullptr);
    } else if (c.expected == "cancelled") {
      ASSERT_FALSE(result);
      EXPECT_TRUE(std::holds_alternative<CancellationError>(result.error()));
    } else {
      ASSERT_NE(failureAs<EngineCommandError::NonZeroExit>(result), nullptr);
      EXPECT_EQ(failureAs<EngineCommandError::NonZeroExit>(result)->status, 3);
    }
  }
}

TEST(EngineCommandRunner, WritesStandardInputAndReportsABrokenPipeWithoutASignal) {
  EngineCommandRunner runner;
  auto echo = script({"echo-stdin"});
  echo.standardInput = "hello\n";
  const auto echoed = runner.run(echo);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->stdout, "hello\n");

  auto early = script({"close-stdin", "sleep:200", "exit:0"});
  early.standardInput = std::string(4 << 20, 'x');
  const auto broken = runner.run(early);
  ASSERT_NE(failureAs<EngineCommandError::StandardInputWriteFailed>(broken), nullptr);
  EXPECT_EQ(failureAs<EngineCommandError::StandardInputWriteFailed>(broken)->description, std::strerror(EPIPE));
}

TEST(EngineCommandRunner, BoundsCapturesWhileStreamingEverythingAndFiltersSplitLines) {
  EngineCommandRunner runner;
  auto flood = script({"out-bytes:3000000:70000", "err-bytes:3000000:50000"});
  flood.stdoutCaptureLimit = 262144;
  std::size_t streamed = 0;
  flood.streamOutput = [&](std::string_view text) { streamed += text.size(); };
  const auto result = runner.run(flood);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout.size(), 262144u);
  EXPECT_NE(result->stdout.find("[... earlier command output omitted ...]"), std::string::npos);
  EXPECT_EQ(result->stderr.size(), 262144u);
  EXPECT_EQ(streamed, 6000000u);  // stdout and, with no stderr stream of its own, stderr

  // A marked line whose prefix arrives in two writes is left out entirely; the euro sign split
  // across writes streams as one character.
  auto split = script({"err:@@EV", "sleep:50", "err:ENT x\\nkept\\n", "out-hex:E2", "sleep:50", "out-hex:82AC"});
  split.stderrCaptureExcludedLinePrefixes = {"@@EVENT", ""};
  std::vector<std::string> fragments;
  std::mutex mutex;
  split.streamOutput = [&](std::string_view text) {
    std::lock_guard lock(mutex);
    if (text != "kept\n" && !text.starts_with("@@") && !text.starts_with("ENT")) fragments.emplace_back(text);
  };
  const auto filtered = runner.run(split);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->stderr, "kept\n");
  EXPECT_EQ(filtered->stdout, "\xE2\x82\xAC");
  EXPECT_EQ(fragments, std::vector<std::string>{"\xE2\x82\xAC"});
}

TEST(EngineCommandRunner, RefusesAMissingDirectoryAndUnusableMarkerLocations) {
  testing::TempDir dir;
  testing::writeFile(dir.path() / "file", "x");
  EngineCommandRunner runner;
  auto request = script({"exit:0"});
  request.workingDirectory = (dir.path() / "missing").string();
  EXPECT_NE(failureAs<EngineCommandError::InvalidWorkingDirectory>(runner.run(request)), nullptr);

  for (const std::string& marker : {std::string("https://example.invalid/m"), dir.path().string(),
                                    (dir.path() / "file/marker").string(), std::string("  ")}) {
    SCOPED_TRACE(marker);
    auto r = script({"exit:0"});
    r.cooperativeCancellationFile = marker;
    EXPECT_NE(failureAs<EngineCommandError::InvalidCooperativeCancellationFile>(runner.run(r)), nullptr);
  }
}

TEST(EngineCommandRunner, CreatesTheMarkerOnceAndReportsSettlementInOrder) {
  testing::TempDir dir;
  const auto marker = dir.path() / "a/b/cancel";
  // The watchdog fires at once, so a delayed settlement is seen without waiting 30 s.
  EngineCommandRunner runner([](double, std::function<void()> work) { std::thread(std::move(work)).detach(); });
  auto request = script({"--cancel-file", marker.string(), "sleep:600", "wait-cancel:0"});
  request.cooperativeCancellationFile = marker.string();
  request.timeoutSeconds = 0.2;  // counts as 1 s
  request.cooperativeSettlementDelaySeconds = std::nan("");
  std::vector<EngineCommandCooperativeSettlementEvent> events;
  std::mutex mutex;
  request.cooperativeSettlementEventHandler = [&](const auto& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  };
  std::stop_source stop;
  request.processDidStart = [&] { stop.request_stop(); };  // the caller is cancelled first
  const auto result = runner.run(request, stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<CancellationError>(result.error()));
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(marker.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(marker.parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::lock_guard lock(mutex);
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::markerRequested);
  EXPECT_EQ(events[0].reason, EngineCommandCooperativeCancellationReason::taskCancellation);
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].kind, Kind::settlementDelayed);
  EXPECT_LE(events.size(), 2u);
}

TEST(EngineCommandRunner, TurnsTimeoutsIntoDeadlines) {
  const auto now = EngineCommandRunner::uptimeNanoseconds();
  auto span = [&](double t) { return static_cast<double>(*EngineCommandRunner::timeoutDeadline(t) - now) / 1e9; };
  for (double t : {0.5, 1.0, -3.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_NEAR(span(t), 1.0, 0.05) << t;
  }
  EXPECT_NEAR(span(1.5), 1.5, 0.05);
  EXPECT_EQ(*EngineCommandRunner::timeoutDeadline(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(EngineCommandRunner::timeoutDeadline(std::nullopt));
}

TEST(EngineCommandRunner, StreamingRunsForwardOutputAndEndStubbornChildrenThroughThePidfd) {
  EngineCommandRunner runner;
  EngineStreamingRunRequest echo;
  echo.executableURL = fakeEngine();
  echo.arguments = {"echo-stdin", "err-bytes:20000:7000", "exit:2"};
  std::vector<std::string> chunks{"one\n", "two\n"};
  std::size_t next = 0;
  echo.standardInputChunks = [&](std::stop_token) -> std::optional<std::string> {
    if (next == chunks.size()) return std::nullopt;
    return chunks[next++];
  };
  echo.timeoutSeconds = 10;
  echo.stderrCaptureLimit = 1 << 20;
  std::string out;
  echo.stdoutChunk = [&](std::string_view chunk) { out += chunk; };
  const auto failed = runner.runStreaming(echo);
  EXPECT_EQ(out, "one\ntwo\n");
  ASSERT_FALSE(failed);
  const auto* exit = std::get<EngineCommandError>(failed.error()).as<EngineCommandError::NonZeroExit>();
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status, 2);
  EXPECT_EQ(exit->stderr.size(), 12000u);

  EngineStreamingRunRequest stubborn;
  stubborn.executableURL = fakeEngine();
  stubborn.arguments = {"ignore-term", "sleep:20000"};
  stubborn.timeoutSeconds = 30;
  stubborn.stderrCaptureLimit = -5;
  stubborn.terminationGraceSeconds = 0.3;
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto cancelled = runner.runStreaming(stubborn, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(std::holds_alternative<CancellationError>(cancelled.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace velmora::mac
