// Build-memory admission on this host: the system telemetry and identity, the real registry
// under a temporary HOME, real child processes, a second engine process (this test binary
// run again) and the real exec gate.

#include <linux/sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "build_memory_admission/admission.hpp"
#include "build_memory_admission/admission_fixtures.hpp"
#include "build_memory_admission/locked_registry.hpp"
#include "build_memory_admission/reconciliation.hpp"
#include "build_memory_admission/transactions.hpp"
#include "platform/host_memory_linux.hpp"
#include "process/gated_run.hpp"
#include "process_scan/instance_id.hpp"
#include "support/scoped_child.hpp"

namespace velmora::build_memory_admission {
namespace {

// How long an admission meant to succeed may wait: this is the real host, whose memory pressure a
// loaded suite can keep Critical for several seconds, and admission waits that out as a build would.
constexpr auto kAdmissionWait = std::chrono::seconds(60);

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velmora::testing::eventually;
using velmora::testing::ScopedChild;

// Shifting right by 20 divides by 1048576 and drops the remainder, so 8589934592 bytes become 8192
// MiB.
std::uint64_t host_mebibytes() { return platform::read_physical_memory_bytes().value() >> 20; }
// The first figure is this host's whole memory, while 256 and 512 are kept small so that a host
// with little free memory can still admit the claim.
WorkloadClaim small_claim() { return {host_mebibytes(), 256, 512, {}, {}}; }

// A pid alone can be reused, so the binding pairs it with the instance id read from the running
// process. Call this while the process is alive: once it has been reaped there is nothing left to
// read the id from.
ProcessBinding live_binding(pid_t pid) {
  return {static_cast<std::uint32_t>(pid), process_scan::current_process_instance_id(pid).value()};
}

// Takes the registry lock like any other user and returns a copy of the records, so callers
// compare them after the lock handle is gone. A failed lock is reported with EXPECT, since ASSERT
// cannot be used in a function that returns a value; the empty list that follows therefore cannot
// pass unnoticed where a test expects no records.
std::vector<ReservationRecord> registry_records(const AdmissionStore& store) {
  auto locked = LockedRegistry::begin_waiting(store);
  EXPECT_TRUE(locked) << locked.error().text();
  return locked ? locked->state().records : std::vector<ReservationRecord>{};
}

bool is_zombie(pid_t pid) {
  const std::string stat = velmora::testing::read_file(fmt::format("/proc/{}/stat", pid));
  // The command name in parentheses may itself hold spaces or a `)`, so the search runs from the
  // end. In `1234 (sh) Z 1` the last `)` is at index 8 and the state letter at index 10.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(RealHostAdmission, ALiveForeignClaimLargerThanTheHostRefusesUntilItsOwnerIsReaped) {
  // HOME has to point at the temporary directory before app_local() runs, because the store is
  // located from it.
  TemporaryHome home;
  const fs::path project = home.path() / "project";
  fs::create_directories(project);
  auto admission = BuildMemoryAdmission::app_local();
  ASSERT_TRUE(admission) << admission.error().text();

  // The 30 seconds far outlast the 700 ms refusal below, so the owner cannot exit by itself while
  // the refusal is being checked.
  ScopedChild owner({"sleep", "30"});
  ReservationRecord foreign = legacy_record(1);
  foreign.project_root = "/elsewhere/project";
  foreign.owner = live_binding(owner.pid());
  // Both owners name the same child, so one death is enough to leave the record with no live
  // process behind it.
  foreign.preparation_owner = foreign.owner;
  foreign.target_mebibytes = 1024;
  foreign.heap_target_mebibytes = 1024;
  // On a 16384 MiB host this claims 26384, so no amount of free memory lets another claim fit
  // beside it.
  foreign.predicted_physical_claim_mebibytes = host_mebibytes() + 10000;
  {
    // The record is written straight into the registry, since admission itself would not grant a
    // claim of this size. The block ends the lock handle before acquire needs the registry.
    auto locked = LockedRegistry::begin_waiting(*admission->store()).value();
    locked.state().records = {foreign};
    ASSERT_TRUE(locked.write());
    ASSERT_TRUE(locked.finish());
  }

  // Lack of memory is waited out rather than refused at once, so the short deadline is what ends
  // this call; the error then carries the last capacity observation.
  auto refused =
      admission->acquire_with_optional_claim(small_claim(), digest(2), project, std::nullopt, rt::Clock::now() + 700ms);
  ASSERT_FALSE(refused);
  // This is the real host: when its memory pressure is critical (a loaded test run), that is the
  // last observation instead of the claim's shortfall; either way nothing is admitted or written.
  EXPECT_THAT(refused.error().text(),
              ::testing::AnyOf(
                  ::testing::StartsWith("build-memory admission deadline expired before compiler request forwarding; "
                                        "last capacity observation: live RAM: required at least "),
                  ::testing::StartsWith("build-memory admission deadline expired before compiler request forwarding; "
                                        "last capacity observation: host memory pressure is Critical")));
  EXPECT_EQ(registry_records(*admission->store()), std::vector<ReservationRecord>{foreign});

  // Killing is not enough: until it is reaped, a dead child stays in the process table as a zombie
  // under the same pid.
  owner.kill_all();
  ASSERT_TRUE(owner.reap());
  {
    // This uses the same project and digest as the refused attempt, which shows that the refusal
    // left nothing behind to collide with. The inner block destroys the reservation before the
    // state file is read.
    auto admitted =
        admission->acquire_with_optional_claim(small_claim(), digest(2), project, std::nullopt,
                                                rt::Clock::now() + kAdmissionWait);
    ASSERT_TRUE(admitted) << admitted.error().text();
    // The foreign record is gone as well: the acquire that admitted this claim also dropped the
    // dead owner's record.
    EXPECT_EQ(registry_records(*admission->store()), std::vector<ReservationRecord>{admitted->record()});
  }
  const AdmissionStore& store = *admission->store();
  // Destroying the reservation removed its record, but the file stays, holding an empty list
  // instead of being deleted.
  EXPECT_EQ(velmora::testing::read_file(store.state_path),
            "{\n  \"schema_version\": \"build_memory_admission.v1\",\n  \"records\": []\n}\n");
  EXPECT_EQ(mode_of(store.state_path), 0600u);
  EXPECT_EQ(mode_of(store.directory), 0700u);
}

// Run by the test below as a second engine process: admits a reservation of its own, says
// so, and holds it until told to let go.
TEST(SecondEngineProcess, DISABLED_HoldsAnAdmission) {
  // The paths arrive through the environment because the parent starts this process with nothing
  // but gtest flags. Started without them, the test fails at the assertion instead of touching a
  // registry.
  const char* project = std::getenv("VELMORA_TEST_SECOND_ENGINE_PROJECT");
  const char* ready = std::getenv("VELMORA_TEST_SECOND_ENGINE_READY");
  const char* go = std::getenv("VELMORA_TEST_SECOND_ENGINE_GO");
  ASSERT_TRUE(project && ready && go);
  auto admission = BuildMemoryAdmission::app_local();
  ASSERT_TRUE(admission) << admission.error().text();
  auto reservation =
      admission->acquire_with_optional_claim(small_claim(), digest(60), project, std::nullopt, rt::Clock::now() + 20s);
  ASSERT_TRUE(reservation) << reservation.error().text();
  // The id is written under a temporary name and then renamed, which is atomic within one
  // directory. The parent reads the file as soon as it exists, so it must never see it empty or
  // half written.
  velmora::testing::write_file(fs::path(ready).string() + ".tmp", reservation->record().id);
  fs::rename(fs::path(ready).string() + ".tmp", ready);
  // The reservation stays in scope during this wait; leaving the test destroys it and takes its
  // record out of the registry.
  ASSERT_TRUE(eventually([&] { return fs::exists(go); }));
}

TEST(RealHostAdmission, TwoEngineProcessesShareTheRegistry) {
  TemporaryHome home;
  const fs::path project = home.path() / "project";
  fs::create_directories(project);
  const fs::path ready = home.path() / "ready";
  const fs::path go = home.path() / "go";
  // The variables must be set before the child is started, because it inherits the environment as
  // it is at that moment.
  velmora::testing::ScopedEnv project_env("VELMORA_TEST_SECOND_ENGINE_PROJECT", project.c_str());
  velmora::testing::ScopedEnv ready_env("VELMORA_TEST_SECOND_ENGINE_READY", ready.c_str());
  velmora::testing::ScopedEnv go_env("VELMORA_TEST_SECOND_ENGINE_GO", go.c_str());
  // Running the same binary gives a separate process with its own pid and instance id, which
  // threads could not provide. The flag is needed because gtest skips tests whose names begin with
  // DISABLED_.
  ScopedChild second({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                      "--gtest_filter=SecondEngineProcess.DISABLED_HoldsAnAdmission"});
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));

  auto admission = BuildMemoryAdmission::app_local().value();
  const auto held = registry_records(*admission.store());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].id, velmora::testing::read_file(ready));
  EXPECT_EQ(held[0].owner, live_binding(second.pid()));

  // The other engine's exact project/profile is refused; another project is admitted beside it.
  auto refused = admission.acquire_with_optional_claim(small_claim(), digest(60), project, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().text(),
      fmt::format("build-memory reservation `{}` for this exact project/profile belongs to a different supervisor "
                  "process instance; it was preserved and admission is blocked",
                  held[0].id));
  // Just the digest differs from the child's, 61 instead of 60, while the project path is the
  // same: a conflict needs both to match.
  auto mine =
      admission.acquire_with_optional_claim(small_claim(), digest(61), project, std::nullopt,
                                                rt::Clock::now() + kAdmissionWait);
  ASSERT_TRUE(mine) << mine.error().text();
  EXPECT_EQ(registry_records(*admission.store()).size(), 2u);

  // Creating the file releases the child. Its exit has to be awaited before the registry is read,
  // since its record remains until its reservation is destroyed.
  velmora::testing::write_file(go, "");
  ASSERT_TRUE(second.wait_exited());
  EXPECT_EQ(registry_records(*admission.store()), std::vector<ReservationRecord>{mine->record()});
}

TEST(RealHostAdmission, HandoffThroughTheExecGateHoldsUntilTheWholeGroupIsGone) {
  TemporaryHome home;
  const fs::path project = home.path() / "project";
  fs::create_directories(project);
  auto admission = BuildMemoryAdmission::app_local().value();
  auto reservation =
      admission.acquire_with_optional_claim(small_claim(), digest(70), project, std::nullopt,
                                                rt::Clock::now() + kAdmissionWait);
  ASSERT_TRUE(reservation) << reservation.error().text();

  // The runner thread writes `leader` first and sets this flag afterwards; the atomic store makes
  // the plain struct visible to the main thread, which must not read it before seeing true.
  std::atomic<bool> handed{false};
  process::SupervisedProcessIdentity leader;
  process::GateOpeningSteps steps;
  steps.memory_handoff = [&](const process::SupervisedProcessIdentity& identity) -> Status {
    // The handoff happens inside the gate step, while the command is still held back. If it fails,
    // TRY returns the error and `handed` stays false.
    TRY(reservation->handoff_supervised_owner(identity.pid, identity.process_instance_id,
                                              static_cast<std::int32_t>(identity.session_id),
                                              static_cast<std::int32_t>(identity.process_group_id)));
    leader = identity;
    handed = true;
    return ok();
  };
  // The leader exits at once and leaves a background grandchild in its group.
  process::CommandSpec spec("sh");
  // A non-interactive sh starts no new process group for a background job, so the sleep stays in
  // the leader's group. Its 0.6 seconds are the window in which the checks below must find the
  // group still occupied.
  spec.args = {"-c", "sleep 0.6 & exit 0"};
  process::SupervisedRunResult result;
  // The supervised run blocks until the command is finished, so it gets its own thread and the
  // registry can be examined meanwhile.
  std::thread runner([&] {
    result = process::run_command_supervised_with_exec_gate(spec, std::move(steps), std::nullopt, std::nullopt,
                                                            std::nullopt, nullptr);
  });
  ASSERT_TRUE(eventually([&] { return handed.load(); }));
  // A zombie leader has exited but has not been reaped, so from here on it is the sleeping
  // grandchild that keeps the group in use.
  ASSERT_TRUE(eventually([&] { return is_zombie(static_cast<pid_t>(leader.pid)); }));

  // The record now belongs to the exited leader's group, which still has a member: stale
  // reconciliation keeps it.
  const ProcessBinding leader_binding{leader.pid, leader.process_instance_id};
  auto plan = try_memory_observation_plan(*admission.store(), *admission.identity()).value();
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->records.size(), 1u);
  EXPECT_EQ(plan->records[0].owner, leader_binding);
  EXPECT_EQ(plan->records[0].supervised_process_group,
            (SupervisedProcessGroupBinding{leader_binding, static_cast<std::int32_t>(leader.pid),
                                           static_cast<std::int32_t>(leader.pid)}));

  // The runner thread writes `result`, so it may be read only after the join.
  runner.join();
  ASSERT_TRUE(result) << result.error().error.text();
  EXPECT_EQ(result->output.status, 0);
  ASSERT_TRUE(reservation->settle_after_supervisor_terminal());
  EXPECT_TRUE(reservation->released());
  EXPECT_TRUE(registry_records(*admission.store()).empty());
}

TEST(RealHostAdmission, SettlementWaitsForALiveSupervisedOwner) {
  TemporaryHome home;
  const fs::path project = home.path() / "project";
  fs::create_directories(project);
  auto admission = BuildMemoryAdmission::app_local().value();
  auto reservation =
      admission.acquire_with_optional_claim(small_claim(), digest(80), project, std::nullopt,
                                                rt::Clock::now() + kAdmissionWait);
  ASSERT_TRUE(reservation) << reservation.error().text();

  // In a session of its own the child's pid is also its session id and process group id, which is
  // why `pid` is passed for both below.
  ScopedChild leader({"sleep", "30"}, /*new_session=*/true);
  const ProcessBinding bound = live_binding(leader.pid());
  const auto pid = static_cast<std::int32_t>(leader.pid());
  ASSERT_TRUE(reservation->handoff_supervised_owner(bound.pid, bound.process_instance_id, pid, pid));
  // After the handoff this handle merely borrows the record: ownership can be passed on once, and
  // a second attempt is refused even with identical arguments.
  EXPECT_TRUE(reservation->borrowed());
  EXPECT_EQ(reservation->handoff_supervised_owner(bound.pid, bound.process_instance_id, pid, pid).error().text(),
            "borrowed build-memory reservations cannot transfer durable ownership");
  EXPECT_EQ(reservation->settle_after_supervisor_terminal().error().text(),
            fmt::format("build-memory reservation `{}` still belongs to live supervised owner PID {}; it was preserved",
                        reservation->record().id, pid));
  EXPECT_EQ(registry_records(*admission.store()).size(), 1u);
  leader.kill_all();
  ASSERT_TRUE(leader.reap());
  ASSERT_TRUE(reservation->settle_after_supervisor_terminal());
  ASSERT_TRUE(reservation->settle_after_supervisor_terminal());  // released: a no-op
  EXPECT_TRUE(registry_records(*admission.store()).empty());

  // A handle whose record is gone settles at once; a handoff to an exited leader is refused.
  auto second =
      admission.acquire_with_optional_claim(small_claim(), digest(81), project, std::nullopt,
                                                rt::Clock::now() + kAdmissionWait);
  ASSERT_TRUE(second);
  // `bound` still names the child reaped above, so the handoff finds no live process for it and
  // refuses to bind the record.
  EXPECT_EQ(second->handoff_supervised_owner(bound.pid, bound.process_instance_id, pid, pid).error().text(),
            fmt::format("PID {} exited before build-memory compiler binding", pid));
  {
    auto locked = LockedRegistry::begin_waiting(*admission.store()).value();
    locked.state().records.clear();
    ASSERT_TRUE(locked.write());
  }
  EXPECT_TRUE(second->settle_after_supervisor_terminal());
  EXPECT_TRUE(second->released());
}

// A child on exactly `pid` (root only: clone3 with set_tid); -1 when the kernel refuses.
pid_t spawn_on_pid(pid_t pid) {
  // With the other fields zero the call acts like fork: the child gets a copy of the memory and
  // goes on from the same point. SIGCHLD as exit signal lets a plain waitpid collect it.
  clone_args args{};
  args.exit_signal = SIGCHLD;
  // The kernel expects an array of pids, one for each nested pid namespace; with a size of 1 the
  // address of the parameter serves as that array.
  args.set_tid = reinterpret_cast<std::uint64_t>(&pid);
  args.set_tid_size = 1;
  const long child = ::syscall(SYS_clone3, &args, sizeof(args));
  // The child must not return, or it would run the rest of the test a second time; it sleeps until
  // it is killed.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  return static_cast<pid_t>(child);
}

TEST(RealHostAdmission, AReusedCompilerPidBlocksInsteadOfDropping) {
  ScopedChild first({"sleep", "30"});
  const ProcessBinding original = live_binding(first.pid());
  first.kill_all();
  // The pid becomes free for the clone below only once the first child has been reaped.
  ASSERT_TRUE(first.reap());
  // Start times have clock-tick resolution: the new process must start in a later tick.
  std::this_thread::sleep_for(30ms);
  const pid_t reused = spawn_on_pid(static_cast<pid_t>(original.pid));
  if (reused < 0) GTEST_SKIP() << "the kernel refused a chosen pid: " << std::strerror(errno);
  ASSERT_EQ(reused, static_cast<pid_t>(original.pid));

  const SystemProcessIdentityObserver identity;
  // Checks the premise first: the pid is alive, but under another instance id than the one
  // recorded.
  ASSERT_EQ(exact_binding_state(identity, original), ExactBindingState::Replaced);
  ReservationRecord bound = claim_record(1);
  bound.phase = ReservationPhase::Bound;
  bound.compiler = original;
  // Without a preparation owner the compiler's identity alone decides. An absent compiler would
  // let the record be dropped, but a live process under its pid stops reconciliation with an
  // error.
  bound.preparation_owner.reset();
  AdmissionState state{std::string(kAdmissionSchemaVersion), {bound}};
  EXPECT_EQ(
      reconcile_stale_records(state, identity).error().text(),
      fmt::format("build-memory reservation `{}` observed compiler PID {} reused by another process instance; the "
                  "reservation was preserved and admission is blocked",
                  bound.id, original.pid));
  ::kill(reused, SIGKILL);
  ::waitpid(reused, nullptr, 0);
}

}  // namespace
}  // namespace velmora::build_memory_admission
