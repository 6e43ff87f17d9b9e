// The resident-memory probe of a building broker's compiler against `ps -o rss= -p`, which is
// what a user would run to read the same number.
//
// This process plays the broker mid-Build: it binds and listens on the project socket itself,
// writes the token and a Building fence with a confirmed delivered request naming itself and two
// live children (controller and compiler), and serves each probe through the real owner and
// dispatch; the owner's resident probe reads the compiler's VmRSS. Then it times, paired and
// interleaved, `active_resident_memory::native::observe` (fence, endpoint and token reads, peer
// proof, one exchange, the closing checks) against a fork/exec of `ps -o rss= -p <compiler>` and
// the read of its output. Prints the p50, p99 and max of each, the p50 ratio against its target
// (0.5) and the probes past the 200 ms bound, with the load average.
//
// With --project-root, the broker is the real one of that project, mid-Build: the target is the
// registry's bound record of the fence's BuildMain (the claim the broker admitted it under), and
// `ps` reads that BuildMain. That broker's answer comes from BuildMain itself (its private
// anonymous resident bytes, summed over /proc/self/smaps), so each probe includes that round
// trip. The Build must stay confirmed delivered to the same BuildMain for every pair
// (bench/broker_resident_probe.sh slows the fake IDE's Build so that it does).
// Run: cmake -B build -DVELMORA_BUILD_BENCH=ON && cmake --build build --target
//      broker_resident_probe_bench && build/bench/broker_resident_probe_bench [PAIRS]
//      or broker_resident_probe_bench --project-root ROOT [PAIRS] (inside the broker's namespace)

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_memory_admission/records.hpp"
#include "jps_client/active_resident_memory.hpp"
#include "jps_broker/active_resident_memory_owner.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_state/broker_token.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_state/fence_handle.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_state/wire_framing.hpp"
#include "jps_records/wire_messages.hpp"
#include "latency_support.hpp"
#include "platform/proc_status.hpp"
#include "platform/process_instance_id.hpp"
#include "platform/read_file.hpp"
#include "platform/unix_socket_address.hpp"
#include "scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::headless_jps;
using namespace velmora::headless_jps::active_resident_memory;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& what) { bench::fail("broker_resident_probe_bench", what); }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

pid_t start_sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    char arg0[] = "sleep";
    char arg1[] = "3600";
    char* argv[] = {arg0, arg1, nullptr};
    ::execvp("sleep", argv);
    ::_exit(127);
  }
  return pid;
}

DurableProcessIdentity identity_of(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    // The child's instance is its own once it has exec'd.
    if (auto instance = platform::current_process_instance_id(pid)) return {static_cast<std::uint32_t>(pid), *instance};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  die("no process instance for a child");
}

// `ps -o rss= -p PID`: its KiB in bytes, or none.
std::optional<std::uint64_t> ps_rss(pid_t target) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const std::string pid_text = std::to_string(target);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    char arg0[] = "ps";
    char arg1[] = "-o";
    char arg2[] = "rss=";
    char arg3[] = "-p";
    std::string arg4 = pid_text;
    char* argv[] = {arg0, arg1, arg2, arg3, arg4.data(), nullptr};
    ::execvp("ps", argv);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char chunk[256];
  for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::strtoull(text.c_str(), nullptr, 10) * 1024;
}

struct ProcResidentProbe final : native::ResidentProbe {
  std::expected<std::uint64_t, std::string> observe(std::uint32_t pid) override {
    const auto memory = platform::read_proc_memory(static_cast<pid_t>(pid));
    if (!memory || !*memory || !(*memory)->resident_bytes) return std::unexpected(std::string("proc_status"));
    return *(*memory)->resident_bytes;
  }
};

double percentile(std::vector<double> ms, double q) {
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<std::size_t>(static_cast<double>(ms.size()) * q))];
}

struct Timings {
  std::vector<double> probe_ms, ps_ms;
  int failed = 0;
  int past_bound = 0;
};

// One pair: the probe, then `ps` of the same compiler.
void time_pair(Timings& timings, const ActiveCompilerMemoryTarget& target, const std::optional<fs::path>& home) {
  auto start = Clock::now();
  const auto observed = native::observe(target, Clock::now() + std::chrono::seconds(1), home);
  const double took = ms_since(start);
  timings.probe_ms.push_back(took);
  if (!observed) ++timings.failed;
  if (took > 200.0) ++timings.past_bound;
  start = Clock::now();
  const auto listed = ps_rss(static_cast<pid_t>(target.compiler_pid));
  timings.ps_ms.push_back(ms_since(start));
  if (!listed) die("ps failed");
}

// Prints the figures; whether every target was met.
bool report(const Timings& t) {
  const int pairs = static_cast<int>(t.probe_ms.size());
  const double probe_p50 = percentile(t.probe_ms, 0.5);
  const double ps_p50 = percentile(t.ps_ms, 0.5);
  std::printf("resident probe: p50 %.3f ms, p99 %.3f ms, max %.3f ms (%d of %d without a value)\n", probe_p50,
              percentile(t.probe_ms, 0.99), *std::max_element(t.probe_ms.begin(), t.probe_ms.end()), t.failed, pairs);
  std::printf("ps -o rss= -p: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", ps_p50, percentile(t.ps_ms, 0.99),
              *std::max_element(t.ps_ms.begin(), t.ps_ms.end()));
  std::printf("p50 ratio %.3f (target <= 0.5): %s; probes past 200 ms: %d (target 0)\n", probe_p50 / ps_p50,
              probe_p50 <= 0.5 * ps_p50 ? "met" : "not met", t.past_bound);
  std::printf("load average: %s\n", bench::load_average().c_str());
  return t.failed == 0 && t.past_bound == 0 && probe_p50 <= 0.5 * ps_p50;
}

fs::path account_home() {
  const passwd* entry = ::getpwuid(::geteuid());
  if (!entry) die("no account home");
  return entry->pw_dir;
}

// The fence of a broker that is mid-Build with its request confirmed delivered to a BuildMain.
DurableBrokerFence building_fence(const BrokerPaths& paths, const fs::path& root) {
  auto read = read_durable_broker_fence(paths.fence_path, root);
  if (!read) die("fence: " + read.error().text());
  if (!*read) die("no fence: no broker for " + root.string());
  const DurableBrokerFence& fence = (*read)->fence;
  if (fence.phase != DurableBrokerPhase::Building ||
      fence.request_write_state != JpsRequestWriteState::ConfirmedDelivered || !fence.builder) {
    die("the broker is not mid-Build: phase " + std::string(wire_name(fence.phase)));
  }
  return fence;
}

// The broker's registry record bound to `builder`, as the admission of another Build would
// name it to the probe.
ActiveCompilerMemoryTarget registry_target(const fs::path& home, const fs::path& root,
                                           const DurableProcessIdentity& builder) {
  const fs::path registry = home / "Library/Application Support/Velmora/build-memory-admission/reservations.v1.json";
  auto text = platform::read_file_bytes(registry);
  if (!text) die("registry: " + text.error().text());
  auto state = build_memory_admission::read_admission_state(*text);
  if (!state) die("registry: " + state.error().text());
  for (const auto& record : state->records) {
    if (record.phase != build_memory_admission::ReservationPhase::Bound || !record.compiler ||
        record.compiler->pid != builder.pid || record.compiler->process_instance_id != builder.process_instance_id ||
        fs::path(record.project_root) != root || !record.heap_target_mebibytes ||
        !record.predicted_physical_claim_mebibytes) {
      continue;
    }
    return {record.project_root,
            record.profile_digest,
            record.owner.pid,
            record.owner.process_instance_id,
            record.compiler->pid,
            record.compiler->process_instance_id,
            *record.predicted_physical_claim_mebibytes,
            *record.heap_target_mebibytes};
  }
  die("no bound registry record for BuildMain " + std::to_string(builder.pid) + ":\n" + *text);
}

// Times the probe of a real broker's BuildMain mid-Build. Every pair must find the same Build.
int run_against_broker(const fs::path& given_root, int pairs) {
  std::error_code error;
  const fs::path root = fs::canonical(given_root, error);
  if (error) die("cannot resolve " + given_root.string());
  const auto paths = broker_paths_without_state_directory_creation(root);
  if (!paths) die(paths.error().text());
  const DurableBrokerFence fence = building_fence(*paths, root);
  const ActiveCompilerMemoryTarget target = registry_target(account_home(), root, *fence.builder);
  std::printf("broker %u, BuildMain %u, claim %llu MiB, heap %llu MiB\n", target.broker_pid, target.compiler_pid,
              static_cast<unsigned long long>(target.full_claim_mebibytes),
              static_cast<unsigned long long>(target.largest_heap_mebibytes));
  Timings timings;
  for (int i = 0; i < pairs; ++i) {
    time_pair(timings, target, std::nullopt);
    const DurableBrokerFence now = building_fence(*paths, root);
    if (now.builder != fence.builder || now.session_id != fence.session_id) die("the Build ended during the pairs");
  }
  return report(timings) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const bool against_broker = argc > 2 && std::strcmp(argv[1], "--project-root") == 0;
  const char* pairs_text = against_broker ? (argc > 3 ? argv[3] : nullptr) : (argc > 1 ? argv[1] : nullptr);
  const int pairs = pairs_text ? std::atoi(pairs_text) : 300;
  if (pairs <= 0) die("PAIRS must be a positive number");
  if (against_broker) return run_against_broker(argv[2], pairs);
  bench::Scratch scratch;
  const fs::path home = scratch.root / "home";
  fs::create_directories(home);
  fs::create_directories(scratch.root / "project/.idea/settings/system/compile-server");
  const fs::path root = fs::canonical(scratch.root / "project");
  const auto paths = broker_paths(root, home);
  if (!paths) die(paths.error().text());

  (void)::unlink(paths->socket_path.c_str());
  const auto address = platform::unix_socket_address(paths->socket_path.native());
  if (!address) die(address.error().text());
  platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const mode_t old_mask = ::umask(0177);
  if (::bind(listener.get(), address->get(), address->length) != 0 || ::listen(listener.get(), 64) != 0) die("bind");
  ::umask(old_mask);
  const auto socket = broker_socket_identity(paths->socket_path);
  if (!socket || !write_broker_token(*paths)) die("socket identity or token");

  const pid_t controller = start_sleeper();
  const pid_t compiler = start_sleeper();
  DurableBrokerFence fence;
  fence.project_root = root;
  fence.application_name = "App";
  fence.product_build = "IU-1";
  fence.capability_id = "zedorizid-jps-terminal-abi-v1";
  fence.jdk_version = "17";
  fence.generation_fingerprint = std::string(64, 'a');
  fence.request_kind = "project_make";
  fence.scope_parameter_fingerprint = std::string(64, 'b');
  fence.request_fingerprint = std::string(64, 'c');
  fence.ide_home = "/ide";
  fence.java_executable = "/ide/java";
  fence.broker_socket = {paths->socket_path, socket->device, socket->inode};
  fence.broker = identity_of(::getpid());
  fence.controller = identity_of(controller);
  fence.builder = identity_of(compiler);
  fence.session_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  fence.phase = DurableBrokerPhase::Building;
  fence.request_write_state = JpsRequestWriteState::ConfirmedDelivered;
  fence.compile_server = *capture_durable_path_ownership(root, root / ".idea/settings/system/compile-server",
                                                         "JPS compile-server root", true);
  fence.output_roots = *capture_durable_output_ownership(root, {root / "out"});
  auto handle = DurableBrokerFenceHandle::create(paths->fence_path, fence);
  if (!handle) die(handle.error().text());

  const ActiveCompilerMemoryTarget target{root.native(),
                                          std::string(64, 'd'),
                                          fence.broker.pid,
                                          fence.broker.process_instance_id,
                                          fence.builder->pid,
                                          fence.builder->process_instance_id,
                                          6000,
                                          4096};
  auto owner = native::Owner::for_active(
      {target, fence.generation_fingerprint, *fence.session_id, std::make_shared<ProcResidentProbe>(), *handle},
      native::make_retirement_flag(), native::make_retirement_flag());
  auto permits = std::make_shared<native::ProbePermits>(1);

  std::atomic<bool> stopping{false};
  std::thread server([&] {
    while (!stopping) {
      if (!native::wait_socket(listener.get(), POLLIN, Clock::now() + std::chrono::milliseconds(20))) continue;
      platform::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      WireLineReader reader(connection.get());
      auto line = read_bounded_wire_line_before(reader, kRequestLineBound, "broker request", std::chrono::seconds(2));
      if (!line) continue;
      const auto request = decode_broker_wire_request(*line);
      const auto* probe = request ? std::get_if<BrokerWireRequest::ObserveResidentMemory>(&request->body) : nullptr;
      auto decoded = probe ? decode_request(probe->probe_json) : Result<Request>(VelmoraError::message("no probe"));
      if (!decoded) continue;
      native::dispatch(owner, permits, *decoded, std::move(connection));
    }
  });

  Timings timings;
  for (int i = 0; i < pairs; ++i) {
    time_pair(timings, target, home);
    // Each probe holds the permit until the client has closed; let the task end.
    while (!permits->try_acquire()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    permits->release();
  }
  stopping = true;
  server.join();
  // The socket lies in the shared socket folder, outside the scratch directory.
  (void)::unlink(paths->socket_path.c_str());
  ::kill(controller, SIGKILL);
  ::kill(compiler, SIGKILL);
  ::waitpid(controller, nullptr, 0);
  ::waitpid(compiler, nullptr, 0);

  return report(timings) ? 0 : 1;
}
