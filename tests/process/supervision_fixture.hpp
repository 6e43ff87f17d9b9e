#pragma once
// Real children for the supervision tests: spawned as leaders of their own session and
// process group, never reaped by anything but the code under test.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/proc_group.hpp"
#include "platform/spawn.hpp"
#include "process/child_owner.hpp"
#include "process/supervised_identity.hpp"

namespace velmora::process::testing_support {

// `sh -c script` leading its own session and group.
inline platform::SpawnedChild spawn_leader(const std::string& script, bool new_session = true) {
  platform::SpawnRequest req;
  req.program = "/bin/sh";
  req.argv = {"sh", "-c", script};
  req.env = {"PATH=/usr/bin:/bin"};
  req.out = platform::Stdio::null();
  req.err = platform::Stdio::null();
  req.new_session = new_session;
  auto child = platform::spawn(req);
  EXPECT_TRUE(child) << (child ? "" : child.error().text());
  return std::move(*child);
}

// Waits (bounded) until the leader has terminated, without reaping it.
inline void wait_terminal(const platform::SpawnedChild& child) {
  for (int i = 0; i < 1000; ++i) {
    auto seen = observe_owned_supervised_leader(child.pid, child.pidfd.get());
    if (seen && *seen == SupervisedLeaderObservation::Terminal) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "leader " << child.pid << " did not terminate";
}

// Waits (bounded) until the group has at least `count` members, so a test that needs a
// background child knows the shell has forked it.
inline void wait_group_members(pid_t pgid, std::size_t count) {
  for (int i = 0; i < 1000; ++i) {
    auto members = platform::process_group_members(pgid);
    if (members && members->size() >= count) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "group " << pgid << " never reached " << count << " members";
}

// True once no process carries the group number any more (bounded wait).
inline bool group_gone(pid_t pgid) {
  for (int i = 0; i < 1000; ++i) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Kills and reaps whatever a failed test left behind.
inline void cleanup(const platform::SpawnedChild& child) {
  ::kill(-child.pid, SIGKILL);
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED | WNOHANG);
}

}  // namespace velmora::process::testing_support
