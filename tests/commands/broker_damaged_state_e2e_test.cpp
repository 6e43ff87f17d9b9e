// A READY broker whose socket, token or fence is damaged under it: the next accelerated Build
// ends within seconds, never at the admission deadline. A broker that its socket and token no
// longer reach is stopped through the exact process its fence records and the Build goes on; one
// whose fence cannot be read either gives a clear failure.

#include "support/attested_builder.hpp"
#include "support/broker_scenario.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

using testing::BrokerScenario;

struct DamageCase {
  const char* name;
  const char* damage;  // shell, run once the broker is READY
  bool builds;         // the next Build succeeds; else it fails with the fence's text
};

const DamageCase kDamage[] = {
    {"SocketRemoved", R"sh(rm "/tmp/vljps-$(id -u)/"*.sock)sh", true},
    {"TokenTruncated", R"sh(for f in "$STATE/"*.token; do : >"$f"; done)sh", true},
    {"TokenRemoved", R"sh(rm "$STATE/"*.token)sh", true},
    {"FenceTruncated", R"sh(for f in "$STATE/"*.fence.json; do : >"$f"; done)sh", false},
};

class BrokerDamagedStateRealJvm : public ::testing::TestWithParam<DamageCase> {};

TEST_P(BrokerDamagedStateRealJvm, TheNextBuildEndsWithinSeconds) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const DamageCase& damage = GetParam();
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
)sh") + damage.damage + R"sh(
started=$(date +%s%N)
build second
echo $(( ($(date +%s%N) - started) / 1000000 )) >"$OUT/second.ms"
)sh");
  ASSERT_EQ(run.status, 0) << run.err << run.out << run.file("first.err");
  ASSERT_EQ(run.file("first.status"), "0\n") << run.file("first.err");
  const long elapsed = std::stol(run.file("second.ms"));
  EXPECT_LT(elapsed, 15000) << run.file("second.err");
  if (damage.builds) {
    EXPECT_EQ(run.file("second.status"), "0\n") << run.file("second.err") << run.file("second.out");
  } else {
    EXPECT_EQ(run.file("second.status"), "1\n") << run.file("second.err") << run.file("second.out");
    EXPECT_NE(run.file("second.err")
                  .find("holds its spawn/run lock, but neither its socket and token nor its fence "
                        "can prove it: "),
              std::string::npos)
        << run.file("second.err");
  }
}

INSTANTIATE_TEST_SUITE_P(DamagedState, BrokerDamagedStateRealJvm, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// The broker notices at its next turn that its socket or token is gone or damaged, and ends as
// for a Stop: its children settled, nothing of it left.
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
  EXPECT_EQ(run.file("artifacts"), "") << run.file("first.err");
  EXPECT_EQ(run.file("left").find("java"), std::string::npos) << run.file("left");
  EXPECT_NE(run.file("first.err").find("is gone or no longer the one it "), std::string::npos) << run.file("first.err");
}

const DamageCase kLostEndpoint[] = {kDamage[0], kDamage[1], kDamage[2]};
INSTANTIATE_TEST_SUITE_P(DamagedState, BrokerEndpointLostRealJvm, ::testing::ValuesIn(kLostEndpoint),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::commands
