#pragma once
// Forcing pid reuse for real: a new process started on a chosen, freed pid (clone3 with
// set_tid, which needs root). The process runs `sleep 30` and is killed and reaped at the
// end of the test.

#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/unique_fd.hpp"
#include "process_scan/instance_id.hpp"
#include "support/scoped_child.hpp"

namespace velmora::testing {

class ChildOnPid {
 public:
  ChildOnPid() = default;
  ChildOnPid(const ChildOnPid&) = delete;
  ChildOnPid& operator=(const ChildOnPid&) = delete;
  ~ChildOnPid() {
    if (pid_ <= 0) return;
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  }

  // Starts `sleep 30` on exactly `pid`; the errno of clone3 on failure (EEXIST: taken).
  int start(pid_t pid) {
    char program[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {program, seconds, nullptr};
    int pidfd = -1;
    clone_args args{};
    args.flags = CLONE_PIDFD;
    args.pidfd = reinterpret_cast<std::uintptr_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
    args.set_tid_size = 1;
    const long got = ::syscall(SYS_clone3, &args, sizeof args);
    if (got < 0) return errno;
    if (got == 0) {
      ::execv(program, argv);
      ::_exit(127);
    }
    pid_ = static_cast<pid_t>(got);
    pidfd_ = platform::UniqueFd(pidfd);
    return 0;
  }

  pid_t pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = -1;
  platform::UniqueFd pidfd_;
};

// A process instance that has ended, and a new process now on its pid.
struct ReusedPid {
  pid_t pid = -1;
  std::string old_raw_identity;
  std::string old_instance_id;
  ChildOnPid successor;
};

// Records a `sleep` child's identity, kills and reaps it, and starts a successor on its
// pid. False (with the reason in `why`) when that is impossible here: not root, or the pid
// was taken by someone else every time.
inline bool force_pid_reuse(ReusedPid& out, std::string& why) {
  using namespace std::chrono_literals;
  if (::geteuid() != 0) {
    why = "forcing pid reuse needs root";
    return false;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    ScopedChild first({"sleep", "30"});
    const auto raw = process_scan::current_raw_process_identity(first.pid());
    if (!raw) continue;
    // Start stamps have clock-tick resolution: let the successor start in a later tick.
    std::this_thread::sleep_for(50ms);
    const pid_t pid = first.pid();
    first.kill_all();
    if (!first.reap()) continue;
    const int error = out.successor.start(pid);
    if (error == EEXIST) continue;
    if (error != 0) {
      why = "clone3 with set_tid failed: " + std::to_string(error);
      return false;
    }
    out.pid = pid;
    out.old_raw_identity = *raw;
    out.old_instance_id = process_scan::opaque_process_instance_id(static_cast<std::uint32_t>(pid), *raw);
    return true;
  }
  why = "the freed pid was taken by another process every time";
  return false;
}

}  // namespace velmora::testing
