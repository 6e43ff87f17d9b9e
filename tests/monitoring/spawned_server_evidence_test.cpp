/*
 * Checks how a recorded spawn and fresh looks at the running process together decide whether the
 * configured server is still the one that was launched. The fixture tests start a process, record
 * it in a StartupSpawnSignal and hand that signal over inside a request, so the same signal can
 * give a different answer once the process has ended. A process is identified by pid plus instance
 * id, which tells a reused pid from the original. The later tests need no server: they pass
 * prepared observations, paths and settings straight to the functions that judge them.
 */
#include "monitoring/spawned_server_evidence.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "monitoring/configured_server.hpp"
#include "process_scan/instance_id.hpp"
#include "support/scoped_child.hpp"

namespace velmora::monitoring {
namespace {

namespace fs = std::filesystem;
using process_scan::ConfiguredServerReadinessBinding;
using process_scan::ConfiguredServerRuntimeProcess;
using Kind = ConfiguredServerLivenessObservation::Kind;

// Yields a pid that was real a moment ago but has neither a process nor a zombie behind it,
// because waitpid collects the child before the pid is returned.
std::uint32_t reaped_pid() {
  const pid_t child = ::fork();
  // _exit ends the forked copy at once, without running the test program's exit handlers or
  // flushing its copied output buffers a second time.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

// The instance id is dereferenced without a check, so this relies on the id of the test program
// itself being readable.
ExactServerProcess self_process() {
  return {static_cast<std::uint32_t>(::getpid()), *process_scan::current_process_instance_id(::getpid())};
}

class SpawnedServer : public testing::ConfiguredServerTest {};

TEST_F(SpawnedServer, TheExactSpawnedServerOwningItsPortsGivesPortEvidence) {
  // The server has to hold two ports: its own and the one just below it, which is the stop port.
  // Both must belong to the process before port evidence is given.
  const auto pid = start_server(fmt::format("127.0.0.1:{},127.0.0.1:{}", port, port - 1));
  auto signal = StartupSpawnSignal::pending();
  ASSERT_EQ(signal.mark_spawned(1, pid), StartupSpawnTransition::Recorded);
  // mark_spawned was given just a pid; the instance id in the signal's state was looked up while
  // recording, which is why the process must already run at that point.
  const auto instance = signal.state().exact_process->process_instance_id;

  const auto evidence = exact_spawned_server_running_evidence(request(signal));
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->pid, pid);
  EXPECT_EQ(evidence->process_instance_id, instance);
  ASSERT_TRUE(evidence->port_evidence);
  EXPECT_EQ(*evidence->port_evidence,
            (ExactSpawnedServerPortEvidence{instance, pid, static_cast<std::uint16_t>(port - 1), port}));
  // The instance-only reading: the same process, no port observations.
  EXPECT_EQ(exact_spawned_server_instance_evidence(request(signal)),
            (ExactSpawnedServerRunningEvidence{instance, pid, std::nullopt}));

  // The same process as seen by the liveness look, bound or found by start time.
  EXPECT_EQ(observe_configured_server_liveness_process(request(signal), 0, ExactServerProcess{pid, instance}),
            ConfiguredServerLivenessObservation::running(instance, pid));
  // Without a bound process the server is searched for by start time. The bound 0 admits any
  // start, while 1 << 62 milliseconds lies far beyond any real clock, so the same running server
  // is then passed over.
  EXPECT_EQ(observe_configured_server_liveness_process(request(signal), 0, std::nullopt),
            ConfiguredServerLivenessObservation::running(instance, pid));
  // Started before the given time: not this launch's server.
  EXPECT_EQ(observe_configured_server_liveness_process(request(signal), std::uint64_t{1} << 62, std::nullopt),
            ConfiguredServerLivenessObservation::of(Kind::NotRunning));

  // The signal still names the ended process, so the record alone is not enough. Running evidence
  // disappears, while the liveness look can say Exited because it was told which process to
  // expect.
  server->end();
  EXPECT_EQ(exact_spawned_server_running_evidence(request(signal)), std::nullopt);
  EXPECT_EQ(observe_configured_server_liveness_process(request(signal), 0, ExactServerProcess{pid, instance}),
            ConfiguredServerLivenessObservation::of(Kind::Exited));
}

TEST_F(SpawnedServer, AStopPortNobodyOwnsGivesRunningEvidenceWithoutPorts) {
  // Only the server port is opened here, so the stop port at port - 1 has no owner. That costs the
  // port evidence but not the proof that the process runs.
  const auto pid = start_server(fmt::format("127.0.0.1:{}", port));
  auto signal = StartupSpawnSignal::pending();
  ASSERT_EQ(signal.mark_spawned(1, pid), StartupSpawnTransition::Recorded);
  const auto evidence = exact_spawned_server_running_evidence(request(signal));
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->pid, pid);
  EXPECT_EQ(evidence->port_evidence, std::nullopt);
}

// Goes through the spawn states that name no exact process: no signal, pending, aborted, and a
// wrapper launch recorded without a pid. The last two parts then give an exact process, first with
// a wrong instance id and then with a correct one.
TEST_F(SpawnedServer, NoEvidenceWithoutAnExactLiveSpawn) {
  EXPECT_EQ(exact_spawned_server_running_evidence(request(std::nullopt)), std::nullopt);
  EXPECT_EQ(exact_spawned_server_running_evidence(request(StartupSpawnSignal::pending())), std::nullopt);
  auto aborted = StartupSpawnSignal::pending();
  aborted.abort();
  EXPECT_EQ(exact_spawned_server_running_evidence(request(aborted)), std::nullopt);
  auto wrapper = StartupSpawnSignal::pending();
  // The value 5 identifies this spawn, and the later bind passes the same 5 to attach an exact
  // process to it.
  wrapper.mark_spawned(5, std::nullopt);
  EXPECT_EQ(exact_spawned_server_running_evidence(request(wrapper)), std::nullopt);
  // The spawned pid now runs another instance: no evidence at all, not evidence without ports.
  ASSERT_TRUE(wrapper.bind_wrapper_spawned_exact_process(5, {self_process().pid, "an-earlier-instance"}));
  EXPECT_EQ(exact_spawned_server_running_evidence(request(wrapper)), std::nullopt);

  // Not a server of the project at all: alive, but never with port evidence.
  auto engine = StartupSpawnSignal::pending();
  // The test program stands in as the spawned process: its pid and instance id match, so running
  // evidence exists, but it is not a configured server.
  ASSERT_EQ(engine.mark_spawned(5, self_process().pid), StartupSpawnTransition::Recorded);
  const auto evidence = exact_spawned_server_running_evidence(request(engine));
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->port_evidence, std::nullopt);
}

TEST_F(SpawnedServer, ABoundProcessEndedButNotYetReapedHasExited) {
  testing::ScopedChild child({"sleep", "30"});
  // The instance id has to be read while the child is alive, since it is the identity that the
  // ended process is compared with below.
  const auto id = process_scan::current_process_instance_id(child.pid());
  ASSERT_TRUE(id);
  child.kill_all();
  // Waits for the end without collecting the child, so its pid stays taken by a zombie during both
  // looks below.
  ASSERT_TRUE(child.wait_exited());
  const auto pid = static_cast<std::uint32_t>(child.pid());
  EXPECT_EQ(observe_configured_server_liveness_process(request(std::nullopt), 0, ExactServerProcess{pid, *id}),
            ConfiguredServerLivenessObservation::of(Kind::Exited));
  // A zombie of another instance proves nothing about the bound one.
  EXPECT_EQ(observe_configured_server_liveness_process(request(std::nullopt), 0,
                                                       ExactServerProcess{pid, std::string(64, 'a')}),
            ConfiguredServerLivenessObservation::of(Kind::Unavailable));
}

// A live pid with a different instance id means Replaced, and a pid with no process means Exited.
// With no bound process and no server started, the search by start time ends in NotRunning.
TEST_F(SpawnedServer, LivenessOfABoundProcess) {
  const auto self = self_process();
  EXPECT_EQ(observe_configured_server_liveness_process(request(std::nullopt), 0, ExactServerProcess{self.pid, "x"}),
            ConfiguredServerLivenessObservation::of(Kind::Replaced));
  EXPECT_EQ(observe_configured_server_liveness_process(request(std::nullopt), 0,
                                                       ExactServerProcess{reaped_pid(), self.process_instance_id}),
            ConfiguredServerLivenessObservation::of(Kind::Exited));
  EXPECT_EQ(observe_configured_server_liveness_process(request(std::nullopt), 0, std::nullopt),
            ConfiguredServerLivenessObservation::of(Kind::NotRunning));
}

// Works on plain values, so one disagreement at a time can be shown to refuse the evidence.
TEST(ExactSpawnedServerPortEvidence, EveryObservationMustAgree) {
  const ExactServerProcess spawned{4242, "inst"};
  const ConfiguredServerReadinessBinding binding{
      "http://127.0.0.1:8180/pc/PolicyCenter.do", "Server", "inst", "gw.pc.env", "local", 4242, 8180};
  const ConfiguredServerRuntimeProcess runtime{4242, "inst", "java ...", std::nullopt};
  // Every call starts from fresh copies that agree with each other, and mutate changes them by
  // reference. A row therefore cannot affect the next one.
  const auto evidence = [&](auto mutate) {
    auto before = binding;
    auto after = binding;
    auto run = runtime;
    bool owned = true;
    std::uint32_t owner = 4242;
    mutate(before, after, run, owned, owner);
    return exact_spawned_server_port_evidence_from_observations(spawned, before, owned, owner, run, after);
  };
  using B = ConfiguredServerReadinessBinding;
  using R = ConfiguredServerRuntimeProcess;
  EXPECT_EQ(evidence([](B&, B&, R&, bool&, std::uint32_t&) {}),
            (ExactSpawnedServerPortEvidence{"inst", 4242, 8179, 8180}));
  // Port 2 is the lowest that works, because its stop port is 2 - 1 = 1. Port 1 would give stop
  // port 0, and port 0 has no port below it; both are refused in the table.
  const auto two = evidence([](B& b, B& a, R&, bool&, std::uint32_t&) { b.port = a.port = 2; });
  ASSERT_TRUE(two);
  EXPECT_EQ(two->stop_port, 1);
  // Rows that change just the second binding test that the two readings agree. Rows that change
  // both test them against the spawned process: with pid 7 in both bindings, the runtime and the
  // port owner, all observations agree, yet 4242 was spawned.
  const std::vector<std::function<void(B&, B&, R&, bool&, std::uint32_t&)>> refusals = {
      [](B& b, B& a, R&, bool&, std::uint32_t&) { b.port = a.port = 1; },
      [](B& b, B& a, R&, bool&, std::uint32_t&) { b.port = a.port = 0; },
      [](B&, B& a, R&, bool&, std::uint32_t&) { a.port = 8181; },
      [](B&, B& a, R&, bool&, std::uint32_t&) { a.pid = 1; },
      [](B&, B& a, R&, bool&, std::uint32_t&) { a.server_url += "x"; },
      [](B&, B& a, R&, bool&, std::uint32_t&) { a.application_name = "Dev"; },
      [](B&, B& a, R&, bool&, std::uint32_t&) { a.process_instance_id = "other"; },
      [](B&, B& a, R&, bool&, std::uint32_t&) { a.environment_property = "gw.cc.env"; },
      [](B&, B& a, R&, bool&, std::uint32_t&) { a.environment_value = "dev"; },
      [](B& b, B& a, R& r, bool&, std::uint32_t& o) { b.pid = a.pid = r.pid = o = 7; },
      [](B& b, B& a, R&, bool&, std::uint32_t&) { b.process_instance_id = a.process_instance_id = "other"; },
      [](B&, B&, R&, bool& owned, std::uint32_t&) { owned = false; },
      [](B&, B&, R&, bool&, std::uint32_t& owner) { owner = 1; },
      [](B&, B&, R& r, bool&, std::uint32_t&) { r.pid = 1; },
      [](B&, B&, R& r, bool&, std::uint32_t&) { r.process_instance_id.reset(); },
      [](B&, B&, R& r, bool&, std::uint32_t&) { r.process_instance_id = "other"; },
  };
  // The index is printed on failure because the rows carry no names.
  for (std::size_t i = 0; i < refusals.size(); ++i) EXPECT_EQ(evidence(refusals[i]), std::nullopt) << i;
}

TEST(ProcessEntryMatchesProjectRoot, CanonicalOrNormalisedText) {
  testing::TempDir dir;
  const auto root = fs::canonical(dir.path());
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  process_scan::ProcessScanEntry entry;
  // Reuses one entry and replaces its hint, so the hint is the only thing that differs between the
  // checks.
  const auto with_hint = [&](std::optional<std::string> hint) {
    entry.project_hint = std::move(hint);
    return entry;
  };
  EXPECT_FALSE(process_entry_matches_project_root(with_hint(std::nullopt), root / "real"));
  EXPECT_FALSE(process_entry_matches_project_root(with_hint("   "), root / "real"));
  // Passes only if the surrounding spaces are trimmed and the link is resolved, since both paths
  // then become root / "real".
  EXPECT_TRUE(process_entry_matches_project_root(with_hint(" " + (root / "link").string() + " "), root / "real"));
  // A project inside the given root does not match it; the paths must be equal, not nested.
  EXPECT_FALSE(process_entry_matches_project_root(with_hint((root / "real").string()), root));
  // Roots that do not resolve are compared as normalised texts.
  EXPECT_TRUE(process_entry_matches_project_root(with_hint("/no/such/root///"), "/no/such/root"));
  // Backslashes count as slashes in the text comparison, so both sides read C:/no/such/root.
  EXPECT_TRUE(process_entry_matches_project_root(with_hint("C:\\no\\such\\root"), "C:/no/such/root"));
  // A shared beginning is not a match: root2 merely starts with root.
  EXPECT_FALSE(process_entry_matches_project_root(with_hint("/no/such/root2"), "/no/such/root"));
}

// Values below the floor are raised, 10 ms to 50 ms and 0 s to 1 s, so polling cannot spin and a
// time-out cannot be zero. Larger values pass unchanged.
TEST(StartupMonitorRequestTiming, FloorsOfPollAndTimeout) {
  StartupMonitorRequest request;
  request.monitoring.poll_interval_ms = 10;
  request.monitoring.startup_timeout_seconds = 0;
  EXPECT_EQ(startup_poll_period(request), std::chrono::milliseconds(50));
  EXPECT_EQ(startup_timeout(request), std::chrono::seconds(1));
  request.monitoring.poll_interval_ms = 1000;
  request.monitoring.startup_timeout_seconds = 300;
  EXPECT_EQ(startup_poll_period(request), std::chrono::milliseconds(1000));
  EXPECT_EQ(startup_timeout(request), std::chrono::seconds(300));
}

}  // namespace
}  // namespace velmora::monitoring

namespace velmora::monitoring {
namespace {

// The longer limit needs an exact spawned process, a per-launch log and a frozen log identity. The
// last two checks each take one away and fall back to the given time-out.
TEST(StartupLoginReadinessTimeout, BoundStartsGetTheGenerousLimit) {
  const logs::AppOwnedLogIdentity identity{1, 2, 3};
  StartupMonitorRequest request;
  request.app_owned_server_log = "/p/launch.log";
  auto signal = StartupSpawnSignal::pending();
  request.spawn_signal = signal;
  const std::chrono::seconds timeout(300);
  // Still pending, or spawned through a wrapper without an exact process: the startup time-out.
  EXPECT_EQ(startup_login_readiness_timeout(request, identity, timeout), timeout);
  // The request received its copy of the signal earlier and still sees this spawn, because copies
  // of a signal share one state.
  ASSERT_EQ(signal.mark_spawned(1, static_cast<std::uint32_t>(::getpid())), StartupSpawnTransition::Recorded);
  EXPECT_EQ(startup_login_readiness_timeout(request, identity, timeout), kBoundStartupWatchLimit);
  // The limit only lengthens the wait: a given time-out of 2000 s is kept, not cut down to it.
  EXPECT_EQ(startup_login_readiness_timeout(request, identity, std::chrono::seconds(2000)), std::chrono::seconds(2000));
  EXPECT_EQ(startup_login_readiness_timeout(request, std::nullopt, timeout), timeout);
  request.app_owned_server_log.reset();
  EXPECT_EQ(startup_login_readiness_timeout(request, identity, timeout), timeout);
}

}  // namespace
}  // namespace velmora::monitoring
