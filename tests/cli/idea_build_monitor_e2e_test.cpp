// `monitor-idea-builds` and `monitor-idea-builds-batch` through the engine binary: they run as
// long as their parent lives, so the long-running cases start the engine under a short-lived
// `sh` that names itself as the parent and exits while the engine watches.

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/engine_run.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_engine;
using Clock = std::chrono::steady_clock;

// The 50 ms poll interval gives the monitors many rounds within the second or so that a test lets
// the parent live.
constexpr std::string_view kEnabled =
    "[monitoring]\nenabled = true\npoll_interval_ms = 50\nstartup_timeout_seconds = 30\n";

// The engine started by a `sh` that passes its own pid as --parent-pid and exits after
// `parent_lifetime`; the engine then has another parent.
class EngineUnderShortLivedParent {
 public:
  // The engine is a grandchild of the test, so it can't be waited for like a child. The shell
  // therefore prints the engine's pid on its own stdout, and the constructor turns that into a
  // pidfd which ended() can poll.
  EngineUnderShortLivedParent(const std::vector<std::string>& args, const fs::path& err_path,
                              std::chrono::milliseconds parent_lifetime) {
    platform::SpawnRequest request;
    request.program = "/bin/sh";
    // The second `sh` is `$0`, so the error path is `$1` and the lifetime `$2`; 1500 ms becomes
    // "1.500000". After `shift 2`, `"$@"` is the engine with its arguments. The engine's stdout
    // goes to /dev/null, which leaves the echoed pid alone on the pipe. `exec` runs sleep under
    // the shell's pid, so `$$` stays the engine's real parent until the sleep ends.
    request.argv = {
        "sh",
        "-c",
        R"(err="$1"; secs="$2"; shift 2; "$@" --parent-pid $$ 2>"$err" </dev/null >/dev/null & echo $!; exec sleep "$secs")",
        "sh",
        err_path.string(),
        std::to_string(parent_lifetime.count() / 1000.0),
        testing::engine_path().string()};
    // Appended behind the engine path, so the script's `"$@"` picks them up and puts --parent-pid
    // after them.
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.env = platform::current_environment();
    request.err = platform::Stdio::inherit();
    auto spawned = platform::spawn(request);
    // A constructor can't use the ASSERT macros, which return a value-less result from a function,
    // so the failure is recorded and construction stops here.
    if (!spawned) {
      ADD_FAILURE() << spawned.error().text();
      return;
    }
    parent_ = std::move(*spawned);
    std::string line;
    // The read blocks until the shell has echoed the pid, and taking one byte at a time stops
    // exactly at the newline: "4711\n" gives 4711.
    char c = 0;
    while (::read(parent_.stdout_pipe.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    engine_pid_ = std::stoi(line);
    // A pidfd keeps naming this one process, even if its number is used again after it ends.
    engine_.reset(static_cast<int>(::syscall(SYS_pidfd_open, engine_pid_, 0)));
    EXPECT_TRUE(engine_) << "pidfd_open failed";
  }
  ~EngineUnderShortLivedParent() {
    // Stops an engine that outlived a failed expectation, so it doesn't go on watching a deleted
    // directory.
    if (engine_pid_ > 0 && !ended(0ms)) ::kill(engine_pid_, SIGKILL);
    // Reaps the shell unless parent_exit() already did. The shell isn't killed, so this blocks for
    // whatever is left of its lifetime.
    if (parent_.pid > 0) {
      siginfo_t info{};
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(parent_.pidfd.get()), &info, WEXITED);
    }
  }

  // A pidfd becomes readable when its process terminates, so poll gives 1 for an ended engine and
  // 0 on timeout. With 0ms it is a plain check; without a pidfd the answer is false.
  bool ended(std::chrono::milliseconds within) const {
    pollfd fd{engine_.get(), POLLIN, 0};
    return engine_ && ::poll(&fd, 1, static_cast<int>(within.count())) == 1;
  }
  // Waits for the parent to exit and gives the moment it did.
  Clock::time_point parent_exit() {
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(parent_.pidfd.get()), &info, WEXITED);
    // Tells the destructor that the child is already reaped.
    parent_.pid = 0;
    return Clock::now();
  }

 private:
  platform::SpawnedChild parent_;
  pid_t engine_pid_ = -1;
  platform::UniqueFd engine_;
};

// The members initialize in this order, and each path derives from the ones above it; root must
// stay after dir, and config and err after root.
struct Project {
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path config = root / "engine.toml";
  fs::path err = root / "stderr";

  explicit Project(std::string_view config_text = kEnabled) { testing::write_file(config, std::string(config_text)); }
  // Creates the log directory but no idea.log, so each test decides what stands in its place.
  fs::path project(const std::string& name) const {
    fs::create_directories(root / name / ".idea/settings/system/log");
    return root / name;
  }
};

TEST(MonitorIdeaBuilds, EndsWithItsParent) {
  Project fixture;
  const fs::path without_logs = fixture.root / "bare";
  fs::create_directories(without_logs);
  const fs::path watching = fixture.project("watching");
  testing::write_file(watching / ".idea/settings/system/log/idea.log", "");

  // A parent that is not the engine's: done before the first watch.
  const auto stranger = run_engine({"--config", fixture.config.string(), "monitor-idea-builds", "--project-root",
                                    watching.string(), "--application-name", "App", "--parent-pid", "1"});
  EXPECT_EQ(stranger.exit_status, 0);
  EXPECT_EQ(stranger.out + stranger.err, "");

  // A project without any log directory and one with an empty log must both keep the monitor
  // waiting. The shell truncates the same stderr file for each round.
  for (const fs::path& root : {without_logs, watching}) {
    SCOPED_TRACE(root.string());
    EngineUnderShortLivedParent engine(
        {"--config", fixture.config.string(), "monitor-idea-builds", "--project-root", root.string(),
         "--application-name", "App", "--project-name", "Shop", "--correlation-id", "c-1"},
        fixture.err, 1000ms);
    // Checked for 500 ms of the parent's 1000 ms, which leaves a margin before its exit.
    EXPECT_FALSE(engine.ended(500ms)) << "the monitor ended while its parent lived";
    const auto parent_gone = engine.parent_exit();
    EXPECT_TRUE(engine.ended(5000ms));
    EXPECT_LT(Clock::now() - parent_gone, 5s);
    EXPECT_EQ(testing::read_file(fixture.err), "");
  }
}

TEST(MonitorIdeaBuildsBatch, ValidatesTheParentThenTheTargets) {
  Project fixture;
  // The engine is expected to be a direct child of this process, so this pid passes the parent
  // check.
  const std::string own = std::to_string(::getpid());
  const fs::path a = fixture.project("a");
  const std::string targets = R"([{"project_root": ")" + a.string() + R"(", "application_name": "App"}])";
  const auto batch = [&](const std::string& json, const std::string& parent, const fs::path& config) {
    return run_engine(
        {"--config", config.string(), "monitor-idea-builds-batch", "--targets-json", json, "--parent-pid", parent});
  };

  // The JSON is broken as well, so getting the parent's message shows that the parent is checked
  // first.
  const auto wrong_parent = batch("[", "1", fixture.config);
  EXPECT_EQ(wrong_parent.exit_status, 1);
  EXPECT_EQ(wrong_parent.err, "IDEA batch observation: positive parent PID must match the actual Unix direct parent\n");
  const auto zero = batch(targets, "0", fixture.config);
  EXPECT_EQ(zero.err, wrong_parent.err);

  const auto malformed = batch("[", own, fixture.config);
  EXPECT_EQ(malformed.exit_status, 1);
  EXPECT_EQ(malformed.err, "IDEA batch observation: invalid targets JSON or target fields\n");

  // Monitoring off: every target ends at once, and so does the batch.
  testing::write_file(fixture.root / "off.toml", "[monitoring]\nenabled = false\n");
  const auto off = batch(targets, own, fixture.root / "off.toml");
  EXPECT_EQ(off.exit_status, 0);
  EXPECT_EQ(off.out + off.err, "");
}

TEST(MonitorIdeaBuildsBatch, AFailingTargetIsReportedAndTheOthersRunUntilTheParentGoes) {
  Project fixture;
  const fs::path healthy = fixture.project("healthy");
  const fs::path broken = fixture.project("broken");
  // A directory where Studio's log should be fails every watch of that project.
  fs::create_directories(broken / ".idea/settings/system/log/idea.log");
  // Targets may be a pair of root and name or an object with named fields; one of each is used.
  const std::string targets = R"([["{}", "App"], {"project_root": "{}", "application_name": "App"}])";
  std::string json = targets;
  // Each call replaces the first `{}` still left, so the healthy path goes into the pair and the
  // broken one into the object.
  json.replace(json.find("{}"), 2, healthy.string());
  json.replace(json.find("{}"), 2, broken.string());

  EngineUnderShortLivedParent engine(
      {"--config", fixture.config.string(), "monitor-idea-builds-batch", "--targets-json", json}, fixture.err, 1500ms);
  EXPECT_FALSE(engine.ended(1000ms));
  const auto parent_gone = engine.parent_exit();
  EXPECT_TRUE(engine.ended(5000ms));
  EXPECT_LT(Clock::now() - parent_gone, 5s);
  // Targets count from 1, so the second entry is target 2. The 30 s retry lies beyond this run, so
  // the message must appear exactly once, and the healthy target adds nothing.
  EXPECT_EQ(testing::read_file(fixture.err),
            "IDEA batch target 2: observation failed; retry in 30s (detail limited to 512 bytes): IDEA build "
            "observation requires a regular log file\n");
}

}  // namespace
}  // namespace velmora
