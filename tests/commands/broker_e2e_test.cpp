// The build broker end to end: the real engine's `headless-jps-broker` on the broker fixture, with
// the real controller and the fake IDE's BuildMain on real Java. Each scenario runs as one shell
// script in private mount and PID namespaces with a 0700 tmpfs over the account home: the broker
// outlives the commands that talk to it, and the namespace's end kills whatever is left. The
// script reaches the broker through the engine's own client (the broker_driver helper) and
// writes what it saw into an output directory the test reads afterwards.

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "process/bounded_output.hpp"
#include "process/command_spec.hpp"
#include "support/broker_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

fs::path account_home() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry ? fs::path(entry->pw_dir) : fs::path("/root");
}

// What a scenario left: its script's status and output, and the files it wrote.
struct Scenario {
  int status = -1;
  std::string out;
  std::string err;
  fs::path dir;

  std::string file(const std::string& name) const {
    return fs::exists(dir / name) ? read_file(dir / name) : "<missing " + name + ">";
  }
  nlohmann::json json(const std::string& name) const {
    const std::string text = file(name);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << name << ": " << text;
    return parsed;
  }
};

// The helpers every script may call: `broker` starts the engine's broker in the background (its
// pid in $broker), `driver` is the engine's client, `engine` the engine itself.
const char* const kPrelude = R"sh(
set -u
engine() { "$VELMORA" "$@"; }
driver() { "$DRIVER" "$@"; }
broker() {
  "$VELMORA" headless-jps-broker --project-root "$ROOT" --application-name " Server " --ide-app-path "$IDE" \
    --block-build-on-low-memory false >>"$OUT/$1.out" 2>>"$OUT/$1.err" &
  broker=$!
}
children_of() { ps -o pid= --ppid "$1" 2>/dev/null | tr -d ' '; }
)sh";

Scenario run_scenario(const testing::BrokerFixture& fixture, const fs::path& out, const std::string& script) {
  fs::create_directories(out);
  process::CommandSpec spec("unshare");
  spec.append_args({"-m", "--pid", "--fork", "--mount-proc", "sh", "-c",
                    "mount -t tmpfs -o mode=0700 tmpfs \"$1\" || exit 125; shift; exec sh -c \"$0\"",
                    std::string(kPrelude) + script, account_home().string()});
  spec.set_env("HOME", std::getenv("HOME"));
  spec.set_env("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  spec.set_env("VELMORA", testing::engine_path().string());
  spec.set_env("DRIVER", testing::helper_path("broker_driver").string());
  spec.set_env("ROOT", fixture.root.string());
  spec.set_env("IDE", fixture.ide_app.string());
  spec.set_env("OUT", out.string());
  auto ran = process::run_bounded_process_output(spec, std::chrono::seconds(600), 1 << 20, 1 << 20);
  if (!ran) {
    ADD_FAILURE() << ran.error().text();
    Scenario failed;
    failed.dir = out;
    return failed;
  }
  return {ran->exit_code, ran->stdout_bytes, ran->stderr_bytes, out};
}

// The fence's pids: broker, controller and builder (0 when absent).
struct FencePids {
  std::uint64_t broker = 0, controller = 0, builder = 0;
};
FencePids fence_pids(const nlohmann::json& fence) {
  const auto pid = [&](const char* key) -> std::uint64_t {
    return fence.contains(key) && fence[key].is_object() ? fence[key].value("pid", std::uint64_t{0}) : 0;
  };
  return {pid("broker"), pid("controller"), pid("builder")};
}

// The broker starts, preloads the real controller and the fake BuildMain and reaches READY; a
// second broker is refused and changes nothing; Stop ends the broker leaving no ownership
// artifact and no child.
TEST(BrokerEndToEndRealJvm, ReachesReadyRefusesASecondBrokerAndStopsLeavingNothing) {
  const testing::BrokerFixture fixture({.modules = 2, .classes = 6});
  const testing::TempDir out;
  const Scenario run = run_scenario(fixture, out.path(), R"sh(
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
  const FencePids pids = fence_pids(fence);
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
