// The four server-memory subcommands of the built engine, against one real JDK 17 server.
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "cli/engine_run.hpp"
#include "server_memory_monitor/live_jvm.hpp"
#include "support/real_jvm.hpp"

namespace velmora::server_memory_monitor {
namespace {

namespace fs = std::filesystem;
using testing::run_engine;

// The engine runs as a separate process, so a test meets it through arguments, exit status,
// printed text and the store file. SetUp writes the project with the same port and environment
// that the tests later pass to the real server and to the commands.
class ServerMemoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::jdk_present(testing::kJdk17Home));
    testing::write_real_server_project(root_, testing::kJdk17Home,
                                       "-Xms64m -Xmx64m -Dgw.port=" + std::to_string(port_) + " -Dgw.pc.env=dev");
  }
  // The store path goes along as an environment override on each run, so the monitor, the
  // inspections and the reset within one test all work on the same file under base_.
  testing::EngineRun engine(std::vector<std::string> args) const {
    return run_engine(args, {.env = {{"VELMORA_SERVER_MEMORY_TUNING_PATH", store_.string()}}});
  }
  std::vector<std::string> target(const std::string& command) const {
    return {command, "--project-root", root_.string(), "--application-name", "Server", "--environment", "dev"};
  }
  // The parent PID is a parameter so that a test can pass one that isn't the engine's real parent.
  std::vector<std::string> monitor(std::uint32_t server_pid, const std::string& instance, pid_t parent) const {
    auto args = target("monitor-server-memory");
    for (const std::string& more :
         {std::string("--server-pid"), std::to_string(server_pid), std::string("--process-instance-id"), instance,
          std::string("--parent-pid"), std::to_string(parent)}) {
      args.push_back(more);
    }
    return args;
  }

  // Declaration order matters: root_ and store_ are built from base_, so base_ must be initialised
  // before them.
  testing::TempDir base_;
  fs::path root_ = base_ / "project";
  fs::path store_ = base_ / "store/server-memory-tuning.json";
  std::uint16_t port_ = testing::free_loopback_port();
};

// PID 1234 need not belong to a JVM, because these runs end on their arguments or on the parent
// check. The leading space in the instance id makes it inexact.
TEST_F(ServerMemoryCommands, MonitorRefusesInexactArgumentsAndLeavesWhenItsParentDiffers) {
  auto refused = engine(monitor(1234, " instance", ::getpid()));
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "server-memory process instance id must be non-empty exact text\n");
  auto zero = engine(monitor(0, "instance", ::getpid()));
  EXPECT_EQ(zero.err, "server-memory PID values must be positive\n");
  // The engine is started from this process, so getpid() + 1 is not its parent. That counts as a
  // quiet end with status 0 and no output, not as an error.
  auto elsewhere = engine(monitor(1234, "instance", ::getpid() + 1));
  EXPECT_EQ(elsewhere.exit_status, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.out, "");
  // Checking the directory, not just the file, shows that none of the three runs above began to
  // set up a store.
  EXPECT_FALSE(fs::exists(store_.parent_path()));
  // A partial target is a usage error.
  EXPECT_EQ(engine({"inspect-server-memory", "--project-root", root_.string()}).exit_status, 2);
}

// A G1 server with Xms equal to Xmx followed to its exit, inspected while it runs, then listed
// and reset.
TEST_F(ServerMemoryCommands, FollowsARealServerToItsExitAndInspectsIt) {
  testing::RealServerJvm jvm(testing::kJdk17Home, root_,
                             {"-XX:+UseG1GC", "-Xms64m", "-Xmx64m", "-Dgw.port=" + std::to_string(port_),
                              "-DSTOP.PORT=" + std::to_string(port_ + 1), "-Dgw.pc.env=dev"});
  ASSERT_TRUE(jvm.wait_for_perfdata());
  testing::EngineRun monitored;
  // The engine call blocks until the monitor ends, so it needs its own thread. `monitored` is
  // written there and may be read only after the join.
  std::thread monitor_thread([&] { monitored = engine(monitor(jvm.pid(), jvm.instance_id(), ::getpid())); });

  auto inspected = engine(target("inspect-server-memory"));
  ASSERT_EQ(inspected.exit_status, 0) << inspected.err;
  const auto report = nlohmann::ordered_json::parse(inspected.out);
  // ordered_json keeps the printed key order, so begin() is the first key written. Plain
  // nlohmann::json would sort the keys.
  EXPECT_EQ(report.begin().key(), "schema_version");
  EXPECT_EQ(report["schema_version"], "server_memory_target_inspection.v1");
  EXPECT_EQ(report["current_live_launch"]["pid"], jvm.pid());
  EXPECT_EQ(report["current_live_launch"]["configured_xmx_bytes"], 64U << 20);
  EXPECT_EQ(report["key"]["runtime_regime"], runtime_regime(testing::kJdk17Home).value());
  EXPECT_EQ(report["xms_floor_bytes"], 64U << 20);
  EXPECT_EQ(report["reason"], "No qualified heap telemetry is available yet.");

  // One target is given as an array and the other as an object, which covers both accepted forms.
  // The second names a project root that doesn't exist.
  const std::string targets = R"([[")" + root_.string() + R"(","Server","dev"],{"project_root":")" +
                              (base_ / "missing").string() + R"(","application_name":"Server","environment":"dev"}])";
  auto batch = engine({"inspect-server-memory-batch", "--targets-json", targets});
  ASSERT_EQ(batch.exit_status, 0) << batch.err;
  // The missing project yields a null report at its own index while the batch still exits with 0,
  // so one bad target doesn't cost the caller the others.
  EXPECT_NE(batch.out.find(R"("index":1,"report":null})"), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find(R"("index":0,"report":{"schema_version":"server_memory_target_inspection.v1")"),
            std::string::npos)
      << batch.out;
  EXPECT_EQ(std::count(batch.out.begin(), batch.out.end(), '\n'), 2);

  // The monitor has read the store once it holds its lock file; then the first sample follows.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(store_.string() + ".lock"); }));
  // Without this pause the server could exit before a sample was taken, and the sample_count check
  // below would fail.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  jvm.command("exit");
  EXPECT_EQ(jvm.reap(), 0);
  monitor_thread.join();
  EXPECT_EQ(monitored.exit_status, 0) << monitored.err;
  EXPECT_EQ(monitored.out, "");

  auto listed = engine({"inspect-server-memory", "--pretty"});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("{\n  \"schema_version\": \"server_memory_tuning.v1\",")) << listed.out;
  const auto snapshot = nlohmann::json::parse(listed.out);
  ASSERT_EQ(snapshot["profiles"].size(), 1U);
  const auto& launch = snapshot["profiles"][0]["launches"][0];
  EXPECT_EQ(launch["outcome"], "succeeded");
  EXPECT_GE(launch["sample_count"].get<int>(), 1);
  // With Xms equal to Xmx the heap capacity is fixed, so the peak can be compared exactly: 64 <<
  // 20 is 67108864 bytes.
  EXPECT_EQ(launch["peak_heap_capacity_bytes"], 64U << 20);
  EXPECT_EQ(launch["key"]["runtime_regime"], runtime_regime(testing::kJdk17Home).value());

  auto reset = engine(target("reset-server-memory"));
  ASSERT_EQ(reset.exit_status, 0) << reset.err;
  // The monitored run left one profile with one launch, so removing it gives 1 and 1, with 0
  // profiles remaining.
  EXPECT_EQ(reset.out, R"({"removed_profiles":1,"removed_launches":1,"remaining_profiles":0})"
                       "\n");
}

}  // namespace
}  // namespace velmora::server_memory_monitor
