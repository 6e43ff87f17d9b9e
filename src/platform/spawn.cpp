#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

extern char** environ;

namespace velmora::platform {

namespace {

// At most this many descriptors are handed on.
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

// What the child needs, prepared before it starts.
struct ExecPlan {
  std::string path;         // the resolved program
  std::vector<char*> argv;  // null-terminated, pointing into the request
  std::vector<char*> envp;  // null-terminated, pointing into the request
  std::string cwd;          // empty: the parent's
  int base = 10;            // lowest number a source is copied to: above every kept target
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
// once the child has started, and the parent's ends of pipes. Inherited and given descriptors have neither.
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

// posix_spawn's attributes or file actions, released when they go.
template <class T, int (*initialise)(T*), int (*release)(T*)>
class SpawnObject {
 public:
  SpawnObject() { initialise(&value_); }
  ~SpawnObject() { release(&value_); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &value_; }

 private:
  T value_;
};
using SpawnAttributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;
using SpawnFileActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;

Status check(int error_number) {
  if (error_number != 0) return IoError::from_errno(error_number);
  return {};
}

// The signal mask cleared and SIGPIPE back at its default; a new session or process group.
Status set_attributes(const SpawnRequest& request, SpawnAttributes& attributes) {
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (request.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    TRY(check(::posix_spawnattr_setpgroup(attributes.get(), 0)));
  }
  sigset_t none;
  ::sigemptyset(&none);
  TRY(check(::posix_spawnattr_setsigmask(attributes.get(), &none)));
  sigset_t pipe_only;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  TRY(check(::posix_spawnattr_setsigdefault(attributes.get(), &pipe_only)));
  return check(::posix_spawnattr_setflags(attributes.get(), flags));
}

// The standard streams and the kept descriptors onto their numbers, every other descriptor
// from 3 up closed, then the working directory. Each source is first copied above every target
// here (the copies land in `lifted`), so that no dup2 in the child clobbers another source.
Status add_file_actions(const SpawnRequest& request, const ExecPlan& plan, const StreamEnds& streams,
                        SpawnFileActions& actions, std::vector<UniqueFd>& lifted) {
  const auto lift = [&](int fd) -> Result<int> {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, plan.base);
    if (copy < 0) return IoError::last();
    lifted.emplace_back(copy);
    return copy;
  };
  const Stdio* modes[3] = {&request.in, &request.out, &request.err};
  for (int i = 0; i < 3; ++i) {
    int source = -1;
    if (modes[i]->mode == StdioMode::fd) {
      source = modes[i]->fd;
    } else if (streams.child[i].valid()) {
      source = streams.child[i].get();
    }
    if (source < 0) continue;
    const int copy = TRY(lift(source));
    TRY(check(::posix_spawn_file_actions_adddup2(actions.get(), copy, i)));
  }
  std::vector<int> targets;
  for (const auto& k : request.keep) {
    const int copy = TRY(lift(k.source));
    TRY(check(::posix_spawn_file_actions_adddup2(actions.get(), copy, k.target)));
    targets.push_back(k.target);
  }
  std::sort(targets.begin(), targets.end());
  for (int fd = 3; fd < plan.base; ++fd) {
    if (!std::binary_search(targets.begin(), targets.end(), fd))
      TRY(check(::posix_spawn_file_actions_addclose(actions.get(), fd)));
  }
  TRY(check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), plan.base)));
  if (!plan.cwd.empty()) TRY(check(::posix_spawn_file_actions_addchdir_np(actions.get(), plan.cwd.c_str())));
  return {};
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
  const ExecPlan plan = TRY(prepare_exec(request));
  StreamEnds streams = TRY(open_standard_streams(request));
  SpawnAttributes attributes;
  TRY(set_attributes(request, attributes));
  SpawnFileActions actions;
  std::vector<UniqueFd> lifted;
  TRY(add_file_actions(request, plan, streams, actions, lifted));

  // posix_spawn starts the child without copying this process's memory (a large app would
  // otherwise pay for copying its page tables on every run), returns once the child has reached
  // exec, and reports a failure before or during exec with its errno, the child already reaped.
  pid_t pid = -1;
  const int error_number =
      ::posix_spawn(&pid, plan.path.c_str(), actions.get(), attributes.get(), plan.argv.data(), plan.envp.data());
  lifted.clear();
  for (auto& fd : streams.child) fd.reset();
  if (error_number != 0) return IoError::from_errno(error_number);
  return adopt_child(pid, streams);
}

}  // namespace velmora::platform
