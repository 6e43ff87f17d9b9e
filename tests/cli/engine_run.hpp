/*
 * Output goes to files in a temporary directory made for the call and is read back after the child
 * has been reaped, so a long output can't block the child as a full pipe would. The child inherits
 * the caller's environment with the changes from `EngineOptions` applied. A pidfd serves both the
 * timed wait and the collection of the status. A failed spawn or a hang is recorded as a test
 * failure, and the caller still gets an `EngineRun`.
 */
#pragma once
// Runs the built engine binary to completion and collects what it wrote and how it ended.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

struct EngineRun {
  int exit_status = -1;  // the exit code, or -1 when the process ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct EngineOptions {
  std::map<std::string, std::optional<std::string>> env{};  // set (value) or remove (nullopt)
  bool close_stdout_reader = false;                         // stdout is a pipe nobody reads
  std::optional<std::string> stdin_bytes{};                 // standard input (else /dev/null)
};

inline EngineRun run_engine(const std::vector<std::string>& args, const EngineOptions& options = {}) {
  TempDir dir;
  const auto out_path = dir / "stdout";
  const auto err_path = dir / "stderr";
  write_file(out_path, "");
  write_file(err_path, "");
  platform::UniqueFd out_fd(::open(out_path.c_str(), O_WRONLY | O_CLOEXEC));
  platform::UniqueFd err_fd(::open(err_path.c_str(), O_WRONLY | O_CLOEXEC));
  platform::UniqueFd in_fd;
  if (options.stdin_bytes) {
    const auto in_path = dir / "stdin";
    write_file(in_path, *options.stdin_bytes);
    in_fd.reset(::open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  int closed_pipe[2] = {-1, -1};
  if (options.close_stdout_reader) {
    EXPECT_EQ(::pipe2(closed_pipe, O_CLOEXEC), 0);
    ::close(closed_pipe[0]);
  }

  platform::SpawnRequest request;
  request.program = engine_path().string();
  request.argv = {"Velmora"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  // Inherited entries that the options name are dropped first, so an override can't appear twice
  // and a nullopt entry stays removed.
  for (const auto& entry : platform::current_environment()) {
    const std::string name = entry.substr(0, entry.find('='));
    if (!options.env.contains(name)) request.env.push_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value) request.env.push_back(name + "=" + *value);
  }
  request.out = platform::Stdio::from_fd(options.close_stdout_reader ? closed_pipe[1] : out_fd.get());
  request.err = platform::Stdio::from_fd(err_fd.get());
  if (in_fd) request.in = platform::Stdio::from_fd(in_fd.get());
  auto child = platform::spawn(request);
  // The read end was closed before the spawn, so the child's first write already finds no reader.
  if (options.close_stdout_reader) ::close(closed_pipe[1]);
  EngineRun result;
  if (!child) {
    ADD_FAILURE() << "spawn failed: " << child.error().text();
    return result;
  }
  pollfd exited{child->pidfd.get(), POLLIN, 0};
  // Zero means the time ran out. The killed child is still collected by the wait below.
  if (::poll(&exited, 1, 60'000) == 0) {  // far beyond any start-up; a hang must not stall the suite
    ADD_FAILURE() << "the engine did not exit within 60 s";
    ::kill(child->pid, SIGKILL);
  }
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(child->pidfd.get()), &info, WEXITED) != 0 && errno == EINTR) {
  }
  // `si_status` holds the exit code after a normal exit and the signal number otherwise, so only
  // one field of the result is set.
  if (info.si_code == CLD_EXITED) {
    result.exit_status = info.si_status;
  } else {
    result.signal = info.si_status;
  }
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace velmora::testing
