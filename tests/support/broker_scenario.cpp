/*
 * Runs a test's shell script through `unshare` in mount and PID namespaces of its own and hands
 * back its status, output and directory. The prelude's shell functions go in front of the script
 * and take their paths from environment variables set here. What the script wrote is read only
 * when a test asks for it, as text or as JSON, and the fence's pids are picked out of such JSON.
 */
#include "support/broker_scenario.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "process/bounded_output.hpp"
#include "process/command_spec.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// The home comes from the password database by effective user, not from $HOME; a user without an
// entry gets /root.
fs::path account_home() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry ? fs::path(entry->pw_dir) : fs::path("/root");
}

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

}  // namespace

std::string BrokerScenario::file(const std::string& name) const {
  return fs::exists(dir / name) ? read_file(dir / name) : "<missing " + name + ">";
}

nlohmann::json BrokerScenario::json(const std::string& name) const {
  // Parsing does not throw: a file that is missing reads as "<missing ...>", which is not JSON,
  // and so ends as a test failure too.
  const std::string text = file(name);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << name << ": " << text;
  return parsed;
}

BrokerScenario run_broker_scenario(const BrokerFixture& fixture, const fs::path& out, const std::string& script) {
  fs::create_directories(out);
  // The inner shell gets prelude and script as $0 and the account home as $1, which `shift` drops
  // before the exec. Status 125 marks a failed mount.
  process::CommandSpec spec("unshare");
  // The JVMs' performance-data files are named by pid in the host's /tmp; a private directory
  // keeps a JVM of this PID namespace from meeting a locked file of another namespace's JVM with
  // the same pid (the JVM would warn on its standard output, the controller's protocol stream).
  spec.append_args({"-m", "--pid", "--fork", "--mount-proc", "sh", "-c",
                    "mount -t tmpfs -o mode=0700 tmpfs \"$1\" || exit 125; "
                    "perf=/tmp/hsperfdata_$(id -un); mkdir -p \"$perf\" && "
                    "mount -t tmpfs -o mode=0755 tmpfs \"$perf\" || exit 125; shift; exec sh -c \"$0\"",
                    std::string(kPrelude) + script, account_home().string()});
  spec.set_env("HOME", std::getenv("HOME"));
  spec.set_env("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  spec.set_env("VELMORA", engine_path().string());
  spec.set_env("DRIVER", helper_path("broker_driver").string());
  spec.set_env("ROOT", fixture.root.string());
  spec.set_env("IDE", fixture.ide_app.string());
  spec.set_env("OUT", out.string());
  auto ran = process::run_bounded_process_output(spec, std::chrono::seconds(600), 1 << 20, 1 << 20);
  if (!ran) {
    ADD_FAILURE() << ran.error().text();
    BrokerScenario failed;
    failed.dir = out;
    return failed;
  }
  return {ran->exit_code, ran->stdout_bytes, ran->stderr_bytes, out};
}

BrokerFencePids broker_fence_pids(const nlohmann::json& fence) {
  const auto pid = [&](const char* key) -> std::uint64_t {
    // The key is looked up first, because reading a missing key of a const JSON object is
    // undefined.
    return fence.contains(key) && fence[key].is_object() ? fence[key].value("pid", std::uint64_t{0}) : 0;
  };
  return {pid("broker"), pid("controller"), pid("builder")};
}

}  // namespace velmora::testing
