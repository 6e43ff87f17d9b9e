/*
 * Runs a real process for a test and follows it through its pidfd from spawn to reaping. Waiting
 * does not collect the exit status, so the pid stays taken until reap() does; the destructor kills
 * first and then reaps.
 */
#include "support/scoped_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "rt/wait.hpp"

namespace velmora::testing {

using namespace std::chrono_literals;

ScopedChild::ScopedChild(std::vector<std::string> argv, bool new_session) : new_session_(new_session) {
  platform::SpawnRequest request;
  // at() throws on an empty argv, and the program name has to be copied before the vector is moved
  // away.
  request.program = argv.at(0);
  request.argv = std::move(argv);
  request.env = platform::current_environment();
  request.out = platform::Stdio::null();
  request.err = platform::Stdio::null();
  request.new_session = new_session;
  auto spawned = platform::spawn(request);
  if (!spawned) {
    ADD_FAILURE() << "spawn failed: " << spawned.error().text();
    return;
  }
  child_ = std::move(*spawned);
}

ScopedChild::~ScopedChild() {
  if (child_.pid <= 0 || reaped_) return;
  kill_all();
  reap();
}

bool ScopedChild::wait_exited() {
  if (!child_.pidfd) return false;
  pollfd fd{child_.pidfd.get(), POLLIN, 0};
  auto woke = rt::wait_fds({&fd, 1}, rt::Deadline::after(30s), rt::Interrupt::none());
  return woke && *woke == rt::Wake::ready;
}

bool ScopedChild::reap() {
  if (reaped_) return true;
  if (!wait_exited()) return false;
  siginfo_t info{};
  // wait_exited() has already seen the exit, so this collects the zombie without blocking.
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child_.pidfd.get()), &info, WEXITED) != 0) return false;
  reaped_ = true;
  return true;
}

void ScopedChild::kill_all() {
  if (child_.pid <= 0 || reaped_) return;
  // A session leader's group id equals its pid, so the negative pid reaches descendants still in
  // that group.
  if (new_session_) ::kill(-child_.pid, SIGKILL);
  ::kill(child_.pid, SIGKILL);
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = rt::Deadline::after(30s);
  while (!condition()) {
    if (deadline.passed()) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace velmora::testing
