// How soon `Velmora watch-logs` answers after a ready line reaches its log, against `tail -f`
// on the same file.
//
// A project whose configured server log already exists; the configuration keeps the default
// poll interval (1000 ms). Each round starts `watch-logs` (it follows the log from its end),
// waits until it holds the log open, pauses a little longer (spread over a whole poll period
// from round to round), then appends a ready line stamped with CLOCK_MONOTONIC. The latency of
// watch-logs is the arrival of its first output byte (it prints its result when the watch
// ends) minus the stamp; the latency of `tail -n 0 -f`, which follows the same log for the
// whole run, is the arrival of that line. Prints both, the ratio and the load average.
// Run: cmake --preset bench && cmake --build build-bench && build-bench/bench/watch_logs_bench
//      [BUILD_DIR [ROUNDS]]   (BUILD_DIR holds src/main/Velmora; default: the build folder this
//      program was built in; 20 rounds)

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "latency_support.hpp"
#include "platform/spawn.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::platform::SpawnRequest;
using velmora::platform::Stdio;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "watch_logs_bench: %s\n", what.c_str());
  std::exit(1);
}

using bench::load_average;
using bench::now_ns;
using bench::write_text;

void append_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Whether process `pid` holds `path` open.
bool holds_open(pid_t pid, const fs::path& path) {
  std::error_code error;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code link_error;
    if (fs::read_symlink(it->path(), link_error) == path) return true;
  }
  return false;
}

// The moment the first byte arrives on `fd`, or 0 when it closes first or within `limit_ms`.
std::int64_t first_byte_at(int fd, int limit_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, limit_ms) <= 0) return 0;
  const std::int64_t at = now_ns();
  char byte = 0;
  return ::read(fd, &byte, 1) == 1 ? at : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path build =
      argc > 1 ? fs::canonical(argv[1]) : fs::canonical("/proc/self/exe").parent_path().parent_path();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const fs::path engine = build / "src/main/Velmora";
  if (!fs::exists(engine)) die("build the engine first");

  const bench::Scratch scratch("velmora-watch-bench");
  const fs::path& base = scratch.root;
  const fs::path root = base / "project";
  fs::create_directories(root / "modules/configuration");
  fs::create_directories(root / "logs");
  fs::create_directories(base / "home");
  write_text(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  const fs::path config = base / "velmora.toml";
  write_text(config, "[monitoring.logs]\nserver_log_paths = [\"logs/server.log\"]\n");
  const fs::path log = root / "logs/server.log";
  write_text(log, "booting\n");

  std::vector<std::string> env;
  for (const std::string& entry : velmora::platform::current_environment()) {
    if (!entry.starts_with("HOME=") && !entry.starts_with("IDEA_LOG_DIR=")) env.push_back(entry);
  }
  env.push_back("HOME=" + (base / "home").string());

  SpawnRequest tail_request;
  tail_request.program = "tail";
  tail_request.argv = {"tail", "-n", "0", "-f", log.string()};
  tail_request.env = env;
  tail_request.err = Stdio::inherit();
  auto tail = velmora::platform::spawn(tail_request);
  if (!tail) die(tail.error().text());
  // Arrival per round of the tail's copy of the ready line.
  std::vector<std::atomic<std::int64_t>> tail_at(static_cast<std::size_t>(rounds));
  std::thread tail_reader([&] {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(tail->stdout_pipe.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      const std::int64_t t = now_ns();
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        const auto at = buffer.rfind(' ', end);
        const int round = std::atoi(buffer.substr(at + 1, end - at - 1).c_str());
        if (round >= 0 && round < rounds) tail_at[static_cast<std::size_t>(round)] = t;
        buffer.erase(0, end + 1);
      }
    }
  });

  std::printf("load average at start: %s, %u cores, %d rounds\n", load_average().c_str(),
              std::thread::hardware_concurrency(), rounds);
  std::vector<double> watch_ms;
  std::vector<double> tail_ms;
  for (int round = 0; round < rounds; ++round) {
    SpawnRequest watch_request;
    watch_request.program = engine.string();
    watch_request.argv = {"Velmora",     "--config",           config.string(), "watch-logs",        "--project-root",
                          root.string(), "--application-name", "Server",        "--timeout-seconds", "30"};
    watch_request.env = env;
    watch_request.err = Stdio::inherit();
    auto watch = velmora::platform::spawn(watch_request);
    if (!watch) die(watch.error().text());
    const auto opened_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!holds_open(watch->pid, log)) {
      if (std::chrono::steady_clock::now() > opened_by) die("watch-logs did not open the log");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Past the seek to the end, then anywhere in a poll period.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + (round * 137) % 1000));
    const std::int64_t stamp = now_ns();
    append_text(log, fmt::format("INFO Server.RunLevel ***** PolicyCenter ready ***** {}\n", round));
    const std::int64_t answered = first_byte_at(watch->stdout_pipe.get(), 30000);
    if (answered == 0) die("watch-logs did not answer");
    watch_ms.push_back(static_cast<double>(answered - stamp) / 1e6);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(watch->pidfd.get()), &info, WEXITED);
    const auto seen_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tail_at[static_cast<std::size_t>(round)] == 0 && std::chrono::steady_clock::now() < seen_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (const std::int64_t seen = tail_at[static_cast<std::size_t>(round)]; seen != 0) {
      tail_ms.push_back(static_cast<double>(seen - stamp) / 1e6);
    }
  }

  const bench::Summary w = bench::summarize(watch_ms);
  const bench::Summary t = bench::summarize(tail_ms);
  for (const auto& [name, summary] : {std::pair{"watch-logs", w}, std::pair{"tail -f", t}}) {
    std::printf("%-10s latency median %8.1f ms  p90 %8.1f ms  max %8.1f ms  (%zu rounds)\n", name, summary.median_ms,
                summary.p90_ms, summary.max_ms, summary.count);
  }
  if (t.median_ms > 0) std::printf("ratio to tail (median): %.0fx\n", w.median_ms / t.median_ms);
  std::printf("load average at end: %s\n", load_average().c_str());

  ::kill(tail->pid, SIGKILL);
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(tail->pidfd.get()), &info, WEXITED);
  tail_reader.join();
  return 0;
}
