// The build broker end to end: the real engine's `headless-jps-broker` on the broker fixture, with
// the real controller and the fake IDE's BuildMain on real Java, each scenario in namespaces of its
// own (support/broker_scenario.hpp).

#include "support/attested_builder.hpp"
#include "support/broker_scenario.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

using testing::BrokerScenario;

// The broker starts, preloads the real controller and the fake BuildMain and reaches READY; a
// second broker is refused and changes nothing; Stop ends the broker leaving no ownership
// artifact and no child.
TEST(BrokerEndToEndRealJvm, ReachesReadyRefusesASecondBrokerAndStopsLeavingNothing) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const testing::BrokerFixture fixture({.modules = 2, .classes = 6});
  const testing::TempDir out;
  const BrokerScenario run = testing::run_broker_scenario(fixture, out.path(), R"sh(
broker first
echo "$broker" >"$OUT/broker.pid"
driver await "$ROOT" ready 240 >"$OUT/ready.json" || exit 3
driver fence "$ROOT" >"$OUT/fence.json"
children_of "$broker" | sort >"$OUT/children"
engine headless-jps-broker --project-root "$ROOT" --application-name Server --ide-app-path "$IDE" \
  --block-build-on-low-memory false >"$OUT/second.out" 2>"$OUT/second.err"
echo $? >"$OUT/second.status"
driver fence "$ROOT" >"$OUT/fence-after-second.json"
driver stop "$ROOT" >"$OUT/stop"
wait "$broker"; echo $? >"$OUT/broker.status"
driver artifacts "$ROOT" >"$OUT/artifacts"
ps -eo pid=,args= | grep -v -e ' ps ' -e ' sh ' -e ' grep ' >"$OUT/left" || true
)sh");
  ASSERT_EQ(run.status, 0) << run.err << run.out << run.file("ready.json") << run.file("first.err");
  const nlohmann::json ready = run.json("ready.json");
  EXPECT_EQ(ready.value("phase", ""), "ready") << ready;
  EXPECT_TRUE(ready.value("ready", false)) << ready;
  const nlohmann::json fence = run.json("fence.json");
  EXPECT_EQ(fence.value("phase", ""), "ready") << fence;
  const testing::BrokerFencePids pids = testing::broker_fence_pids(fence);
  EXPECT_EQ(std::to_string(pids.broker) + "\n", run.file("broker.pid"));
  ASSERT_NE(pids.controller, 0u) << fence;
  ASSERT_NE(pids.builder, 0u) << fence;
  // Both recorded children are the broker's own.
  const std::string children = run.file("children");
  EXPECT_NE(children.find(std::to_string(pids.controller) + "\n"), std::string::npos) << children;
  EXPECT_NE(children.find(std::to_string(pids.builder) + "\n"), std::string::npos) << children;

  EXPECT_EQ(run.file("second.status"), "1\n");
  EXPECT_EQ(run.file("second.out"), "");
  EXPECT_NE(run.file("second.err"), "") << run.file("second.err");
  EXPECT_EQ(run.file("fence-after-second.json"), run.file("fence.json"));

  EXPECT_EQ(run.file("stop"), "stop answered\n");
  EXPECT_EQ(run.file("broker.status"), "0\n") << run.file("first.err");
  EXPECT_EQ(run.file("artifacts"), "");
  EXPECT_EQ(run.file("left").find("java"), std::string::npos) << run.file("left");
  // The broker's only words: its watcher's notice.
  EXPECT_EQ(run.file("first.out"), "");
  EXPECT_EQ(run.file("first.err"),
            "Velmora native JPS watcher unavailable; safe source rescans required: the native FSEvents watcher is not "
            "available on this platform\n");
}

}  // namespace
}  // namespace velmora::commands
