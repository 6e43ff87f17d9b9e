#include "process_scan/loopback_listener.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "process/command_spec.hpp"
#include "process_scan/bounded_output.hpp"
#include "support/fake_java.hpp"

namespace velmora::process_scan {
namespace {

using State = LoopbackListenerOwnerState;
using Address = ListenerAddress;
using testing::ReportingChild;

ReportingChild listener(const std::string& listen, bool fork = false, bool dual_stack = false) {
  std::vector<std::string> env = {"FAKE_LISTEN=" + listen};
  if (fork) env.push_back("FAKE_FORK=1");
  if (dual_stack) env.push_back("FAKE_DUAL_STACK=1");
  return ReportingChild({testing::helper_path("fake_process").string()}, env, fork ? 2 : 1);
}

TEST(LoopbackListenerOwner, DecidesOverEveryListener) {
  const std::vector<std::pair<std::vector<HeldListener>, State>> cases = {
      {{}, State::no_listener()},
      {{{7, Address::ipv4_loopback}}, State::owned(7)},
      {{{7, Address::ipv4_loopback}, {7, Address::ipv6_loopback}}, State::owned(7)},
      {{{7, Address::ipv6_loopback}}, State::not_exact()},
      {{{7, Address::ipv4_loopback}, {7, Address::other}}, State::not_exact()},
      {{{7, Address::ipv4_loopback}, {8, Address::ipv4_loopback}}, State::not_exact()},
  };
  for (const auto& [listeners, want] : cases) {
    EXPECT_EQ(decide_loopback_listener_owner_state(listeners), want) << listeners.size();
  }
}

// Another test's listener on the same port number but another address (say [::1]) would make the
// port rightly not exact, so as root the checks run in a network of their own.
TEST(LoopbackListenerOwner, RealListeners) {
  if (!testing::inside_private_network() && ::geteuid() == 0) return testing::rerun_in_private_network();
  ReportingChild both = listener("127.0.0.1:0,[::1]:=");
  EXPECT_EQ(exact_loopback_listener_owner_state(both.port()), State::owned(static_cast<std::uint32_t>(both.pid())));

  ReportingChild v4 = listener("127.0.0.1:0");
  EXPECT_EQ(exact_loopback_listener_owner_state(v4.port()), State::owned(static_cast<std::uint32_t>(v4.pid())));

  ReportingChild wildcard = listener("0.0.0.0:0");
  EXPECT_EQ(exact_loopback_listener_owner_state(wildcard.port()), State::not_exact());

  ReportingChild v6 = listener("[::1]:0");
  EXPECT_EQ(exact_loopback_listener_owner_state(v6.port()), State::not_exact());
  // A socket on 127.0.0.1 may be given the same port: the two would then share it.
  v6.end();

  // A dual-stack Java server bound to the loopback address listens on ::ffff:127.0.0.1.
  ReportingChild mapped = listener("127.0.0.1:0", false, true);
  EXPECT_EQ(exact_loopback_listener_owner_state(mapped.port()), State::owned(static_cast<std::uint32_t>(mapped.pid())));
  ReportingChild mapped_wildcard = listener("0.0.0.0:0", false, true);
  EXPECT_EQ(exact_loopback_listener_owner_state(mapped_wildcard.port()), State::not_exact());

  // One socket held by two processes.
  ReportingChild shared = listener("127.0.0.1:0", true);
  EXPECT_EQ(exact_loopback_listener_owner_state(shared.port()), State::not_exact());

  const std::uint16_t freed = v4.port();
  v4.end();
  EXPECT_EQ(exact_loopback_listener_owner_state(freed), State::no_listener());
}

// On a loaded host the proof's thread gets a small share of a processor: its search of every
// process's descriptors is bounded in the CPU time it spends, not in the time it waits meanwhile.
// Here it runs at nice 10 beside three busy threads on one processor, some 3 % of it.
TEST(LoopbackListenerOwner, AProofStarvedOfProcessorTimeStillAnswers) {
  if (!testing::inside_private_network() && ::geteuid() == 0) return testing::rerun_in_private_network();
  ReportingChild v4 = listener("127.0.0.1:0");
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  const auto pin = [cpu] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0;
  };
  std::atomic<bool> done{false};
  std::vector<std::jthread> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back([&] {
      if (!pin()) return;
      while (!done.load(std::memory_order_relaxed)) {
      }
    });
  }
  State got;
  bool starved = false;
  std::jthread([&] {
    starved = pin() && ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10) == 0;
    got = exact_loopback_listener_owner_state(v4.port());
  }).join();
  done = true;
  ASSERT_TRUE(starved);
  EXPECT_EQ(got, State::owned(static_cast<std::uint32_t>(v4.pid())));
}

// Run by the test below as user 65534: the root-owned listener on LISTENER_PORT is visible in
// the socket table but its holder is not.
TEST(LoopbackListenerOwner, HiddenHolderAsNonRoot) {
  const char* port = std::getenv("LISTENER_PORT");
  if (!port || ::geteuid() == 0) GTEST_SKIP() << "runs only inside OtherUsersListenerIsUnknown";
  EXPECT_EQ(exact_loopback_listener_owner_state(static_cast<std::uint16_t>(std::atoi(port))), State::unknown());
}

TEST(LoopbackListenerOwner, OtherUsersListenerIsUnknown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  ReportingChild root_owned = listener("127.0.0.1:0");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto ran = run_bounded_process_output(process::CommandSpec("setpriv")
                                            .append_args({"--reuid=65534", "--regid=65534", "--clear-groups", self,
                                                          "--gtest_filter=LoopbackListenerOwner.HiddenHolderAsNonRoot"})
                                            .set_env("LISTENER_PORT", std::to_string(root_owned.port())),
                                        std::chrono::milliseconds(60000), 1 << 20, 1 << 20);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->exit_code, 0) << ran->stdout_bytes << ran->stderr_bytes;
  EXPECT_NE(ran->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << ran->stdout_bytes;
}

}  // namespace
}  // namespace velmora::process_scan
