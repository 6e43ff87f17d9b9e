/*
 * Asks for a project's JPS status in four situations: no broker, a live one, a stopped process and
 * one whose connection queue is full. The passive inspection falls back to the fence or the launch
 * when no broker answers, while the live query returns an error. Both tests use a fake broker
 * process, and the second fills its socket by hand.
 */
#include "headless_jps/live_status.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "headless_jps/broker_paths.hpp"
#include "platform/unix_socket_address.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_broker_process.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct StatusFixture {
  testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  // Optional, so that a test can look at the project before any broker exists; start() creates it
  // later, with the knobs that the test chooses.
  std::optional<testing::FakeBrokerProcess> broker;
  StatusFixture() { fs::create_directories(home); }
  void start(const std::vector<std::string>& knobs) { broker.emplace(root, home, dir / "requests", knobs); }
};

TEST(HeadlessJpsLiveStatus, ThePassiveStatusComesFromTheBrokerTheFenceOrTheLaunch) {
  StatusFixture f;
  const HeadlessJpsStatus cold = inspect_headless_jps(f.root, f.home);
  EXPECT_EQ(cold.phase, HeadlessJpsPhase::Unavailable);
  EXPECT_EQ(cold.warnings, std::vector<std::string>{"the JPS launch model is not built in this engine"});

  f.start({});
  const auto live = live_broker_status(f.root, f.home);
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(live->phase, HeadlessJpsPhase::Preloading);
  EXPECT_EQ(inspect_headless_jps(f.root, f.home).phase, HeadlessJpsPhase::Preloading);

  // A broker that no longer answers leaves its fence: ownership waits for recovery.
  ::kill(f.broker->pid(), SIGSTOP);
  // SIGSTOP leaves the process and its fence in place but keeps it from answering. The results are
  // checked only after SIGCONT, so the broker is running again by then.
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
  // Non-blocking, so a full backlog makes connect fail at once where a blocking socket would wait.
  // Successful connections stay open in held, because they are what occupies the queue.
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
  // The newline completes a request line, which gets the broker to read it and hang.
  ASSERT_EQ(::write(held.front(), "x\n", 2), 2);
  // Only once the broker hangs in that request does the backlog stay full.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(f.dir / "requests"); }));
  // Stops at the first refused connection, or at 64 sockets if none is refused.
  while (held.size() < 64 && connect_one()) {
  }
  const auto started = std::chrono::steady_clock::now();
  const auto status = live_broker_status(f.root, f.home);
  const auto took = std::chrono::steady_clock::now() - started;
  // Closed before the assertions, since a failing ASSERT returns from the test and would leave
  // them open.
  for (const int fd : held) ::close(fd);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("cannot connect to broker: ")) << status.error();
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace velmora::headless_jps
