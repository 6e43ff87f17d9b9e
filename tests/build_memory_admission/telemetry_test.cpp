/*
 * Checks the system identity and telemetry observers against real `sleep` children and a fixture
 * directory tree, then the dormant-candidate wrapper against in-memory doubles. A binding pairs a
 * pid with an instance id read while the child holds it, and later observations are compared with
 * that pair as the child is killed and reaped. In the wrapper tests an inner reading of 100 bytes
 * and a probe answer of 5000 show which source won. The doubles are held by reference, so a test
 * changes their fields between observations to script the next result.
 */
#include "build_memory_admission/telemetry.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <limits>
#include <map>

#include "build_memory_admission/admission_fixtures.hpp"
#include "process_scan/instance_id.hpp"
#include "support/scoped_child.hpp"

namespace velmora::build_memory_admission {
namespace {

using namespace testing;
using velmora::testing::ScopedChild;
namespace fs = std::filesystem;

// The instance id is read from the system at this moment, so call this while the child still holds
// the pid. A later process with the same pid would then differ in its id.
ProcessBinding live_binding(pid_t pid) {
  return {static_cast<std::uint32_t>(pid), process_scan::current_process_instance_id(pid).value()};
}

// One child passes through running, exited but unreaped, and reaped, with the same binding asked
// about at each stage.
TEST(SystemProcessIdentity, LiveZombieReapedReusedAndOutOfRange) {
  const SystemProcessIdentityObserver identity;
  ScopedChild child({"sleep", "30"});
  const ProcessBinding bound = live_binding(child.pid());
  EXPECT_EQ(identity.state(bound.pid), ProcessIdentityState::live(bound.process_instance_id));
  EXPECT_EQ(exact_binding_state(identity, bound), ExactBindingState::Current);
  EXPECT_TRUE(require_exact_binding_current(identity, bound));

  // The same pid with another id stands in for pid reuse: the process is live, yet the binding
  // must read as Replaced and not Current.
  ProcessBinding fabricated = bound;
  fabricated.process_instance_id = digest(7);
  EXPECT_EQ(exact_binding_state(identity, fabricated), ExactBindingState::Replaced);
  EXPECT_EQ(
      require_exact_binding_current(identity, fabricated).error().text(),
      fmt::format("PID {} names a different process instance; refusing build-memory compiler binding", bound.pid));

  // An exited but unreaped child keeps its identity; once reaped its pid is free.
  child.kill_all();
  // Waiting first makes sure the child has really exited; without it the next check could see a
  // process that is still running and prove nothing about the unreaped state.
  ASSERT_TRUE(child.wait_exited());
  EXPECT_EQ(exact_binding_state(identity, bound), ExactBindingState::Current);
  ASSERT_TRUE(child.reap());
  EXPECT_EQ(identity.state(bound.pid), ProcessIdentityState::absent());
  EXPECT_EQ(require_exact_binding_current(identity, bound).error().text(),
            fmt::format("PID {} exited before build-memory compiler binding", bound.pid));

  // Zero names no single process, and 2147483648 is one above the largest signed 32-bit pid,
  // 2147483647. The answer must be unverifiable and not absent, since absent would count as proof
  // that a process is gone.
  for (const std::uint32_t pid : {0u, 2147483648u, std::numeric_limits<std::uint32_t>::max()}) {
    EXPECT_EQ(identity.state(pid), ProcessIdentityState::unverifiable());
  }
  EXPECT_EQ(require_exact_binding_current(identity, binding(2147483648u, 1)).error().text(),
            "exact identity for compiler PID 2147483648 is unavailable; refusing build-memory compiler binding");
}

TEST(SystemProcessIdentity, GroupAbsenceNeedsTheWholeGroupGone) {
  const SystemProcessIdentityObserver identity;
  // A new session makes the child leader of its own session and process group, so its pid is also
  // the session id and group id, and one number fills all three places in the binding.
  ScopedChild leader({"sleep", "30"}, /*new_session=*/true);
  const auto pid = static_cast<std::int32_t>(leader.pid());
  const SupervisedProcessGroupBinding group{live_binding(leader.pid()), pid, pid};
  EXPECT_FALSE(identity.group_is_proved_absent(group).value());
  SupervisedProcessGroupBinding other_session = group;
  // A session id other than the owner's pid is an error and not a plain false, so a malformed
  // binding cannot be confused with a group that still has members.
  other_session.session_id = 1;
  EXPECT_EQ(identity.group_is_proved_absent(other_session).error().text(),
            "supervised build-memory identity must be one private session and process group led by the exact owner "
            "PID");
  leader.kill_all();
  // `sleep` starts no children, so reaping the leader leaves the group empty.
  ASSERT_TRUE(leader.reap());
  EXPECT_TRUE(identity.group_is_proved_absent(group).value());
}

TEST(SystemTelemetry, ReadsThisHostAndExactProcesses) {
  const SystemMemoryTelemetryObserver telemetry;
  const auto snapshot = telemetry.host_snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_EQ(snapshot->total_physical_bytes, platform::read_physical_memory_bytes().value());
  EXPECT_LE(snapshot->available_physical_bytes, snapshot->total_physical_bytes);
  // A Linux reading carries neither a commit figure nor a swap growth volume; both stay empty
  // instead of being reported as zero.
  EXPECT_FALSE(snapshot->available_commit_bytes);
  EXPECT_FALSE(snapshot->swap_growth);
  ASSERT_TRUE(snapshot->swap_activity);
  EXPECT_TRUE(snapshot->swap_activity->observed_at);
  EXPECT_FALSE(telemetry.optional_active_probe_deadline(rt::Clock::now()));
  EXPECT_FALSE(telemetry.active_compiler_resident_bytes(ActiveCompilerMemoryTarget{}, rt::Clock::now()));

  // The new session lets this one child serve both the exact-process reading and the group reading
  // below.
  ScopedChild child({"sleep", "30"}, /*new_session=*/true);
  const ProcessBinding bound = live_binding(child.pid());
  const auto process = telemetry.exact_process_snapshot(bound);
  // Two layers are checked: the result fails when the reading itself failed, and the optional
  // inside is empty when the process is gone. The message tells the two apart.
  ASSERT_TRUE(process && *process) << (process ? "gone" : process.error().text());
  EXPECT_GT((*process)->snapshot.physical_bytes, 0u);
  EXPECT_FALSE((*process)->resident_from_dormant_probe);
  const auto pid = static_cast<std::int32_t>(child.pid());
  const auto group = telemetry.supervised_process_group_snapshot({bound, pid, pid});
  ASSERT_TRUE(group && *group) << (group ? "gone" : group.error().text());
  EXPECT_FALSE((*group)->resident_from_dormant_probe);
}

TEST(SystemTelemetry, FixtureHostSnapshot) {
  velmora::testing::TempDir dir;
  // Passing these roots makes the observer read the files written below instead of the real host,
  // so the expected figures are exact.
  const platform::LinuxMemoryRoots roots{dir / "proc", dir / "root"};
  const auto put = [](const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    velmora::testing::write_file(path, text);
  };
  // The kB figures are units of 1024 bytes: 16777216 kB is 16 GiB. Used swap is not in the file
  // and has to be derived as 4 GiB total minus 3 GiB free, which gives 1 GiB.
  put(roots.proc / "meminfo",
      "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\nSwapTotal: 4194304 kB\nSwapFree: 3145728 kB\n");
  put(roots.proc / "vmstat", "pswpin 2\npswpout 4\n");
  put(roots.proc / "pressure" / "memory",
      "some avg10=12.00 avg60=0 avg300=0 total=0\nfull avg10=0.00 avg60=0 avg300=0 total=0\n");
  const SystemMemoryTelemetryObserver telemetry(roots);
  const auto snapshot = telemetry.host_snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_EQ(snapshot->total_physical_bytes, 16ull << 30);
  EXPECT_EQ(snapshot->available_physical_bytes, 8ull << 30);
  EXPECT_EQ(snapshot->swap, (host_memory::HostSwapUsage{4ull << 30, 1ull << 30, 3ull << 30}));
  // The vmstat counters count pages, so 2 pages become 8192 bytes where pages are 4096 bytes. The
  // page size is asked of the system because it differs between machines.
  EXPECT_EQ(snapshot->swap_activity->swap_in_bytes, 2 * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  // A `some` average of 12.00 over ten seconds is enough for Warning even though the `full`
  // average is 0.00.
  EXPECT_EQ(snapshot->pressure, HostMemoryPressure::Warning);
  EXPECT_FALSE(snapshot->swap_growth);

  // No vmstat: no activity, still a snapshot. No meminfo: an Io error.
  fs::remove(roots.proc / "vmstat");
  EXPECT_FALSE(telemetry.host_snapshot()->swap_activity);
  fs::remove(roots.proc / "meminfo");
  EXPECT_TRUE(telemetry.host_snapshot().error().is<VelmoraError::Io>());
}

// Test doubles of the observer interfaces.
struct SequenceIdentity final : ProcessIdentityObserver {
  mutable std::vector<ProcessIdentityState> answers;  // one per call, the last repeats
  mutable std::size_t calls = 0;
  // With the answers live and absent, calls one, two and three return live, absent and absent. The
  // list must hold at least one answer, because `size() - 1` wraps around on an empty vector.
  ProcessIdentityState state(std::uint32_t) const override {
    const std::size_t at = std::min(calls++, answers.size() - 1);
    return answers[at];
  }
  Result<bool> group_is_proved_absent(const SupervisedProcessGroupBinding&) const override { return false; }
};

struct FixedTelemetry final : MemoryTelemetryObserver {
  std::optional<rt::Clock::time_point> probe_deadline;
  Result<HostMemorySnapshot> host_snapshot() const override { return HostMemorySnapshot{}; }
  std::optional<rt::Clock::time_point> optional_active_probe_deadline(rt::Clock::time_point) const override {
    return probe_deadline;
  }
  // The 100 bytes and the false flag mark a reading that came from the inner observer, whichever
  // binding was asked for.
  Result<std::optional<AdmissionProcessMemory>> exact_process_snapshot(const ProcessBinding&) const override {
    return std::optional<AdmissionProcessMemory>(AdmissionProcessMemory{{std::nullopt, std::nullopt, 100}, false});
  }
  std::optional<std::uint64_t> active_compiler_resident_bytes(const ActiveCompilerMemoryTarget&,
                                                              rt::Clock::time_point) const override {
    return std::nullopt;
  }
  Result<std::optional<AdmissionProcessMemory>> supervised_process_group_snapshot(
      const SupervisedProcessGroupBinding&) const override {
    return std::optional<AdmissionProcessMemory>();
  }
};

// The pid is ignored, so this probe answers for any process; refusing a wrong candidate is left to
// the observer under test.
struct FixedProbe final : DormantCompilerResidentProbe {
  std::optional<std::uint64_t> answer;
  std::optional<std::uint64_t> resident_bytes(std::uint32_t) const override { return answer; }
};

TEST(DormantCandidateObserver, CountsOnlyTheProvenCandidateWithinItsCeiling) {
  const ProcessBinding candidate = binding(42, 42);
  FixedTelemetry inner;
  FixedProbe probe;
  probe.answer = 5000;
  SequenceIdentity identity;
  identity.answers = {ProcessIdentityState::live(candidate.process_instance_id)};

  // The call count is reset so that each observation starts at the first scripted answer and
  // `calls` counts that observation alone.
  const auto observe = [&](const ProcessBinding& asked, std::uint64_t ceiling) {
    identity.calls = 0;
    DormantCandidateMemoryObserver observer(&probe, inner, identity, candidate, ceiling, std::nullopt);
    return observer.exact_process_snapshot(asked).value().value();
  };
  // The ceiling is inclusive: 5000 probed bytes under a ceiling of 5000 still count, while 4999
  // below refuses them.
  const AdmissionProcessMemory confirmed = observe(candidate, 5000);
  EXPECT_TRUE(confirmed.resident_from_dormant_probe);
  EXPECT_EQ(confirmed.snapshot.physical_bytes, 5000u);
  EXPECT_EQ(identity.calls, 2u);  // proven before and after the probe

  EXPECT_FALSE(observe(candidate, 4999).resident_from_dormant_probe);
  // Same pid 42 but a different instance id, so the probe's figure must not be credited to it.
  EXPECT_FALSE(observe(binding(42, 43), 5000).resident_from_dormant_probe);

  // The pid changed hands during the probe: the inner snapshot stands.
  identity.answers = {ProcessIdentityState::live(candidate.process_instance_id), ProcessIdentityState::absent()};
  const AdmissionProcessMemory replaced = observe(candidate, 5000);
  EXPECT_FALSE(replaced.resident_from_dormant_probe);
  EXPECT_EQ(replaced.snapshot.physical_bytes, 100u);

  // A null probe is accepted, and the inner reading is passed through.
  DormantCandidateMemoryObserver without_probe(nullptr, inner, identity, candidate, 5000, std::nullopt);
  EXPECT_FALSE(without_probe.exact_process_snapshot(candidate).value()->resident_from_dormant_probe);
}

TEST(DormantCandidateObserver, ProbeDeadlineIsTheEarlierOfBoth) {
  FixedTelemetry inner;
  SequenceIdentity identity;
  identity.answers = {ProcessIdentityState::absent()};
  const auto now = rt::Clock::now();
  const auto later = now + std::chrono::seconds(1);
  const auto deadline = [&](std::optional<rt::Clock::time_point> own, std::optional<rt::Clock::time_point> theirs) {
    inner.probe_deadline = theirs;
    return DormantCandidateMemoryObserver(nullptr, inner, identity, std::nullopt, 0, own)
        .optional_active_probe_deadline(now);
  };
  EXPECT_FALSE(deadline(std::nullopt, std::nullopt));
  EXPECT_EQ(deadline(later, std::nullopt), later);
  EXPECT_EQ(deadline(std::nullopt, later), later);
  // With both deadlines set, the inner one at `now` is a second before the wrapper's own and wins.
  EXPECT_EQ(deadline(later, now), now);
}

}  // namespace
}  // namespace velmora::build_memory_admission
