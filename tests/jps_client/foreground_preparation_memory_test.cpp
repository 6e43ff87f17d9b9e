/*
 * Pins which memory observation a waiting build remembers and how the outcome of a timed-out wait
 * is worded.
 */
#include "jps_client/foreground_preparation_memory.hpp"

#include <gtest/gtest.h>

namespace velmora::headless_jps {
namespace {

TEST(ForegroundMemoryWait, RememberKeepsTheMoreSpecificObservation) {
  ForegroundMemoryWaitDiagnostic diagnostic;
  EXPECT_FALSE(diagnostic.observation());
  const std::string placeholder(kIncompleteMemoryObservation);
  // The exact text matters because remember() treats only this placeholder as less specific than
  // what it holds.
  ASSERT_EQ(placeholder.size(), 75u);
  diagnostic.remember(placeholder);  // nothing held: stored
  EXPECT_EQ(diagnostic.observation(), placeholder);
  diagnostic.remember("host has 812 MiB free; the claim needs 3328 MiB");
  diagnostic.remember(placeholder);  // held: kept
  EXPECT_EQ(diagnostic.observation(), "host has 812 MiB free; the claim needs 3328 MiB");
  // One trailing space makes the text 76 characters long, so it counts as a real observation and
  // replaces the held one.
  diagnostic.remember(placeholder + " ");  // not the exact text
  EXPECT_EQ(diagnostic.observation(), placeholder + " ");
  // An empty string is not the placeholder either: it overwrites, and observation() then holds an
  // empty text rather than no value.
  diagnostic.remember("");
  EXPECT_EQ(diagnostic.observation(), "");
}

TEST(ForegroundMemoryWait, TimeoutOutcome) {
  // The two parts are joined with no separator, so the second argument must bring its own leading
  // "; ".
  const auto outcome = memory_wait_timeout_before_jps_delivery(
      "short by 512 MiB", "; last foreground memory-reclamation diagnostic: no candidate");
  EXPECT_EQ(outcome.kind, HeadlessJpsBuildOutcome::Kind::Failed);
  EXPECT_EQ(outcome.reason,
            "standalone JPS Build memory admission did not become available before timeout; the READY broker was "
            "retained and no fallback was authorized: short by 512 MiB; last foreground memory-reclamation "
            "diagnostic: no candidate");
  EXPECT_EQ(outcome.stdout_text, "");
  EXPECT_FALSE(outcome.request_delivered);
  EXPECT_FALSE(outcome.memory_failure_kind);
  EXPECT_TRUE(memory_wait_timeout_before_jps_delivery("O", "").reason.ends_with("authorized: O"));
}

}  // namespace
}  // namespace velmora::headless_jps
