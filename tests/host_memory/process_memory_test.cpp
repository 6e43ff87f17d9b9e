/*
 * Measures real child processes through the exact-process and process-group snapshot calls, which
 * take a pid together with an instance id so that a reused pid can be told apart. Children running
 * memory_hog give a known lower bound on resident memory, and the tests poll until the reading
 * reaches it. Three outcomes are kept apart: a snapshot, an empty optional for a process that is
 * gone, and an error for malformed or mismatched arguments. Killing and reaping are separate
 * steps, because a killed child stays a zombie until it is reaped.
 */
#include <unistd.h>

#include "host_memory/host_memory.hpp"
#include "platform/proc_group.hpp"
#include "process/supervised_identity.hpp"
#include "process_scan/instance_id.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::host_memory {
namespace {

constexpr std::uint64_t mib = 1024 * 1024;

std::string hog() { return testing::helper_path("memory_hog").string(); }

// A failed lookup becomes an empty string, which the snapshot calls refuse as malformed, so it
// cannot pass for a process that is gone.
std::string instance_of(pid_t pid) { return process_scan::current_process_instance_id(pid).value_or(""); }

// Call only with an Io error; the variant is dereferenced without a check.
IoError io_error(const VelmoraError& e) { return e.as<VelmoraError::Io>()->error; }

TEST(ExactProcessSnapshot, ReadsTheResidentMemoryOfALiveInstance) {
  testing::ScopedChild child({hog(), "48"});
  const auto instance = instance_of(child.pid());
  ASSERT_FALSE(instance.empty());
  EXPECT_EQ(exact_process_instance_is_current(child.pid(), instance).value(), true);
  std::optional<ProcessMemorySnapshot> snapshot;
  // The child may not have started the helper or touched all its pages yet, so low readings are
  // retried. The last reading is kept for the checks below.
  ASSERT_TRUE(testing::eventually([&] {
    auto reading = exact_process_snapshot(static_cast<std::uint32_t>(child.pid()), instance);
    if (!reading || !*reading) return false;
    snapshot = *reading;
    return snapshot->physical_bytes >= 48 * mib;
  }));
  // A loose ceiling that still catches a wrong unit: 48 MiB scaled up by 1024 would read as 48
  // GiB.
  EXPECT_LT(snapshot->physical_bytes, 1024 * mib);
  ASSERT_TRUE(snapshot->lifetime_peak_bytes.has_value());
  EXPECT_GE(*snapshot->lifetime_peak_bytes, snapshot->physical_bytes);
  EXPECT_FALSE(snapshot->private_commit_bytes.has_value());
  EXPECT_EQ(snapshot->physical_metric, PhysicalMemoryMetric::PhysicalFootprint);
}

TEST(ExactProcessSnapshot, RefusesMalformedArgumentsAndReusedOrUnreadablePids) {
  // Each pair breaks one rule only: the first has a zero pid, the second an empty instance id.
  for (auto [pid, instance] : {std::pair<std::uint32_t, std::string>{0, "x"}, {1, ""}}) {
    auto refused = exact_process_snapshot(pid, instance);
    ASSERT_FALSE(refused);
    EXPECT_EQ(io_error(refused.error()).kind, IoKind::invalid_input);
    EXPECT_EQ(io_error(refused.error()).text(),
              "exact process memory snapshot requires a non-zero PID and process instance id");
  }

  // 2147483648 is 2^31, one more than a signed 32-bit pid can hold. Here it is reported as an
  // unavailable instance, not as invalid input.
  auto out_of_range = exact_process_snapshot(2147483648u, "x");
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(io_error(out_of_range.error()).kind, IoKind::other);
  EXPECT_EQ(io_error(out_of_range.error()).text(),
            "the exact process instance for memory-observation PID 2147483648 is unavailable");

  testing::ScopedChild child({"sleep", "30"});
  // The pid is alive but the id was built from another start identity, so the call must report
  // reuse and not return the memory of the wrong process.
  const std::string stale = process_scan::opaque_process_instance_id(child.pid(), "linux:earlier-boot:1");
  auto reused = exact_process_snapshot(static_cast<std::uint32_t>(child.pid()), stale);
  ASSERT_FALSE(reused);
  EXPECT_EQ(io_error(reused.error()).kind, IoKind::invalid_data);
  EXPECT_EQ(io_error(reused.error()).text(),
            "memory-observation PID " + std::to_string(child.pid()) + " was reused by another process instance");
}

TEST(ExactProcessSnapshot, ZombieReadsAsNoMemoryAndAReapedProcessAsNone) {
  testing::ScopedChild child({hog(), "8"});
  const auto instance = instance_of(child.pid());
  ASSERT_FALSE(instance.empty());
  child.kill_all();
  // Waits for the exit without reaping, so the pid still belongs to the zombie. The zombie checks
  // must therefore come before reap() below.
  ASSERT_TRUE(child.wait_exited());
  auto zombie = exact_process_snapshot(static_cast<std::uint32_t>(child.pid()), instance);
  ASSERT_TRUE(zombie) << zombie.error().text();
  // A zombie gives a snapshot with zero bytes and no peak, while a reaped process gives no
  // snapshot at all.
  ASSERT_TRUE(zombie->has_value());
  EXPECT_EQ((*zombie)->physical_bytes, 0u);
  EXPECT_FALSE((*zombie)->lifetime_peak_bytes.has_value());

  const pid_t pid = child.pid();
  ASSERT_TRUE(child.reap());
  EXPECT_EQ(exact_process_instance_is_current(pid, instance).value(), false);
  auto gone = exact_process_snapshot(static_cast<std::uint32_t>(pid), instance);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

Result<std::optional<ProcessMemorySnapshot>> group_snapshot(pid_t leader, const std::string& instance) {
  const auto pid = static_cast<std::uint32_t>(leader);
  // The leader's pid fills all three numeric fields, since an identity whose session or group
  // differs from the leader is refused as malformed.
  return supervised_process_group_snapshot(process::SupervisedProcessIdentity{instance, pid, pid, pid});
}

TEST(GroupSnapshot, SumsLiveMembersAndLeavesThePeakOutWithAZombie) {
  // Leader: an 8 MiB hog (after exec) that never reaps its children: one zombie (`true`)
  // and one live 16 MiB hog.
  testing::ScopedChild leader({"sh", "-c", "true & '" + hog() + "' 16 & exec '" + hog() + "' 8"}, true);
  ASSERT_TRUE(testing::eventually([&] {
    auto members = platform::process_group_members(leader.pid());
    // The three members are the leader, the live 16 MiB hog and the unreaped `true`. The name
    // check waits for the exec, before which the leader is still sh.
    return members && members->size() == 3 && (*members)[0].comm == "memory_hog";
  }));
  const auto instance = instance_of(leader.pid());
  std::optional<ProcessMemorySnapshot> snapshot;
  ASSERT_TRUE(testing::eventually([&] {
    auto reading = group_snapshot(leader.pid(), instance);
    if (!reading || !*reading) return false;
    snapshot = *reading;
    // 8 MiB of the leader plus 16 MiB of its child; the zombie adds nothing.
    return snapshot->physical_bytes >= 24 * mib;
  }));
  EXPECT_LT(snapshot->physical_bytes, 1024 * mib);
  // The zombie has no peak of its own, so the sum over the group would be incomplete and is left
  // out.
  EXPECT_FALSE(snapshot->lifetime_peak_bytes.has_value());
  EXPECT_FALSE(snapshot->private_commit_bytes.has_value());
}

TEST(GroupSnapshot, GroupWithoutZombiesHasALifetimePeak) {
  // exec keeps the shell's pid, so the 8 MiB hog becomes the group leader with the 16 MiB hog as
  // its child.
  testing::ScopedChild leader({"sh", "-c", "'" + hog() + "' 16 & exec '" + hog() + "' 8"}, true);
  const auto instance = [&] {
    std::string id;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
    // string. On a timeout the id stays empty and the snapshot polling below fails.
    EXPECT_TRUE(testing::eventually([&] {
      auto members = platform::process_group_members(leader.pid());
      if (!members || members->size() != 2 || (*members)[0].comm != "memory_hog") return false;
      id = instance_of(leader.pid());
      return true;
    }));
    return id;
  }();
  std::optional<ProcessMemorySnapshot> snapshot;
  ASSERT_TRUE(testing::eventually([&] {
    auto reading = group_snapshot(leader.pid(), instance);
    if (!reading || !*reading) return false;
    snapshot = *reading;
    return snapshot->physical_bytes >= 24 * mib;
  }));
  ASSERT_TRUE(snapshot->lifetime_peak_bytes.has_value());
  EXPECT_GE(*snapshot->lifetime_peak_bytes, snapshot->physical_bytes);
}

TEST(GroupSnapshot, LeaderGoneGivesNone) {
  testing::ScopedChild leader({"sleep", "30"}, true);
  const auto instance = instance_of(leader.pid());
  const pid_t pid = leader.pid();
  leader.kill_all();
  // Reaping removes the zombie, which would otherwise still be found under this pid.
  ASSERT_TRUE(leader.reap());
  auto gone = group_snapshot(pid, instance);
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_FALSE(gone->has_value());
}

TEST(GroupSnapshot, RefusesMalformedIdentities) {
  const std::string range = "supervised process-group leader PID exceeds the native identifier range";
  const std::string malformed = "supervised process-group memory identity is malformed";
  struct Case {
    std::uint32_t pid;
    std::string instance;
    std::int32_t session;
    std::int32_t group;
    std::string message;
  };
  // The first row also has a session and group that differ from the pid, so it shows that the
  // range check comes before the malformed check. Each later row has a single fault: zero pid,
  // empty id, wrong session, wrong group.
  const Case cases[] = {
      {2147483648u, "x", 0, 0, range}, {0, "x", 0, 0, malformed},      {100, "", 100, 100, malformed},
      {100, "x", 99, 100, malformed},  {100, "x", 100, 99, malformed},
  };
  for (const auto& c : cases) {
    auto refused = supervised_process_group_snapshot(c.pid, c.instance, c.session, c.group);
    ASSERT_FALSE(refused);
    EXPECT_EQ(io_error(refused.error()).kind, IoKind::invalid_input);
    EXPECT_EQ(io_error(refused.error()).text(), c.message);
  }
  // 0x80000064 is 2^31 + 100, so it must not be cut down to 100 and match the leader. The range
  // message is for the leader's pid; a group out of range counts as malformed.
  auto recorded_group =
      supervised_process_group_snapshot(process::SupervisedProcessIdentity{"x", 100, 100, 0x80000064u});
  ASSERT_FALSE(recorded_group);
  EXPECT_EQ(io_error(recorded_group.error()).text(), malformed);
}

}  // namespace
}  // namespace velmora::host_memory
