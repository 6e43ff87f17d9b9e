#include "platform/spawn.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

extern char** environ;

namespace velmora::platform {

namespace {

// At most this many descriptors are handed on (the child keeps their numbers on its stack).
constexpr std::size_t kMaxKept = 64;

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

// What the child needs, prepared before the start so that the child only makes system calls.
struct ExecPlan {
  std::string path;         // the resolved program
  std::vector<char*> argv;  // null-terminated, pointing into the request
  std::vector<char*> envp;  // null-terminated, pointing into the request
  std::string cwd;          // empty: the parent's
  int base = 10;            // lowest number the child parks a descriptor at: above every kept target
};

Result<ExecPlan> prepare_exec(const SpawnRequest& request) {
  ExecPlan plan;
  plan.path = TRY(resolve_program(request));

  if (request.keep.size() > kMaxKept) return IoError::custom(IoKind::invalid_input, "too many descriptors to hand on");
  for (const auto& k : request.keep) {
    if (k.source < 0 || k.target < 3) return IoError::custom(IoKind::invalid_input, "invalid descriptor to hand on");
  }

  for (const auto& a : request.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
  if (plan.argv.empty()) plan.argv.push_back(const_cast<char*>(request.program.c_str()));
  plan.argv.push_back(nullptr);
  for (const auto& e : request.env) plan.envp.push_back(const_cast<char*>(e.c_str()));
  plan.envp.push_back(nullptr);
  if (request.cwd) plan.cwd = request.cwd->string();
  for (const auto& k : request.keep) plan.base = std::max(plan.base, k.target + 1);
  return plan;
}

// The standard streams' ends (index 0..2): the child's, opened here and closed in the parent
// after the start, and the parent's ends of pipes. Inherited and given descriptors have neither.
struct StreamEnds {
  UniqueFd child[3];
  UniqueFd parent[3];
};

Result<StreamEnds> open_standard_streams(const SpawnRequest& request) {
  StreamEnds ends;
  const Stdio* modes[3] = {&request.in, &request.out, &request.err};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]->mode) {
      case StdioMode::null: {
        const int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return IoError::last();
        ends.child[i].reset(fd);
        break;
      }
      case StdioMode::pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return IoError::last();
        if (i == 0) {
          ends.child[i].reset(fds[0]);
          ends.parent[i].reset(fds[1]);
        } else {
          ends.child[i].reset(fds[1]);
          ends.parent[i].reset(fds[0]);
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
  return ends;
}

// ---- The child, between the start and exec: async-signal-safe calls only, no allocation. ----

// Every caught signal and SIGPIPE back at their defaults, then the signal mask cleared. The child
// runs in the parent's memory until exec, so none of the parent's handlers may run in it: the
// parent blocks every signal around the start, and they are only let through once at default.
void reset_signal_state() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) ::sigaction(sig, &dfl, nullptr);
  }
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A copy of `fd` at `base` or above, close-on-exec.
int lift(int fd, int base, int report_fd) {
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, base);
  if (lifted < 0) child_fail(report_fd);
  return lifted;
}

// The standard streams and the kept descriptors onto their numbers. Every source is lifted
// above the targets first, so that no dup2 clobbers another source.
void place_descriptors(const SpawnRequest& request, const StreamEnds& streams, int base, int report_fd) {
  const Stdio* modes[3] = {&request.in, &request.out, &request.err};
  int stdio_source[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (modes[i]->mode == StdioMode::fd) {
      stdio_source[i] = lift(modes[i]->fd, base, report_fd);
    } else if (streams.child[i].valid()) {
      stdio_source[i] = lift(streams.child[i].get(), base, report_fd);
    }
  }
  int kept_source[kMaxKept];
  const std::size_t kept = std::min(request.keep.size(), kMaxKept);
  for (std::size_t k = 0; k < kept; ++k) kept_source[k] = lift(request.keep[k].source, base, report_fd);
  for (int i = 0; i < 3; ++i) {
    if (stdio_source[i] >= 0 && ::dup2(stdio_source[i], i) < 0) child_fail(report_fd);
  }
  for (std::size_t k = 0; k < kept; ++k) {
    if (::dup2(kept_source[k], request.keep[k].target) < 0) child_fail(report_fd);
  }
}

// Everything from 3 up that is not a kept target goes at exec.
void close_unkept_descriptors(const SpawnRequest& request, int report_fd) {
  int targets[kMaxKept];
  const std::size_t kept = std::min(request.keep.size(), kMaxKept);
  for (std::size_t k = 0; k < kept; ++k) targets[k] = request.keep[k].target;
  std::sort(targets, targets + kept);
  unsigned low = 3;
  for (std::size_t k = 0; k < kept; ++k) {
    const auto t = static_cast<unsigned>(targets[k]);
    if (t > low) close_range_on_exec(low, t - 1, report_fd);
    low = t + 1;
  }
  close_range_on_exec(low, ~0U, report_fd);
}

[[noreturn]] void exec_child(const SpawnRequest& request, const ExecPlan& plan, const StreamEnds& streams,
                             int report_write) {
  // The failure report stays open, above every target, until exec closes it.
  const int report_fd = ::fcntl(report_write, F_DUPFD_CLOEXEC, plan.base);
  if (report_fd < 0) child_fail(report_write);
  reset_signal_state();
  if (request.new_session && ::setsid() < 0) child_fail(report_fd);
  if (request.new_process_group && !request.new_session && ::setpgid(0, 0) < 0) child_fail(report_fd);
  place_descriptors(request, streams, plan.base, report_fd);
  close_unkept_descriptors(request, report_fd);
  for (const auto& hook : request.child_hooks) {
    if (const int error = hook(); error != 0) {
      errno = error;
      child_fail(report_fd);
    }
  }
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) child_fail(report_fd);
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  child_fail(report_fd);
}

struct ChildStart {
  const SpawnRequest* request;
  const ExecPlan* plan;
  const StreamEnds* streams;
  int report_write;
};

int start_child(void* start) {
  const auto* s = static_cast<const ChildStart*>(start);
  exec_child(*s->request, *s->plan, *s->streams, s->report_write);
}

// ---- The parent, after the start. ----

// The stacks children start on, kept for the next start: unmapping one after every start cost
// the parent a flush of every core its threads ran on.
constexpr std::size_t kChildStackBytes = 256 * 1024;
struct ChildStacks {
  std::mutex lock;
  std::vector<void*> free;
};
// Never destroyed: a start may still run while the process exits.
ChildStacks& child_stacks() {
  static auto* stacks = new ChildStacks;
  return *stacks;
}

void* take_child_stack() {
  {
    auto& stacks = child_stacks();
    std::lock_guard guard(stacks.lock);
    if (!stacks.free.empty()) {
      void* stack = stacks.free.back();
      stacks.free.pop_back();
#if defined(__SANITIZE_ADDRESS__)
      // The last child exec'd without leaving its frames, so AddressSanitizer still holds their
      // scopes as poisoned; the next child's frames start clean.
      ASAN_UNPOISON_MEMORY_REGION(stack, kChildStackBytes);
#endif
      return stack;
    }
  }
  void* stack =
      ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  return stack == MAP_FAILED ? nullptr : stack;
}

void give_back_child_stack(void* stack) {
  auto& stacks = child_stacks();
  std::lock_guard guard(stacks.lock);
  stacks.free.push_back(stack);
}

// The errno the child reported before reaching exec (EIO for a cut report); nothing when the
// report pipe closed empty at exec.
std::optional<int> read_child_failure(int report_fd) {
  ChildFailure failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n = ::read(report_fd, reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return std::nullopt;
  return got == sizeof failure ? failure.error_number : EIO;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The running child with its pidfd and the parent's pipe ends.
Result<SpawnedChild> adopt_child(pid_t pid, StreamEnds& streams) {
  auto pidfd = pidfd_open(pid);
  if (!pidfd) {
    // Cannot happen for our own unreaped child short of descriptor exhaustion; do not leak it.
    ::kill(pid, SIGKILL);
    reap(pid);
    return std::unexpected(pidfd.error());
  }
  SpawnedChild child;
  child.pid = pid;
  child.pidfd = std::move(*pidfd);
  child.stdin_pipe = std::move(streams.parent[0]);
  child.stdout_pipe = std::move(streams.parent[1]);
  child.stderr_pipe = std::move(streams.parent[2]);
  return child;
}

// At most `bound` bytes of the child's argument area; nothing once the process is gone. (Read
// here rather than through the engine's /proc readers: the app links spawn without them.)
Result<std::optional<std::string>> read_command_line(pid_t pid, std::size_t bound) {
  UniqueFd file(::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT || errno == ESRCH) return std::optional<std::string>();
    return IoError::last();
  }
  std::string area(bound, '\0');
  std::size_t got = 0;
  while (got < bound) {
    const ssize_t n = ::read(file.get(), area.data() + got, bound - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESRCH) return std::optional<std::string>();
    if (n < 0) return IoError::last();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  area.resize(got);
  return std::optional<std::string>(std::move(area));
}

// Whether the child has ended (exited or killed, not yet reaped): WNOWAIT leaves it for its owner.
bool child_has_ended(const SpawnedChild& child) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd.get()), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) return false;
  }
}

// Sleeps up to `pause`, waking early when the child ends (its pidfd turns readable).
void pause_on_child(const SpawnedChild& child, std::chrono::nanoseconds pause) {
  pollfd ended{child.pidfd.get(), POLLIN, 0};
  const timespec span{static_cast<time_t>(pause.count() / 1000000000), static_cast<long>(pause.count() % 1000000000)};
  (void)::ppoll(&ended, 1, &span, nullptr);
}

}  // namespace

Status await_spawned_command_line(const SpawnedChild& child, const std::vector<std::string>& argv,
                                  std::chrono::milliseconds bound) {
  std::string expected;
  for (const std::string& argument : argv) {
    expected += argument;
    expected.push_back('\0');
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Usually the first read shows it; under load the kernel may need a few milliseconds more.
  std::chrono::nanoseconds pause = std::chrono::microseconds(100);
  for (;;) {
    // One byte past the expected size tells a longer area apart.
    const auto area = TRY(read_command_line(child.pid, expected.size() + 1));
    if (area && *area == expected) return ok();
    if (child_has_ended(child)) return ok();
    if (std::chrono::steady_clock::now() >= deadline) {
      return IoError::custom(IoKind::timed_out, "spawned child " + std::to_string(child.pid) +
                                                    " did not show its command line within " +
                                                    std::to_string(bound.count()) + " ms");
    }
    pause_on_child(child, pause);
    pause = std::min<std::chrono::nanoseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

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
  const ExecPlan plan = TRY(prepare_exec(request));
  StreamEnds streams = TRY(open_standard_streams(request));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return IoError::last();
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  // The child shares the parent's memory on a stack of its own until it execs, and the calling
  // thread waits for that: a fork copied the page tables of the whole parent, and the parent
  // then took a fault on each page it wrote, which for the app cost more than the engine run.
  void* stack = take_child_stack();
  if (!stack) return IoError::last();
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const ChildStart start{&request, &plan, &streams, report_write.get()};
  const pid_t pid = ::clone(start_child, static_cast<char*>(stack) + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            const_cast<ChildStart*>(&start));
  const int start_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  give_back_child_stack(stack);
  if (pid < 0) return IoError::from_errno(start_error);

  report_write.reset();
  for (auto& fd : streams.child) fd.reset();
  if (const auto error_number = read_child_failure(report_read.get())) {
    // The child never reached the program: it is ours to reap right away.
    reap(pid);
    return IoError::from_errno(*error_number);
  }
  SpawnedChild child = TRY(adopt_child(pid, streams));
  if (request.await_command_line) {
    const std::vector<std::string> shown =
        request.argv.empty() ? std::vector<std::string>{request.program} : request.argv;
    if (auto awaited = await_spawned_command_line(child, shown, *request.await_command_line); !awaited) {
      ::kill(pid, SIGKILL);
      reap(pid);
      return std::unexpected(std::move(awaited).error());
    }
  }
  return child;
}

}  // namespace velmora::platform
