#pragma once
// Starting a child process: fork + exec with only async-signal-safe calls in the child,
// a pidfd held for the child, and nothing inherited by accident.
//
// The child gets: the given argv and environment (exactly; nothing is added), its working
// directory, the signal mask cleared and SIGPIPE back at its default, optionally a new
// session or process group, standard streams as requested, the descriptors of `keep` duplicated onto their
// target numbers, and every other descriptor closed. The child is never reaped here:
// the caller owns it (see process/ for waiting and reaping).

#include <sys/types.h>

#include <filesystem>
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
// been reaped. Pipes are close-on-exec in the parent.
Result<SpawnedChild> spawn(const SpawnRequest& request);

// The current process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// pidfd_open(2) for a pid.
Result<UniqueFd> pidfd_open(pid_t pid);

}  // namespace velmora::platform
