/*
 * Tests how a recorded process, a pid together with an instance id, is observed, bound and
 * stopped, using real child processes. Observation sorts a record into current, other instance,
 * absent or uninspectable, and settlement acts on that: it refuses, does nothing, or stops the
 * process. Children that have exited but are not yet reaped play the ended process, so the tests
 * control when a pid is given up.
 */
#include "jps_state/process_settlement.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/proc_stat.hpp"
#include "platform/process_instance_id.hpp"
#include "process_scan/verified_signal.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

using namespace std::chrono_literals;

// Must run before the child is reaped. If the instance id cannot be read, it becomes empty and the
// record no longer describes the process.
DurableProcessIdentity identity_of(pid_t pid) {
  return {static_cast<std::uint32_t>(pid), platform::current_process_instance_id(pid).value_or("")};
}

std::string settlement_failure(const Status& status) { return status ? "" : status.error().text(); }

// A binder that records whether settlement tried to reach the process at all.
struct CountingBinder {
  int calls = 0;
  ExactProcessBinder binder() {
    // The binder holds a pointer to this object, so the object must outlive it. The count goes up
    // before the real binder runs, so failed attempts are counted too.
    return [this](std::uint32_t pid, std::string_view id) {
      ++calls;
      return process_scan::verified_process_binder()(pid, id);
    };
  }
};

TEST(HeadlessJpsProcessSettlement, ObservationClassifiesByExactInstance) {
  testing::ScopedChild live({"sleep", "30"});
  const DurableProcessIdentity current = identity_of(live.pid());
  EXPECT_EQ(observe_durable_process(current), DurableProcessObservation::Current);
  // The pid is right and the id is not, so a reused pid is not mistaken for the recorded process.
  EXPECT_EQ(observe_durable_process({current.pid, std::string(64, '0')}), DurableProcessObservation::OtherInstance);
  // 2147483653 is 2^31 + 5, more than a signed 32-bit pid can hold. It is reported as
  // uninspectable, not as absent, so nobody concludes that the process has ended.
  EXPECT_EQ(observe_durable_process({2'147'483'653u, "x"}), DurableProcessObservation::Uninspectable);

  // A zombie still holds its pid and instance but has ended.
  testing::ScopedChild ended({"true"});
  // Safe to read even if the child has already finished, because it keeps its pid until reap() is
  // called.
  const DurableProcessIdentity zombie = identity_of(ended.pid());
  ASSERT_TRUE(ended.wait_exited());
  EXPECT_EQ(observe_durable_process(zombie), DurableProcessObservation::Absent);
  ASSERT_TRUE(ended.reap());
  EXPECT_EQ(observe_durable_process(zombie), DurableProcessObservation::Absent);
}

TEST(HeadlessJpsProcessSettlement, RefusalsSignalNothingAndAbsenceBindsNothing) {
  CountingBinder counting;
  testing::ScopedChild other({"sleep", "30"});
  EXPECT_EQ(settlement_failure(settle_exact_durable_process(
                "BuildMain", {static_cast<std::uint32_t>(other.pid()), "old"}, counting.binder())),
            "refusing recovery because recorded BuildMain pid " + std::to_string(other.pid()) +
                " belongs to another process instance");
  EXPECT_EQ(
      settlement_failure(settle_exact_durable_process("JPS controller", {2'147'483'653u, "x"}, counting.binder())),
      "refusing recovery because recorded JPS controller pid 2147483653 cannot be inspected exactly");
  testing::ScopedChild zombie({"true"});
  const DurableProcessIdentity ended = identity_of(zombie.pid());
  ASSERT_TRUE(zombie.wait_exited());
  EXPECT_TRUE(settle_exact_durable_process("BuildMain", ended, counting.binder()));
  // Covers all three calls above: two refusals and one process that had already ended, none of
  // which reached the binder.
  EXPECT_EQ(counting.calls, 0);
  EXPECT_EQ(observe_durable_process(identity_of(other.pid())), DurableProcessObservation::Current);
}

TEST(HeadlessJpsProcessSettlement, StopsTheExactInstancePolitelyThenByForce) {
  testing::ScopedChild polite({"sleep", "30"});
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      settle_exact_durable_process("BuildMain", identity_of(polite.pid()), process_scan::verified_process_binder()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // An ignored SIGTERM stays ignored across the exec.
  testing::ScopedChild stubborn({"sh", "-c", "trap '' TERM; exec sleep 30"});
  // Waits until the shell has become sleep, which proves that the trap is in place. A SIGTERM sent
  // earlier could end the shell and the test would see a polite stop.
  ASSERT_TRUE(testing::eventually([&] {
    const auto stat = platform::read_proc_stat(stubborn.pid());
    return stat && *stat && (*stat)->comm == "sleep";
  }));
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      settle_exact_durable_process("BuildMain", identity_of(stubborn.pid()), process_scan::verified_process_binder()));
  const auto took = std::chrono::steady_clock::now() - started;
  // Force may come only after a grace period of about five seconds. The bound is slightly lower to
  // allow for timer differences.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
}

TEST(HeadlessJpsProcessSettlement, AWaitPastItsDeadlineStillLooksOnce) {
  testing::ScopedChild child({"true"});
  const DurableProcessIdentity identity = identity_of(child.pid());
  auto capability = process_scan::verified_process_binder()(identity.pid, identity.process_instance_id);
  ASSERT_TRUE(capability) << capability.error();
  ASSERT_TRUE(child.wait_exited());
  // The deadline passed a second ago, so the exit is seen only if the process is checked before
  // the wait gives up.
  const auto exited =
      wait_for_bound_durable_process_exit(rt::Deadline::at(rt::Clock::now() - 1s), **capability, "BuildMain", identity);
  ASSERT_TRUE(exited);
  EXPECT_TRUE(*exited);
}

TEST(HeadlessJpsProcessSettlement, BindsASpawnedChildToItsExactIdentity) {
  platform::SpawnRequest request;
  request.program = "sleep";
  request.argv = {"sleep", "30"};
  request.env = platform::current_environment();
  auto child = platform::spawn(request);
  ASSERT_TRUE(child);
  // The child is killed right after binding and before the assertion, so a failure here does not
  // leave it running.
  const auto bound = bind_spawned_child_identity(*child, "BuildMain");
  ::kill(child->pid, SIGKILL);
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->pid, static_cast<std::uint32_t>(child->pid));
  EXPECT_EQ(bound->process_instance_id, platform::current_process_instance_id(child->pid));
  // Collects the killed child through its pidfd, so no zombie remains.
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(child->pidfd.get()), &info, WEXITED);

  platform::SpawnedChild invalid;
  // Zero names no single process: passed to kill(), it would address the caller's whole process
  // group.
  invalid.pid = 0;
  EXPECT_EQ(bind_spawned_child_identity(invalid, "BuildMain").error().text(), "BuildMain PID is invalid");
}

}  // namespace
}  // namespace velmora::headless_jps
