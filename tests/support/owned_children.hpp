#pragma once
// Small real children for the broker's settlement tests: a shell script spawned with its pidfd,
// the exact identity a broker records for it, and whether a pid still names a process.

#include <signal.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>

#include "jps_state/broker_fence.hpp"
#include "platform/process_instance_id.hpp"
#include "platform/spawn.hpp"

namespace velmora::testing {

inline platform::SpawnedChild spawn_shell_child(const std::string& script, bool capture_stdout = false,
                                                bool capture_stderr = false) {
  platform::SpawnRequest request;
  request.program = "/bin/sh";
  request.argv = {"sh", "-c", script};
  request.out = capture_stdout ? platform::Stdio::pipe() : platform::Stdio::null();
  request.err = capture_stderr ? platform::Stdio::pipe() : platform::Stdio::null();
  auto child = platform::spawn(request);
  if (!child) throw std::runtime_error(child.error().text());
  return std::move(*child);
}

inline headless_jps::DurableProcessIdentity exact_identity_of(const platform::SpawnedChild& child) {
  return {static_cast<std::uint32_t>(child.pid), platform::current_process_instance_id(child.pid).value_or("")};
}

inline bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Blocks until the child has exited, leaving it unreaped.
inline void await_exit_unreaped(const platform::SpawnedChild& child) {
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED | WNOWAIT) != 0) {
    throw std::runtime_error("waitid failed");
  }
}

}  // namespace velmora::testing
