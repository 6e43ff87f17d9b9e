// A Build forwarded into a running Studio (`run-project-build-task --task build` with the project's
// Studio open), against the fake Studio's own time for the same request: the fake_studio helper
// (tests/helpers/fake_studio.cpp) serving the Unix command endpoint, whose BuildMain runs 0 s or a
// given length. Paired and interleaved; medians of the engine's wall time, the fake's time from
// the request's arrival to its answer, the time the engine adds, and the split of that time into
// proofs (the engine's start, its plan, the Studio, profile and endpoint proofs, up to the request
// workspace), admission (the proofs again, the compiler probe and the reservation, up to the
// registry's write), delivery (the last proofs, the connection and the request, up to its arrival)
// and result (from the answer: the result's proof, the checks after it, the engine's exit). The
// workspace's creation and the registry's write are seen from outside, through inotify.
// Then the cancel latency: from the cancel marker to the engine's settled report, beyond the
// fake's own answer. Clocks: CLOCK_MONOTONIC in both processes.
//
// Run as root (private pid and mount namespaces, as the tests' Builds):
//   native_studio_build_bench [rounds of 0 s] [rounds of the long build] [seconds of the long build]

#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "latency_support.hpp"
#include "process/bounded_output.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_studio.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace vt = velmora::testing;
namespace process = velmora::process;

namespace {

std::uint64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string account_home() {
  std::ifstream passwd("/etc/passwd");
  const std::string uid = std::to_string(::geteuid());
  for (std::string line; std::getline(passwd, line);) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
    if (fields.size() >= 6 && fields[2] == uid) return fields[5];
  }
  return "/root";
}

struct Round {
  double total_ms = 0;
  double fake_ms = 0;
  double before_ms = 0;
  double after_ms = 0;
  double proofs_ms = 0;
  double admission_ms = 0;
  double delivery_ms = 0;
};

// The times at which a request workspace appeared in one folder and the registry file was
// written in another, as inotify reports them.
class Marks {
 public:
  Marks(const fs::path& workspaces, const fs::path& registry) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    workspaces_ = ::inotify_add_watch(fd_, workspaces.c_str(), IN_CREATE);
    registry_ = ::inotify_add_watch(fd_, registry.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    if (fd_ < 0 || workspaces_ < 0 || registry_ < 0) {
      std::fprintf(stderr, "inotify: %s\n", std::strerror(errno));
      std::exit(1);
    }
    reader_ = std::thread([this] { read(); });
  }
  ~Marks() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  // The first workspace and the first registry write at or after `since`.
  std::pair<std::uint64_t, std::uint64_t> first_after(std::uint64_t since) {
    const std::lock_guard lock(mutex_);
    std::uint64_t workspace = 0, registry = 0;
    for (const auto& [kind, at] : events_) {
      if (at < since) continue;
      if (kind == 0 && workspace == 0) workspace = at;
      if (kind == 1 && registry == 0 && workspace != 0) registry = at;
    }
    return {workspace, registry};
  }

 private:
  void read() {
    alignas(inotify_event) char buffer[8192];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const std::uint64_t at = now_ns();
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t off = 0; n > 0 && off < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
        const std::string name = event->len ? event->name : "";
        const std::lock_guard lock(mutex_);
        if (event->wd == workspaces_ && (event->mask & IN_ISDIR)) events_.emplace_back(0, at);
        if (event->wd == registry_ && name == "reservations.v1.json") events_.emplace_back(1, at);
        off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  int fd_ = -1;
  int workspaces_ = -1;
  int registry_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<int, std::uint64_t>> events_;
  std::thread reader_;
};

struct Bench {
  vt::FakeStudio studio;
  fs::path root = vt::write_build_project(studio.project("bench-project"));
  vt::TempDir work;
  fs::path scenario = work / "scenario";
  fs::path requests = work / "requests.log";
  fs::path times = work / "times.log";
  std::unique_ptr<vt::ReportingChild> running;
  std::unique_ptr<Marks> marks;

  Bench() {
    fs::copy_file(velmora::testing::fixture_dir() / "../helpers/fake_gwb.sh", root / "gwb");
    fs::permissions(root / "gwb", fs::perms::owner_all);
    vt::write_file(root / "fake-gwb.conf", "GCLASSES=a.gs\n");
    fs::create_directories(root / ".idea/settings/system/log");
    vt::write_file(root / ".idea/settings/system/log/idea.log",
                        "2026-03-01 10:00:05,000 [ 1000]   INFO - #c.i.c.i.CompilerUtil - \tCOMPILATION FINISHED (BUILD "
                        "PROCESS); errors: 0\n");
    fs::create_directories(work / "home");
    fs::create_directories(work / "tmp");
    fs::permissions(work / "tmp", fs::perms::owner_all);
    running = studio.launch_command_endpoint(root, "unix", scenario, requests, {"FAKE_STUDIO_TIMES=" + times.string()});
  }

  process::CommandSpec engine(std::vector<std::string> more = {}) const {
    process::CommandSpec spec("unshare");
    spec.append_args({"-m", "sh", "-c", "mount -t tmpfs -o mode=0700 tmpfs \"$1\" || exit 125; shift; exec \"$@\"", "sh",
                      account_home(), vt::engine_path().string(), "run-project-build-task", "--project-root",
                      root.string(), "--application-name", "Server", "--task", "build", "--ide-app-path",
                      studio.bundle().string()});
    spec.append_args(more);
    spec.set_env("HOME", (work / "home").string());
    spec.set_env("TMPDIR", (work / "tmp").string());
    spec.set_env("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    return spec;
  }

  std::pair<std::uint64_t, std::uint64_t> last_times() const {
    std::ifstream in(times);
    std::uint64_t received = 0, answered = 0;
    for (std::uint64_t a, b; in >> a >> b;) {
      received = a;
      answered = b;
    }
    return {received, answered};
  }

  Round build(int build_ms) {
    vt::write_file(scenario, fmt::format("build_ms={}\n", build_ms));
    const std::uint64_t start = now_ns();
    const auto ran = process::run_bounded_process_output(engine(), std::chrono::seconds(120), 1 << 20, 1 << 20);
    const std::uint64_t end = now_ns();
    if (!ran || ran->exit_code != 0) {
      std::fprintf(stderr, "engine failed: %s\n", ran ? ran->stderr_bytes.c_str() : ran.error().text().c_str());
      std::exit(1);
    }
    const auto [received, answered] = last_times();
    Round round{(end - start) / 1e6, (answered - received) / 1e6, (received - start) / 1e6, (end - answered) / 1e6};
    if (marks) {
      const auto [workspace, registry] = marks->first_after(start);
      if (workspace == 0 || registry == 0 || registry > received) {
        std::fprintf(stderr, "no workspace or registry write seen before the request\n");
        std::exit(1);
      }
      round.proofs_ms = (workspace - start) / 1e6;
      round.admission_ms = (registry - workspace) / 1e6;
      round.delivery_ms = (received - registry) / 1e6;
    }
    return round;
  }

  // From the marker to the engine's exit, beyond the fake's answer after the marker.
  std::pair<double, double> cancelled() {
    vt::write_file(scenario, "cancel=honour\nbuild_ms=0\n");
    const fs::path marker = work / "cancel";
    fs::remove(marker);
    const std::size_t before = request_count();
    std::uint64_t marked = 0;
    std::thread canceller([&] {
      while (request_count() == before) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      vt::write_file(marker, "");
      marked = now_ns();
    });
    const auto ran = process::run_bounded_process_output(engine({"--cancel-file", marker.string()}),
                                                         std::chrono::seconds(120), 1 << 20, 1 << 20);
    const std::uint64_t end = now_ns();
    canceller.join();
    if (!ran || ran->stderr_bytes.find("was cancelled") == std::string::npos) {
      std::fprintf(stderr, "cancel run: %s\n", ran ? ran->stderr_bytes.c_str() : ran.error().text().c_str());
      std::exit(1);
    }
    const auto answered = last_times().second;
    return {(end - marked) / 1e6, (end - answered) / 1e6};
  }

  std::size_t request_count() const {
    std::ifstream in(requests);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }
};

void report(const char* label, const std::vector<Round>& rounds) {
  std::vector<double> total, fake, added, before, after, ratio, proofs, admission, delivery;
  for (const Round& r : rounds) {
    proofs.push_back(r.proofs_ms);
    admission.push_back(r.admission_ms);
    delivery.push_back(r.delivery_ms);
    total.push_back(r.total_ms);
    fake.push_back(r.fake_ms);
    added.push_back(r.total_ms - r.fake_ms);
    before.push_back(r.before_ms);
    after.push_back(r.after_ms);
    ratio.push_back(r.fake_ms > 0 ? r.total_ms / r.fake_ms : 0);
  }
  std::printf("%s (%zu rounds): engine %.0f ms, fake %.0f ms, added %.0f ms (before delivery %.0f ms, after the "
              "answer %.0f ms), ratio %.3f\n",
              label, rounds.size(), median(total), median(fake), median(added), median(before), median(after),
              median(ratio));
  std::printf("  split: proofs %.0f ms, admission %.0f ms, delivery %.0f ms, result %.0f ms\n", median(proofs),
              median(admission), median(delivery), median(after));
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("NATIVE_BENCH_PRIVATE_PIDS")) {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "run as root: the Builds run in private pid and mount namespaces\n");
      return 2;
    }
    std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("--pid"), const_cast<char*>("--fork"),
                            const_cast<char*>("--mount-proc")};
    std::string self = fs::read_symlink("/proc/self/exe").string();
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::setenv("NATIVE_BENCH_PRIVATE_PIDS", "1", 1);
    ::execvp("unshare", args.data());
    return 127;
  }
  const int short_rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int long_rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int long_seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  Bench bench;
  std::printf("load average before: %.2f\n", bench::one_minute_load());
  bench.build(0);  // warm: the engine's first run of this project (it makes the registry's folder)
  bench.marks = std::make_unique<Marks>(bench.work / "tmp",
                                        bench.work / "home/Library/Application Support/Velmora/build-memory-admission");
  std::vector<Round> zero, long_build;
  for (int i = 0; i < std::max(short_rounds, long_rounds); ++i) {
    if (i < short_rounds) zero.push_back(bench.build(0));
    if (i < long_rounds) long_build.push_back(bench.build(long_seconds * 1000));
  }
  report("BuildMain 0 s", zero);
  report(fmt::format("BuildMain {} s", long_seconds).c_str(), long_build);
  std::vector<double> from_marker, beyond_fake;
  for (int i = 0; i < 5; ++i) {
    const auto [marker_ms, beyond_ms] = bench.cancelled();
    from_marker.push_back(marker_ms);
    beyond_fake.push_back(beyond_ms);
  }
  std::printf("cancel (5 rounds): marker to settled report %.0f ms, beyond the fake's answer %.0f ms\n",
              median(from_marker), median(beyond_fake));
  std::printf("load average after: %.2f\n", bench::one_minute_load());
  return 0;
}
