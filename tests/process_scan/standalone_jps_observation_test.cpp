/*
 * Checks how readings of the process table become one stable observation, and which process ids
 * count as relevant in it. Outside a batch scope a call takes two readings and keeps nothing.
 * Inside a scope the first call leaves a batch in a shared slot; later calls compare one reading
 * with it, or take two when the batch disagrees or is too old. The tests follow this through a
 * counting source and by altering the batch in the slot between calls.
 */
#include "process_scan/standalone_jps_observation.hpp"

#include <gtest/gtest.h>

#include "process_scan/instance_id.hpp"
#include "process_scan/jps_processes.hpp"
#include "process_scan/observer_batch.hpp"
#include "process_scan/ps_observation.hpp"
#include "support/fake_java.hpp"

namespace velmora::process_scan {
namespace {

using namespace std::chrono_literals;
using observer_batch::SlotLease;

TEST(StandaloneJpsRelevantPids, IdeAndJavaRowsWithTheirAncestors) {
  ProcessObservation observation;
  // Records the row and its parent link together, since the walk to the ancestors goes through
  // `parents`, not through the rows.
  const auto add = [&](std::uint32_t pid, std::uint32_t parent, std::string executable, std::string command) {
    observation.rows.push_back({pid, std::nullopt, std::move(executable), std::move(command)});
    observation.parents[pid] = parent;
  };
  // Parent 0 has no row of its own and does not appear in the result.
  add(1, 0, "/sbin/init", "/sbin/init");
  add(5, 1, "bash", "bash");
  add(10, 5, "/jdk/bin/java", "/jdk/bin/java -cp x Main");
  // A Java path inside a shell's command counts, whatever its case; the next row shows the same
  // for JAVA.EXE.
  add(11, 5, "sh", "sh -c exec /opt/JDK/BIN/JAVA -version");
  add(12, 5, "env", "env JAVA.EXE x");
  add(13, 5, "/opt/Studio.app/Contents/MacOS/idea", "/opt/Studio.app/Contents/MacOS/idea");
  // The word java among the arguments of `ps` does not make it relevant, and neither does having
  // the Java process 10 as its parent: the walk goes up, not down.
  add(20, 10, "ps", "ps -axo pid=,ppid=,etime=,args= java");
  add(21, 5, "sleep", "sleep 30");
  // 1 and 5 are here purely as ancestors.
  EXPECT_EQ(standalone_jps_observation_relevant_pids(observation), (std::set<std::uint32_t>{1, 5, 10, 11, 12, 13}));

  // Sixteen ancestors at most; a cycle ends the walk.
  ProcessObservation deep;
  deep.rows.push_back({100, std::nullopt, "java", "java Main"});
  // A chain from 100 up to 130. Sixteen steps from 100 end at 116, so the wanted set has seventeen
  // ids. The ancestors have no rows, and their parent links suffice.
  for (std::uint32_t pid = 100; pid < 130; ++pid) deep.parents[pid] = pid + 1;
  std::set<std::uint32_t> want;
  for (std::uint32_t pid = 100; pid <= 116; ++pid) want.insert(pid);
  EXPECT_EQ(standalone_jps_observation_relevant_pids(deep), want);
  deep.parents = {{100, 101}, {101, 100}};
  EXPECT_EQ(standalone_jps_observation_relevant_pids(deep), (std::set<std::uint32_t>{100, 101}));
}

// Runs a real child process from a fake JDK. The members depend on one another in order: `java`
// needs `jdk`, and `pid` and `identity` need the running child.
class StableStandaloneJpsObservationTest : public ::testing::Test {
 protected:
  testing::FakeJdk jdk;
  testing::ReportingChild java{testing::java_argv(jdk, {"-cp", "x.jar", "org.example.Main"}), {}};
  std::uint32_t pid = static_cast<std::uint32_t>(java.pid());
  // Becomes empty if the identity cannot be read, in which case the comparisons with a real
  // identity fail.
  std::string identity = current_raw_process_identity(java.pid()).value_or("");
};

TEST_F(StableStandaloneJpsObservationTest, OutsideAScopeEveryCallObservesTwice) {
  const auto stable = collect_stable_standalone_jps_observation();
  ASSERT_TRUE(stable) << stable.error().text();
  EXPECT_TRUE(stable->complete);
  EXPECT_TRUE(stable->relevant_pids.contains(pid));
  EXPECT_TRUE(stable->relevant_pids.contains(static_cast<std::uint32_t>(::getpid())));  // its parent
  EXPECT_EQ(stable->start_identities.at(pid), identity);
  // Outside a scope the slot reads as taken, so no batch is left behind for a later call.
  EXPECT_TRUE(std::holds_alternative<observer_batch::Taken>(observer_batch::peek_slot()));
}

TEST_F(StableStandaloneJpsObservationTest, AProcessThatEndsBetweenTheObservationsLosesItsIdentity) {
  int calls = 0;
  const auto stable = collect_stable_standalone_jps_observation([&] {
    // The first reading still shows the child; it ends just before the second. The observation
    // stays complete, and the child merely has no start identity in it.
    if (++calls == 2) java.end();
    return collect_process_observation();
  });
  ASSERT_TRUE(stable);
  EXPECT_TRUE(stable->complete);
  EXPECT_FALSE(stable->start_identities.contains(pid));
}

TEST_F(StableStandaloneJpsObservationTest, InsideAScopeLaterCallsCompareWithTheBatch) {
  // The batch is compared over this test's own processes: Java processes of tests running in
  // parallel come and go and would make a batch disagree.
  const ObservationSource own = testing::own_observation({java.pid(), ::getpid()});
  with_observer_ownership_batch([&] {
    int observations = 0;
    // Counts the readings, which is how the test tells a comparison with the batch (one) from a
    // new pair (two).
    const ObservationSource counted = [&] {
      ++observations;
      return own();
    };
    const auto first = collect_stable_standalone_jps_observation(counted);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->complete);
    EXPECT_EQ(observations, 2);
    EXPECT_EQ(first->start_identities.at(pid), identity);
    ASSERT_TRUE(std::holds_alternative<observer_batch::Batch>(observer_batch::peek_slot()));

    const auto second = collect_stable_standalone_jps_observation(counted);
    ASSERT_TRUE(second);
    // One reading checked against the batch is not reported as complete, though it still gives the
    // identities.
    EXPECT_FALSE(second->complete);
    EXPECT_EQ(observations, 3);
    EXPECT_EQ(second->start_identities.at(pid), identity);

    // A batch that disagrees about a relevant process is replaced by two fresh observations.
    {
      // The lease is confined to this block, so it has ended before the next call needs the slot.
      SlotLease lease = SlotLease::take();
      observer_batch::Batch changed = *lease.batch();
      // An identity the running child cannot have, so the next reading must disagree with the
      // batch.
      changed.start_identities[pid] = "linux:another-boot:1";
      lease.store(std::move(changed));
    }
    const auto refreshed = collect_stable_standalone_jps_observation(counted);
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE(refreshed->complete);
    // Three readings so far plus a new pair.
    EXPECT_EQ(observations, 5);
    EXPECT_EQ(refreshed->start_identities.at(pid), identity);

    // So is a batch opened more than three seconds ago.
    {
      SlotLease lease = SlotLease::take();
      observer_batch::Batch aged = *lease.batch();
      // Moving the opening time back puts the batch just past its limit without any waiting.
      aged.opened_at -= 3100ms;
      lease.store(std::move(aged));
    }
    const auto renewed = collect_stable_standalone_jps_observation(counted);
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(renewed->complete);
    EXPECT_EQ(observations, 7);
  });
}

TEST_F(StableStandaloneJpsObservationTest, ObservationErrorsAreReturned) {
  // The return type is spelled out because the body returns an error, from which the lambda would
  // otherwise take its type.
  const ObservationSource failing = []() -> Result<ProcessObservation> {
    return VelmoraError::message("observation failed");
  };
  const auto outside = collect_stable_standalone_jps_observation(failing);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "observation failed");
  with_observer_ownership_batch([&] {
    const auto inside = collect_stable_standalone_jps_observation(failing);
    ASSERT_FALSE(inside);
    // A failed first call leaves the slot empty, so a later call in the scope finds no half-made
    // batch.
    EXPECT_TRUE(std::holds_alternative<observer_batch::Empty>(observer_batch::peek_slot()));
  });
}

}  // namespace
}  // namespace velmora::process_scan
