// The engine's broker client for end-to-end scenarios that run inside a private mount namespace,
// where the test process cannot see the account home. Every command takes the project root and
// uses the account database's home, as the broker does.
//
// Usage: broker_driver COMMAND PROJECT_ROOT [ARGS]
//   status                 prints the live Status (the wire JSON); exit 1 with the error
//   await PHASE SECONDS    polls Status until its phase is PHASE (a wire name), then prints it;
//                          exit 1 with the last answer when the time runs out
//   fence                  prints the durable fence (its JSON) or "none"
//   await-fence PHASE SECONDS   polls the fence file until its phase is PHASE (a wire name)
//   stop                   sends Stop and prints the response's kind; exit 1 with the error
//   artifacts              prints one line for each ownership artifact present: token, fence,
//                          marker, socket
//   gate-path              prints the path of the project's RAvuz/compiler gate file
//   fence-path             prints the path of the project's durable fence file
//
// Crash injection (the block at the end):
//   await-broker SECONDS   polls the fence until it names a broker, then prints its pid
//   kill-at PID SECONDS CONDITION [VICTIM]
//                          traces every thread of the broker PID and, at the first system-call
//                          stop at which CONDITION holds, kills VICTIM with SIGKILL while the
//                          broker is held there. VICTIM is a pid, or "controller" or "builder"
//                          (the fence's, at that moment); the broker when absent. Prints the broker
//                          and its children at that moment ("PID INSTANCE COMMAND" lines, the
//                          broker's command "broker"), then the victim ("victim PID"); when the
//                          victim is the broker, returns once it is gone. Exit 1 when the time runs
//                          out or the broker ends first. CONDITION is a comma-separated
//                          conjunction of phase=PHASE and write=STATE (the fence's phase and
//                          request write state, wire names), builder (the fence records a
//                          BuildMain), marker (the shutdown marker exists), javac (the broker
//                          has a javac child) and exists=PATH (PATH, relative to the project
//                          root, exists; the broker is held where the rest first holds until it
//                          does, so what its children write meanwhile reaches no fence).
//   running FILE           prints the lines of FILE ("PID INSTANCE ...") whose process instance is
//                          still running (not a zombie)
//   identities             prints one line for each ownership artifact present: its name and
//                          the SHA-256 of its content (token, fence, marker) or its device and
//                          inode (socket)

#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "jps_state/broker_paths.hpp"
#include "jps_state/broker_token.hpp"
#include "jps_client/broker_transport.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_client/live_status.hpp"
#include "jps_broker/ravuz_guard.hpp"
#include "jps_records/status_records.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process_instance_id.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::headless_jps;
using namespace std::chrono_literals;

namespace {

int usage() {
  std::fputs(
      "usage: broker_driver status|await|fence|await-fence|stop|artifacts|gate-path|fence-path PROJECT_ROOT [ARGS]\n",
      stderr);
  std::fputs(
      "usage: broker_driver status|await|fence|await-fence|stop|artifacts|await-broker|kill-at|running PROJECT_ROOT "
      "[ARGS]\n",
      stderr);
  return 2;
}

std::string status_text(const std::expected<HeadlessJpsStatus, std::string>& status) {
  if (!status) return "error: " + status.error();
  auto encoded = encode_status(*status);
  return encoded ? *encoded : "error: " + encoded.error().text();
}

// The fence's JSON, "none" when absent, or the reader's error.
std::string fence_text(const BrokerPaths& paths, const fs::path& root, std::string* phase = nullptr) {
  auto read = read_durable_broker_fence(paths.fence_path, root);
  if (!read) return "error: " + read.error().text();
  if (!*read) return "none";
  if (phase) *phase = std::string(wire_name((*read)->fence.phase));
  auto encoded = encode_durable_broker_fence((*read)->fence);
  return encoded ? *encoded : "error: " + encoded.error().text();
}

}  // namespace

int crash_command(const std::string& command, const fs::path& root, const BrokerPaths& paths, int argc, char** argv);

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  std::error_code error;
  const fs::path root = fs::canonical(argv[2], error);
  if (error) {
    std::fprintf(stderr, "broker_driver: cannot resolve %s\n", argv[2]);
    return 2;
  }
  auto paths = broker_paths_without_state_directory_creation(root);
  if (!paths) {
    std::fprintf(stderr, "broker_driver: %s\n", paths.error().text().c_str());
    return 2;
  }
  if (command == "status" && argc == 3) {
    const auto status = live_broker_status(root, std::nullopt);
    std::printf("%s\n", status_text(status).c_str());
    return status ? 0 : 1;
  }
  if ((command == "await" || command == "await-fence") && argc == 5) {
    const std::string phase = argv[3];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
    std::string last;
    do {
      if (command == "await") {
        const auto status = live_broker_status(root, std::nullopt);
        last = status_text(status);
        if (status && kPhaseNames[static_cast<std::size_t>(status->phase)] == phase) {
          std::printf("%s\n", last.c_str());
          return 0;
        }
      } else {
        std::string seen;
        last = fence_text(*paths, root, &seen);
        if (seen == phase) {
          std::printf("%s\n", last.c_str());
          return 0;
        }
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    std::printf("%s\n", last.c_str());
    return 1;
  }
  if (command == "fence" && argc == 3) {
    std::printf("%s\n", fence_text(*paths, root).c_str());
    return 0;
  }
  if (command == "stop" && argc == 3) {
    auto token = read_broker_token(*paths);
    if (!token) {
      std::printf("error: %s\n", token.error().text().c_str());
      return 1;
    }
    BrokerWireRequest request;
    request.token = *token;
    request.body = BrokerWireRequest::Stop{RestartCheckpointDisposition::Invalidate};
    const auto response = send_wire_request(*paths, root, request, std::chrono::steady_clock::now() + 60s);
    if (!response) {
      std::printf("error: %s\n", response.error().text().c_str());
      return 1;
    }
    std::printf("stop answered\n");
    return 0;
  }
  if (command == "artifacts" && argc == 3) {
    if (fs::exists(fs::symlink_status(paths->token_path))) std::printf("token\n");
    if (fs::exists(fs::symlink_status(paths->fence_path))) std::printf("fence\n");
    if (fs::exists(fs::symlink_status(paths->shutdown_marker_path))) std::printf("marker\n");
    if (fs::exists(fs::symlink_status(paths->socket_path))) std::printf("socket\n");
    return 0;
  }
  if (command == "fence-path" && argc == 3) {
    std::printf("%s\n", paths->fence_path.c_str());
    return 0;
  }
  if (command == "gate-path" && argc == 3) {
    std::printf("%s\n", ravuz_guard::gate_path(*paths).c_str());
    return 0;
  }
  if (const int status = crash_command(command, root, *paths, argc, argv); status != -1) return status;
  return usage();
}

// ---------------------------------------------------------------------------------------------
// Crash injection: the broker is held by ptrace at the system call where a condition first
// holds, so that a kill lands exactly in one fence phase however fast the broker moves on.

namespace {

struct KillCondition {
  std::optional<std::string> phase;
  std::optional<std::string> write;
  bool builder = false;
  bool marker = false;
  bool javac = false;
  std::optional<fs::path> exists;
};

std::optional<KillCondition> parse_condition(const std::string& text) {
  KillCondition condition;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string term = text.substr(start, comma - start);
    if (term.starts_with("phase=")) {
      condition.phase = term.substr(6);
    } else if (term.starts_with("write=")) {
      condition.write = term.substr(6);
    } else if (term == "builder") {
      condition.builder = true;
    } else if (term == "marker") {
      condition.marker = true;
    } else if (term == "javac") {
      condition.javac = true;
    } else if (term.starts_with("exists=")) {
      condition.exists = term.substr(7);
    } else {
      return std::nullopt;
    }
    start = comma + 1;
  }
  return condition;
}

std::string read_small_file(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return {};
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
  std::fclose(file);
  return text;
}

struct ChildProcess {
  pid_t pid = 0;
  std::string instance;
  std::string command;
};

// The broker's children as /proc shows them now.
std::vector<ChildProcess> children_of(pid_t parent) {
  std::vector<ChildProcess> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto stat = platform::read_proc_stat(pid);
    if (!stat || !*stat || (*stat)->ppid != parent) continue;
    std::string command = read_small_file(entry.path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    children.push_back({pid, platform::current_process_instance_id(pid).value_or("-"), command});
  }
  return children;
}

// Evaluates a condition, reading the fence again only when its file changed.
class ConditionProbe {
 public:
  ConditionProbe(KillCondition condition, const BrokerPaths& paths, fs::path root, pid_t broker)
      : condition_(std::move(condition)), paths_(paths), root_(std::move(root)), broker_(broker) {}

  bool holds() {
    if (condition_.marker && ::access(paths_.shutdown_marker_path.c_str(), F_OK) != 0) return false;
    if (condition_.javac) {
      const auto children = children_of(broker_);
      if (std::none_of(children.begin(), children.end(),
                       [](const ChildProcess& child) { return child.command.find("javac") != std::string::npos; })) {
        return false;
      }
    }
    if (!condition_.phase && !condition_.write && !condition_.builder) return true;
    struct stat now {};
    if (::stat(paths_.fence_path.c_str(), &now) != 0) return false;
    if (!seen_ || now.st_ino != seen_->st_ino || now.st_dev != seen_->st_dev || now.st_size != seen_->st_size ||
        now.st_mtim.tv_sec != seen_->st_mtim.tv_sec || now.st_mtim.tv_nsec != seen_->st_mtim.tv_nsec) {
      seen_ = now;
      fence_holds_ = fence_holds();
    }
    return fence_holds_;
  }

 private:
  bool fence_holds() const {
    const auto read = read_durable_broker_fence(paths_.fence_path, root_);
    if (!read || !*read) return false;
    const DurableBrokerFence& fence = (*read)->fence;
    if (condition_.phase && wire_name(fence.phase) != *condition_.phase) return false;
    if (condition_.builder && !fence.builder) return false;
    if (condition_.write) {
      const auto encoded = encode_durable_broker_fence(fence);
      if (!encoded) return false;
      const auto json = nlohmann::json::parse(*encoded, nullptr, false);
      if (json.is_discarded() || json.value("request_write_state", "") != *condition_.write) return false;
    }
    return true;
  }

  KillCondition condition_;
  const BrokerPaths& paths_;
  fs::path root_;
  pid_t broker_;
  std::optional<struct stat> seen_;
  bool fence_holds_ = false;
};

volatile std::sig_atomic_t g_timed_out = 0;
void on_alarm(int) { g_timed_out = 1; }

std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> threads;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    threads.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return threads;
}

// The victim's pid: a number, or the fence's controller or builder; 0 when there is none.
pid_t resolve_victim(const std::string& name, const fs::path& root, const BrokerPaths& paths, pid_t broker) {
  if (name.empty()) return broker;
  if (name != "controller" && name != "builder") return static_cast<pid_t>(std::atol(name.c_str()));
  const auto read = read_durable_broker_fence(paths.fence_path, root);
  if (!read || !*read) return 0;
  const auto& recorded = name == "controller" ? (*read)->fence.controller : (*read)->fence.builder;
  return recorded ? static_cast<pid_t>(recorded->pid) : 0;
}

int kill_at(const fs::path& root, const BrokerPaths& paths, pid_t broker, int seconds, const KillCondition& condition,
            const std::string& victim_name) {
  struct sigaction alarm_action {};
  alarm_action.sa_handler = on_alarm;  // no SA_RESTART: the alarm interrupts waitpid
  ::sigaction(SIGALRM, &alarm_action, nullptr);
  ::alarm(static_cast<unsigned>(seconds));

  constexpr long kOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE;
  std::set<pid_t> traced;
  // Threads may start while the first ones are seized; list again until nothing is new.
  for (bool added = true; added;) {
    added = false;
    for (const pid_t thread : threads_of(broker)) {
      if (traced.contains(thread)) continue;
      if (::ptrace(PTRACE_SEIZE, thread, nullptr, kOptions) != 0) continue;
      ::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr);
      traced.insert(thread);
      added = true;
    }
  }
  if (traced.empty()) {
    std::fprintf(stderr, "broker_driver: cannot trace broker %d: %s\n", broker, std::strerror(errno));
    return 1;
  }

  ConditionProbe probe(condition, paths, root, broker);
  while (!traced.empty()) {
    int status = 0;
    const pid_t thread = ::waitpid(-1, &status, __WALL);
    if (thread < 0) {
      if (errno == EINTR && g_timed_out) {
        std::fprintf(stderr, "broker_driver: the condition did not hold in time\n");
        return 1;  // ending the tracer lets every thread go on
      }
      if (errno == EINTR) continue;
      break;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      traced.erase(thread);
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    traced.insert(thread);  // a new thread reports its first stop
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    int deliver = 0;
    if (signal == (SIGTRAP | 0x80)) {
      if (probe.holds()) {
        // This thread stays stopped here, and every other one at its next system call.
        while (condition.exists && !fs::exists(root / *condition.exists) && !g_timed_out) {
          std::this_thread::sleep_for(10ms);
        }
        if (g_timed_out) {
          std::fprintf(stderr, "broker_driver: the condition did not hold in time\n");
          return 1;
        }
        const pid_t victim = resolve_victim(victim_name, root, paths, broker);
        std::printf("%d %s broker\n", broker, platform::current_process_instance_id(broker).value_or("-").c_str());
        for (const ChildProcess& child : children_of(broker)) {
          std::printf("%d %s %s\n", child.pid, child.instance.c_str(), child.command.c_str());
        }
        std::printf("victim %d\n", victim);
        std::fflush(stdout);
        if (victim <= 0) {
          std::fprintf(stderr, "broker_driver: no victim `%s` when the condition held\n", victim_name.c_str());
          return 1;
        }
        ::kill(victim, SIGKILL);
        if (victim != broker) return 0;  // the broker goes on once the tracer is gone
        // Every thread reports its end; the broker is then gone (a zombie at most).
        g_timed_out = 0;
        ::alarm(30);
        while (!traced.empty() && !g_timed_out) {
          const pid_t ended = ::waitpid(-1, &status, __WALL);
          if (ended < 0 && errno != EINTR) break;
          if (ended > 0 && (WIFEXITED(status) || WIFSIGNALED(status))) traced.erase(ended);
        }
        return traced.empty() ? 0 : 1;
      }
    } else if (event == 0) {
      deliver = signal;  // a signal for the broker: pass it on
    }
    ::ptrace(PTRACE_SYSCALL, thread, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  std::fprintf(stderr, "broker_driver: broker %d ended before the condition held\n", broker);
  return 1;
}

// The broker pid the fence names, once there is a fence.
int await_broker(const fs::path& root, const BrokerPaths& paths, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  do {
    const auto read = read_durable_broker_fence(paths.fence_path, root);
    if (read && *read) {
      std::printf("%u\n", (*read)->fence.broker.pid);
      return 0;
    }
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < until);
  return 1;
}

int print_running(const fs::path& file) {
  std::istringstream lines(read_small_file(file));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    pid_t pid = 0;
    std::string instance;
    if (!(fields >> pid >> instance)) continue;
    const auto stat = platform::read_proc_stat(pid);
    if (!stat || !*stat || (*stat)->is_zombie()) continue;
    if (platform::current_process_instance_id(pid).value_or("") == instance) std::printf("%s\n", line.c_str());
  }
  return 0;
}

}  // namespace

// -1 when the command is not one of this block's.
int crash_command(const std::string& command, const fs::path& root, const BrokerPaths& paths, int argc, char** argv) {
  if (command == "await-broker" && argc == 4) return await_broker(root, paths, std::atoi(argv[3]));
  if (command == "running" && argc == 4) return print_running(argv[3]);
  if (command == "kill-at" && (argc == 6 || argc == 7)) {
    const auto condition = parse_condition(argv[5]);
    if (!condition) return usage();
    const pid_t broker = static_cast<pid_t>(std::atol(argv[3]));
    return kill_at(root, paths, broker, std::atoi(argv[4]), *condition, argc == 7 ? argv[6] : "");
  }
  if (command == "identities" && argc == 3) {
    const std::pair<const char*, const fs::path*> files[] = {
        {"token", &paths.token_path}, {"fence", &paths.fence_path}, {"marker", &paths.shutdown_marker_path}};
    for (const auto& [name, path] : files) {
      if (fs::exists(fs::symlink_status(*path))) {
        std::printf("%s %s\n", name, sha256_hex(read_small_file(*path)).c_str());
      }
    }
    struct stat socket {};
    if (::lstat(paths.socket_path.c_str(), &socket) == 0) {
      std::printf("socket %ju:%ju\n", static_cast<std::uintmax_t>(socket.st_dev),
                  static_cast<std::uintmax_t>(socket.st_ino));
    }
    return 0;
  }
  return -1;
}
