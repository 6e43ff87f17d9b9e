/*
 * Checks how one server launch is followed from its first sample to a final outcome. The rule
 * tests map process states to outcomes and decide when a stored launch may be continued. The
 * fixture tests run the monitor on a thread in this process against a real JVM, with short
 * intervals, and watch the store for checkpoints. A checkpoint is saved as cancelled, so the
 * record stays usable if the monitor stops there; a later run can pick it up, and the end of the
 * JVM or the loss of its data replaces the outcome.
 */
#include "server_memory_monitor/monitor.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "logs/app_owned_log.hpp"
#include "server_memory_monitor/live_jvm.hpp"
#include "server_memory_tuning/store.hpp"
#include "support/outcome_text.hpp"
#include "support/real_jvm.hpp"
#include "support/scoped_env.hpp"

namespace velmora::server_memory_monitor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server_memory_tuning::LaunchOutcome;
using testing::outcome_text;

TEST(MonitorRules, ArgumentsStatesAndResults) {
  EXPECT_TRUE(validate_exact_argument("Application", "Server"));
  // The string with the NUL needs its explicit length of 7; without it the text would end at
  // `Ser`, which is valid. The last entry is a Unicode em space in UTF-8, so blank text isn't
  // limited to ASCII spaces.
  for (const std::string& bad : {std::string(" Server"), std::string("Server\n"), std::string("Ser\0ver", 7),
                                 std::string(), std::string("\xE2\x80\x83")}) {
    EXPECT_EQ(outcome_text(validate_exact_argument("environment", bad)),
              "server-memory environment must be non-empty exact text");
  }
  using State = process_scan::ProcessInstanceState;
  // A vanished process counts as a normal exit. A live one with another instance id means that the
  // PID now belongs to something else. The same id gives no outcome, so monitoring goes on.
  EXPECT_EQ(process_state_terminal_outcome(State::absent(), "a"), LaunchOutcome::succeeded);
  EXPECT_EQ(process_state_terminal_outcome(State::unknown(), "a"), LaunchOutcome::telemetry_unavailable);
  EXPECT_EQ(process_state_terminal_outcome(State::live("b"), "a"), LaunchOutcome::process_identity_lost);
  EXPECT_EQ(process_state_terminal_outcome(State::live("a"), "a"), std::nullopt);
  // Losing telemetry makes the command fail. The four outcomes below end it successfully, even out
  // of memory, since the monitor did its work.
  EXPECT_EQ(outcome_text(monitor_command_result(LaunchOutcome::telemetry_unavailable)),
            "server-memory telemetry became unavailable while the exact JVM was still running");
  for (const auto outcome : {LaunchOutcome::succeeded, LaunchOutcome::out_of_memory, LaunchOutcome::cancelled,
                             LaunchOutcome::process_identity_lost}) {
    EXPECT_TRUE(monitor_command_result(outcome));
  }
}

TEST(MonitorRules, ResumingNeedsTheSameExactLaunch) {
  const server_memory_tuning::ServerMemoryProfileKey key{"/p", "Server", "dev", "jdk:/j:x"};
  // Makes a new launch on each call, starting at 5000, because resuming changes the launch it is
  // given.
  const auto live = [&] {
    return server_memory_tuning::ServerMemoryLaunch::create(key, "id", {7, "inst"}, 5000, 1 << 30, 1 << 20).value();
  };
  server_memory_tuning::CompletedServerMemoryLaunch stored;
  stored.key = key;
  stored.launch_id = "id";
  stored.process = {7, "inst"};
  stored.started_at_unix_ms = 1000;
  stored.finished_at_unix_ms = 2000;
  stored.configured_xmx_bytes = 1 << 30;
  stored.configured_xms_bytes = 1 << 20;
  auto resumed = live();
  // Key, id, process and heap bounds agree, and the stored finish of 2000 isn't later than the
  // current time of 3000. The live launch then takes over the stored start, 1000 instead of 5000.
  ASSERT_TRUE(resume_exact_launch_start(resumed, stored, 3000));
  EXPECT_EQ(resumed.started_at_unix_ms(), 1000U);
  const std::string refused = "server-memory history does not match the exact live launch";
  auto other_bounds = stored;
  other_bounds.configured_xmx_bytes = 2 << 30;
  auto fresh = live();
  EXPECT_EQ(outcome_text(resume_exact_launch_start(fresh, other_bounds, 3000)), refused);
  // The current time of 1999 is before the stored finish of 2000, so this record can't be the past
  // of the launch.
  EXPECT_EQ(outcome_text(resume_exact_launch_start(fresh, stored, 1999)), refused);
  auto sampled = live();
  server_memory_tuning::GcSample sample;
  sample.heap_used_bytes = sample.eden_used_bytes = 1;
  sample.heap_committed_bytes = sample.eden_committed_bytes = 2;
  // Once a launch has a sample of its own, its start may no longer be moved, so the resume below
  // is refused.
  ASSERT_TRUE(sampled.record_sample(6000, sample));
  EXPECT_EQ(outcome_text(resume_exact_launch_start(sampled, stored, 7000)), refused);
  // This launch went through both refusals above, so its unchanged start shows that a refused
  // resume leaves the launch as it was.
  EXPECT_EQ(fresh.started_at_unix_ms(), 5000U);
}

// A project with one Application "Server" on JDK 17, its server JVM and a private store.
class MonitoredServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::jdk_present(testing::kJdk17Home));
    port_ = testing::free_loopback_port();
    testing::write_real_server_project(root_, testing::kJdk17Home,
                                       "-Xms64m -Xmx64m -Dgw.port=" + std::to_string(port_) + " -Dgw.pc.env=dev");
  }
  // The port and environment repeat those in the project, so that the JVM is accepted as this
  // Application's server. Heap options come from the test.
  std::vector<std::string> server_arguments(std::vector<std::string> heap) const {
    heap.push_back("-Dgw.port=" + std::to_string(port_));
    heap.push_back("-DSTOP.PORT=" + std::to_string(port_ + 1));
    heap.push_back("-Dgw.pc.env=dev");
    return heap;
  }
  // The monitor runs inside the test process, so its parent is getppid(). Passing getpid() would
  // look like a changed parent.
  ServerMemoryMonitorRequest request_for(const testing::RealServerJvm& jvm) const {
    return {root_, "Server", "dev", jvm.pid(), jvm.instance_id(), static_cast<std::uint32_t>(::getppid())};
  }
  server_memory_tuning::ServerMemoryTuningSnapshot stored() const {
    return server_memory_tuning::ServerMemoryProfileRepository(store_).inspect().value();
  }
  // The one stored launch, once `condition` holds for it.
  bool stored_launch_satisfies(
      const std::function<bool(const server_memory_tuning::CompletedServerMemoryLaunch&)>& condition) const {
    // The sizes are checked before indexing because the store has no profile until the first
    // checkpoint is written.
    return testing::eventually([&] {
      const auto snapshot = stored();
      return snapshot.profiles.size() == 1 && snapshot.profiles[0].launches.size() == 1 &&
             condition(snapshot.profiles[0].launches[0]);
    });
  }

  testing::TempDir base_;
  fs::path root_ = base_ / "project";
  fs::path store_ = base_ / "store/server-memory-tuning.json";
  // The monitor gets no store path in its request, so the variable has to point at the private
  // store. It is declared after store_ because it is built from it.
  testing::ScopedEnv store_env_{"VELMORA_SERVER_MEMORY_TUNING_PATH", store_.c_str()};
  std::uint16_t port_ = 0;
};

TEST_F(MonitoredServer, CheckpointsThenCancelResumeAndLostTelemetry) {
  testing::RealServerJvm jvm(testing::kJdk17Home, root_, server_arguments({"-XX:+UseG1GC", "-Xms64m", "-Xmx64m"}));
  ASSERT_TRUE(jvm.wait_for_perfdata());
  const MonitorCadence fast{50ms, 200ms};
  // Starts out as an error, so a monitor that never assigned a result can't pass as a success.
  Status first = VelmoraError::message("not run");
  std::thread monitor([&] { first = monitor_server_memory_with(request_for(jvm), fast); });
  // A checkpoint: stored as cancelled while the JVM runs.
  const bool checkpointed = stored_launch_satisfies([](const auto& launch) { return launch.sample_count >= 2; });
  ::kill(::getpid(), SIGTERM);
  // SIGTERM goes to the whole test process, and the monitor turns it into a cancelled launch with
  // a successful status. The join comes before the asserts because a failed ASSERT returns from
  // the test, and destroying a thread that is still joinable ends the program.
  monitor.join();
  ASSERT_TRUE(checkpointed);
  ASSERT_TRUE(first) << first.error().text();
  auto launch = stored().profiles[0].launches[0];
  EXPECT_EQ(launch.outcome, LaunchOutcome::cancelled);
  EXPECT_EQ(launch.launch_id, jvm.instance_id());  // no launch id property
  EXPECT_EQ(launch.configured_xmx_bytes, 64U << 20);
  EXPECT_EQ(launch.configured_xms_bytes, 64U << 20);
  EXPECT_LE(launch.peak_heap_capacity_bytes, 64U << 20);
  EXPECT_GT(launch.peak_heap_capacity_bytes, 0U);
  EXPECT_EQ(launch.key.runtime_regime, runtime_regime(testing::kJdk17Home).value());
  const std::uint32_t samples = launch.sample_count;

  // The same launch again, until its performance data goes away under the running JVM.
  Status second = ok();
  // `second` starts as success this time, so the error checked below must come from this run.
  std::thread again([&] { second = monitor_server_memory_with(request_for(jvm), fast); });
  // The sample count continues from the stored one. Waiting for more than two extra samples shows
  // that the second run is adding to the same launch, not starting another.
  const bool resumed = stored_launch_satisfies([&](const auto& l) { return l.sample_count > samples + 2; });
  // The JVM keeps running without its performance data file, so the monitor ends by itself and no
  // signal is needed before the join.
  fs::remove(jvm.perfdata_file());
  again.join();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(outcome_text(second), "server-memory telemetry became unavailable while the exact JVM was still running");
  const auto lost = stored().profiles[0].launches[0];
  EXPECT_EQ(lost.outcome, LaunchOutcome::telemetry_unavailable);
  // The start is still that of the first run, so the launch was resumed and not recorded anew.
  EXPECT_EQ(lost.started_at_unix_ms, launch.started_at_unix_ms);
}

TEST_F(MonitoredServer, OutOfMemoryInTheLaunchOutputDecidesTheOutcome) {
  // The log is reserved before the JVM starts because its launch id and path go on the command
  // line, which ties the output file to this launch.
  const auto reserved = logs::reserve_app_owned_server_log(root_, "Server").value();
  testing::RealServerJvm jvm(
      testing::kJdk17Home, root_,
      server_arguments({"-XX:+UseSerialGC", "-Xmx16m", "-Dvelmora.launch.id=" + reserved.launch_id,
                        "-Dvelmora.launch.output.file=" + reserved.path.string()}),
      reserved.path);
  ASSERT_TRUE(jvm.wait_for_perfdata());
  Status result = VelmoraError::message("not run");
  std::thread monitor([&] { result = monitor_server_memory_with(request_for(jvm), {50ms, 200ms}); });
  const bool checkpointed = stored_launch_satisfies([](const auto& launch) { return launch.sample_count >= 2; });
  // The helper JVM runs out of heap and exits with 1. It is reaped before the join so that the
  // monitor can see it gone.
  jvm.command("oom");
  EXPECT_EQ(jvm.reap(), 1);
  monitor.join();
  ASSERT_TRUE(checkpointed);
  ASSERT_TRUE(result) << result.error().text();
  const auto launch = stored().profiles[0].launches[0];
  EXPECT_EQ(launch.launch_id, reserved.launch_id);
  // The process being gone would by itself mean succeeded; the error in the launch output takes
  // precedence.
  EXPECT_EQ(launch.outcome, LaunchOutcome::out_of_memory);
  // No -Xms was given, so the configured value is stored as 0.
  EXPECT_EQ(launch.configured_xms_bytes, 0U);
  EXPECT_NE(testing::read_file(reserved.path).find("java.lang.OutOfMemoryError: Java heap space"), std::string::npos);
}

}  // namespace
}  // namespace velmora::server_memory_monitor
