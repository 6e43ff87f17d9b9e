/*
 * Checks the state that a launcher and a startup monitor share. A signal starts pending and
 * settles once, as spawned or aborted; a spawn recorded without a pid can later be bound to one
 * exact process. Copies refer to the same state, so one side can settle or bind while the other
 * waits, which the tests play with a second thread. Admission of the startup event is tracked
 * apart from the spawn state and holds the launcher back until it is released. Waits end on a
 * state change, a deadline or a stop.
 */
#include "monitoring/startup_spawn_signal.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "process_scan/instance_id.hpp"

namespace velmora::monitoring {
namespace {

using namespace std::chrono_literals;

std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }

// A pid that held a process a moment ago and holds none now (reaped).
std::uint32_t reaped_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stdio flushing that the child inherited from the test
  // process.
  if (child == 0) ::_exit(0);
  // Until it is reaped, the exited child stays a zombie and keeps its pid occupied.
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

TEST(StartupSpawnSignal, WrapperSpawnBindsOnceForItsSpawnTime) {
  auto signal = StartupSpawnSignal::pending();
  // The instance id is made up: binding accepts the caller's identity as given, whereas
  // mark_spawned looks up the id for a pid.
  const ExactServerProcess jvm{self_pid(), "instance-a"};
  EXPECT_FALSE(signal.bind_wrapper_spawned_exact_process(100, jvm));  // still pending
  EXPECT_EQ(signal.mark_spawned(100, std::nullopt), StartupSpawnTransition::Recorded);
  EXPECT_EQ(signal.state(), StartupSpawnState::spawned(std::nullopt, 100));
  // The spawn time acts as a key: 101 does not match the recorded 100, so a binding meant for
  // another launch changes nothing.
  EXPECT_FALSE(signal.bind_wrapper_spawned_exact_process(101, jvm));  // another spawn
  EXPECT_EQ(signal.state().exact_process, std::nullopt);
  // The binding goes through the copy and is then read from the original, which proves that both
  // share one state.
  auto copy = signal;
  EXPECT_TRUE(copy.bind_wrapper_spawned_exact_process(100, jvm));
  EXPECT_EQ(signal.state(), StartupSpawnState::spawned(jvm, 100));
  // Repeating the same binding succeeds. Another pid, or the same pid with another instance id, is
  // refused and leaves the first binding in place.
  EXPECT_TRUE(signal.bind_wrapper_spawned_exact_process(100, jvm));
  EXPECT_FALSE(signal.bind_wrapper_spawned_exact_process(100, {jvm.pid + 1, jvm.process_instance_id}));
  EXPECT_FALSE(signal.bind_wrapper_spawned_exact_process(100, {jvm.pid, "instance-b"}));
  EXPECT_EQ(signal.state().exact_process, jvm);
}

TEST(StartupSpawnSignal, ExactPidIsBoundToItsInstanceAndSettlesOnce) {
  auto signal = StartupSpawnSignal::pending();
  EXPECT_EQ(signal.mark_spawned(7, self_pid()), StartupSpawnTransition::Recorded);
  const auto state = signal.state();
  ASSERT_EQ(state.kind, StartupSpawnStateKind::Spawned);
  ASSERT_TRUE(state.exact_process);
  EXPECT_EQ(state.exact_process->pid, self_pid());
  EXPECT_EQ(state.exact_process->process_instance_id, process_scan::current_process_instance_id(::getpid()));
  // A second settlement is refused whole: neither the new spawn time 8 nor the abort alters the
  // recorded state.
  EXPECT_EQ(signal.mark_spawned(8, std::nullopt), StartupSpawnTransition::AlreadySettled);
  EXPECT_FALSE(signal.abort());
  EXPECT_EQ(signal.state(), state);
  EXPECT_FALSE(signal.bind_wrapper_spawned_exact_process(7, {self_pid(), "other"}));
}

TEST(StartupSpawnSignal, AbortAndVanishedPidsEndInAborted) {
  auto aborted = StartupSpawnSignal::pending();
  EXPECT_TRUE(aborted.abort());
  EXPECT_FALSE(aborted.abort());
  EXPECT_EQ(aborted.mark_spawned(1, std::nullopt), StartupSpawnTransition::AlreadySettled);
  EXPECT_EQ(aborted.state(), StartupSpawnState::aborted());

  auto vanished = StartupSpawnSignal::pending();
  // The outer optional tells whether the wait returned at all, the expected whether it ended with
  // a state or a wake reason.
  std::optional<std::expected<StartupSpawnState, rt::Wake>> seen;
  std::thread monitor([&] { seen = vanished.wait(rt::Deadline::after(10s), rt::Interrupt::none()); });
  std::this_thread::sleep_for(20ms);
  // A pid with no instance id cannot be followed, so the signal settles as aborted and the waiting
  // monitor is released well before its 10 s deadline.
  EXPECT_EQ(vanished.mark_spawned(5, reaped_pid()), StartupSpawnTransition::IdentityUnavailable);
  // The join must come before seen is read, since the thread writes it without a lock.
  monitor.join();
  ASSERT_TRUE(seen && seen->has_value());
  EXPECT_EQ(**seen, StartupSpawnState::aborted());
  // As a signed 32-bit pid this value is -16, which no process can have.
  EXPECT_EQ(StartupSpawnSignal::pending().mark_spawned(5, 0xFFFFFFF0u), StartupSpawnTransition::IdentityUnavailable);
}

TEST(StartupSpawnSignal, WaitReturnsSettledStateAtOnceAndEndsOnItsBoundaries) {
  auto signal = StartupSpawnSignal::pending();
  EXPECT_EQ(signal.wait(rt::Deadline::after(20ms), rt::Interrupt::none()), std::unexpected(rt::Wake::deadline));
  std::stop_source stop;
  stop.request_stop();
  // With no deadline, only the stop requested beforehand can end this wait.
  EXPECT_EQ(signal.wait(rt::Deadline::never(), rt::Interrupt{.stop = stop.get_token()}),
            std::unexpected(rt::Wake::stopped));
  ASSERT_EQ(signal.mark_spawned(3, std::nullopt), StartupSpawnTransition::Recorded);
  // The deadline is already due, but a settled state takes precedence over it.
  EXPECT_EQ(signal.wait(rt::Deadline::after(0ms), rt::Interrupt::none()), StartupSpawnState::spawned(std::nullopt, 3));
}

TEST(StartupSpawnSignal, ExactProcessWaitFollowsBindingStopAndAbort) {
  // Starts as true, so the first wait must return at once although its signal is pending and its
  // deadline never comes.
  std::atomic<bool> stopped{true};
  auto pending = StartupSpawnSignal::pending();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(pending.wait_for_exact_process_binding_or_stop([&] { return stopped.load(); }, 50ms, rt::Deadline::never(),
                                                           rt::Interrupt::none()),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  // A wrapper launch: the binding arrives while the watch waits.
  stopped = false;
  auto signal = StartupSpawnSignal::pending();
  ASSERT_EQ(signal.mark_spawned(9, std::nullopt), StartupSpawnTransition::Recorded);
  // The outer optional is set once the thread's wait has returned; the inner one is that wait's
  // result, empty if no process was bound.
  std::optional<std::optional<ExactServerProcess>> bound;
  std::thread watch([&] {
    bound = signal.wait_for_exact_process_binding_or_stop([&] { return stopped.load(); }, 50ms,
                                                          rt::Deadline::after(10s), rt::Interrupt::none());
  });
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(signal.bind_wrapper_spawned_exact_process(9, {self_pid(), "jvm"}));
  watch.join();
  EXPECT_EQ(bound, std::optional(std::optional(ExactServerProcess{self_pid(), "jvm"})));

  // The stop flag is seen within a period even with no wake-up.
  auto unbound = StartupSpawnSignal::pending();
  // Sets only the flag and does not touch the signal, so the wait can notice it only by calling
  // the callback again after a 10 ms period.
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stopped = true;
  });
  EXPECT_EQ(unbound.wait_for_exact_process_binding_or_stop([&] { return stopped.load(); }, 10ms,
                                                           rt::Deadline::after(10s), rt::Interrupt::none()),
            std::nullopt);
  stopper.join();
  // Cleared so that the abort, not the flag, is what ends the last wait.
  stopped = false;
  ASSERT_TRUE(unbound.abort());
  EXPECT_EQ(unbound.wait_for_exact_process_binding_or_stop([&] { return stopped.load(); }, 10ms,
                                                           rt::Deadline::after(10s), rt::Interrupt::none()),
            std::nullopt);
}

TEST(StartupSpawnSignal, AdmissionGuardDroppedUnfinishedReleasesTheLauncher) {
  auto signal = StartupSpawnSignal::pending();
  std::optional<std::optional<rt::Wake>> woke;
  std::thread launcher(
      [&] { woke = signal.wait_for_startup_event_admission(rt::Deadline::after(10s), rt::Interrupt::none()); });
  {
    // The guard is never completed. While it lives the launcher stays blocked; leaving this block
    // destroys it, and that alone admits the event.
    auto guard = signal.admission_guard();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(signal.startup_event_admitted());
  }
  launcher.join();
  ASSERT_TRUE(woke);
  // An empty wake reason means that admission ended the wait, not the deadline or a stop.
  EXPECT_EQ(*woke, std::nullopt);
  EXPECT_TRUE(signal.startup_event_admitted());
  EXPECT_TRUE(signal.state().is_pending());  // admission is independent of the spawn state
}

}  // namespace
}  // namespace velmora::monitoring
