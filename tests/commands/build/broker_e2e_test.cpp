// The build broker end to end: the real engine's `headless-jps-broker` on the broker fixture, with
// the real controller and the fake IDE's BuildMain on real Java, each scenario in namespaces of its
// own (support/broker_scenario.hpp).

#include <sys/stat.h>

#include <regex>

#include <fmt/format.h>

#include "support/attested_builder.hpp"
#include "support/broker_scenario.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using testing::BrokerScenario;
using testing::read_file;
using testing::write_file;

// `build NAME` runs the engine's accelerated project Build; its output goes to $OUT/NAME.out and
// .err, its status to $OUT/NAME.status (and its own). `fence_pid ROLE` prints the pid the fence records for
// the broker or the builder.
const std::string kBuild = R"sh(
build() {
  engine run-project-build-task --project-root "$ROOT" --application-name Server --ide-app-path "$IDE" \
    --task build --build-accelerator on >"$OUT/$1.out" 2>"$OUT/$1.err"
  status=$?
  echo $status >"$OUT/$1.status"
  return $status
}
fence_pid() { driver fence "$ROOT" | tr -d ' \n' | sed -n "s/.*\"$1\":{[^}]*\"pid\":\([0-9]*\).*/\1/p"; }
)sh";

// The full admission claim the broker takes for a compiler heap of `xmx` MiB.
std::uint64_t full_admission_claim(std::uint64_t xmx) {
  return std::max<std::uint64_t>(xmx + 256 + std::max<std::uint64_t>((xmx + 7) / 8, 512) + 512, 768);
}

// What a Build's report says about its memory.
struct BuildMemoryLine {
  std::string observed;
  std::uint64_t xmx = 0;
  std::uint64_t claim = 0;
};

// Checks the report of a Build that ran through the broker: the strategy line first, the delta
// summary (starting with `delta` when given) and the memory line, whose claim follows from its heap.
BuildMemoryLine expect_broker_build_report(const std::string& out, std::string_view delta = "rescan=") {
  static const std::regex strategy(
      R"(^Build strategy: standalone preloaded JPS/Gosu broker \(filesystem ordinal [0-9]+, [0-9]+ ms\)\n)");
  EXPECT_TRUE(std::regex_search(out, strategy, std::regex_constants::match_continuous)) << out;
  EXPECT_NE(out.find("\nVelmora JPS delta: " + std::string(delta)), std::string::npos) << out;
  static const std::regex memory(
      R"((?:^|\n)Velmora JPS memory: observed=([^;\n]+); compiler Xmx=([0-9]+) MiB; full admission claim=([0-9]+) MiB; )"
      R"(source rescan=(true|false)\. )");
  std::smatch match;
  BuildMemoryLine line;
  if (!std::regex_search(out, match, memory)) {
    ADD_FAILURE() << "no memory line: " << out;
    return line;
  }
  line = {match[1], std::stoull(match[2]), std::stoull(match[3])};
  EXPECT_EQ(line.xmx, 2048u) << out;
  EXPECT_EQ(line.claim, full_admission_claim(line.xmx)) << out;
  return line;
}

// A project built before: its output folders exist, so a Build writes only files inside them, each
// of which its builder's capture sees from the start.
void create_output_folders(const fs::path& root, const std::vector<testing::JpsModuleSpec>& modules) {
  for (const testing::JpsModuleSpec& module : modules) {
    fs::create_directories(root / "modules" / module.name / "out/gen" / module.name);
  }
  fs::create_directories(root / "modules/configuration/out/com/zedorizid/commons/jetty");
}

// A file's modification time in nanoseconds.
std::int64_t mtime_ns(const fs::path& path) {
  struct stat entry {};
  if (::stat(path.c_str(), &entry) != 0) return -1;
  return std::int64_t{entry.st_mtim.tv_sec} * 1000000000 + entry.st_mtim.tv_nsec;
}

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
  // The native watcher serves: the broker says nothing, and its first Build rescans.
  EXPECT_EQ(run.file("first.out"), "");
  EXPECT_EQ(run.file("first.err"), "");
  EXPECT_EQ(ready.value("restart_reason", ""), "absent_or_legacy_checkpoint") << ready;
}

// An accelerated Build starts the broker and runs through it; the broker stays READY afterwards
// with a replacement compiler, and the next Build after an edit goes through the same broker and
// recompiles the edited class.
TEST(BrokerEndToEndRealJvm, ABuildRunsThroughTheBrokerWhichServesTheNextBuildAfterAnEdit) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const testing::BrokerFixtureShape shape{.modules = 3, .classes = 6};
  const testing::BrokerFixture fixture(shape);
  const testing::TempDir out;
  const auto modules = testing::broker_fixture_modules(shape);
  const fs::path edited_source = testing::jps_source(fixture.root / "modules", "m1", 0);
  const fs::path edited_class = testing::jps_class(fixture.root / "modules", "m1", 0);
  write_file(out / "C0.java",
             testing::jps_class_source(modules[0], 0, "  public static int added() {\n    return 7;\n  }\n"));
  create_output_folders(fixture.root, modules);
  const BrokerScenario run = testing::run_broker_scenario(fixture, out.path(), kBuild + R"sh(
build first || exit 5
driver await-fence "$ROOT" ready 240 >"$OUT/fence-first.json"
cp -p "$ROOT/modules/m1/out/gen/m1/C0.class" "$OUT/C0.first.class"
cp "$OUT/C0.java" "$ROOT/modules/m1/src/gen/m1/C0.java"
build second || exit 5
driver await-fence "$ROOT" ready 240 >"$OUT/fence-second.json"
)sh");
  ASSERT_EQ(run.status, 0) << run.err << run.out << run.file("first.out") << run.file("first.err")
                           << run.file("second.out") << run.file("second.err");
  ASSERT_EQ(run.file("first.status"), "0\n") << run.file("first.err") << run.file("first.out");
  expect_broker_build_report(run.file("first.out"), "rescan=true, ");
  // Every write of the first Build was its builder's own.
  EXPECT_EQ(run.file("first.out").find("revoked"), std::string::npos) << run.file("first.out");
  const nlohmann::json first = run.json("fence-first.json");
  EXPECT_EQ(first.value("phase", ""), "ready") << first;
  const testing::BrokerFencePids first_pids = testing::broker_fence_pids(first);
  ASSERT_NE(first_pids.broker, 0u) << first;
  for (const testing::JpsModuleSpec& module : modules) {
    for (int index = 0; index < module.classes; ++index) {
      EXPECT_TRUE(fs::exists(testing::jps_class(fixture.root / "modules", module.name, index))) << module.name << index;
    }
  }

  ASSERT_EQ(run.file("second.status"), "0\n") << run.file("second.err") << run.file("second.out");
  EXPECT_EQ(run.file("first.err").find("Velmora native JPS watcher unavailable"), std::string::npos)
      << run.file("first.err");
  expect_broker_build_report(run.file("second.out"), "rescan=false, changed=1, deleted=0, ");
  const nlohmann::json second = run.json("fence-second.json");
  EXPECT_EQ(second.value("phase", ""), "ready") << second;
  EXPECT_EQ(testing::broker_fence_pids(second).broker, first_pids.broker) << second;
  EXPECT_EQ(read_file(edited_source), read_file(out / "C0.java"));
  EXPECT_NE(read_file(edited_class), run.file("C0.first.class"));
  EXPECT_GT(mtime_ns(edited_class), mtime_ns(out / "C0.first.class"));
}

// Each Build through one broker is handed what changed since the last: nothing, then one deleted
// leaf source (its class goes); a write into an output root while a Build runs is no compiler's
// and fails that Build; lost file events between Builds retire the compiler before delivery.
TEST(BrokerEndToEndRealJvm, TheNativeWatcherHandsEachBuildItsDeltaOrRetiresTheCompiler) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const testing::BrokerFixtureShape shape{.modules = 2, .classes = 6};
  const testing::BrokerFixture fixture(shape);
  const testing::TempDir out;
  const auto modules = testing::broker_fixture_modules(shape);
  create_output_folders(fixture.root, modules);
  const fs::path leaf_class = testing::jps_class(fixture.root / "modules", "m1", 2);  // nothing refers to it
  const BrokerScenario run = testing::run_broker_scenario(fixture, out.path(), kBuild + R"sh(
build first || exit 5
driver await "$ROOT" ready 240 >"$OUT/ready.json" || exit 3
build same || exit 5
driver await-fence "$ROOT" ready 240 >/dev/null || exit 3
[ -e "$ROOT/modules/m1/out/gen/m1/C2.class" ] && echo present >"$OUT/leaf-before"
rm "$ROOT/modules/m1/src/gen/m1/C2.java"
build deleted || exit 5
driver await-fence "$ROOT" ready 240 >/dev/null || exit 3
home=$(getent passwd "$(id -u)" | cut -d: -f6)
echo "pauseAfterCompileUntil=$OUT/released" >"$home/.velmora-fake-jps.properties"
echo "class C0 { }" >"$ROOT/modules/m1/src/gen/m1/Extra.java"
build stray &
stray=$!
i=0
until [ -e "$OUT/.velmora-fake-jps.compile-paused" ] || [ $i -ge 2400 ]; do sleep 0.1; i=$((i + 1)); done
echo stray >"$ROOT/modules/m1/out/Stray.class"
: >"$OUT/released"
wait "$stray"
rm -f "$home/.velmora-fake-jps.properties" "$ROOT/modules/m1/out/Stray.class" "$ROOT/modules/m1/src/gen/m1/Extra.java"
rm -f "$OUT/.velmora-fake-jps.compile-paused" "$OUT/released"
build after-stray
driver await-fence "$ROOT" ready 240 >/dev/null || exit 3
broker=$(fence_pid broker)
kill -STOP "$broker"
seq 1 20000 | sed 's/^/N/' | (cd "$ROOT/modules/m1/src/gen/m1" && xargs touch)
kill -CONT "$broker"
build overflow
)sh");
  const std::string context = run.err + run.out + [&] {
    std::string all;
    for (const char* name : {"first", "same", "deleted", "stray", "after-stray", "overflow"}) {
      all +=
          fmt::format("\n{}: {}{}", name, run.file(std::string(name) + ".out"), run.file(std::string(name) + ".err"));
    }
    return all;
  }();
  ASSERT_EQ(run.status, 0) << context;
  EXPECT_EQ(run.json("ready.json").value("restart_reason", ""), "absent_or_legacy_checkpoint") << context;
  expect_broker_build_report(run.file("first.out"));
  expect_broker_build_report(run.file("same.out"), "rescan=false, changed=0, deleted=0, ");
  EXPECT_EQ(run.file("leaf-before"), "present\n") << context;
  expect_broker_build_report(run.file("deleted.out"), "rescan=false, changed=0, deleted=1, ");
  EXPECT_FALSE(fs::exists(leaf_class)) << context;

  EXPECT_NE(run.file("stray.status"), "0\n") << context;
  EXPECT_NE((run.file("stray.out") + run.file("stray.err"))
                .find("external or subprocess write intersected protected roots after BuildMain attestation was armed"),
            std::string::npos)
      << context;

  EXPECT_EQ(run.file("overflow.out").find("Velmora JPS delta: rescan=false"), std::string::npos) << context;
  EXPECT_NE((run.file("overflow.out") + run.file("overflow.err"))
                .find("FSEvents history has a dropped or wrapped continuity boundary"),
            std::string::npos)
      << context;
}

// A replacement builder's preload runs in a native window of its own. A file the test leaves in
// the builder's scratch is no compiler write (the next Build rescans), but the replacement
// builder's clean-up that removes it is proved its own write, so the Build after has its delta
// (an unobserved preload would make it rescan). A write beside the scratch fails the replacement
// preload's provenance and the broker stops; the next broker starts afresh.
TEST(BrokerEndToEndRealJvm, AReplacementPreloadIsProvedOrFailsItsProvenance) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const testing::BrokerFixtureShape shape{.modules = 2, .classes = 4};
  const testing::BrokerFixture fixture(shape);
  const testing::TempDir out;
  create_output_folders(fixture.root, testing::broker_fixture_modules(shape));
  const BrokerScenario run = testing::run_broker_scenario(fixture, out.path(), kBuild + R"sh(
home=$(getent passwd "$(id -u)" | cut -d: -f6)
build first || exit 5
scratch=$(dirname "$(find "$ROOT/.idea/settings/system/compile-server" -name fs_state.dat | head -n 1)")/_temp_
driver await-fence "$ROOT" ready 240 >/dev/null || exit 3
mkdir -p "$scratch" && echo stale >"$scratch/stale.bin"
build cleaned || exit 5
driver await-fence "$ROOT" ready 240 >/dev/null || exit 3
[ -e "$scratch/stale.bin" ] && echo present >"$OUT/stale-after" || echo gone >"$OUT/stale-after"
build delta || exit 5
driver await-fence "$ROOT" ready 240 >/dev/null || exit 3
pid=$(fence_pid broker)
echo "preloadWrite=preload-stray.bin" >"$home/.velmora-fake-jps.properties"
build stray || exit 5
await_gone "$pid" 120 || exit 4
cat "$home"/Library/Caches/Velmora/HeadlessJPS/*.log >"$OUT/broker.log" 2>/dev/null
rm -f "$home/.velmora-fake-jps.properties"
build fresh || exit 5
)sh");
  const std::string context = run.err + run.out + run.file("cleaned.out") + run.file("delta.out") +
                              run.file("stray.out") + run.file("broker.log") + run.file("fresh.out");
  ASSERT_EQ(run.status, 0) << context;
  expect_broker_build_report(run.file("cleaned.out"), "rescan=true, ");
  EXPECT_NE(run.file("cleaned.out").find("Velmora JPS rescan diagnostic: reason=unowned_compiler_guard, "),
            std::string::npos)
      << context;
  EXPECT_EQ(run.file("stale-after"), "gone\n") << context;
  expect_broker_build_report(run.file("delta.out"), "rescan=false, changed=0, deleted=0, ");
  EXPECT_NE(run.file("broker.log").find("protected preload event is outside the exact scratch descendants"),
            std::string::npos)
      << context;
  expect_broker_build_report(run.file("fresh.out"), "rescan=true, ");
}

// A source saved while a Build compiles it, after the broker froze the Build's sources, is compiled
// by the next Build: the first Build's BuildMain pauses with the module's sources read and their
// classes written but not yet recorded, the source is saved then, and the next Build through the
// same broker compiles the saved source; the one after has nothing left to compile.
TEST(BrokerEndToEndRealJvm, ASourceSavedWhileABuildCompilesIsCompiledByTheNextBuild) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const testing::BrokerFixtureShape shape{.modules = 2, .classes = 16};
  const testing::BrokerFixture fixture(shape);
  const testing::TempDir out;
  const auto modules = testing::broker_fixture_modules(shape);
  create_output_folders(fixture.root, modules);
  const std::string mark = "saved-while-the-build-compiled";
  write_file(out / "C7.java", testing::jps_class_source(
                                  modules[0], 7, fmt::format("  public static final String MARK = \"{}\";\n", mark)));
  const BrokerScenario run = testing::run_broker_scenario(fixture, out.path(), kBuild + R"sh(
home=$(getent passwd "$(id -u)" | cut -d: -f6)
echo "pauseAfterCompileUntil=$OUT/saved" >"$home/.velmora-fake-jps.properties"
build first &
first=$!
i=0
until [ -e "$OUT/.velmora-fake-jps.compile-paused" ] || [ $i -ge 2400 ]; do sleep 0.1; i=$((i + 1)); done
cp "$OUT/C7.java" "$ROOT/modules/m1/src/gen/m1/C7.java"
: >"$OUT/saved"
wait "$first"
pid=$(fence_pid broker)
cp "$ROOT/modules/m1/out/gen/m1/C7.class" "$OUT/C7.first.class"
driver await-fence "$ROOT" ready 240 >/dev/null || exit 3
build second
cp -p "$ROOT/modules/m1/out/gen/m1/C7.class" "$OUT/C7.second.class"
driver await-fence "$ROOT" ready 240 >/dev/null || exit 3
build third
cp -p "$ROOT/modules/m1/out/gen/m1/C7.class" "$OUT/C7.third.class"
driver await-fence "$ROOT" ready 240 >/dev/null || exit 3
[ "$(fence_pid broker)" = "$pid" ] && echo same >"$OUT/broker"
)sh");
  const std::string context = run.err + run.out + "\nfirst: " + run.file("first.out") + run.file("first.err") +
                              "\nsecond: " + run.file("second.out") + run.file("second.err") +
                              "\nthird: " + run.file("third.out") + run.file("third.err");
  ASSERT_EQ(run.status, 0) << context;
  ASSERT_TRUE(fs::exists(out / ".velmora-fake-jps.compile-paused")) << "BuildMain never paused: " << context;
  for (const char* name : {"first", "second", "third"}) {
    ASSERT_EQ(run.file(std::string(name) + ".status"), "0\n") << name << ": " << context;
  }
  expect_broker_build_report(run.file("first.out"), "rescan=true, ");
  expect_broker_build_report(run.file("second.out"), "rescan=false, changed=1, deleted=0, ");
  expect_broker_build_report(run.file("third.out"), "rescan=false, changed=0, deleted=0, ");
  EXPECT_EQ(run.file("broker"), "same\n") << context;
  // The first Build's compile read the source before it was saved.
  EXPECT_EQ(run.file("C7.first.class").find(mark), std::string::npos);
  EXPECT_NE(run.file("C7.second.class").find(mark), std::string::npos) << context;
  EXPECT_EQ(mtime_ns(out / "C7.third.class"), mtime_ns(out / "C7.second.class"));
}

// The builder's command line names the controller's port for every local user to read. While the
// broker is READY, a connection to that port from another account and one of the broker's own
// account that is not its builder are each closed by the controller; the compiler they reached is
// the one the next Build runs on, through the same broker.
TEST(BrokerEndToEndRealJvm, ForeignConnectionsToTheControllersPortLeaveTheReadyCompilerServing) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const testing::BrokerFixture fixture({.modules = 2, .classes = 4});
  const testing::TempDir out;
  const BrokerScenario run = testing::run_broker_scenario(fixture, out.path(), kBuild + R"sh(
build first || exit 5
driver await-fence "$ROOT" ready 240 >"$OUT/fence-ready.json"
port=$(tr '\0' '\n' <"/proc/$(fence_pid builder)/cmdline" | grep -A1 -x '127.0.0.1' | sed -n 2p)
[ -n "$port" ] || exit 6
# Each connection ends when the controller closes it: cat then sees the end of its input (or a reset,
# when bytes were left unread), long before its time runs out.
probe='exec 3<>"/dev/tcp/127.0.0.1/$1" && printf "$2" >&3 || exit 2
timeout 20 cat <&3 >/dev/null 2>&1; [ $? -ne 124 ]'
if [ "$(id -u)" = 0 ]; then
  setpriv --reuid 65534 --regid 65534 --clear-groups bash -c "$probe" probe "$port" ''
  echo $? >"$OUT/foreign-silent.status"
else
  echo 0 >"$OUT/foreign-silent.status"
fi
bash -c "$probe" probe "$port" 'x'
echo $? >"$OUT/own.status"
driver fence "$ROOT" >"$OUT/fence-probed.json"
build second || exit 5
driver await-fence "$ROOT" ready 240 >"$OUT/fence-second.json"
)sh");
  ASSERT_EQ(run.status, 0) << run.err << run.out << run.file("first.err") << run.file("second.err");
  EXPECT_EQ(run.file("foreign-silent.status"), "0\n");
  EXPECT_EQ(run.file("own.status"), "0\n");
  const testing::BrokerFencePids ready = testing::broker_fence_pids(run.json("fence-ready.json"));
  const nlohmann::json probed = run.json("fence-probed.json");
  EXPECT_EQ(probed.value("phase", ""), "ready") << probed;
  const testing::BrokerFencePids after = testing::broker_fence_pids(probed);
  EXPECT_EQ(after.broker, ready.broker);
  EXPECT_EQ(after.controller, ready.controller);
  EXPECT_EQ(after.builder, ready.builder);
  ASSERT_EQ(run.file("second.status"), "0\n") << run.file("second.err") << run.file("second.out");
  expect_broker_build_report(run.file("second.out"));
  EXPECT_EQ(testing::broker_fence_pids(run.json("fence-second.json")).broker, ready.broker);
}

// A Build that meets a compile error fails after delivery with no Gradle fallback; the broker then
// ends, leaving no ownership artifact and no Java process.
TEST(BrokerEndToEndRealJvm, ACompileErrorFailsTheBuildAndEndsTheBrokerLeavingNothing) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const testing::BrokerFixture fixture({.modules = 2, .classes = 4});
  const testing::TempDir out;
  const BrokerScenario run = testing::run_broker_scenario(fixture, out.path(), kBuild + R"sh(
build good || exit 5
driver await-fence "$ROOT" ready 240 >"$OUT/fence.json" || exit 3
pid=$(fence_pid broker)
[ -n "$pid" ] || exit 4
printf 'package gen.m1;\npublic class Broken {\n  int x = ;\n}\n' >"$ROOT/modules/m1/src/gen/m1/Broken.java"
build broken
await_gone "$pid" 60; echo $? >"$OUT/gone.status"
driver artifacts "$ROOT" >"$OUT/artifacts"
ps -eo pid=,args= | grep -v -e ' ps ' -e ' sh ' -e ' grep ' >"$OUT/left" || true
)sh");
  ASSERT_EQ(run.status, 0) << run.err << run.out << run.file("fence.json") << run.file("good.out")
                           << run.file("good.err");
  ASSERT_EQ(run.file("good.status"), "0\n") << run.file("good.err");
  EXPECT_NE(run.file("broken.status"), "0\n");
  const std::string err = run.file("broken.err");
  EXPECT_TRUE(
      err.starts_with("standalone JPS Build failed after request delivery; Gradle fallback is forbidden: JPS "
                      "compilation completed with errors\n"))
      << err;
  // The compiler's diagnostic and the memory report come with the failure.
  EXPECT_NE(err.find("Broken.java"), std::string::npos) << err;
  EXPECT_NE(err.find("\nVelmora JPS memory: observed="), std::string::npos) << err;
  EXPECT_EQ(run.file("broken.out"), "");
  EXPECT_FALSE(fs::exists(fixture.root / "fake-gwb.log"));
  EXPECT_EQ(run.file("gone.status"), "0\n");
  EXPECT_EQ(run.file("artifacts"), "");
  EXPECT_EQ(run.file("left").find("java"), std::string::npos) << run.file("left");
}

// The broker's one build-memory reservation: held for the project, bound to the running BuildMain,
// while a Build runs; suspended (no record) while the compiler idles READY; none once the broker
// has ended.
TEST(BrokerEndToEndRealJvm, TheBrokersReservationIsBoundToTheRunningBuildMainOnlyDuringABuild) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const testing::BrokerFixture fixture({.modules = 2, .classes = 4});
  // BuildMain sleeps before it reports completion, so the Build stays running while it is looked at.
  const fs::path java = fixture.root / "jdk/bin/java";
  std::string wrapper = read_file(java);
  wrapper.insert(wrapper.find('\n') + 1,
                 "case \"$*\" in *BuildMain*) JAVA_TOOL_OPTIONS=-Dvelmora.fakeJps.sleepBeforeCompletionMs=3000; "
                 "export JAVA_TOOL_OPTIONS ;; esac\n");
  write_file(java, wrapper, 0755);
  const testing::TempDir out;
  const BrokerScenario run = testing::run_broker_scenario(fixture, out.path(), kBuild + R"sh(
build first &
driver await-fence "$ROOT" building 240 >"$OUT/fence-building.json" || { wait; exit 3; }
registry >"$OUT/registry-building.json"
tr '\0' ' ' <"/proc/$(fence_pid builder)/cmdline" >"$OUT/builder-args"
wait
# The replacement compiler suspends its claim before the broker reports it READY.
driver await "$ROOT" ready 240 >"$OUT/ready.json" || exit 4
registry >"$OUT/registry-ready.json"
pid=$(fence_pid broker)
driver stop "$ROOT" >"$OUT/stop"
await_gone "$pid" 60; echo $? >"$OUT/gone.status"
registry >"$OUT/registry-after.json"
)sh");
  ASSERT_EQ(run.status, 0) << run.err << run.out << run.file("fence-building.json") << run.file("first.err");
  ASSERT_EQ(run.file("first.status"), "0\n") << run.file("first.err");
  expect_broker_build_report(run.file("first.out"));
  const std::string root = fs::canonical(fixture.root).string();
  const auto of_project = [&](const std::string& name) {
    std::vector<nlohmann::json> records;
    const std::string text = run.file(name);
    if (text.empty()) return records;
    const nlohmann::json registry = run.json(name);
    for (const nlohmann::json& record : registry.value("records", nlohmann::json::array())) {
      if (record.value("project_root", "") == root) records.push_back(record);
    }
    return records;
  };
  const nlohmann::json fence = run.json("fence-building.json");
  EXPECT_EQ(fence.value("phase", ""), "building") << fence;
  const std::vector<nlohmann::json> building = of_project("registry-building.json");
  ASSERT_EQ(building.size(), 1u) << run.file("registry-building.json");
  // Registry and fence name a process the same way: its pid and process instance id.
  EXPECT_EQ(building[0].value("owner", nlohmann::json()), fence["broker"]) << building[0] << fence;
  EXPECT_EQ(building[0].value("phase", ""), "bound") << building[0];
  EXPECT_EQ(building[0].value("compiler", nlohmann::json()), fence["builder"]) << building[0] << fence;
  // The bound compiler is the live BuildMain, started through the controller's launcher.
  EXPECT_NE(run.file("builder-args").find(" VelmoraJpsController$BuildMainLauncher 127.0.0.1 "), std::string::npos)
      << run.file("builder-args");
  EXPECT_TRUE(of_project("registry-ready.json").empty()) << run.file("registry-ready.json");
  EXPECT_EQ(run.file("stop"), "stop answered\n");
  EXPECT_EQ(run.file("gone.status"), "0\n");
  EXPECT_TRUE(of_project("registry-after.json").empty()) << run.file("registry-after.json");
}

// A measured full rebuild reports its assessment: the record keeps its fixed fields, names the
// measured compile, and derives its estimate from the peak the memory line reports.
TEST(BrokerEndToEndRealJvm, AMeasuredFullRebuildReportsItsMemoryAssessment) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const testing::BrokerFixture fixture({.modules = 2, .classes = 4});
  const testing::TempDir out;
  const BrokerScenario run = testing::run_broker_scenario(fixture, out.path(), R"sh(
engine measure-project-build-memory --project-root "$ROOT" --application-name Server --ide-app-path "$IDE" \
  >"$OUT/measure.out" 2>"$OUT/measure.err"
echo $? >"$OUT/measure.status"
)sh");
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  ASSERT_EQ(run.file("measure.status"), "0\n") << run.file("measure.err") << run.file("measure.out");
  const std::string text = run.file("measure.out");
  EXPECT_TRUE(
      text.starts_with("Full JPS rebuild completed. Assessment availability is reported below; no heap "
                       "settings were changed.\n"))
      << text;
  static const std::regex memory(
      R"(\nVelmora JPS memory: observed=([^;\n]+); compiler Xmx=([0-9]+) MiB; full admission claim=([0-9]+) MiB; )"
      R"(source rescan=(true|false)\. Report only; rescan does not prove a full rebuild\.\n)");
  std::smatch line;
  ASSERT_TRUE(std::regex_search(text, line, memory)) << text;
  const std::uint64_t xmx = std::stoull(line[2]);
  EXPECT_EQ(std::stoull(line[3]), full_admission_claim(xmx)) << text;

  const std::string heading =
      "\nVelmora full-build memory assessment (all project targets forced; current compiler settings retained):\n";
  const std::size_t start = text.find(heading);
  ASSERT_NE(start, std::string::npos) << text;
  const std::size_t json_start = start + heading.size();
  const std::size_t json_end = text.find("\n}", json_start);
  ASSERT_NE(json_end, std::string::npos) << text;
  const auto assessment = nlohmann::json::parse(text.substr(json_start, json_end + 2 - json_start), nullptr, false);
  ASSERT_FALSE(assessment.is_discarded()) << text;
  EXPECT_EQ(assessment.value("schema_version", ""), "full_build_memory_assessment.v2");
  const nlohmann::json& context = assessment["context"];
  EXPECT_EQ(context.value("project_root", ""), fs::canonical(fixture.root).string()) << context;
  EXPECT_EQ(context.value("application_name", ""), "Server") << context;
  EXPECT_EQ(context.value("compiler_heap_mib", 0u), xmx) << context;
  EXPECT_EQ(context.value("configured_full_claim_mib", 0u), full_admission_claim(xmx)) << context;
  EXPECT_EQ(assessment.value("changes_heap_or_admission", true), false) << assessment;

  // The peak is the one the memory line observed; the estimate exists only with owned source
  // writes and is P + max(ceil(P/4), 1024) rounded up to whole GiB.
  const nlohmann::json& peak = assessment["family_lifetime_peak_upper_bound_mib"];
  const std::string observed = line[1];
  if (peak.is_null()) {
    EXPECT_EQ(observed, "unavailable") << text;
  } else {
    EXPECT_EQ(observed, fmt::format("{} MiB (process-family lifetime-peak upper bound)", peak.get<std::uint64_t>()));
  }
  const nlohmann::json& estimate = assessment["estimated_full_workload_mib"];
  EXPECT_EQ(assessment.value("assessment_qualified", !estimate.is_null()), !estimate.is_null()) << assessment;
  if (!estimate.is_null()) {
    ASSERT_FALSE(peak.is_null()) << assessment;
    EXPECT_EQ(assessment["source_writes_owned"], true) << assessment;
    const std::uint64_t p = peak.get<std::uint64_t>();
    const std::uint64_t sum = p + std::max<std::uint64_t>((p + 3) / 4, 1024);
    EXPECT_EQ(estimate.get<std::uint64_t>(), (sum + 1023) / 1024 * 1024) << assessment;
  }
  const nlohmann::json& heap = assessment["heap"];
  if (!heap.is_null()) {
    EXPECT_LE((heap.value("max_heap_bytes", 0ull) + 1048575) / 1048576, xmx) << heap;
    EXPECT_LE(heap.value("sampled_peak_used_bytes", 0ull), heap.value("max_heap_bytes", 0ull)) << heap;
  }
  // The Gosu note only when Gosu tests are not compiled, then the closing note, which ends the
  // output (the engine ends its output with a line of its own).
  const std::string gosu =
      "\nGosu test compilation is disabled by project settings; this estimate does not cover excluded Gosu tests.\n";
  const std::string note =
      "\nMeasured workload estimate, not a minimum safe Java heap. Sampling may miss heap spikes; post-GC usage is not "
      "necessarily a full-GC live set. No heap, setting or admission limit was changed.\n";
  const bool gosu_tests = context.value("gosu_test_compilation_enabled", false);
  EXPECT_EQ(text.substr(json_end + 2), (gosu_tests ? "" : gosu) + note + "\n") << text;
}

// A compile-excluded RAvuz suite after a broker Build keeps the READY broker: the suite's gwb runs
// while the RAvuz/compiler gate is held exclusive, and the same broker is READY afterwards with
// the gate free again.
TEST(BrokerEndToEndRealJvm, ACompileExcludedRavuzSuiteRetainsTheReadyBrokerUnderTheExclusiveGate) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const testing::BrokerFixture fixture({.modules = 2, .classes = 4});
  write_file(fixture.root / "gradle.properties", "org.gradle.jvmargs=-Xmx2g\ncustDistRunSuiteMaxHeapSize=1g\n");
  const testing::TempDir out;
  const BrokerScenario run = testing::run_broker_scenario(fixture, out.path(), kBuild + R"sh(
probe_gate() { if flock -n -s "$1" true; then echo free; else echo held; fi; }
build first || exit 5
driver await-fence "$ROOT" ready 240 >"$OUT/fence-before.json" || exit 3
gate=$(driver gate-path "$ROOT")
probe_gate "$gate" >"$OUT/gate-before"
# A preloaded builder logs that it is ready; the fake one does not, so the line is written for it:
# the project's build guard then sees the live builder's generation idle.
builder=$(fence_pid builder)
mkdir -p "$ROOT/.idea/settings/system/log/build-log"
echo "$(date +'%Y-%m-%d %H:%M:%S,%3N') [$(($(ps -o etimes= -p "$builder") * 1000))]   INFO - #o.j.j.c.BuildMain - Pre-loaded process ready" \
  >>"$ROOT/.idea/settings/system/log/build-log/build.log"
# The fake gwb sources its configuration: it looks at the gate while it runs.
echo "if flock -n -s '$gate' true; then echo free; else echo held; fi >>'$OUT/gate-during'" >>"$ROOT/fake-gwb.conf"
engine run-project-gunit-suite --project-root "$ROOT" --application-name Server --suite velmora.Smoke \
  >"$OUT/suite.out" 2>"$OUT/suite.err"
echo $? >"$OUT/suite.status"
driver fence "$ROOT" >"$OUT/fence-after.json"
probe_gate "$gate" >"$OUT/gate-after"
)sh");
  ASSERT_EQ(run.status, 0) << run.err << run.out << run.file("first.out") << run.file("first.err");
  ASSERT_EQ(run.file("first.status"), "0\n") << run.file("first.err");
  ASSERT_EQ(run.file("suite.status"), "0\n") << run.file("suite.err") << run.file("suite.out");
  EXPECT_NE(run.file("suite.out").find("fake suite velmora.Smoke passed"), std::string::npos) << run.file("suite.out");
  const std::string log = read_file(fixture.root / "fake-gwb.log");
  EXPECT_NE(log.find("arg: modules:configuration:runSuite\narg: -x\narg: compile\n"), std::string::npos) << log;
  EXPECT_EQ(run.file("gate-before"), "free\n");
  EXPECT_EQ(run.file("gate-during"), "held\n");
  EXPECT_EQ(run.file("gate-after"), "free\n");
  const nlohmann::json before = run.json("fence-before.json");
  const nlohmann::json after = run.json("fence-after.json");
  EXPECT_EQ(after.value("phase", ""), "ready") << after;
  EXPECT_EQ(testing::broker_fence_pids(after).broker, testing::broker_fence_pids(before).broker) << before << after;
  EXPECT_EQ(testing::broker_fence_pids(after).builder, testing::broker_fence_pids(before).builder) << before << after;
}

}  // namespace
}  // namespace velmora::commands
