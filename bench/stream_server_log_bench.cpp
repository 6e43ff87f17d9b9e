// `Velmora stream-server-log` against `tail -f` on the same per-launch log.
//
// A fake server (the test helper fake_process copied as a JDK's java, started with a server
// command line and the app's launch properties, its standard output the per-launch log
// reserved for it) writes lines this program hands it through its standard input. Each line
// carries the CLOCK_MONOTONIC time at which it was handed over. The engine's stream (this
// program is its parent) and `tail -n 0 -f` follow the file at the same time; for each reader
// the latency of a line is the time its event (or output line) arrived minus that stamp.
//   Phase 1, paced: 200 lines, one every 20 ms (the idle path: end of file, poll, proofs).
//   Phase 2, burst: N lines (default 100,000) as fast as the fake writes them (the batch path);
//   throughput = lines / (last arrival - first hand-over).
// Prints both readers' figures, each one's CPU share of a core over the paced phase, the
// engine's ratio to tail and the load average.
// Run: cmake --preset bench && cmake --build build-bench && build-bench/bench/stream_server_log_bench
//      [BUILD_DIR [N]]   (BUILD_DIR holds src/main/Velmora and test-helpers/fake_process; default:
//      the build folder this program was built in)
// The stream observes the whole process table for every batch; on a busy host, run it where
// other work does not churn that table, e.g. as root, with 280 sleepers beside it (one line):
//   unshare -p -f --mount-proc sh -c
//     'for i in $(seq 280); do sleep 600 & done; build-bench/bench/stream_server_log_bench'

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "latency_support.hpp"
#include "logs/app_owned_log.hpp"
#include "platform/spawn.hpp"
#include "process_scan/instance_id.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::platform::SpawnedChild;
using velmora::platform::SpawnRequest;
using velmora::platform::Stdio;

using bench::load_average;
using bench::now_ns;
using bench::write_text;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "stream_server_log_bench: %s\n", what.c_str());
  std::exit(1);
}

// Arrival time per sequence number of the bench's lines, filled by one reader thread.
struct Arrivals {
  explicit Arrivals(std::size_t count) : at(count + 1, 0) {}
  std::vector<std::int64_t> at;  // 0: not seen
  std::atomic<std::size_t> seen{0};
};

// "bench <seq> <stamp>" -> seq, or 0.
std::size_t sequence_of(std::string_view line) {
  if (!line.starts_with("bench ")) return 0;
  return static_cast<std::size_t>(std::strtoull(std::string(line.substr(6)).c_str(), nullptr, 10));
}

// Reads lines from `fd` until its end; `extract` turns an output line into a log line.
template <class Extract>
void read_arrivals(int fd, Arrivals& arrivals, Extract extract) {
  std::string buffer;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const std::int64_t t = now_ns();
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n', start)) {
      const std::optional<std::string> line = extract(std::string_view(buffer).substr(start, end - start));
      start = end + 1;
      if (!line) continue;
      const std::size_t seq = sequence_of(*line);
      if (seq > 0 && seq < arrivals.at.size() && arrivals.at[seq] == 0) {
        arrivals.at[seq] = t;
        ++arrivals.seen;
      }
    }
    buffer.erase(0, start);
  }
}

bench::Summary summarize(const Arrivals& arrivals, const std::vector<std::int64_t>& stamps, std::size_t from,
                         std::size_t to) {
  std::vector<double> ms;
  for (std::size_t i = from; i <= to; ++i) {
    if (arrivals.at[i] != 0) ms.push_back(static_cast<double>(arrivals.at[i] - stamps[i]) / 1e6);
  }
  return bench::summarize(std::move(ms));
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path build =
      argc > 1 ? fs::canonical(argv[1]) : fs::canonical("/proc/self/exe").parent_path().parent_path();
  const std::size_t burst = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  constexpr std::size_t paced = 200;
  const std::size_t total = paced + burst;
  const fs::path engine = build / "src/main/Velmora";
  const fs::path helper = build / "test-helpers/fake_process";
  if (!fs::exists(engine) || !fs::exists(helper)) die("build the engine and the test helpers first");

  // A project with one server Application and a fake JDK.
  const bench::Scratch scratch("velmora-stream-bench");
  const fs::path& base = scratch.root;
  const fs::path root = base / "project";
  fs::create_directories(root / "modules/configuration");
  fs::create_directories(root / ".idea");
  fs::create_directories(base / "jdk/bin");
  write_text(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  constexpr std::string_view main_class = "com.zedorizid.commons.jetty.GWServerJettyServerMain";
  write_text(
      root / ".idea/workspace.xml",
      fmt::format(R"(<project version="4"><component name="RunManager">)"
                  R"(<configuration name="Server" type="Application" factoryName="Application">)"
                  R"(<option name="MAIN_CLASS_NAME" value="{}"/><option name="VM_PARAMETERS" value="-Dgw.port=18480"/>)"
                  R"(</configuration></component></project>)",
                  main_class));
  fs::copy_file(helper, base / "jdk/bin/java");
  auto log = velmora::logs::reserve_app_owned_server_log(root, "Server");
  if (!log) die(log.error().text());

  // The fake server, writing its standard input to the per-launch log.
  const int log_fd = ::open(log->path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  SpawnRequest server_request;
  server_request.program = (base / "jdk/bin/java").string();
  server_request.argv = {server_request.program,
                         "-Dgw.port=18480",
                         "-Dgw.devroot.dir=" + root.string(),
                         "-Dvelmora.launch.id=" + log->launch_id,
                         "-Dvelmora.launch.output.file=" + log->path.string(),
                         "-Dvelmora.launch.direct=true",
                         std::string(main_class)};
  server_request.env = velmora::platform::current_environment();
  server_request.env.emplace_back("FAKE_ECHO_STDIN=1");
  server_request.in = Stdio::pipe();
  server_request.out = Stdio::from_fd(log_fd);
  server_request.err = Stdio::inherit();
  auto server = velmora::platform::spawn(server_request);
  ::close(log_fd);
  if (!server) die(server.error().text());
  const auto id = velmora::process_scan::current_process_instance_id(server->pid);
  if (!id) die("no instance id for the fake server");

  SpawnRequest stream_request;
  stream_request.program = engine.string();
  stream_request.argv = {"Velmora",
                         "stream-server-log",
                         "--project-root",
                         root.string(),
                         "--application-name",
                         "Server",
                         "--server-pid",
                         std::to_string(server->pid),
                         "--process-instance-id",
                         *id,
                         "--parent-pid",
                         std::to_string(::getpid())};
  stream_request.env = velmora::platform::current_environment();
  stream_request.err = Stdio::inherit();
  const std::int64_t stream_started = now_ns();
  auto stream = velmora::platform::spawn(stream_request);
  if (!stream) die(stream.error().text());

  SpawnRequest tail_request;
  tail_request.program = "tail";
  tail_request.argv = {"tail", "-n", "0", "-f", log->path.string()};
  tail_request.env = velmora::platform::current_environment();
  tail_request.err = Stdio::inherit();
  auto tail = velmora::platform::spawn(tail_request);
  if (!tail) die(tail.error().text());

  Arrivals engine_arrivals(total);
  Arrivals tail_arrivals(total);
  std::atomic<std::int64_t> opened_at{0};
  std::thread engine_reader([&] {
    read_arrivals(stream->stdout_pipe.get(), engine_arrivals, [&](std::string_view text) -> std::optional<std::string> {
      const auto event = nlohmann::json::parse(text, nullptr, false);
      if (event.is_discarded()) return std::nullopt;
      const std::string kind = event.value("event", "");
      if (kind == "opened") opened_at = now_ns();
      if (kind == "error" || kind == "ended") std::fprintf(stderr, "stream: %s\n", std::string(text).c_str());
      if (kind != "line") return std::nullopt;
      return event.value("line", "");
    });
  });
  std::thread tail_reader([&] {
    read_arrivals(tail->stdout_pipe.get(), tail_arrivals,
                  [](std::string_view text) -> std::optional<std::string> { return std::string(text); });
  });

  std::printf("load average at start: %s, %u cores\n", load_average().c_str(), std::thread::hardware_concurrency());
  if (!wait_until([&] { return opened_at.load() != 0; }, std::chrono::seconds(60))) die("the stream did not open");
  std::printf("stream-server-log opened after %.0f ms (binding)\n",
              static_cast<double>(opened_at.load() - stream_started) / 1e6);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // tail is following too

  std::vector<std::int64_t> stamps(total + 1, 0);
  const int input = server->stdin_pipe.get();
  const auto hand_over = [&](std::size_t from, std::size_t to, std::chrono::milliseconds pause) {
    std::string chunk;
    for (std::size_t seq = from; seq <= to; ++seq) {
      stamps[seq] = now_ns();
      chunk = fmt::format("bench {} {}\n", seq, stamps[seq]);
      for (std::string_view rest = chunk; !rest.empty();) {
        const ssize_t n = ::write(input, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("write to the fake server");
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  };

  // The CPU time (user + system, clock ticks) of a reader so far: fields 14 and 15 of its stat.
  const auto cpu_ticks = [](pid_t pid) -> std::uint64_t {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    std::uint64_t ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
      if (index >= 14) ticks += std::stoull(field);
    }
    return ticks;
  };
  const std::uint64_t engine_before = cpu_ticks(stream->pid);
  const std::uint64_t tail_before = cpu_ticks(tail->pid);
  const std::int64_t paced_started = now_ns();
  hand_over(1, paced, std::chrono::milliseconds(20));
  wait_until([&] { return engine_arrivals.seen >= paced && tail_arrivals.seen >= paced; }, std::chrono::seconds(60));
  const double paced_seconds = static_cast<double>(now_ns() - paced_started) / 1e9;
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double engine_share = 100.0 * static_cast<double>(cpu_ticks(stream->pid) - engine_before) / hz / paced_seconds;
  const double tail_share = 100.0 * static_cast<double>(cpu_ticks(tail->pid) - tail_before) / hz / paced_seconds;
  hand_over(paced + 1, total, std::chrono::milliseconds(0));
  const bool all = wait_until([&] { return engine_arrivals.seen >= total && tail_arrivals.seen >= total; },
                              std::chrono::seconds(600));

  // Paced median latency and burst throughput of one reader, printed.
  const auto report = [&](const char* name, const Arrivals& arrivals) {
    const bench::Summary p = summarize(arrivals, stamps, 1, paced);
    const bench::Summary b = summarize(arrivals, stamps, paced + 1, total);
    const std::int64_t last =
        *std::max_element(arrivals.at.begin() + static_cast<std::ptrdiff_t>(paced) + 1, arrivals.at.end());
    const double seconds = static_cast<double>(last - stamps[paced + 1]) / 1e9;
    const double throughput = seconds > 0 ? static_cast<double>(b.count) / seconds : 0.0;
    std::printf("%-18s paced %3zu lines: latency median %8.1f ms  p90 %8.1f ms  max %8.1f ms\n", name, p.count,
                p.median_ms, p.p90_ms, p.max_ms);
    std::printf("%-18s burst %zu lines: latency median %8.1f ms  p90 %8.1f ms  max %8.1f ms  throughput %.0f lines/s\n",
                name, b.count, b.median_ms, b.p90_ms, b.max_ms, throughput);
    return std::pair{p.median_ms, throughput};
  };
  const auto [engine_latency, engine_throughput] = report("stream-server-log", engine_arrivals);
  const auto [tail_latency, tail_throughput] = report("tail -f", tail_arrivals);
  std::printf("paced phase, %.0f lines/s over %.1f s: stream-server-log %.1f %% of a core, tail -f %.1f %%\n",
              static_cast<double>(paced) / paced_seconds, paced_seconds, engine_share, tail_share);
  if (tail_latency > 0 && engine_throughput > 0) {
    std::printf("ratio to tail: paced median latency %.0fx, burst throughput %.1fx lower\n",
                engine_latency / tail_latency, tail_throughput / engine_throughput);
  }
  std::printf("load average at end: %s\n", load_average().c_str());
  if (!all) std::printf("(not every line arrived within the time limit)\n");

  ::kill(server->pid, SIGKILL);
  ::kill(tail->pid, SIGKILL);
  for (auto* child : {&*server, &*stream, &*tail}) {
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(child->pidfd.get()), &info, WEXITED);
  }
  engine_reader.join();
  tail_reader.join();
  return all ? 0 : 1;
}
