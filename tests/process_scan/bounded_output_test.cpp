/*
 * Runs short shell scripts through run_bounded_process_output() with a deadline and a byte limit
 * for each stream. A child that ends in time within both limits gives its output and exit code,
 * even when that code is not zero; an exceeded limit, a passed deadline or a failed start gives an
 * error. The scripts differ in how they end, flood or hold their pipes, so each outcome is reached
 * with a real process.
 */
#include "process_scan/bounded_output.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using velmora::process::CommandSpec;
using velmora::process_scan::run_bounded_process_output;

CommandSpec shell(const std::string& script) { return CommandSpec("/bin/sh").append_args({"-c", script}); }

std::string message_of(const velmora::VelmoraError& error) { return error.text(); }

TEST(BoundedOutput, ReturnsBothStreamsAndTheExitCode) {
  auto ran = run_bounded_process_output(shell("printf 'out\\n'; printf 'err' >&2; exit 3"), 5000ms, 64, 64);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_FALSE(ran->success());
  EXPECT_EQ(ran->stdout_bytes, "out\n");
  EXPECT_EQ(ran->stderr_bytes, "err");

  // Eight bytes against a limit of 8 pass, as does an empty stderr against 0: a limit is exceeded
  // only by the byte after it.
  auto exact = run_bounded_process_output(shell("printf 12345678"), 5000ms, 8, 0);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->stdout_bytes, "12345678");

  // The shell kills itself with a signal, so there is no exit status to report and -1 takes its
  // place.
  auto killed = run_bounded_process_output(shell("kill -9 $$"), 5000ms, 8, 8);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, -1);
}

TEST(BoundedOutput, OverLongStreamsAreDrainedThenFail) {
  // 4 MiB is far more than a pipe holds: the child finishes only because reading goes on.
  const auto started = std::chrono::steady_clock::now();
  auto out = run_bounded_process_output(shell("head -c 4194304 /dev/zero; exit 0"), 20000ms, 9, 64);
  ASSERT_FALSE(out);
  EXPECT_EQ(message_of(out.error()), "bounded process stdout exceeded its limit");
  // A reader that stopped at the limit would leave head blocked on a full pipe until the 20 s
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

  auto err = run_bounded_process_output(shell("head -c 100000 /dev/zero >&2"), 20000ms, 64, 1000);
  ASSERT_FALSE(err);
  EXPECT_EQ(message_of(err.error()), "bounded process stderr exceeded its limit");
}

TEST(BoundedOutput, HungChildIsKilledAtTheDeadline) {
  const auto started = std::chrono::steady_clock::now();
  // exec turns the shell itself into sleep, so no descendant is left holding the pipes after the
  // kill.
  auto hung = run_bounded_process_output(shell("printf ok; exec sleep 60"), 300ms, 64, 64);
  const auto spent = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(hung);
  EXPECT_EQ(message_of(hung.error()), "bounded process timed out");
  EXPECT_GE(spent, 300ms);
  EXPECT_LT(spent, 20s);

  // Too much output and then no end: the overflow is what is reported.
  auto flooded = run_bounded_process_output(shell("head -c 100000 /dev/zero; exec sleep 60"), 300ms, 64, 64);
  ASSERT_FALSE(flooded);
  EXPECT_EQ(message_of(flooded.error()), "bounded process stdout exceeded its limit");

  // The child exits, but a descendant keeps its output open: still bounded by the deadline.
  auto held = run_bounded_process_output(shell("sleep 3 & exit 0"), 300ms, 64, 64);
  // The background sleep inherits stdout and keeps it open for 3 s, ten times the deadline.
  ASSERT_FALSE(held);
  EXPECT_EQ(message_of(held.error()), "bounded process timed out");
}

TEST(BoundedOutput, StartFailureIsAnIoError) {
  auto missing = run_bounded_process_output(CommandSpec("/nonexistent/tool"), 1000ms, 8, 8);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().as<velmora::VelmoraError::Io>()) << missing.error().text();
}

}  // namespace
