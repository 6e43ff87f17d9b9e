// The discovery session with real child processes: cancellation kills and the managed child
// is always reaped.

#include "ide_discovery/session.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::ide_discovery {
namespace {

using namespace std::chrono_literals;

// The child sleeps for 30 seconds, far longer than the waits in these tests, so an early end by
// SIGKILL means it was killed and did not simply finish. Output is discarded unless a test passes
// a pipe that it wants to read from.
platform::SpawnedChild spawn_sleeper(platform::Stdio out = platform::Stdio::null()) {
  platform::SpawnRequest request;
  request.program = "sleep";
  request.argv = {"sleep", "30"};
  request.env = platform::current_environment();
  request.out = out;
  request.err = platform::Stdio::null();
  auto child = platform::spawn(request);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

// With an owner callback that stays true and no deadline, neither of those two can end the
// session, so a test sees the effect of its own cancel() alone.
IdeDiscoverySession plain_session() {
  return IdeDiscoverySession::new_with_deadline([] { return true; }, std::nullopt);
}

// WTERMSIG has a meaning only for a child that died from a signal, so WIFSIGNALED has to be tested
// first.
bool killed_by_sigkill(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// The slot is read under its lock. The outer star unwraps the lock's result, and the bool inside
// tells whether a child is registered at that moment.
bool has_registration(const IdeDiscoverySession& session) {
  return *session.inner()->active_child.with([](auto& slot) { return slot.has_value(); });
}

TEST(DiscoverySession, CancelKillsTheRegisteredChildAndEndsItsOutput) {
  auto session = plain_session();
  auto managed = ManagedDiscoveryChild::register_spawned(spawn_sleeper(platform::Stdio::pipe()), &session);
  EXPECT_TRUE(has_registration(session));
  EXPECT_EQ(managed.registration_id(), 1u);

  // Another thread cancels while this one blocks on the child's output.
  std::thread guard([&] {
    // The pause lets the main thread reach its read first. The assertions hold in the other order
    // too, because a pipe whose writer is already dead also reports end of file.
    std::this_thread::sleep_for(50ms);
    session.cancel();
  });
  char byte = 0;
  // A result of 0 is end of file, which comes only once the last write end is closed. The killed
  // child must therefore have held the only remaining copy; one left open in the parent would
  // block this read.
  EXPECT_EQ(::read(managed.stdout_pipe().get(), &byte, 1), 0);
  guard.join();

  auto status = managed.wait();
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_TRUE(killed_by_sigkill(*status));
  EXPECT_FALSE(has_registration(session));
  EXPECT_FALSE(discovery_session_is_active(&session));
  session.cancel();  // again: harmless, the child is gone
}

TEST(DiscoverySession, RegisteringOnACancelledSessionKillsTheChildAtOnce) {
  auto session = plain_session();
  session.cancel();
  auto managed = ManagedDiscoveryChild::register_spawned(spawn_sleeper(), &session);
  // The ten-second limit stays below the child's 30-second sleep, so the test is bounded even if
  // the wait does not return at once.
  auto status = managed.wait(rt::Deadline::after(10s));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(killed_by_sigkill(*status));
}

TEST(DiscoverySession, OwnerGoneCancelsAtTheFirstCheckAndDeadlineAtNowIsOver) {
  std::atomic<bool> owner{true};
  auto session = IdeDiscoverySession::new_with_deadline([&] { return owner.load(); }, std::nullopt);
  EXPECT_TRUE(discovery_session_is_active(&session));
  EXPECT_FALSE(session.is_cancelled());
  owner = false;
  // The refresh asks the owner callback and turns a false answer into a cancellation that stays
  // set, which is why the later return of the owner changes nothing.
  EXPECT_FALSE(session.refresh_owner_liveness());
  EXPECT_TRUE(session.is_cancelled());
  owner = true;  // cancellation is final
  EXPECT_FALSE(discovery_session_is_active(&session));

  // The deadline is taken before the check runs, so the clock is already at or past it by then,
  // and the check itself marks the session cancelled.
  auto due = IdeDiscoverySession::new_with_deadline([] { return true; }, rt::Clock::now());
  EXPECT_FALSE(discovery_session_is_active(&due));
  EXPECT_TRUE(due.is_cancelled());

  // Having no session, as a null pointer or an empty optional, counts as active, so code that runs
  // without one is not stopped.
  EXPECT_TRUE(discovery_session_is_active(nullptr));
  EXPECT_TRUE(discovery_session_is_active(std::optional<IdeDiscoverySession>{}));
}

TEST(DiscoverySession, WaitKillsWhenTheOwnerIsGoneWithoutCancellingTheSession) {
  std::atomic<bool> owner{true};
  auto session = IdeDiscoverySession::new_with_deadline([&] { return owner.load(); }, std::nullopt);
  auto managed = ManagedDiscoveryChild::register_spawned(spawn_sleeper(), &session);
  owner = false;
  // The wait has no deadline of its own here; it ends because it notices that the owner is gone.
  // It kills the child but leaves the session's flag alone, and the explicit refresh below is what
  // sets it.
  auto status = managed.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(killed_by_sigkill(*status));
  EXPECT_FALSE(session.is_cancelled());
  EXPECT_FALSE(session.refresh_owner_liveness());
  EXPECT_TRUE(session.is_cancelled());
}

TEST(DiscoverySession, AWaitEndsByKillingAtItsDeadline) {
  auto managed = ManagedDiscoveryChild::register_spawned(spawn_sleeper(), nullptr);
  auto started = std::chrono::steady_clock::now();
  auto status = managed.wait(rt::Deadline::after(100ms));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(killed_by_sigkill(*status));
  // The bound lies between the 100 ms deadline and the 30-second sleep, so passing it shows that
  // the wait did not sit out the child's natural end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(managed.finished());
}

TEST(DiscoverySession, ALaterRegistrationReplacesAnEarlierOneWithoutKillingIt) {
  auto session = plain_session();
  auto first = ManagedDiscoveryChild::register_spawned(spawn_sleeper(), &session);
  auto second = ManagedDiscoveryChild::register_spawned(spawn_sleeper(), &session);
  // Registration ids count up from 1 within a session, so each registration can be told from the
  // one it replaced.
  EXPECT_EQ(first.registration_id(), 1u);
  EXPECT_EQ(second.registration_id(), 2u);

  // Waiting for the replaced child leaves the newer registration in place.
  ManagedDiscoveryChild::kill(first.child());
  // The slot now belongs to registration 2, so finishing registration 1 must not clear it;
  // otherwise the cancel below would find nothing to kill.
  ASSERT_TRUE(first.wait().has_value());
  EXPECT_TRUE(has_registration(session));

  session.cancel();  // kills only the registered (second) child
  auto status = second.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(killed_by_sigkill(*status));
  EXPECT_FALSE(has_registration(session));
}

TEST(DiscoverySession, DroppingAnUnwaitedChildKillsAndReapsIt) {
  auto session = plain_session();
  pid_t pid = -1;
  {
    auto managed = ManagedDiscoveryChild::register_spawned(spawn_sleeper(), &session);
    // The pid is copied out because the process record is out of reach once the scope ends and the
    // destructor has run.
    pid = managed.child()->with([](DiscoveryChildProcess& p) { return p.pid; }).value();
  }
  // Reaped: the pid no longer names a child of ours.
  siginfo_t info{};
  // For a killed but unreaped child waitid would succeed and report the zombie. Failing with
  // ECHILD shows that its status has already been collected.
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(has_registration(session));
}

TEST(DiscoverySession, APoisonedChildLockFailsTheWaitAndStopsCancelFromKilling) {
  auto session = plain_session();
  auto managed = ManagedDiscoveryChild::register_spawned(spawn_sleeper(), &session);
  // An exception that leaves the callback poisons the lock. From then on the ordinary access
  // fails, and with_even_if_poisoned is the way to reach the process record.
  try {
    (void)managed.child()->with([](DiscoveryChildProcess&) -> int { throw 1; });
  } catch (int) {
  }
  session.cancel();  // no kill through a poisoned lock
  auto pid = managed.child()->with_even_if_poisoned([](DiscoveryChildProcess& p) { return p.pid; });
  // Signal 0 delivers nothing and only checks that the pid still exists.
  EXPECT_EQ(::kill(pid, 0), 0);

  // The deadline passes at once: the wait gets past its kill attempt and fails on the lock.
  auto status = managed.wait(rt::Deadline::after(0ms));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "io error: discovery child lock was poisoned");
  EXPECT_FALSE(managed.finished());

  // Clean up by hand: the managed child can no longer reach it.
  managed.child()->with_even_if_poisoned([](DiscoveryChildProcess& p) {
    ::kill(p.pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(p.pidfd.get()), &info, WEXITED);
    // The reap above went around wait(), so the record has to be told by hand that the status is
    // already collected.
    p.reaped = true;
  });
}

}  // namespace
}  // namespace velmora::ide_discovery
