/*
 * Runs small shell scripts in place of a compiler and checks how a bounded run can end: refused
 * before the spawn, finished with an exit status and both streams, or failed after the spawn. The
 * tests that set no stop flag or special deadline themselves go through run(), the others call the
 * function directly with a command from shell(). Errors are compared by their text, so the wording
 * is part of what is pinned here. Real time passes in these tests, and their limits depend on the
 * gap between a script's sleep and the asserted bounds.
 */
#include "jps_capability/bounded_javac.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "process/bounded_capture.hpp"

namespace velmora::headless_jps {
namespace {

// The script is a single argument after -c, so its quotes, redirections and `&` are interpreted by
// /bin/sh alone.
platform::SpawnRequest shell(const std::string& script) {
  platform::SpawnRequest command;
  command.program = "/bin/sh";
  command.argv = {"sh", "-c", script};
  command.env = {"PATH=/usr/bin:/bin"};
  return command;
}

// Nothing else can reach this local stop flag, so a run started here ends by its own exit or by a
// time bound, not by a stop.
BoundedJavacRun run(const std::string& script, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  std::atomic<bool> stop{false};
  return run_bounded_controller_javac_stop_aware(shell(script), stop, rt::Deadline::after(bound));
}

TEST(HeadlessJpsBoundedJavac, RefusalsBeforeTheStart) {
  std::atomic<bool> stop{true};
  auto stopped = run_bounded_controller_javac_stop_aware(shell("exit 0"), stop, rt::Deadline::never());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().error, "standalone JPS preload was stopped before controller javac spawn");
  EXPECT_TRUE(stopped.error().settled);

  stop = false;
  // A deadline equal to the present moment already counts as passed, so no process is started.
  auto late = run_bounded_controller_javac_stop_aware(shell("exit 0"), stop, rt::Deadline::at(rt::Clock::now()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error, "JPS controller preparation exceeded its time bound before controller javac spawn");

  platform::SpawnRequest missing = shell("");
  missing.program = "/nonexistent/javac";
  auto unstartable = run_bounded_controller_javac_stop_aware(missing, stop, rt::Deadline::never());
  ASSERT_FALSE(unstartable);
  EXPECT_TRUE(unstartable.error().error.starts_with("cannot start JPS controller javac: "))
      << unstartable.error().error;
  EXPECT_TRUE(unstartable.error().settled);
}

TEST(HeadlessJpsBoundedJavac, AnyExitStatusIsAResultWithBothStreams) {
  auto failed = run("echo compiled; echo 'error: nope' >&2; exit 1");
  ASSERT_TRUE(failed) << failed.error().error;
  EXPECT_EQ(failed->stdout_text, "compiled\n");
  EXPECT_EQ(failed->stderr_text, "error: nope\n");
  EXPECT_TRUE(WIFEXITED(failed->exit_status));
  // The status is the raw wait status, in which exit code 1 is stored as 256 on Linux, so it has
  // to be unpacked before comparing.
  EXPECT_EQ(WEXITSTATUS(failed->exit_status), 1);
}

TEST(HeadlessJpsBoundedJavac, LargeOutputKeepsItsHeadAndTail) {
  // The script writes 1048576 + 3 = 1048579 bytes. Finding `aEND` after the marker shows that the
  // end of the stream is kept too, which a plain cut at the limit would lose.
  auto large = run("head -c 1048576 /dev/zero | tr '\\0' a; printf END");
  ASSERT_TRUE(large) << large.error().error;
  EXPECT_LE(large->stdout_text.size(), BOUNDED_JAVAC_OUTPUT_BYTES);
  EXPECT_NE(large->stdout_text.find(process::middle_output_marker), std::string::npos);
  EXPECT_TRUE(large->stdout_text.starts_with("aaaa"));
  EXPECT_TRUE(large->stdout_text.ends_with("aEND"));
}

TEST(HeadlessJpsBoundedJavac, PastTheDeadlineTheProcessIsSettledAndItsOutputJoined) {
  const auto started = rt::Clock::now();
  // With exec the shell itself becomes the sleep, so no child remains to hold the pipes open once
  // the process is ended.
  auto late = run("echo started; echo warming >&2; exec sleep 30", std::chrono::milliseconds(400));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error,
            "JPS controller javac exceeded its time bound; bounded JPS controller javac stdout:\nstarted\n; "
            "bounded JPS controller javac stderr:\nwarming\n");
  EXPECT_TRUE(late.error().settled);
  EXPECT_LT(rt::Clock::now() - started, std::chrono::seconds(10));
}

TEST(HeadlessJpsBoundedJavac, StopDuringTheRunSettles) {
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  auto stopped = run_bounded_controller_javac_stop_aware(shell("exec sleep 30"), stop, rt::Deadline::never());
  // The join comes before the first ASSERT because a failing ASSERT returns at once, and
  // destroying a joinable thread terminates the program.
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().error, "standalone JPS preload was stopped during controller javac");
  EXPECT_TRUE(stopped.error().settled);
}

TEST(HeadlessJpsBoundedJavac, AnExitWithItsPipesHeldOpenEndsAtTheFinishingDeadline) {
  const auto started = rt::Clock::now();
  // The background sleep inherits both pipes, so the readers see no end of file for 7 seconds
  // although the shell has exited with 0.
  auto held = run("sleep 7 & echo out; exit 0");
  const auto took = rt::Clock::now() - started;
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().error.starts_with(
      "JPS controller javac exited with status 0, but its bounded diagnostics could not be fully retained; "
      "JPS controller javac stdout reader did not finish before its bounded deadline"))
      << held.error().error;
  EXPECT_TRUE(held.error().settled);
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  // The upper limit lies below the 7 seconds of the sleep, which shows that the call gave up on
  // the pipes instead of waiting for them to close.
  EXPECT_LT(took, std::chrono::milliseconds(6900));
}

}  // namespace
}  // namespace velmora::headless_jps
