// The Build Accelerator switch end to end on the broker fixture: the real engine's subcommands, the
// real broker with the real controller and the fake IDE's BuildMain on real Java, in namespaces of
// its own with a private account home (support/broker_scenario.hpp).

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/broker_scenario.hpp"
#include "support/attested_builder.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

using testing::BrokerScenario;

const std::string kUserSettings =
    "<application>\n  <component name=\"Registry\">\n    <entry key=\"x\" value=\"1\" />\n"
    "    <entry key=\"compiler.process.preload\" value=\"true\"/>\n  </component>\n</application>\n";

// The watches run the engine directly ("$VELMORA"), so that the script's shell is their parent.
// `ba NAME SUBCOMMAND [ARGS]` runs the subcommand for the fixture's selection; its output goes to
// $OUT/NAME.json and .err, its status to $OUT/NAME.status.
const std::string kPrelude = R"sh(
SETTINGS="$ROOT/.idea/settings/config/options/ide.general.xml"
STATE="$ROOT/.idea/settings/config/.velmora-build-accelerator.json"
LOCKS="$ACCOUNT_HOME/.velmora/velmora-build-accelerator-locks"
ba() {
  name=$1; shift; sub=$1; shift
  engine "$sub" --project-root "$ROOT" --application-name Server --ide-app-path "$IDE" "$@" \
    >"$OUT/$name.json" 2>"$OUT/$name.err"
  echo $? >"$OUT/$name.status"
}
exists() { if [ -e "$1" ]; then echo yes; else echo no; fi; }
)sh";

void expect_report(const BrokerScenario& run, const std::string& name) {
  EXPECT_EQ(run.file(name + ".status"), "0\n") << name << ": " << run.file(name + ".err");
  EXPECT_EQ(run.file(name + ".err"), "") << name;
}

TEST(BuildAcceleratorEndToEndRealJvm, PrepareTakesThePreloadOverAndReleaseGivesItBackByteForByte) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const testing::BrokerFixture fixture({.modules = 2, .classes = 4});
  testing::write_file_creating_parents(fixture.root / ".idea/settings/config/options/ide.general.xml", kUserSettings);
  // Projects without a broker, watched in one batch beside the READY one.
  const testing::BrokerFixture idle_a, idle_b;
  const testing::TempDir out;
  const std::string idle = "IDLE_A='" + idle_a.root.string() + "' IDLE_A_IDE='" + idle_a.ide_app.string() +
                           "' IDLE_B='" + idle_b.root.string() + "' IDLE_B_IDE='" + idle_b.ide_app.string() + "'\n";
  const BrokerScenario run = testing::run_broker_scenario(fixture, out.path(), kPrelude + idle + R"sh(
ba dry set-build-accelerator --enabled on --dry-run
exists "$LOCKS" >"$OUT/locks-after-dry"
ba prepare prepare-build-accelerator --pretty
cp "$SETTINGS" "$OUT/managed.xml"
cp "$STATE" "$OUT/provenance.json" 2>/dev/null
ba inspect inspect-build-accelerator
watch_args() { echo --project-root "$ROOT" --application-name Server --ide-app-path "$IDE"; }
# A file the background job has not created yet counts as empty.
await_lines() { tries=${3:-400}; while [ "$(cat "$1" 2>/dev/null | wc -l)" -lt "$2" ] && [ $tries -gt 0 ]; do sleep 0.05; tries=$((tries - 1)); done; }
"$VELMORA" watch-build-accelerator $(watch_args) --parent-pid $$ >"$OUT/watch.out" 2>"$OUT/watch.err" &
w=$!
await_lines "$OUT/watch.out" 1
kill -TERM $w; wait $w; echo $? >"$OUT/watch.status"
target() { printf '{"target_id":"%s","project_root":"%s","application_name":"Server","ide_app_path":"%s"}' "$@"; }
targets="[$(target idle_a "$IDLE_A" "$IDLE_A_IDE"),$(target ok "$ROOT" "$IDE"),$(target bad "$OUT" "$IDE"),$(target idle_b "$IDLE_B" "$IDLE_B_IDE")]"
"$VELMORA" watch-build-accelerator-batch --targets-json "$targets" --parent-pid $$ >"$OUT/batch.out" 2>"$OUT/batch.err" &
b=$!
# Each project without a broker resolves its launch afresh, its probe's JVM included.
await_lines "$OUT/batch.out" 4 1200
kill -INT $b; wait $b; echo $? >"$OUT/batch.status"
sh -c '"$VELMORA" watch-build-accelerator --project-root "$ROOT" --application-name Server --ide-app-path "$IDE" \
  --parent-pid $$ >"$OUT/orphan.out" 2>&1 & echo $! >"$OUT/orphan.pid"; sleep 1'
await_gone "$(cat "$OUT/orphan.pid")" 5; echo $? >"$OUT/orphan.gone"
sh -c '"$VELMORA" watch-build-accelerator --project-root "$ROOT" --application-name Server --ide-app-path "$IDE" \
  --parent-pid $$ 2>"$OUT/closed.err"; echo $? >"$OUT/closed.status"' | true
engine watch-build-accelerator $(watch_args) --parent-pid 999999 >"$OUT/stranger.out" 2>"$OUT/stranger.err"
echo $? >"$OUT/stranger.status"
ba release release-build-accelerator
cp "$SETTINGS" "$OUT/restored.xml"
exists "$STATE" >"$OUT/state-after-release"
ba off set-build-accelerator --enabled off
driver artifacts "$ROOT" >"$OUT/artifacts"
)sh");
  ASSERT_EQ(run.status, 0) << run.err << run.out;

  expect_report(run, "dry");
  const nlohmann::ordered_json dry = nlohmann::ordered_json::parse(run.file("dry.json"));
  EXPECT_EQ(dry.size(), 35u) << dry;
  EXPECT_EQ(dry.begin().key(), "schema_version");
  EXPECT_EQ(dry["schema_version"], "build_accelerator.v2");
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["changed"], false);
  EXPECT_EQ(dry["requested_enabled"], true);
  EXPECT_EQ(run.file("locks-after-dry"), "no\n");

  expect_report(run, "prepare");
  const nlohmann::json prepared = run.json("prepare.json");
  EXPECT_EQ(prepared.value("phase", ""), "ready") << prepared;
  EXPECT_TRUE(prepared.value("effective_enabled", false)) << prepared;
  EXPECT_TRUE(prepared.value("broker_fence_owned", false)) << prepared;
  EXPECT_TRUE(prepared.value("compiler_preload_managed", false)) << prepared;
  // The pretty form is indented by two spaces.
  EXPECT_EQ(run.file("prepare.json").rfind("{\n  \"schema_version\"", 0), 0u);
  std::string expected_managed = kUserSettings;
  const std::string user_entry = R"(<entry key="compiler.process.preload" value="true"/>)";
  expected_managed.replace(expected_managed.find(user_entry), user_entry.size(),
                           R"(<entry key="compiler.process.preload" value="false" />)");
  EXPECT_EQ(run.file("managed.xml"), expected_managed);
  const nlohmann::json provenance = run.json("provenance.json");
  EXPECT_EQ(provenance.value("phase", ""), "applied") << provenance;
  EXPECT_EQ(provenance["original"].value("entry_xml", ""), user_entry) << provenance;

  expect_report(run, "inspect");
  const nlohmann::json inspected = run.json("inspect.json");
  EXPECT_EQ(inspected.value("phase", ""), "ready") << inspected;
  EXPECT_TRUE(inspected["requested_enabled"].is_null());

  // The watch writes the same report, one compact line each, and ends on SIGTERM with success.
  EXPECT_EQ(run.file("watch.status"), "0\n") << run.file("watch.err");
  const std::string watch = run.file("watch.out");
  ASSERT_FALSE(watch.empty());
  const nlohmann::json watched = nlohmann::json::parse(watch.substr(0, watch.find('\n')));
  EXPECT_EQ(watched.value("phase", ""), "ready") << watched;
  EXPECT_EQ(run.file("batch.status"), "0\n") << run.file("batch.err");
  std::istringstream batch(run.file("batch.out"));
  std::map<std::string, nlohmann::json> records;
  for (std::string line; std::getline(batch, line);) {
    const nlohmann::json record = nlohmann::json::parse(line);
    EXPECT_EQ(record.value("schema_version", ""), "build_accelerator_observation.v1") << record;
    records.emplace(record.value("target_id", ""), record);
  }
  // One pass proves each target's ownership on its own: the READY broker after another target,
  // the projects without a broker, before and after it, as not started.
  ASSERT_EQ(records.size(), 4u) << run.file("batch.out");
  EXPECT_EQ(records["ok"]["report"].value("phase", ""), "ready") << records["ok"];
  EXPECT_FALSE(records["ok"].contains("error"));
  EXPECT_FALSE(records["bad"].contains("report"));
  EXPECT_FALSE(records["bad"].value("error", "").empty()) << records["bad"];
  for (const char* id : {"idle_a", "idle_b"}) {
    const nlohmann::json& report = records[id]["report"];
    EXPECT_EQ(report.value("phase", ""), "stopped") << records[id];
    const std::string codes = report.value("warning_codes", nlohmann::json::array()).dump();
    EXPECT_NE(codes.find("\"not_started\""), std::string::npos) << records[id];
    EXPECT_EQ(codes.find("broker_unhealthy"), std::string::npos) << records[id];
  }
  // A parent that exits ends the watch; a closed reader is the write's error; a stranger is refused.
  EXPECT_EQ(run.file("orphan.gone"), "0\n") << run.file("orphan.out");
  EXPECT_EQ(run.file("closed.status"), "1\n");
  EXPECT_NE(run.file("closed.err"), "");
  EXPECT_EQ(run.file("stranger.status"), "1\n");
  EXPECT_EQ(run.file("stranger.out"), "");
  EXPECT_EQ(run.file("stranger.err"), "Build Accelerator observer parent changed\n");

  expect_report(run, "release");
  const nlohmann::json released = run.json("release.json");
  for (const char* flag :
       {"effective_enabled", "ready", "healthy", "fallback_active", "broker_fence_owned", "compiler_preload_managed"}) {
    EXPECT_FALSE(released.value(flag, true)) << flag << released;
  }
  EXPECT_EQ(run.file("restored.xml"), kUserSettings);
  EXPECT_EQ(run.file("state-after-release"), "no\n");

  expect_report(run, "off");
  const nlohmann::json off = run.json("off.json");
  EXPECT_EQ(off.value("strategy", ""), "disabled") << off;
  EXPECT_EQ(off.value("phase", ""), "stopped") << off;
  EXPECT_EQ(off["requested_enabled"], false);
  EXPECT_EQ(run.file("artifacts"), "");
}

// Switching off a READY broker that owns the preload: the dry run writes nothing; the switch stops
// the broker with its settlement proof, and the user's entry is back afterwards.
TEST(BuildAcceleratorEndToEndRealJvm, SwitchingOffAReadyBrokerStopsItAndRestoresTheEntry) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const testing::BrokerFixture fixture({.modules = 1, .classes = 2});
  testing::write_file_creating_parents(fixture.root / ".idea/settings/config/options/ide.general.xml", kUserSettings);
  const testing::TempDir out;
  const BrokerScenario run = testing::run_broker_scenario(fixture, out.path(), kPrelude + R"sh(
ba prepare prepare-build-accelerator
cp "$SETTINGS" "$OUT/managed.xml"
ba dry set-build-accelerator --enabled off --dry-run
cmp -s "$SETTINGS" "$OUT/managed.xml" && echo same >"$OUT/after-dry"
ba off set-build-accelerator --enabled off
cp "$SETTINGS" "$OUT/restored.xml"
exists "$STATE" >"$OUT/state-after-off"
driver artifacts "$ROOT" >"$OUT/artifacts"
)sh");
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  expect_report(run, "prepare");
  expect_report(run, "dry");
  const nlohmann::json dry = run.json("dry.json");
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["changed"], true) << dry;
  EXPECT_EQ(run.file("after-dry"), "same\n");
  expect_report(run, "off");
  const nlohmann::json off = run.json("off.json");
  EXPECT_EQ(off["requested_enabled"], false);
  // The broker's orderly end gives the entry back itself, so the switch may find nothing left to
  // restore: what counts is the file and the provenance afterwards.
  EXPECT_EQ(off.value("phase", ""), "stopped") << off;
  EXPECT_EQ(off.value("strategy", ""), "disabled") << off;
  EXPECT_EQ(run.file("restored.xml"), kUserSettings);
  EXPECT_EQ(run.file("state-after-off"), "no\n");
  EXPECT_EQ(run.file("artifacts"), "");
}

// A one-shot inspection of a READY broker resolves its launch with the capability that broker was
// resolved with: a probe that would fail now is never run, until an input of that capability
// changes and the selection is resolved afresh.
TEST(BuildAcceleratorEndToEndRealJvm, InspectingAReadyBrokerReusesItsCapabilityUntilItsInputsChange) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const testing::BrokerFixture fixture({.modules = 1, .classes = 2});
  const testing::TempDir out;
  const BrokerScenario run = testing::run_broker_scenario(fixture, out.path(), kPrelude + R"sh(
ba prepare prepare-build-accelerator
probe=$(ls "$ACCOUNT_HOME"/Library/Caches/Velmora/HeadlessJPS/controller-cache/capability-probe-*/VelmoraJpsCapabilityProbe.java)
# The cached probe source no longer matches the engine's, so any probe fails.
printf '//' >>"$probe"
ba reused inspect-build-accelerator
touch "$(ls "$IDE"/Contents/lib/*.jar | head -n 1)"
ba changed inspect-build-accelerator
)sh");
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  expect_report(run, "prepare");
  expect_report(run, "reused");
  const nlohmann::json reused = run.json("reused.json");
  EXPECT_EQ(reused.value("phase", ""), "ready") << reused;
  EXPECT_TRUE(reused.value("broker_fence_owned", false)) << reused;
  expect_report(run, "changed");
  const nlohmann::json changed = run.json("changed.json");
  EXPECT_NE(changed.value("phase", ""), "ready") << changed;
  EXPECT_FALSE(changed.value("broker_fence_owned", true)) << changed;
  EXPECT_NE(changed["warning_codes"].dump().find("broker_unhealthy"), std::string::npos) << changed;
}

}  // namespace
}  // namespace velmora::commands
