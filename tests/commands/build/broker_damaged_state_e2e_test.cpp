// A READY broker whose socket, token or fence is damaged under it: the broker ends within a loop
// tick, and the next accelerated Build goes on within seconds, never at the admission deadline.

#include "support/attested_builder.hpp"
#include "support/broker_scenario.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

using testing::BrokerScenario;

struct DamageCase {
  const char* name;
  const char* damage;  // shell, run once the broker is READY
  const char* ended;   // what the broker's end says
  // What of it the broker leaves: without its fence it cannot record its children settled, so it
  // leaves its shutdown marker for the next client to settle; a fence it cannot read stays too.
  const char* left = "";
  // Empty: the next Build succeeds. Else it fails with this text: a fence nothing can read cannot
  // prove the dead broker's state, and stays until a hand removes it.
  const char* refused = "";
};

const DamageCase kDamage[] = {
    {"SocketRemoved", R"sh(rm "/tmp/vljps-$(id -u)/"*.sock)sh", "socket"},
    {"TokenTruncated", R"sh(for f in "$STATE/"*.token; do : >"$f"; done)sh", "token"},
    {"TokenRemoved", R"sh(rm "$STATE/"*.token)sh", "token"},
    {"FenceTruncated", R"sh(for f in "$STATE/"*.fence.json; do : >"$f"; done)sh", "durable broker fence",
     "fence\nmarker\n", "durable broker fence is malformed: "},
    {"FenceRemoved", R"sh(rm "$STATE/"*.fence.json)sh", "durable broker fence", "marker\n"},
};

class BrokerDamagedStateRealJvm : public ::testing::TestWithParam<DamageCase> {};

TEST_P(BrokerDamagedStateRealJvm, TheNextBuildEndsWithinSeconds) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const testing::BrokerFixture fixture({.modules = 2, .classes = 4});
  const testing::TempDir out;
  // The admission deadline is minutes away: a Build still waiting after 40 s is the fault.
  const BrokerScenario run = testing::run_broker_scenario(fixture, out.path(), std::string(R"sh(
STATE="$ACCOUNT_HOME/Library/Caches/Velmora/HeadlessJPS"
build() {
  timeout 40 "$VELMORA" run-project-build-task --project-root "$ROOT" --application-name Server \
    --ide-app-path "$IDE" --task build --build-accelerator on >"$OUT/$1.out" 2>"$OUT/$1.err"
  echo $? >"$OUT/$1.status"
}
build first
driver await-fence "$ROOT" ready 240 >/dev/null || exit 3
)sh") + GetParam().damage + R"sh(
started=$(date +%s%N)
build second
echo $(( ($(date +%s%N) - started) / 1000000 )) >"$OUT/second.ms"
)sh");
  ASSERT_EQ(run.status, 0) << run.err << run.out << run.file("first.err");
  ASSERT_EQ(run.file("first.status"), "0\n") << run.file("first.err");
  const long elapsed = std::stol(run.file("second.ms"));
  // Within seconds, far from the deadline: what the second Build waits for is JVM work of its own
  // (its capability probe, then a new broker with its probe, its compile): under 2 s on an idle
  // host, several times that on a loaded one, as the probe alone takes some 3 CPU seconds.
  constexpr long kWithinSeconds = 30000;
  if (*GetParam().refused == '\0') {
    EXPECT_LT(elapsed, kWithinSeconds) << run.file("second.err");
    EXPECT_EQ(run.file("second.status"), "0\n") << run.file("second.err") << run.file("second.out");
  } else {
    // What nothing can prove is said at once, naming the file a hand must remove.
    EXPECT_LT(elapsed, kWithinSeconds) << run.file("second.err");
    EXPECT_NE(run.file("second.err").find(".fence.json`)"), std::string::npos) << run.file("second.err");
    EXPECT_EQ(run.file("second.status"), "1\n") << run.file("second.out");
    EXPECT_NE(run.file("second.err").find(GetParam().refused), std::string::npos) << run.file("second.err");
  }
}

INSTANTIATE_TEST_SUITE_P(DamagedState, BrokerDamagedStateRealJvm, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// The broker notices within a loop tick that its socket, token or fence is gone or damaged, and ends
// as for a Stop: its children settled, nothing of it left but what its missing fence needs.
class BrokerEndpointLostRealJvm : public ::testing::TestWithParam<DamageCase> {};

TEST_P(BrokerEndpointLostRealJvm, TheBrokerEndsOnItsOwnLeavingNothing) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const testing::BrokerFixture fixture({.modules = 1, .classes = 2});
  const testing::TempDir out;
  const BrokerScenario run = testing::run_broker_scenario(fixture, out.path(), std::string(R"sh(
STATE="$ACCOUNT_HOME/Library/Caches/Velmora/HeadlessJPS"
broker first
driver await "$ROOT" ready 240 >/dev/null || exit 3
)sh") + GetParam().damage + R"sh(
await_gone "$broker" 15 || exit 4
wait "$broker"; echo $? >"$OUT/broker.status"
driver artifacts "$ROOT" >"$OUT/artifacts"
ps -eo pid=,args= | grep -v -e ' ps ' -e ' sh ' -e ' grep ' >"$OUT/left" || true
)sh");
  ASSERT_EQ(run.status, 0) << run.err << run.out << run.file("first.err");
  EXPECT_EQ(run.file("artifacts"), GetParam().left) << run.file("first.err");
  EXPECT_EQ(run.file("left").find("java"), std::string::npos) << run.file("left");
  EXPECT_NE(run.file("first.err").find(GetParam().ended), std::string::npos) << run.file("first.err");
}

INSTANTIATE_TEST_SUITE_P(DamagedState, BrokerEndpointLostRealJvm, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::commands
