// The build broker's crash matrix end to end: the real engine's broker on the broker fixture, with
// the real controller and the fake IDE's BuildMain on real Java, each case in namespaces of its
// own (support/broker_scenario.hpp). A process is SIGKILLed at one exact moment: the broker in each
// fence phase and in its controller compile, or the controller, BuildMain or the accelerated
// Build's client in the middle of a Build. The broker_driver helper holds the broker by ptrace at
// the system call where the moment first shows, so the kill never lands a step later. Afterwards
// the next accelerated Build must go through a broker and succeed: nothing of the dead broker
// runs, its ownership artifacts are gone or replaced, and every source is compiled and current.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/attested_builder.hpp"
#include "support/broker_scenario.hpp"
#include "support/fake_ide.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using testing::BrokerScenario;

enum class Start {
  Alone,      // the broker alone, no Build
  ByAClient,  // the first accelerated Build starts the broker and builds through it
};

struct CrashCase {
  const char* name;
  Start start;
  const char* condition;   // when to kill (broker_driver kill-at)
  const char* victim;      // the broker when empty, else "controller", "builder" or "client"
  const char* knobs = "";  // the fake BuildMain's knobs during the first Build
  bool stop = false;       // Stop the broker once READY
  // The Build has created an output root that the fence records as absent.
  bool output_created = false;
};

// A BuildMain that would otherwise finish before its kill sleeps before compiling (a cancel ends
// the sleep); the outputs are then still empty when the kill lands.
constexpr const char* kSlowBuild = "sleepBeforeCompileMs=120000";

const CrashCase kCases[] = {
    {"BrokerInControllerCompile", Start::Alone, "javac", ""},
    {"BrokerPreloadingWithChildren", Start::Alone, "phase=preloading,builder", ""},
    {"BrokerReady", Start::Alone, "phase=ready", ""},
    {"BrokerStoppingWithMarker", Start::Alone, "marker", "", "", true},
    {"BrokerBuildingBeforeDelivery", Start::ByAClient, "phase=building,write=attempted_uncertain", ""},
    {"BrokerBuildingAfterDelivery", Start::ByAClient, "phase=building,write=confirmed_delivered", "", kSlowBuild},
    {"BrokerBuildingAfterOutputCreated", Start::ByAClient,
     "phase=building,write=confirmed_delivered,exists=modules/m1/out", "", "", false, true},
    {"BrokerReplacementPreloading", Start::ByAClient, "phase=replacement_preloading,builder", ""},
    {"ControllerMidBuild", Start::ByAClient, "phase=building,write=confirmed_delivered", "controller", kSlowBuild},
    {"BuildMainMidBuild", Start::ByAClient, "phase=building,write=confirmed_delivered", "builder", kSlowBuild},
    {"ClientMidBuild", Start::ByAClient, "phase=building,write=confirmed_delivered", "client",
     "sleepBeforeCompileMs=3000"},
};

// $MODE, $CONDITION, $VICTIM, $KNOBS and $STOP come first (set by the test).
const char* const kScript = R"sh(
home=$(getent passwd "$(id -u)" | cut -d: -f6)
knobs="$home/.velmora-fake-jps.properties"
client() {
  "$VELMORA" run-project-build-task --project-root "$ROOT" --application-name Server --task build \
    --build-accelerator on --ide-app-path "$IDE" --block-build-on-low-memory false >"$OUT/$1.out" 2>"$OUT/$1.err" &
  client=$!
}
gone() { [ -z "$(ps -o stat= -p "$1" | grep -v Z)" ]; }
step() { echo "$(date +%s.%N) $*" >>"$OUT/steps"; }

[ -n "$KNOBS" ] && printf '%s\n' "$KNOBS" >"$knobs"
if [ "$MODE" = alone ]; then
  broker first
  target=$broker
else
  client first
  target=$(driver await-broker "$ROOT" 120) || exit 3
fi
victim=$VICTIM
[ "$victim" = client ] && victim=$client
driver kill-at "$ROOT" "$target" 240 "$CONDITION" $victim >"$OUT/at-kill" 2>"$OUT/kill.err" &
killer=$!
if [ "$STOP" = 1 ]; then
  driver await "$ROOT" ready 240 >/dev/null && driver stop "$ROOT" >"$OUT/stop"
fi
wait "$killer"; echo $? >"$OUT/kill.status"; step killed
driver identities "$ROOT" >"$OUT/identities-at-kill"
driver fence "$ROOT" >"$OUT/fence-at-kill.json"
if [ "$MODE" = alone ]; then
  wait "$broker"
else
  wait "$client"; echo $? >"$OUT/first.status"
fi
# A broker whose child was killed ends by itself after the Build; the next one starts afresh. A
# broker whose client died finishes the Build and preloads its replacement. Until then its status
# names the Build's BuildMain, which stays a zombie from its exit until the broker settles it: a
# Build started in that time fails its ownership proof and takes the Gradle fallback.
if [ "$VICTIM" = controller ] || [ "$VICTIM" = builder ]; then
  i=0; until gone "$target" || [ $i -ge 1200 ]; do sleep 0.1; i=$((i + 1)); done
elif [ "$VICTIM" = client ]; then
  driver await "$ROOT" ready 240 >"$OUT/ready-before-second.json"
else
  # A killed broker's controller and BuildMain end by themselves once their connections close.
  # A Build started before then finds the dead broker's BuildMain owning the project's JPS state
  # and takes the Gradle fallback, as it does for any other owner: the next Build waits for them.
  for pid in $(sed '1d;$d' "$OUT/at-kill" | cut -d' ' -f1); do
    i=0; until gone "$pid" || [ $i -ge 300 ]; do sleep 0.1; i=$((i + 1)); done
  done
  step children-gone
fi

step first-ended
# A builder given its request before the kill that has not yet taken its knob would compile at once
# once the file is gone: wait until it holds (or is gone) before the next Build's builder is freed
# of it.
if [ -n "$KNOBS" ] && case "$CONDITION" in *write=confirmed_delivered*) true ;; *) false ;; esac; then
  i=0
  until [ -e "$home/.velmora-fake-jps.compile-held" ] || [ $i -ge 600 ] ||
    ! driver running "$ROOT" "$OUT/at-kill" | grep -q preload.project.path; do sleep 0.1; i=$((i + 1)); done
fi
rm -f "$knobs"
cp "$OUT/C1.java" "$ROOT/modules/m1/src/gen/m1/C1.java"
step second-started
client second
wait "$client"; echo $? >"$OUT/second.status"; step second-ended
driver await "$ROOT" ready 240 >"$OUT/ready-after.json"
driver fence "$ROOT" >"$OUT/fence-after.json"
driver identities "$ROOT" >"$OUT/identities-after"
driver running "$ROOT" "$OUT/at-kill" | grep -v javac >"$OUT/running-after"
# A javac the dead broker started is no recorded child: it ends by itself.
i=0; while driver running "$ROOT" "$OUT/at-kill" | grep -q javac && [ $i -lt 600 ]; do sleep 0.2; i=$((i + 1)); done
driver running "$ROOT" "$OUT/at-kill" | grep javac >"$OUT/javac-left"
step checked
driver stop "$ROOT" >"$OUT/stop-after"
driver artifacts "$ROOT" >"$OUT/artifacts-after-stop"
ps -eo pid=,args= | grep -v -e ' ps ' -e ' sh ' -e ' grep ' >"$OUT/left" || true
cat "$home"/Library/Caches/Velmora/HeadlessJPS/*.log >"$OUT/broker.log" 2>/dev/null
exit 0
)sh";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The class file of a source under a module's "src": the same path under its "out".
fs::path class_of(const fs::path& root, const fs::path& source) {
  const fs::path relative = fs::relative(source, root / "modules");
  auto part = relative.begin();
  fs::path out = root / "modules" / *part++ / "out";
  ++part;  // "src"
  for (; part != relative.end(); ++part) out /= *part;
  return out.replace_extension(".class");
}

void PrintTo(const CrashCase& test, std::ostream* out) { *out << test.name; }

class BrokerCrashRealJvm : public ::testing::TestWithParam<CrashCase> {};

// After the kill, the next accelerated Build goes through a broker and succeeds: the dead broker
// and every child it had are gone, its token, fence, marker and socket are gone or the new
// broker's, and every source has a current class file, the one changed meanwhile included.
TEST_P(BrokerCrashRealJvm, TheNextBuildSucceedsWithNothingOfTheDeadBrokerLeft) {
  if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
  const CrashCase& test = GetParam();
  const testing::BrokerFixture fixture({.modules = 2, .classes = 6});
  const testing::TempDir out;
  // The source changed while no Build runs: its class must carry the mark afterwards.
  const std::string mark = fmt::format("changed-after-{}", test.name);
  testing::JpsModuleSpec m1{"m1", 3, {}};
  testing::write_file(out / "C1.java", testing::jps_class_source(
                                           m1, 1, fmt::format("  public static final String MARK = \"{}\";\n", mark)));
  const std::string victim = test.victim;
  const BrokerScenario run =
      testing::run_broker_scenario(fixture, out.path(),
                                   fmt::format("MODE={} CONDITION='{}' VICTIM={} KNOBS='{}' STOP={}\n",
                                               test.start == Start::Alone ? "alone" : "client", test.condition,
                                               victim.empty() ? "''" : victim, test.knobs, test.stop ? 1 : 0) +
                                       kScript);
  // The second Build and the times come first: a long report is cut at its middle.
  const std::string context = "steps:\n" + run.file("steps") + "second: " + run.file("second.out") +
                              run.file("second.err") + "\nbroker log:\n" + run.file("broker.log") + "\n" + run.err +
                              run.out + "\nfirst: " + run.file("first.out") + run.file("first.err") +
                              "\nkill: " + run.file("kill.err") + run.file("at-kill");
  ASSERT_EQ(run.status, 0) << context;
  ASSERT_EQ(run.file("kill.status"), "0\n") << context;

  // Who was killed, and what ran then: the broker's line first, its children after.
  const std::vector<std::string> at_kill = lines_of(run.file("at-kill"));
  ASSERT_GE(at_kill.size(), 2u) << context;
  const std::string broker_pid = at_kill.front().substr(0, at_kill.front().find(' '));
  if (victim.empty()) {
    EXPECT_EQ(at_kill.back(), "victim " + broker_pid) << context;
  } else if (victim != "client") {
    // The victim was one of the broker's children.
    const std::string pid = at_kill.back().substr(std::string("victim ").size());
    EXPECT_TRUE(std::any_of(at_kill.begin() + 1, at_kill.end() - 1, [&](const std::string& line) {
      return line.starts_with(pid + " ");
    })) << context;
  }
  if (victim.empty()) {
    // The dead broker's fence and marker show the moment of the kill.
    const std::string condition = test.condition;
    const nlohmann::json fence = run.json("fence-at-kill.json");
    for (const auto& [term, key] : {std::pair{"phase=", "phase"}, std::pair{"write=", "request_write_state"}}) {
      const std::size_t at = condition.find(term);
      if (at == std::string::npos) continue;
      const std::size_t start = at + std::string(term).size();
      EXPECT_EQ(fence.value(key, ""), condition.substr(start, condition.find(',', start) - start)) << fence;
    }
    EXPECT_EQ(run.file("identities-at-kill").find("marker ") != std::string::npos, condition == "marker")
        << run.file("identities-at-kill");
  }
  if (test.output_created) {
    // The dead broker's fence records as absent the output root its Build created.
    const nlohmann::json fence = run.json("fence-at-kill.json");
    const std::string m1_out = (fixture.root / "modules/m1/out").string();
    bool recorded_absent = false;
    for (const auto& root : fence.at("output_roots")) {
      if (root.value("path", "") == m1_out) recorded_absent = root.at("device").is_null();
    }
    EXPECT_TRUE(recorded_absent) << fence;
  }
  if (std::string(test.condition).find("builder") != std::string::npos) {
    EXPECT_GE(at_kill.size(), 4u) << "the recorded controller and BuildMain ran at the kill\n" << context;
  }

  // The next Build went through a broker and succeeded.
  EXPECT_EQ(run.file("second.status"), "0\n") << context;
  EXPECT_TRUE(run.file("second.out").starts_with("Build strategy: standalone preloaded JPS/Gosu broker")) << context;
  const nlohmann::json after = run.json("fence-after.json");
  const std::string new_broker = std::to_string(testing::broker_fence_pids(after).broker);
  // Nothing the dead broker ran is left; a broker whose client died lives on.
  const std::string running = run.file("running-after");
  if (victim == "client") {
    EXPECT_EQ(new_broker, broker_pid) << after;
    EXPECT_EQ(running, at_kill.front() + "\n") << context;
  } else {
    EXPECT_NE(new_broker, broker_pid) << after;
    EXPECT_EQ(running, "") << context;
    // Each artifact the dead broker left is gone or the new broker's: a token and a fence of other
    // content, no marker, and the socket the new fence records (a socket's inode may be reused).
    const std::string identities_after = run.file("identities-after");
    for (const std::string& line : lines_of(run.file("identities-at-kill"))) {
      if (!line.starts_with("socket ")) {
        EXPECT_EQ(identities_after.find(line), std::string::npos) << line << "\n" << identities_after;
      }
    }
    EXPECT_EQ(identities_after.find("marker"), std::string::npos) << identities_after;
    const nlohmann::json socket = after.value("broker_socket", nlohmann::json::object());
    EXPECT_NE(identities_after.find(fmt::format("socket {}:{}\n", socket.value("device", std::uint64_t{0}),
                                                socket.value("inode", std::uint64_t{0}))),
              std::string::npos)
        << identities_after << after;
  }
  EXPECT_EQ(run.file("javac-left"), "") << context;

  // Every source compiled, the changed one again.
  std::vector<fs::path> sources;
  for (const auto& entry : fs::recursive_directory_iterator(fixture.root / "modules")) {
    if (entry.path().extension() == ".java" && entry.path().string().find("/src/") != std::string::npos) {
      sources.push_back(entry.path());
    }
  }
  EXPECT_EQ(sources.size(), 7u);
  for (const fs::path& source : sources) {
    const fs::path compiled = class_of(fixture.root, source);
    ASSERT_TRUE(fs::exists(compiled)) << compiled << "\n" << context;
    EXPECT_GE(fs::last_write_time(compiled), fs::last_write_time(source)) << compiled;
  }
  const std::string changed = testing::read_file(testing::jps_class(fixture.root / "modules", "m1", 1));
  EXPECT_NE(changed.find(mark), std::string::npos);

  // The new broker ends cleanly, leaving nothing.
  EXPECT_EQ(run.file("stop-after"), "stop answered\n") << context;
  EXPECT_EQ(run.file("artifacts-after-stop"), "");
  EXPECT_EQ(run.file("left").find("java"), std::string::npos) << run.file("left");
}

INSTANTIATE_TEST_SUITE_P(CrashMatrix, BrokerCrashRealJvm, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::commands
