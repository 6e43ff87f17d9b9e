#include "monitoring/startup_authority.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "logs/app_owned_log.hpp"
#include "monitoring/configured_server.hpp"
#include "monitoring/event_details.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/readiness_epoch.hpp"

namespace velmora::monitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using End = ExactProcessWatchEnd;

ExactServerProcess self_process() {
  return {static_cast<std::uint32_t>(::getpid()), *process_scan::current_process_instance_id(::getpid())};
}

TEST(StartupAuthorityIsBound, NeedsPerLaunchLogExactSpawnAndFrozenOutput) {
  const logs::AppOwnedLogIdentity frozen{1, 2, 3};
  const auto exact = StartupSpawnSignal::pending();
  ASSERT_EQ(exact.mark_spawned(7, self_process().pid), StartupSpawnTransition::Recorded);
  const auto wrapper = StartupSpawnSignal::pending();
  wrapper.mark_spawned(7, std::nullopt);
  const auto aborted = StartupSpawnSignal::pending();
  aborted.abort();

  struct Case {
    const char* name;
    std::optional<fs::path> log;
    std::optional<StartupSpawnSignal> signal;
    bool process_bound;
  };
  const std::vector<Case> cases = {
      {"exact spawn with per-launch log", "/p/launch.log", exact, true},
      {"no per-launch log", std::nullopt, exact, false},
      {"no spawn signal", "/p/launch.log", std::nullopt, false},
      {"spawn still pending", "/p/launch.log", StartupSpawnSignal::pending(), false},
      {"wrapper spawn without exact process", "/p/launch.log", wrapper, false},
      {"aborted", "/p/launch.log", aborted, false},
  };
  for (const auto& c : cases) {
    StartupMonitorRequest request;
    request.app_owned_server_log = c.log;
    request.spawn_signal = c.signal;
    EXPECT_EQ(exact_app_owned_startup_process_is_bound(request), c.process_bound) << c.name;
    EXPECT_EQ(exact_app_owned_startup_authority_is_bound(request, frozen), c.process_bound) << c.name;
    // Output whose identity could not be frozen never binds, even with an exact spawn.
    EXPECT_FALSE(exact_app_owned_startup_authority_is_bound(request, std::nullopt)) << c.name;
  }
}

// Launches as the launcher makes them (bound_launch) and the invalidation epoch they live under.
class StartupAuthority : public testing::ConfiguredServerTest {
 protected:
  std::string epoch() const {
    return process_scan::read_server_login_readiness_invalidation_epoch(state.path(), root, "Server").value();
  }
};

TEST_F(StartupAuthority, RecheckHoldsOnlyForTheSameServerAndLaunchOutput) {
  const LoginReadinessFailure changed{std::string(kStartupAuthorityChangedTitle),
                                      std::string(kStartupAuthorityChangedDetail), false};
  struct Case {
    const char* name;
    std::function<void(const Launch&)> change;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const Launch&) {}, true},
      {"log replaced by another file of the same name",
       [](const Launch& l) { testing::replace_with_new_file(*l.request.app_owned_server_log); }, false},
      {"launch output turned Failed while the server runs",
       [](const Launch& l) {
         const int fd = ::open(l.request.app_owned_server_log->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         const std::string line = "ERROR Server.Runlevel ***** PolicyCenter unable to start *****\n";
         EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
         ::close(fd);
       },
       false},
      {"server exited", [this](const Launch&) { server->end(); }, false},
  };
  for (const auto& c : cases) {
    const auto l = bound_launch();
    // Not required: nothing is checked, whatever happened.
    c.change(l);
    EXPECT_TRUE(ensure_exact_startup_authority_for_readiness(l.request, false, l.frozen)) << c.name;
    const auto before = epoch();
    const auto checked = ensure_exact_startup_authority_for_readiness(l.request, true, l.frozen);
    if (c.holds) {
      EXPECT_TRUE(checked) << c.name;
      EXPECT_EQ(epoch(), before) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), changed) << c.name;
      // The recorded readiness was invalidated before the failure was reported.
      EXPECT_NE(epoch(), before) << c.name;
    }
  }
  // Required, but the output was never frozen.
  const auto l = bound_launch();
  EXPECT_FALSE(ensure_exact_startup_authority_for_readiness(l.request, true, std::nullopt));
}

// A test chooses its server's ports long before the server binds them (this watch test a second
// before): a concurrent test program must not choose them meanwhile.
TEST(ConfiguredServerPorts, AConcurrentTestProgramNeverChoosesAPortThisOneHolds) {
  constexpr int kPorts = 500;
  int report[2], done[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(report[0]);
    ::close(done[1]);
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < kPorts; ++i) ports.push_back(testing::free_loopback_port());
    const auto size = static_cast<ssize_t>(ports.size() * sizeof ports[0]);
    if (::write(report[1], ports.data(), static_cast<std::size_t>(size)) != size) ::_exit(1);
    char byte = 0;
    (void)::read(done[0], &byte, 1);  // holds its ports until the parent has chosen its own
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(done[0]);
  std::vector<std::uint16_t> theirs(kPorts);
  std::size_t got = 0;
  while (got < theirs.size() * sizeof theirs[0]) {
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(theirs.data()) + got, theirs.size() * 2 - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  std::vector<std::uint16_t> shared;
  for (int i = 0; i < kPorts; ++i) {
    const std::uint16_t mine = testing::free_loopback_port();
    if (std::find(theirs.begin(), theirs.end(), mine) != theirs.end()) shared.push_back(mine);
  }
  ::close(done[1]);
  ::waitpid(other, nullptr, 0);
  ::close(report[0]);
  EXPECT_TRUE(shared.empty()) << shared.size() << " ports chosen by both, the first " << shared.front();
}

class ExactProcessWatch : public testing::ConfiguredServerTest {
 protected:
  // Server processes are looked for by start time; a margin keeps the second-granular boot time
  // of process start times from hiding a server started right after the spawn.
  std::uint64_t spawned_at = unix_time_millis() - 5000;

  std::future<Result<End>> watch(const StartupMonitorRequest& request, std::optional<ExactServerProcess> expected,
                                 std::chrono::milliseconds timeout, const rt::Interrupt& interrupt = {}) {
    return std::async(std::launch::async, [=, this] {
      return watch_exact_server_process(request, expected, spawned_at, timeout, interrupt);
    });
  }
};

TEST_F(ExactProcessWatch, FollowsTheExpectedProcessUntilItExitsOrIsReplaced) {
  const auto pid = start_server(both_ports());
  auto signal = StartupSpawnSignal::pending();
  ASSERT_EQ(signal.mark_spawned(spawned_at, pid), StartupSpawnTransition::Recorded);
  const auto exact = *signal.state().exact_process;
  // A short time-out does not apply to a process that is already expected.
  auto running = watch(request(signal), exact, 100ms);
  EXPECT_EQ(running.wait_for(600ms), std::future_status::timeout);
  server->end();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(running.get(), End::server_stopped(pid));

  // The expected pid now runs another instance.
  const auto self = self_process();
  const auto replaced =
      watch_exact_server_process(request(std::nullopt), ExactServerProcess{self.pid, "earlier"}, spawned_at, 1s);
  EXPECT_EQ(replaced,
            End::failure(fmt::format("Zedorizid startup authority changed because exact server process {} was replaced",
                                     self.pid)));
}

TEST_F(ExactProcessWatch, BindsAWrapperLaunchsServerJvmThenDropsTheTimeout) {
  auto signal = StartupSpawnSignal::pending();
  ASSERT_EQ(signal.mark_spawned(spawned_at, std::nullopt), StartupSpawnTransition::Recorded);
  const auto started = std::chrono::steady_clock::now();
  auto watching = watch(request(signal), std::nullopt, 3s);
  std::this_thread::sleep_for(1s);
  const auto pid = start_server(both_ports());
  while (!signal.state().exact_process && std::chrono::steady_clock::now() - started < 30s) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(signal.state().exact_process);
  EXPECT_EQ(signal.state().exact_process->pid, pid);
  // Past the time-out the bound server is still followed.
  EXPECT_EQ(watching.wait_until(started + 3500ms), std::future_status::timeout);
  server->end();
  ASSERT_EQ(watching.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(watching.get(), End::server_stopped(pid));
}

TEST_F(ExactProcessWatch, EndsWithoutAServerBindingOrAStop) {
  // No server JVM within the time-out.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(watch_exact_server_process(request(std::nullopt), std::nullopt, spawned_at, 300ms),
            End::of(End::Kind::NotFoundBeforeTimeout));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // A poll period far longer than the time-out does not stretch it.
  auto slow = request(std::nullopt);
  slow.monitoring.poll_interval_ms = 20000;
  const auto slow_started = std::chrono::steady_clock::now();
  EXPECT_EQ(watch_exact_server_process(slow, std::nullopt, spawned_at, 300ms),
            End::of(End::Kind::NotFoundBeforeTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - slow_started, 3s);

  // Another process was already bound under this spawn: the found server is not followed.
  auto signal = StartupSpawnSignal::pending();
  ASSERT_EQ(signal.mark_spawned(spawned_at, std::nullopt), StartupSpawnTransition::Recorded);
  ASSERT_TRUE(signal.bind_wrapper_spawned_exact_process(spawned_at, {1, "someone-else"}));
  start_server(both_ports());
  EXPECT_EQ(watch_exact_server_process(request(signal), std::nullopt, spawned_at, 30s),
            End::failure("Zedorizid startup authority changed before the wrapper JVM binding could be frozen"));

  // A stop request ends a watch that would otherwise run on.
  std::stop_source stop;
  auto stopped = watch(request(std::nullopt), std::nullopt, 30s, rt::Interrupt{stop.get_token(), {}, 50ms});
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), End::of(End::Kind::Cancelled));
}

}  // namespace
}  // namespace velmora::monitoring
