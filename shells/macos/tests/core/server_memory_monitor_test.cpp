// The server memory monitors: which scanned servers get one, and the coordinator running them as
// real (fake engine) child processes: one per instance, completion, back-off, resets, cancelling.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "server_memory/server_memory_monitor.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using MonitorTarget = ServerMemoryMonitorTarget;
using Coordinator = ServerMemoryMonitorCoordinator;
using namespace std::chrono_literals;
// Checks which scanned processes become monitor targets, how retry delays grow, and how the
// coordinator starts and stops a child process for each target. The target and policy tests are
// pure calls on built scan records. The coordinator tests feed snapshots through the fixture's
// reconcile with a generation and an observation time, then compare the active targets with the
// number of children the fake engine counted. Children run asynchronously, so those counts are
// polled, while time for the back-off comes from a clock the test moves by hand. All clock and
// delay values are in nanoseconds.
constexpr std::uint64_t kSecond = 1'000'000'000;

// Builds an entry that passes every target rule, so a test can break one rule at a time. The order
// of the evidence matters to the cases below: the application name is item 0, the instance id item
// 1 and the environment the last item.
ProcessScanEntry scannedServer(std::uint32_t pid, const std::string& instance,
                               const std::string& application = "Server", const std::string& env = "gw.pc.env=local",
                               const std::string& root = "/p") {
  auto entry = testing::server(pid, root, application);
  entry.serverStatus = ServerProcessStatus::fromWireName("running");
  entry.evidence.push_back(testing::evidence("process_instance_id", instance));
  entry.evidence.push_back(testing::evidence("gw_env", env, ProcessEvidenceStrength::weak));
  return entry;
}

// Keeps the order of the targets, so comparing the result also checks their sorting.
std::vector<std::string> instancesOf(const std::vector<MonitorTarget>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(t.processInstanceID);
  return out;
}

TEST(ServerMemoryMonitorTargets, OnlyExactlyIdentifiedRunningServers) {
  // The environment in the target is only the value, "local", taken from the evidence text
  // "gw.pc.env=local".
  EXPECT_EQ(Coordinator::targets(testing::snapshot({scannedServer(7, "i-7")})),
            (std::vector<MonitorTarget>{{"/p", "Server", "local", 7, "i-7"}}));

  struct Case {
    std::string name;
    std::function<void(ProcessScanEntry&)> change;
    bool target;
  };
  // The returned function holds its own copy of the text, because it runs after setEnv has
  // returned. It relies on the environment being the last evidence item.
  const auto setEnv = [](std::string source) {
    return [source](ProcessScanEntry& e) { e.evidence.back().source = source; };
  };
  // The environment cases pin the key's form: "gw", exactly one non-empty middle part, then "env",
  // with a value after the equals sign. So "gw.x.env = dev" counts, while "gw.env=local" has no
  // middle part and "gw.a.b.env=local" has two.
  for (const Case& c : std::vector<Case>{
           {"ready", [](auto& e) { e.serverStatus = ServerProcessStatus::fromWireName("ready"); }, true},
           {"starting", [](auto& e) { e.serverStatus = ServerProcessStatus::fromWireName("starting"); }, true},
           {"failed", [](auto& e) { e.serverStatus = ServerProcessStatus::fromWireName("failed"); }, false},
           {"unknown status", [](auto& e) { e.serverStatus = ServerProcessStatus::fromWireName("odd"); }, false},
           {"no status", [](auto& e) { e.serverStatus.reset(); }, false},
           {"medium confidence", [](auto& e) { e.confidence = ProcessScanConfidence::medium; }, false},
           {"an IDE", [](auto& e) { e.kind = ProcessScanKind::of(ProcessScanKind::Case::zedorizidStudio); }, false},
           {"no hint", [](auto& e) { e.projectHint.reset(); }, false},
           {"blank hint", [](auto& e) { e.projectHint = " \n"; }, false},
           {"two equal application items",
            [](auto& e) { e.evidence.push_back(testing::evidence("application_name", "Server")); }, false},
           {"application with a trailing space", [](auto& e) { e.evidence[0].source = "Server "; }, false},
           {"no instance id", [](auto& e) { e.evidence.erase(e.evidence.begin() + 1); }, false},
           {"gw.pc.env=local", setEnv("gw.pc.env=local"), true},
           {"gw.x.env = dev", setEnv("gw.x.env = dev"), true},
           {"gw.env=local", setEnv("gw.env=local"), false},
           {"gw..env=local", setEnv("gw..env=local"), false},
           {"pc.gw.env=local", setEnv("pc.gw.env=local"), false},
           {"gw.a.b.env=local", setEnv("gw.a.b.env=local"), false},
           {"gw.pc.env=", setEnv("gw.pc.env="), false},
           {"gw.pc.env", setEnv("gw.pc.env"), false},
       }) {
    // Each case starts from a fresh valid entry, so its single change alone decides the result.
    auto entry = scannedServer(7, "i-7");
    c.change(entry);
    EXPECT_EQ(Coordinator::targets(testing::snapshot({entry})).size(), c.target ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(Coordinator::environmentValue(" gw.x.env = dev "), "dev");

  // Two Applications claiming one instance: neither; the same server twice: once. Sorted by instance.
  EXPECT_TRUE(
      Coordinator::targets(testing::snapshot({scannedServer(7, "i-7"), scannedServer(8, "i-7", "Other")})).empty());
  // Two identical records collapse into one target, unlike the conflicting pair above, which
  // removes both.
  EXPECT_EQ(instancesOf(Coordinator::targets(
                testing::snapshot({scannedServer(9, "i-9"), scannedServer(7, "i-7"), scannedServer(7, "i-7")}))),
            (std::vector<std::string>{"i-7", "i-9"}));
  // The root is normalised, so "/p/./" and "/p" give one profile, and pid and instance id play no
  // part. The separators are added as single characters because a NUL inside a string literal
  // would end the text there.
  EXPECT_EQ((MonitorTarget{"/p/./", "A", "e", 1, "i"}).profileID(), std::string("/p") + '\0' + "A" + '\0' + "e");
}

// The delay starts at the initial value and doubles with each failure up to the maximum: 2, 4, 8
// and 16 seconds, then 30 instead of 32. A count of 1000 must still give the cap and not a wrapped
// number.
TEST(ServerMemoryMonitorTargets, RetryPolicy) {
  const ServerMemoryMonitorRetryPolicy defaults;
  EXPECT_EQ(defaults, ServerMemoryMonitorRetryPolicy(4, 2 * kSecond, 30 * kSecond));
  EXPECT_EQ(defaults.delayAfterFailure(1), 2 * kSecond);
  EXPECT_EQ(defaults.delayAfterFailure(3), 8 * kSecond);
  EXPECT_EQ(defaults.delayAfterFailure(5), 30 * kSecond);
  EXPECT_EQ(defaults.delayAfterFailure(1000), 30 * kSecond);
  // A limit of zero failures is raised to one, and a maximum below the initial delay is raised to
  // it. The third delay would be 20 seconds but stays at 5.
  const ServerMemoryMonitorRetryPolicy clamped(0, 5 * kSecond, kSecond);
  EXPECT_EQ(clamped.maximumConsecutiveFailures, 1);
  EXPECT_EQ(clamped.maximumDelayNanoseconds, 5 * kSecond);
  EXPECT_EQ(clamped.delayAfterFailure(3), 5 * kSecond);
  // The initial delay here is 2^63, so a single doubling no longer fits in 64 bits. The result has
  // to saturate at the largest value, since wrapping would give a delay of zero.
  const ServerMemoryMonitorRetryPolicy huge(10, std::numeric_limits<std::uint64_t>::max() / 2 + 1,
                                            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(huge.delayAfterFailure(3), std::numeric_limits<std::uint64_t>::max());
}

// Each monitor is a fake engine child scripted per call: DIR/monitor-server-memory.N, or the
// default DIR/monitor-server-memory (a monitor that runs until stopped).
class ServerMemoryMonitorCoordinatorTest : public ::testing::Test {
 protected:
  // Member order matters: the script variable below needs this directory's path. The coordinator
  // is declared last and so destroyed first, while the clock it reads and the scripts still exist.
  testing::TempDir dir;
  testing::ScopedEnv scriptDir{"FAKE_ENGINE_SCRIPT_DIR", dir.path().string()};
  std::string engine = testing::fakeEngine();
  std::atomic<std::uint64_t> now{1000 * kSecond};
  std::unique_ptr<Coordinator> coordinator;

  void SetUp() override {
    testing::writeFile(dir.path() / "monitor-server-memory", "sleep:60000\n");
    // The injected clock makes back-off depend on the value of now and not on real time.
    coordinator = std::make_unique<Coordinator>(
        std::make_shared<ServerMemoryMonitorClient>(std::make_shared<EngineCommandRunner>()),
        ServerMemoryMonitorRetryPolicy{}, [this] { return now.load(); });
  }
  // Calls are numbered from 1 across all monitors of a test. The script must be written before the
  // call it is meant for starts.
  void script(int call, const std::string& actions) {
    testing::writeFile(dir.path() / ("monitor-server-memory." + std::to_string(call)), actions + "\n");
  }
  // The fake engine's file grows by one byte per call, so its size is the count. Before the first
  // call there is no file, which counts as zero.
  std::size_t calls() const {
    const auto path = dir.path() / "monitor-server-memory.calls";
    return std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
  }
  std::string argvOf(int call) const {
    return testing::readFile(dir.path() / ("monitor-server-memory.argv." + std::to_string(call)));
  }
  // Polls every 5 ms and returns as soon as the condition holds, so the 20 seconds are spent only
  // on a failure. The last check catches a condition that came true during the final sleep.
  bool eventually(const std::function<bool()>& done) const {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  // The observation time defaults to the same value each time, so tests that leave it out advance
  // by generation alone. 4242 is the parent pid expected in the child's arguments.
  void reconcile(const std::vector<ProcessScanEntry>& servers, std::uint64_t generation, std::uint64_t observedAt = 1,
                 const std::string& executable = "") {
    coordinator->reconcile(testing::snapshot(servers, observedAt), executable.empty() ? engine : executable, 4242,
                           generation);
  }
  std::vector<std::string> active() const { return instancesOf(coordinator->activeTargets()); }
};

TEST_F(ServerMemoryMonitorCoordinatorTest, OneMonitorPerInstanceInScanOrder) {
  reconcile({scannedServer(7, "i-7")}, 6, 10);
  // A target is active as soon as reconcile returns, before its child has necessarily run. That is
  // why the arguments are polled for and this is not.
  EXPECT_EQ(active(), (std::vector<std::string>{"i-7"}));
  // The fake engine counts the call before it writes the arguments down.
  const std::string expected =
      "monitor-server-memory\n--project-root\n/p\n--application-name\nServer\n--environment\nlocal\n"
      "--server-pid\n7\n--process-instance-id\ni-7\n--parent-pid\n4242\n";
  EXPECT_TRUE(eventually([&] { return calls() == 1 && argvOf(1) == expected; })) << argvOf(1);

  reconcile({}, 5, 20);  // an older generation
  reconcile({}, 6, 9);   // an older observation: no change, but the generation holds
  // An exact repeat must leave the running child alone and not start a second one.
  reconcile({scannedServer(7, "i-7")}, 6, 10);
  EXPECT_EQ(active(), (std::vector<std::string>{"i-7"}));
  EXPECT_EQ(coordinator->reconciliationGeneration(), 6u);
  // Nothing signals that a child was not started, so an unwanted one gets a moment to be counted
  // before the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls(), 1u);

  // A changed engine path restarts the monitor; a vanished server stops it.
  const auto other = dir.path() / "engine-copy";
  // The link leads to the same engine file, so the restart shows that the path itself is compared.
  std::filesystem::create_symlink(engine, other);
  reconcile({scannedServer(7, "i-7")}, 7, 11, other.string());
  EXPECT_EQ(active(), (std::vector<std::string>{"i-7"}));
  ASSERT_TRUE(eventually([&] { return calls() == 2; }));
  // Generation and observation time equal the previous ones and the empty scan still applies: only
  // older values are dropped.
  reconcile({}, 7, 11);
  EXPECT_TRUE(active().empty());
}

TEST_F(ServerMemoryMonitorCoordinatorTest, CompletedInstancesAreNotMonitoredAgain) {
  script(1, "exit:0");
  reconcile({scannedServer(7, "i-7")}, 1);
  // Exit code 0 counts as completion, which takes the target off the active list without another
  // scan.
  ASSERT_TRUE(eventually([&] { return active().empty(); }));
  reconcile({scannedServer(7, "i-7")}, 2);
  EXPECT_TRUE(active().empty());
  EXPECT_EQ(calls(), 1u);
  // A new instance of the same server is.
  reconcile({scannedServer(7, "i-7"), scannedServer(8, "i-8")}, 3);
  EXPECT_EQ(active(), (std::vector<std::string>{"i-8"}));

  // cancelAll forgets completion; a reconciliation with the old generation is ignored.
  coordinator->cancelAll();
  EXPECT_TRUE(active().empty());
  reconcile({scannedServer(7, "i-7"), scannedServer(8, "i-8")}, 3);
  EXPECT_TRUE(active().empty());
  // A higher generation is accepted again, and i-7 returns although it had completed before the
  // cancel.
  reconcile({scannedServer(7, "i-7"), scannedServer(8, "i-8")}, 4);
  EXPECT_EQ(active(), (std::vector<std::string>{"i-7", "i-8"}));
  coordinator->cancelAll(3);  // older than the latest: nothing
  EXPECT_EQ(active().size(), 2u);
  // Equal to the latest generation is enough to cancel; only a lower number is ignored.
  coordinator->cancelAll(4);
  EXPECT_TRUE(active().empty());
}

TEST_F(ServerMemoryMonitorCoordinatorTest, FailuresBackOffAndGiveUpAfterFour) {
  for (int call = 1; call <= 5; ++call) script(call, "exit:1");
  const auto server = scannedServer(7, "i-7");
  std::uint64_t generation = 0;
  // Runs one scan whose child fails. Both conditions are needed: the call is counted before the
  // exit has been handled, and moving the clock in between would change the recorded failure time.
  const auto failOnce = [&](std::size_t expectedCalls) {
    reconcile({server}, ++generation);
    ASSERT_TRUE(eventually([&] { return calls() == expectedCalls && active().empty(); })) << expectedCalls;
  };
  failOnce(1);
  // These are the default policy's delays after the first three failures. With the clock starting
  // at 1000 seconds, the retries come at 1002, 1006 and 1014.
  for (const std::uint64_t wait : {2, 4, 8}) {
    // The clock stands still while a child fails, so the current value is exactly the failure
    // time.
    const std::uint64_t failedAt = now;
    now = failedAt + wait * kSecond - 1;
    reconcile({server}, ++generation);
    EXPECT_TRUE(active().empty()) << wait;  // not due yet
    now = failedAt + wait * kSecond;
    failOnce(calls() + 1);
  }
  EXPECT_EQ(calls(), 4u);
  // An hour is far beyond the 30 second cap, so only the limit of four failures can still hold the
  // monitor back.
  now = now + 3600 * kSecond;
  reconcile({server}, ++generation);
  EXPECT_TRUE(active().empty());
  EXPECT_EQ(calls(), 4u);
}

TEST_F(ServerMemoryMonitorCoordinatorTest, AResetKeepsItsProfilesServersAway) {
  // The first two share a profile because "/p/" normalises to "/p". The third differs in its
  // application and so lies outside the reset.
  const std::vector<ProcessScanEntry> running{scannedServer(1, "i-1"),
                                              scannedServer(2, "i-2", "Server", "gw.pc.env=local", "/p/"),
                                              scannedServer(3, "i-3", "Other")};
  reconcile(running, 1);
  ASSERT_EQ(active().size(), 3u);
  ASSERT_TRUE(eventually([&] { return calls() == 3; }));
  // Pid and instance can stay empty, since the profile id uses only root, application and
  // environment.
  const std::string profile = (MonitorTarget{"/p", "Server", "local", 0, ""}).profileID();
  coordinator->pauseProfileForReset(profile);
  EXPECT_EQ(active(), (std::vector<std::string>{"i-3"}));
  // A newer scan that still lists the paused servers must not bring their monitors back.
  reconcile(running, 2);
  EXPECT_EQ(active(), (std::vector<std::string>{"i-3"}));
  coordinator->resumeProfileAfterReset(profile);
  reconcile(running, 3);
  EXPECT_EQ(active(), (std::vector<std::string>{"i-3"}));  // the servers of the reset stay unmonitored
  auto restarted = running;
  // Same profile, but an instance id the reset never saw, so this one is monitored while i-2 stays
  // out.
  restarted[0] = scannedServer(4, "i-4");
  reconcile(restarted, 4);
  EXPECT_EQ(active(), (std::vector<std::string>{"i-3", "i-4"}));
  // An empty profile id matches no target, so nothing is stopped.
  coordinator->pauseProfileForReset("");
  EXPECT_EQ(active().size(), 2u);
}

}  // namespace
}  // namespace velmora::mac
