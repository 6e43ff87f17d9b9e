#pragma once
// Starting a child process: a vfork-style start (the child in the parent's memory until exec,
// the calling thread waiting) with only async-signal-safe calls in the child, a pidfd held for
// the child, and nothing inherited by accident.
//
// The child gets: the given argv and environment (exactly; nothing is added), its working
// directory, the signal mask cleared and SIGPIPE and every caught signal back at their defaults, optionally a new
// session or process group, standard streams as requested, the descriptors of `keep` duplicated onto their
// target numbers, and every other descriptor closed. The child is never reaped here:
// the caller owns it (see process/ for waiting and reaping).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::platform {

enum class StdioMode { null, pipe, inherit, fd };

struct Stdio {
  StdioMode mode = StdioMode::null;
  int fd = -1;  // for StdioMode::fd: duplicated onto the stream in the child
  static Stdio null() { return {StdioMode::null, -1}; }
  static Stdio pipe() { return {StdioMode::pipe, -1}; }
  static Stdio inherit() { return {StdioMode::inherit, -1}; }
  static Stdio from_fd(int fd) { return {StdioMode::fd, fd}; }
};

struct KeptFd {
  int source = -1;  // descriptor in the parent
  int target = -1;  // number it gets in the child (>= 3), close-on-exec cleared
};

struct SpawnRequest {
  // Program to execute: a path containing '/' is used as it is; a bare name is looked up
  // in the PATH of `env` (or the parent's PATH when `env` has none), like execvp.
  std::string program;
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value" entries, the child's whole environment
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::null();
  Stdio out = Stdio::pipe();
  Stdio err = Stdio::pipe();
  bool new_session = false;
  // A process group of its own (setpgid(0, 0)) in the caller's session; implied by new_session.
  bool new_process_group = false;
  std::vector<KeptFd> keep;
  // Run in the child, in order, once its session, streams and descriptors are in place and
  // before the working directory and exec: async-signal-safe calls only and no allocation. A
  // hook answers 0 or an errno value; a nonzero answer fails the spawn with that error.
  std::vector<std::function<int()>> child_hooks;
  // When set, spawn returns only once /proc/<pid>/cmdline reads exactly as argv (or the child
  // has already ended), waiting at most this long. The exec that closes the failure report
  // can finish before the kernel has put the new image's arguments in place, so a caller that
  // binds an identity by the command line right after the spawn needs this. Only for a
  // program the kernel shows as spawned: a script shows its interpreter instead.
  std::optional<std::chrono::milliseconds> await_command_line;
};

struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd pidfd;        // refers to exactly this child until it is reaped
  UniqueFd stdin_pipe;   // write end, when in == pipe
  UniqueFd stdout_pipe;  // read end, when out == pipe
  UniqueFd stderr_pipe;  // read end, when err == pipe
};

// Starts the child. Failures before or during exec (a missing program, a bad directory, a
// failed setsid) are reported as the IoError of the failing step; such a child has already
// been reaped. Pipes are close-on-exec in the parent. With `await_command_line`, a command
// line that never reads as spawned within the bound fails with a timed-out IoError "spawned
// child {pid} did not show its command line within {n} ms"; that child is killed and reaped.
Result<SpawnedChild> spawn(const SpawnRequest& request);

// Waits, polling at most `bound`, until /proc/<pid>/cmdline of the spawned `child` reads
// exactly as `argv` (each argument followed by a NUL) or the child has ended; the failure as
// above. Never reaps.
Status await_spawned_command_line(const SpawnedChild& child, const std::vector<std::string>& argv,
                                  std::chrono::milliseconds bound);

// The current process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// pidfd_open(2) for a pid.
Result<UniqueFd> pidfd_open(pid_t pid);

}  // namespace velmora::platform
