#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace velmora::platform {

namespace {

Result<std::string> resolve_program(const SpawnRequest& request) {
  if (request.program.empty()) return IoError::from_errno(ENOENT);
  if (request.program.find('/') != std::string::npos) return request.program;
  std::string search_path;
  bool found_path = false;
  for (const auto& entry : request.env) {
    if (entry.rfind("PATH=", 0) == 0) {
      search_path = entry.substr(5);
      found_path = true;
    }
  }
  if (!found_path) {
    const char* parent_path = ::getenv("PATH");
    search_path = parent_path ? parent_path : "/usr/local/bin:/usr/bin:/bin";
  }
  int last_error = ENOENT;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string dir = search_path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + request.program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_error = EACCES;
    }
    start = end + 1;
  }
  return IoError::from_errno(last_error);
}

struct ChildFailure {
  int error_number;
};

[[noreturn]] void child_fail(int report_fd) {
  const ChildFailure failure{errno};
  [[maybe_unused]] auto written = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Marks every descriptor in [low, high] close-on-exec (or closes it where the kernel
// lacks CLOSE_RANGE_CLOEXEC). The report descriptor must survive until exec.
void close_range_on_exec(unsigned low, unsigned high, int report_fd) {
  if (low > high) return;
  if (::close_range(low, high, CLOSE_RANGE_CLOEXEC) == 0) return;
  const auto report = static_cast<unsigned>(report_fd);
  if (report >= low && report <= high) {
    if (report > low) ::close_range(low, report - 1, 0);
    if (report < high) ::close_range(report + 1, high, 0);
  } else {
    ::close_range(low, high, 0);
  }
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<UniqueFd> pidfd_open(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return IoError::last();
  return UniqueFd(static_cast<int>(fd));
}

Result<SpawnedChild> spawn(const SpawnRequest& request) {
  const std::string path = TRY(resolve_program(request));

  if (request.keep.size() > 64) return IoError::custom(IoKind::invalid_input, "too many descriptors to hand on");
  for (const auto& k : request.keep) {
    if (k.source < 0 || k.target < 3) return IoError::custom(IoKind::invalid_input, "invalid descriptor to hand on");
  }

  // Everything the child needs is prepared before fork: the child only makes system calls.
  std::vector<char*> argv;
  for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(request.program.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cwd = request.cwd ? request.cwd->string() : std::string();

  int base = 10;
  for (const auto& k : request.keep) base = std::max(base, k.target + 1);

  // Child ends (index 0..2) and parent ends of the standard streams.
  UniqueFd child_end[3];
  UniqueFd parent_end[3];
  const Stdio* modes[3] = {&request.in, &request.out, &request.err};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]->mode) {
      case StdioMode::null: {
        const int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return IoError::last();
        child_end[i].reset(fd);
        break;
      }
      case StdioMode::pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return IoError::last();
        if (i == 0) {
          child_end[i].reset(fds[0]);
          parent_end[i].reset(fds[1]);
        } else {
          child_end[i].reset(fds[1]);
          parent_end[i].reset(fds[0]);
        }
        break;
      }
      case StdioMode::inherit:
        break;
      case StdioMode::fd:
        if (modes[i]->fd < 0) return IoError::custom(IoKind::invalid_input, "invalid descriptor for a standard stream");
        break;
    }
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return IoError::last();
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return IoError::last();
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    const int report_fd = ::fcntl(report_write.get(), F_DUPFD_CLOEXEC, base);
    if (report_fd < 0) child_fail(report_write.get());

    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);

    if (request.new_session && ::setsid() < 0) child_fail(report_fd);
    if (request.new_process_group && !request.new_session && ::setpgid(0, 0) < 0) child_fail(report_fd);

    // Lift every source above the targets first, so no dup2 below clobbers another source.
    int stdio_source[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
      int src = -1;
      if (modes[i]->mode == StdioMode::fd)
        src = modes[i]->fd;
      else if (child_end[i].valid())
        src = child_end[i].get();
      if (src >= 0) {
        stdio_source[i] = ::fcntl(src, F_DUPFD_CLOEXEC, base);
        if (stdio_source[i] < 0) child_fail(report_fd);
      }
    }
    int kept_source[64];
    const std::size_t kept = std::min<std::size_t>(request.keep.size(), 64);
    for (std::size_t k = 0; k < kept; ++k) {
      kept_source[k] = ::fcntl(request.keep[k].source, F_DUPFD_CLOEXEC, base);
      if (kept_source[k] < 0) child_fail(report_fd);
    }
    for (int i = 0; i < 3; ++i) {
      if (stdio_source[i] >= 0 && ::dup2(stdio_source[i], i) < 0) child_fail(report_fd);
    }
    for (std::size_t k = 0; k < kept; ++k) {
      if (::dup2(kept_source[k], request.keep[k].target) < 0) child_fail(report_fd);
    }
    // Everything from 3 up that is not a kept target goes at exec.
    int targets[64];
    for (std::size_t k = 0; k < kept; ++k) targets[k] = request.keep[k].target;
    std::sort(targets, targets + kept);
    unsigned low = 3;
    for (std::size_t k = 0; k < kept; ++k) {
      const auto t = static_cast<unsigned>(targets[k]);
      if (t > low) close_range_on_exec(low, t - 1, report_fd);
      low = t + 1;
    }
    close_range_on_exec(low, ~0U, report_fd);

    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(report_fd);
    ::execve(path.c_str(), argv.data(), envp.data());
    child_fail(report_fd);
  }

  // Parent.
  report_write.reset();
  for (auto& fd : child_end) fd.reset();
  ChildFailure failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 0) {
    // The child never reached the program: it is ours to reap right away.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return IoError::from_errno(got == sizeof failure ? failure.error_number : EIO);
  }

  auto pidfd = pidfd_open(pid);
  if (!pidfd) {
    // Cannot happen for our own unreaped child short of descriptor exhaustion; do not leak it.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(pidfd.error());
  }
  SpawnedChild child;
  child.pid = pid;
  child.pidfd = std::move(*pidfd);
  child.stdin_pipe = std::move(parent_end[0]);
  child.stdout_pipe = std::move(parent_end[1]);
  child.stderr_pipe = std::move(parent_end[2]);
  return child;
}

}  // namespace velmora::platform
