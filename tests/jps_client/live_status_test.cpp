/*
 * Checks how the status of a broker is obtained and judged while it is absent, answering, stopped
 * or hung. A fake broker process is started on a temporary project, and the blocking, timed and
 * passive queries are compared against it. Passive inspection prefers a live answer, then the
 * fence, then a derived launch, so the tests move through these states in a fixed order. The last
 * test looks at a plain child process and leaves its exit status for the owner to collect.
 */
#include "jps_client/live_status.hpp"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "jps_state/broker_paths.hpp"
#include "jps_launch/launch_status.hpp"
#include "platform/unix_socket_address.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_broker_process.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The broker is optional so that a test can look at the project before one runs. It is declared
// last and so is destroyed first, before the directory it works in is removed.
struct StatusFixture {
  testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  std::optional<testing::FakeBrokerProcess> broker;
  StatusFixture() { fs::create_directories(home); }
  // The knobs select the fake broker's behaviour; an empty list gives one that answers status
  // requests.
  void start(const std::vector<std::string>& knobs) { broker.emplace(root, home, dir / "requests", knobs); }
};

TEST(HeadlessJpsLiveStatus, ThePassiveStatusComesFromTheBrokerTheFenceOrTheLaunch) {
  StatusFixture f;
  const HeadlessJpsStatus cold = inspect_headless_jps(f.root, f.home);
  EXPECT_EQ(cold.phase, HeadlessJpsPhase::Unavailable);
  // The launch model finds no IDE here to derive a launch from.
  EXPECT_EQ(cold.warnings, std::vector<std::string>{"no verified IntelliJ IDEA Community installation was found; "
                                                    "select the intended IDE explicitly"});

  f.start({});
  const auto live = live_broker_status(f.root, f.home);
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(live->phase, HeadlessJpsPhase::Preloading);
  EXPECT_EQ(inspect_headless_jps(f.root, f.home).phase, HeadlessJpsPhase::Preloading);

  // A broker that no longer answers leaves its fence: ownership waits for recovery.
  ::kill(f.broker->pid(), SIGSTOP);
  // A stopped process is still alive and keeps its fence, but it cannot answer, so the inspection
  // has to fall through to the durable record.
  const HeadlessJpsStatus pending = inspect_headless_jps(f.root, f.home);
  ::kill(f.broker->pid(), SIGCONT);
  EXPECT_EQ(pending.phase, HeadlessJpsPhase::Failed);
  EXPECT_EQ(pending.warnings, std::vector<std::string>{"recovery_pending: durable broker ownership exists but "
                                                       "authenticated IPC health is unavailable"});
}

TEST(HeadlessJpsLiveStatus, AWedgedBrokersFullBacklogEndsTheConnectWithinItsTimeOut) {
  StatusFixture f;
  f.start({"FAKE_BROKER_MODE=silent"});
  const BrokerPaths paths = *broker_paths(f.root, f.home);
  const auto address = *platform::unix_socket_address(paths.socket_path);
  // The broker reads one request and hangs; further connections fill its backlog.
  std::vector<int> held;
  // The socket is non-blocking, so a full backlog makes connect fail at once instead of hanging
  // the test.
  const auto connect_one = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(fd, address.get(), address.length) != 0) {
      ::close(fd);
      return false;
    }
    held.push_back(fd);
    return true;
  };
  ASSERT_TRUE(connect_one());
  // The newline ends the request, so the broker takes it up and then hangs in it.
  ASSERT_EQ(::write(held.front(), "x\n", 2), 2);
  // Only once the broker hangs in that request does the backlog stay full.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(f.dir / "requests"); }));
  // Stops at the first refused connection, or at 64 sockets counting the first one, so a large
  // backlog cannot loop without end.
  while (held.size() < 64 && connect_one()) {
  }
  const auto started = std::chrono::steady_clock::now();
  const auto status = live_broker_status(f.root, f.home);
  const auto took = std::chrono::steady_clock::now() - started;
  // Closed before the assertions, because a failing ASSERT returns from the test and would leak
  // the descriptors.
  for (const int fd : held) ::close(fd);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("cannot connect to broker: ")) << status.error();
  // The query is given no deadline here, so its own built-in limit has to end it within two
  // seconds.
  EXPECT_LT(took, 2s);
}

TEST(HeadlessJpsLiveStatus, BothFormsAskTheSameBrokerAndOnlyAPreparingStatusIsRequestFree) {
  StatusFixture f;
  const auto no_token = live_broker_status_async(f.root, f.home);
  ASSERT_FALSE(no_token);
  // With no broker at all, both forms must give the same error text, so callers can switch between
  // them.
  EXPECT_EQ(no_token.error(), live_broker_status(f.root, f.home).error());

  f.start({});
  const auto blocking = live_broker_status(f.root, f.home);
  const auto timed = live_broker_status_async(f.root, f.home, rt::Clock::now() + 5s);
  ASSERT_TRUE(blocking && timed) << (blocking ? timed.error() : blocking.error());
  EXPECT_EQ(timed->phase, blocking->phase);
  EXPECT_EQ(timed->project_root, blocking->project_root);

  // Each case alters one otherwise plain preloading status and says whether it still counts as
  // request-free.
  struct Case {
    const char* what;
    void (*change)(HeadlessJpsStatus&);
    bool coherent;
  };
  const Case cases[] = {
      {"ready", [](HeadlessJpsStatus& s) { s.phase = HeadlessJpsPhase::Ready, s.ready = true; }, false},
      {"another root", [](HeadlessJpsStatus& s) { s.project_root = "/elsewhere"; }, false},
      {"fallback", [](HeadlessJpsStatus& s) { s.fallback = true; }, false},
      {"no fs_state", [](HeadlessJpsStatus& s) { s.fs_state_path.reset(); }, false},
      {"delivered preload", [](HeadlessJpsStatus& s) { s.request_delivered = true; }, false},
      {"replacement preload",
       [](HeadlessJpsStatus& s) {
         s.phase = HeadlessJpsPhase::ReplacementPreloading, s.healthy = true, s.request_delivered = true;
       },
       true},
  };
  for (const Case& c : cases) {
    LaunchStatusInputs launch;
    launch.project_root = f.root;
    launch.fs_state_path = f.root / "fs_state";
    // Rebuilt for every case, so that one change cannot leak into the next.
    HeadlessJpsStatus status = status_for_launch(launch, std::nullopt, {});
    status.phase = HeadlessJpsPhase::Preloading;
    status.ready = status.healthy = status.request_delivered = false;
    c.change(status);
    // A delivered request breaks a Preloading status but is accepted for ReplacementPreloading, so
    // the flag is judged together with the phase.
    EXPECT_EQ(coherent_request_free_broker_status(status, f.root), c.coherent) << c.what;
  }
}

TEST(HeadlessJpsLiveStatus, StartupLivenessSeesAnExitWithoutReapingIt) {
  // No child to look at counts as still running, so a caller without a process handle is not told
  // of an exit.
  EXPECT_TRUE(std::holds_alternative<BrokerStillRunning>(inspect_broker_startup_liveness(nullptr)));
  platform::SpawnRequest request;
  request.program = "/bin/sh";
  // The shell blocks in read until its input closes, which lets the test decide when it exits.
  request.argv = {"/bin/sh", "-c", "read line; exit 1"};
  request.in = platform::Stdio::pipe();
  auto child = platform::spawn(request);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_TRUE(std::holds_alternative<BrokerStillRunning>(inspect_broker_startup_liveness(&*child)));
  // Closing the pipe gives read an end of file, so the shell goes on to exit 1.
  child->stdin_pipe.reset();
  siginfo_t info{};
  // Waits for the exit but, through WNOWAIT, leaves the child unreaped, so the inspection below
  // still has something to see.
  ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(child->pidfd.get()), &info, WEXITED | WNOWAIT), 0);
  const auto liveness = inspect_broker_startup_liveness(&*child);
  ASSERT_TRUE(std::holds_alternative<BrokerExited>(liveness));
  // The raw wait status keeps the exit code in its second byte: code 1 gives 1 << 8, which is 256.
  EXPECT_EQ(std::get<BrokerExited>(liveness).wait_status, 1 << 8);
  // Still unreaped: a second look sees the same exit.
  EXPECT_TRUE(std::holds_alternative<BrokerExited>(inspect_broker_startup_liveness(&*child)));
  // Without WNOWAIT this call reaps the child, and its success confirms that neither inspection
  // had done so.
  ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(child->pidfd.get()), &info, WEXITED), 0);
}

}  // namespace
}  // namespace velmora::headless_jps
