/*
 * Tests how a child process is brought to an end by the process that started it. Settling reaps a
 * child that has already exited, and kills a running one only if its recorded identity, pid and
 * process instance, matches. The outcome is either the wait status or a reason why the child was
 * left alone. The last test covers session ids and the joining of reasons.
 */
#include "jps_state/owned_child_settlement.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <set>

#include "platform/process_instance_id.hpp"

namespace velmora::headless_jps {
namespace {

// Sleeps for 30 seconds, far longer than the 5 seconds allowed for settling, so when it ends early
// the cause is a signal.
platform::SpawnedChild sleeper() {
  platform::SpawnRequest request;
  request.program = "/bin/sleep";
  request.argv = {"sleep", "30"};
  request.out = platform::Stdio::null();
  request.err = platform::Stdio::null();
  auto child = platform::spawn(request);
  if (!child) throw std::runtime_error(child.error().text());
  return std::move(*child);
}

// The instance id goes with the pid because a pid can be reused by a later process.
DurableProcessIdentity identity_of(const platform::SpawnedChild& child) {
  return {static_cast<std::uint32_t>(child.pid), platform::current_process_instance_id(child.pid).value_or("")};
}

// A deadline that has passed by the time it is used, so the settlement gives the child no time to
// exit by itself.
rt::Deadline now() { return rt::Deadline::at(rt::Clock::now()); }

TEST(HeadlessJpsOwnedChildSettlement, AnExactChildIsKilledAndReaped) {
  platform::SpawnedChild child = sleeper();
  const auto outcome =
      settle_exact_owned_child(child, identity_of(child), "JPS controller javac", now(), std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<OwnedChildReaped>(outcome));
  const int status = std::get<OwnedChildReaped>(outcome).exit_status;
  // The exit status is the raw value from wait, so it has to be taken apart with the W macros.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(HeadlessJpsOwnedChildSettlement, AnExitedChildIsOnlyReaped) {
  platform::SpawnRequest request;
  request.program = "/bin/sh";
  request.argv = {"sh", "-c", "exit 3"};
  auto child = platform::spawn(request);
  ASSERT_TRUE(child);
  ::usleep(200'000);
  // No identity is given and the child is still reaped: by now it has exited, so no signal is
  // needed.
  const auto outcome = settle_exact_owned_child(*child, std::nullopt, "BuildMain", now(), std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<OwnedChildReaped>(outcome));
  EXPECT_EQ(WEXITSTATUS(std::get<OwnedChildReaped>(outcome).exit_status), 3);
}

TEST(HeadlessJpsOwnedChildSettlement, WithoutAProvedIdentityNothingIsSignalled) {
  platform::SpawnedChild child = sleeper();
  auto outcome = settle_exact_owned_child(child, std::nullopt, "JPS controller javac", now(), std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<OwnedChildUnsettled>(outcome));
  EXPECT_EQ(std::get<OwnedChildUnsettled>(outcome).reason,
            "refusing to signal JPS controller javac because its exact durable process identity is unavailable");

  DurableProcessIdentity other = identity_of(child);
  // Right pid, wrong instance: this is what a record looks like after its pid went to another
  // process.
  other.process_instance_id = std::string(64, '0');
  outcome = settle_exact_owned_child(child, other, "JPS controller", rt::Deadline::after(std::chrono::milliseconds(50)),
                                     std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<OwnedChildUnsettled>(outcome));
  EXPECT_EQ(std::get<OwnedChildUnsettled>(outcome).reason, "refusing to settle recorded JPS controller pid " +
                                                               std::to_string(child.pid) +
                                                               " because it belongs to another process instance");
  // Signal 0 delivers nothing and only tests that the pid exists.
  EXPECT_EQ(::kill(child.pid, 0), 0);  // still running

  // Ends the sleeper, and shows that a refusal does not prevent a later attempt with the right
  // identity.
  outcome = settle_exact_owned_child(child, identity_of(child), "JPS controller", now(), std::chrono::seconds(5));
  EXPECT_TRUE(std::holds_alternative<OwnedChildReaped>(outcome));
}

TEST(HeadlessJpsExecutionSession, IdsArePositiveSixtyThreeBitValuesAndReasonsJoin) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t id = fresh_execution_session_id();
    EXPECT_GE(id, 1u);
    // 2^63-1, so an id also fits a signed 64-bit integer, and 0 is excluded by the check above.
    EXPECT_LE(id, 0x7FFF'FFFF'FFFF'FFFFull);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(combine_reason("first", "second"), "first; second");
  // Without a second reason, no separator is added.
  EXPECT_EQ(combine_reason("first", std::nullopt), "first");
}

}  // namespace
}  // namespace velmora::headless_jps
