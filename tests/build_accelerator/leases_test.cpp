/*
 * Exercises the locks and the fence that keep two Builds of one project apart, with real child
 * processes, signals and files. A Build takes a lease, prepares a fence, starts its wrapper behind
 * a gate, binds the wrapper into the fence while it waits, and clears the fence when the run is
 * over. Most tests break off somewhere in that order and then ask for a new lease. A leftover
 * fence may be removed only when the processes it concerns are proved gone; otherwise it blocks
 * the lease and stays unchanged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "build_accelerator/fence.hpp"
#include "build_accelerator/locks.hpp"
#include "jps_state/broker_paths.hpp"
#include "platform/account.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process_instance_id.hpp"
#include "process/exec_gate.hpp"
#include "process/gated_run.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_java.hpp"
#include "support/pipes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::build_accelerator {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A home of its own gives each test separate lock files and a separate fence, so tests do not
// block one another through them.
struct Project {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path root = testing::write_build_project(dir / "project");
  Project() { fs::create_directory(home); }

  BuildAcceleratorContext context() const { return *resolve_context(root, home); }
  // The fence carries the project id in its name and lies in the lock directory, which is how the
  // next lease for the same project finds it.
  fs::path fence_file() const {
    return home / ".velmora/velmora-build-accelerator-locks" / (context().project_id + ".pending.json");
  }
  // Writes a prepared fence naming this owner, as a Build killed before it bound its wrapper leaves it.
  std::string write_prepared_fence(std::uint32_t owner_pid, const std::string& owner_instance) const {
    // The phase is left at its default, and no wrapper is named.
    BuildExecutionFence prepared;
    prepared.project_root_id = context().project_id;
    prepared.owner_pid = owner_pid;
    prepared.owner_process_instance_id = owner_instance;
    fs::create_directories(fence_file().parent_path());
    // New directories follow the umask, so the lock directory is set to owner-only access here,
    // the mode a lease gives it.
    fs::permissions(fence_file().parent_path(), fs::perms::owner_all);
    const std::string bytes = encode_build_execution_fence(prepared);
    testing::write_file(fence_file(), bytes, 0600);
    return bytes;
  }
  Result<std::optional<BuildAcceleratorBuildLease>> acquire() const {
    return acquire_build_accelerator_lease_with_cancellation(root, std::nullopt, home);
  }
};

const std::string kIndeterminate =
    "Build Accelerator is blocked by an indeterminate prepared external Build; the wrapper identity was never "
    "committed, so automatic recovery fails closed";

// A program that leaves a trace if it ever runs.
process::CommandSpec touching(const fs::path& trace) {
  // The word after the script becomes `$0` and the path becomes `$1`, so a path with spaces
  // reaches touch unchanged.
  return process::CommandSpec("/bin/sh").arg("-c").arg("touch \"$1\"").arg("sh").arg(trace.string());
}

// Whether `pid` is gone or ended, waiting up to ten seconds.
bool ends_within_ten_seconds(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // No entry means that the process was reaped, and a zombie counts as ended. A failed read
    // proves neither and is tried again until the deadline.
    const auto stat = platform::read_proc_stat(pid);
    if (stat && (!*stat || (*stat)->has_ended())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(BuildAcceleratorLeases, OperationLeaseExcludesAndHonoursTheMarker) {
  Project p;
  auto first = acquire_build_accelerator_operation_lease(p.root, std::nullopt, p.home);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().text());
  EXPECT_TRUE((*first)->require_project_root(p.root, p.home));
  const auto mode = fs::status(p.home / ".velmora/velmora-build-accelerator-locks").permissions() & fs::perms::all;
  EXPECT_EQ(mode, fs::perms::owner_all);

  const fs::path marker = p.dir / "cancel";
  testing::write_file(marker, "");
  // The first lease is still held at this point, so the marker has to end the request instead of
  // the lock becoming free.
  const auto cancelled = acquire_build_accelerator_operation_lease(p.root, marker, p.home);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->has_value()) << "a requested cancellation gives no lease, not an error";

  const auto context = resolve_context(p.root, p.home);
  ASSERT_TRUE(context);
  // The operation lease holds the lock of this name, so trying it directly shows whether the lease
  // really excludes others.
  const auto busy = BuildAcceleratorLock::try_acquire_named(*context, "operation.lock");
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value()) << "the held lease excludes a second holder in the same process";
}

TEST(BuildAcceleratorLeases, AnOperationLeaseIsTriedOnceWithoutWaiting) {
  Project p;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lease = try_acquire_build_accelerator_operation_lease(p.root, p.home);
    // Reports to the parent once the attempt is over. Without this signal the parent could try
    // first and take the lock itself.
    const char byte = lease && *lease ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  // The parent has closed its write end, so the read returns zero bytes if the child dies early,
  // rather than waiting for ever.
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, 'y');

  // Answered while the holder still lives: a waiting form would not return at all.
  const auto busy = try_acquire_build_accelerator_operation_lease(p.root, p.home);
  ASSERT_TRUE(busy) << busy.error().text();
  EXPECT_FALSE(busy->has_value()) << "another process holds the operation lock";

  ::kill(holder, SIGKILL);
  // Waiting for the child ensures that its descriptors are closed, and the lock with them, before
  // the next attempt.
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  auto taken = try_acquire_build_accelerator_operation_lease(p.root, p.home);
  ASSERT_TRUE(taken && *taken) << (taken ? "still held" : taken.error().text());
  EXPECT_TRUE((*taken)->require_project_root(p.root, p.home));

  // A root that does not exist is an error, unlike a busy lock, which is a success without a
  // value.
  EXPECT_FALSE(try_acquire_build_accelerator_operation_lease(p.dir / "missing", p.home));
}

TEST(BuildAcceleratorLeases, FenceIsPreparedBoundClearedAndRecoveredOnlyWhenProvedGone) {
  Project p;
  auto lease = acquire_build_accelerator_lease_with_cancellation_before(p.root, std::nullopt, std::nullopt, p.home);
  ASSERT_TRUE(lease && *lease) << (lease ? "" : lease.error().text());
  ASSERT_TRUE((*lease)->prepare_external_execution());
  // A lease has room for one external execution at a time: the second call meets the fence written
  // by the first, whose owner is this very process.
  EXPECT_EQ((*lease)->prepare_external_execution().error().text(),
            "Build Accelerator is blocked by an unfinished ExternalPrepared broker fence owned by process " +
                std::to_string(::getpid()));
  // Checking the plan meets the same fence and gives the same refusal.
  EXPECT_EQ(validate_build_accelerator_lease_plan(p.root, p.home).error().text(),
            "Build Accelerator is blocked by an unfinished ExternalPrepared broker fence owned by process " +
                std::to_string(::getpid()));
  // Dropping the lease frees the lock but does not clear the fence, so the next request gets past
  // the lock and is stopped by the fence.
  lease->reset();

  // A prepared fence left behind blocks every later lease and is preserved.
  const auto blocked = acquire_build_accelerator_lease_with_cancellation(p.root, std::nullopt, p.home);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("Build Accelerator is blocked by an indeterminate prepared external"));

  // A running fence whose wrapper and group are gone is settled on the next acquisition.
  const auto context = *resolve_context(p.root, p.home);
  const auto fence_file = p.home / ".velmora/velmora-build-accelerator-locks" / (context.project_id + ".pending.json");
  // Once the child is reaped its pid stands for a process that is gone, and the fence below uses
  // it for the wrapper, the session and the group.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  // Unlike a prepared fence, a running one names its wrapper, so recovery has an identity whose
  // end it can prove.
  BuildExecutionFence running;
  running.project_root_id = context.project_id;
  running.owner_pid = 1;
  running.owner_process_instance_id = "owner";
  running.phase = BuildExecutionFencePhase::ExternalRunning;
  running.wrapper_pid = static_cast<std::uint32_t>(gone);
  running.wrapper_process_instance_id = "gone-instance";
  running.wrapper_session_id = gone;
  running.wrapper_process_group_id = gone;
  testing::write_file(fence_file, encode_build_execution_fence(running), 0600);
  auto recovered = acquire_build_accelerator_lease_with_cancellation(p.root, std::nullopt, p.home);
  ASSERT_TRUE(recovered && *recovered) << (recovered ? "" : recovered.error().text());
  EXPECT_FALSE(fs::exists(fence_file));

  // A malformed fence is refused and kept byte for byte.
  recovered->reset();
  // The previous lease was dropped first because its lock would exclude this process too. A fence
  // that cannot be decoded proves nothing about a wrapper, so it is kept for inspection.
  testing::write_file(fence_file, "{\"schema_version\":1}", 0600);
  const auto malformed = acquire_build_accelerator_lease_with_cancellation(p.root, std::nullopt, p.home);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().text().starts_with("Build Accelerator broker fence is malformed and was preserved: "));
  EXPECT_EQ(testing::read_file(fence_file), "{\"schema_version\":1}");
}

TEST(BuildAcceleratorLeases, APreparedFenceIsRecoveredOnlyOnceItsOwnerIsProvedGone) {
  // Recovery looks for waiting gate wrappers machine-wide: another test's wrapper would keep it closed.
  if (!testing::inside_private_pid_namespace()) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private pid namespace needs root";
    // Runs the test again inside the namespace, where only its own processes are visible; the
    // outer run ends here.
    testing::rerun_in_private_pid_namespace();
    return;
  }
  const pid_t absent = ::fork();
  if (absent == 0) ::_exit(0);
  ::waitpid(absent, nullptr, 0);
  // A zombie keeps its process instance until it is reaped.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  const auto zombie_instance = platform::current_process_instance_id(zombie);
  ASSERT_TRUE(zombie_instance);
  // The child may still be running at this point. Waiting until it has ended keeps the last case
  // from meeting a live owner.
  ASSERT_TRUE(ends_within_ten_seconds(zombie));
  const auto self = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char* name;
    std::uint32_t owner_pid;
    std::string owner_instance;
    bool recovered;
  };
  // An owner is identified by pid and instance together. The third case pairs the pid of this live
  // process with a different instance, so a check of the pid alone would take the owner for
  // running.
  const std::vector<Case> cases = {
      {"owner still running", self, *platform::current_process_instance_id(::getpid()), false},
      {"owner absent", static_cast<std::uint32_t>(absent), "gone-instance", true},
      {"owner pid now another process instance", self, "an-earlier-instance", true},
      {"owner ended, not yet reaped", static_cast<std::uint32_t>(zombie), *zombie_instance, true},
  };
  for (const auto& c : cases) {
    // A fresh project for each case keeps a fence or lock of one case away from the next.
    Project p;
    const std::string bytes = p.write_prepared_fence(c.owner_pid, c.owner_instance);
    auto lease = p.acquire();
    if (c.recovered) {
      ASSERT_TRUE(lease && *lease) << c.name << ": " << (lease ? "" : lease.error().text());
      EXPECT_FALSE(fs::exists(p.fence_file())) << c.name;
      EXPECT_FALSE((*lease)->fence()) << c.name;
    } else {
      // Refusal has to leave the fence byte for byte, so that the evidence about the unfinished
      // Build survives.
      ASSERT_FALSE(lease) << c.name;
      EXPECT_EQ(lease.error().text(), kIndeterminate) << c.name;
      EXPECT_EQ(testing::read_file(p.fence_file()), bytes) << c.name;
    }
  }
  ::waitpid(zombie, nullptr, 0);
}

TEST(BuildAcceleratorLeases, APreparedFenceOfAGoneOwnerFailsClosedWhileAWrapperStillWaitsAtItsGate) {
  // Recovery looks for waiting gate wrappers machine-wide: another test's wrapper would keep it closed.
  if (!testing::inside_private_pid_namespace()) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private pid namespace needs root";
    testing::rerun_in_private_pid_namespace();
    return;
  }
  Project p;
  // The owner is gone for certain, which leaves the waiting wrapper as the one reason to refuse
  // recovery.
  const pid_t absent = ::fork();
  if (absent == 0) ::_exit(0);
  ::waitpid(absent, nullptr, 0);
  const std::string bytes = p.write_prepared_fence(static_cast<std::uint32_t>(absent), "gone-instance");

  // A wrapper waiting at a gate nobody has released yet.
  auto gate = process::create_supervised_exec_gate();
  ASSERT_TRUE(gate) << gate.error().text();
  auto command = process::prepare_supervised_exec_gate_command(touching(p.dir / "ran"), gate->read_end.get(),
                                                               gate->write_end.get());
  ASSERT_TRUE(command) << command.error().text();
  auto wrapper = platform::spawn(*command);
  ASSERT_TRUE(wrapper) << wrapper.error().text();
  // The wrapper has its own copy of the read end, so this process can drop its one and keep just
  // the end that controls the gate.
  gate->read_end.reset();

  // The fence does not name its wrapper, so any wrapper still waiting at a gate might belong to it
  // and could yet be released.
  const auto blocked = p.acquire();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), kIndeterminate);
  EXPECT_EQ(testing::read_file(p.fence_file()), bytes);

  // Refused at its gate, the wrapper ends without running the program; then the fence goes.
  gate->write_end.reset();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(wrapper->pidfd.get()), &info, WEXITED), 0);
  // The wrapper ends with 125 when its gate closes without a release; a completed touch would have
  // given 0.
  EXPECT_EQ(info.si_status, 125);
  auto recovered = p.acquire();
  ASSERT_TRUE(recovered && *recovered) << (recovered ? "" : recovered.error().text());
  EXPECT_FALSE(fs::exists(p.fence_file()));
  EXPECT_FALSE(fs::exists(p.dir / "ran"));
}

TEST(BuildAcceleratorLeases, ABuildKilledBeforeItBoundItsWrapperLeavesAFenceTheNextBuildRecovers) {
  // Recovery looks for waiting gate wrappers machine-wide: another test's wrapper would keep it closed.
  if (!testing::inside_private_pid_namespace()) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private pid namespace needs root";
    testing::rerun_in_private_pid_namespace();
    return;
  }
  Project p;
  testing::Pipe report;
  const pid_t build = ::fork();
  ASSERT_GE(build, 0);
  if (build == 0) {
    // The Build: prepares the fence, spawns its wrapper behind the gate and is killed while
    // binding it, before the fence names the wrapper.
    report.read_end.reset();
    auto lease = p.acquire();
    // Codes 3, 4 and 5 stand for a failed lease or prepare, a failed report and a run that
    // returned. The parent accepts none of them, only death by SIGKILL.
    if (!lease || !*lease || !(*lease)->prepare_external_execution()) ::_exit(3);
    process::GateOpeningSteps steps;
    // This step runs when the wrapper exists but its gate is still shut. The kill also closes the
    // Build's end of the gate, so the orphan is never released.
    steps.binding = [&](const process::SupervisedProcessIdentity& wrapper) -> Status {
      const std::uint32_t pid = wrapper.pid;
      if (::write(report.write_end.get(), &pid, sizeof pid) != sizeof pid) ::_exit(4);
      ::raise(SIGKILL);
      return ok();
    };
    (void)process::run_command_supervised_with_exec_gate(touching(p.dir / "ran"), std::move(steps), std::nullopt,
                                                         std::nullopt, std::nullopt, nullptr);
    ::_exit(5);
  }
  // With this copy closed, the read below ends if the child dies before reporting, instead of
  // blocking.
  report.write_end.reset();
  std::uint32_t wrapper = 0;
  ASSERT_EQ(::read(report.read_end.get(), &wrapper, sizeof wrapper), static_cast<ssize_t>(sizeof wrapper));
  int status = 0;
  ASSERT_EQ(::waitpid(build, &status, 0), build);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The fence still has the prepared phase, because the kill came before the wrapper's identity
  // was written to it.
  ASSERT_TRUE(testing::read_file(p.fence_file()).find("\"external_prepared\"") != std::string::npos);

  // The next Build recovers the fence (waiting for the orphaned wrapper to end) and runs.
  auto lease = p.acquire();
  ASSERT_TRUE(lease && *lease) << (lease ? "" : lease.error().text());
  EXPECT_FALSE(fs::exists(p.fence_file()));
  EXPECT_TRUE(ends_within_ten_seconds(static_cast<pid_t>(wrapper)));
  EXPECT_FALSE(fs::exists(p.dir / "ran")) << "the killed Build's program never ran";
  // From here the complete order is followed on the recovered lease: prepare, bind while the
  // wrapper waits, run, then clear.
  ASSERT_TRUE((*lease)->prepare_external_execution());
  process::GateOpeningSteps steps;
  steps.binding = [&](const process::SupervisedProcessIdentity& id) { return (*lease)->bind_external_execution(id); };
  auto ran = process::run_command_supervised_with_exec_gate(touching(p.dir / "ran"), std::move(steps), std::nullopt,
                                                            std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(ran) << ran.error().error.text();
  EXPECT_EQ(ran->output.status, 0);
  EXPECT_TRUE(fs::exists(p.dir / "ran"));
  // The fence may go only now, when the supervised run has ended; cleared sooner, it would let
  // another Build in beside a running program.
  EXPECT_TRUE((*lease)->clear_after_supervisor_terminal());
  EXPECT_FALSE(fs::exists(p.fence_file()));
}

// Every engine process of one account must share the lock directory and the broker's state
// whatever its environment says: both come from the account database's home, never from HOME.
TEST(BuildAcceleratorLeases, TheLockDirectoryAndBrokerStateFollowTheAccountNotHome) {
  TempDir elsewhere;
  // Points HOME at a directory that is not the account's home, so a function that followed it
  // would fail the comparisons below.
  testing::ScopedEnv home("HOME", elsewhere.path().c_str());
  const auto entry = platform::account_entry(::geteuid());
  ASSERT_TRUE(entry && *entry);
  const fs::path account = fs::canonical((*entry)->home);
  const auto locks = effective_user_home_directory();
  ASSERT_TRUE(locks) << locks.error().text();
  EXPECT_EQ(fs::canonical(*locks), account);
  const auto broker = headless_jps::effective_user_home();
  ASSERT_TRUE(broker) << broker.error().text();
  // The broker's path is compared as returned, so it must already be canonical, whereas the lock
  // path is resolved by the test first.
  EXPECT_EQ(*broker, account);
}

TEST(BuildAcceleratorLeases, DeadlinePassedBeforeTheLockIsADistinctFailure) {
  Project p;
  // The deadline lies one millisecond in the past and the lock is free, so the refusal comes from
  // the deadline and not from another holder. It is an error, while a cancellation gives a success
  // without a lease.
  const auto past = rt::Clock::now() - std::chrono::milliseconds{1};
  const auto late = acquire_build_accelerator_lease_with_cancellation_before(p.root, std::nullopt, past, p.home);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(),
            "Build Accelerator supervised process fence remained unavailable through the operation admission deadline");
}

}  // namespace
}  // namespace velmora::build_accelerator
