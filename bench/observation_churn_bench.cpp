// Process scans on a churning table: the share of scans that fall back to the whole-table `ps`
// (losing the exact start times) while the host starts processes at a steady rate. Each churn
// cycle forks a child that forks a grandchild and exits at once, so half of the new processes
// are orphans reparented while the scans read, and every one of them ends within 0.2 s.
//
// Run (preset `bench`):
//   cmake --preset bench && cmake --build build-bench --target observation_churn_bench &&
//   build-bench/bench/observation_churn_bench [scans, default 1000] [starts per second, default 200]
//
// The whole-table `ps` runs are counted by a `ps` of the bench's own, first on PATH, that notes
// its columns and runs /bin/ps; the deferred-process readings run /bin/ps by path and are not
// counted. The native observations' own failures are tallied by site in a second round.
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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "process_scan/macos_observation.hpp"
#include "process_scan/scan_observation.hpp"

namespace {

namespace fs = std::filesystem;

// Forks `rate` processes a second until `stop`: a child that forks a sleeping grandchild and
// exits. Returns the number of processes started.
long churn(double rate, const std::atomic<bool>& stop) {
  char arg0[] = "sleep";
  char arg1[] = "0.2";
  char* argv[] = {arg0, arg1, nullptr};
  const auto period = std::chrono::nanoseconds(static_cast<long long>(2e9 / rate));
  auto next = std::chrono::steady_clock::now();
  long started = 0;
  while (!stop.load()) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::fork() == 0) {
        ::execv("/bin/sleep", argv);
        ::_exit(127);
      }
      ::_exit(0);
    }
    if (child > 0) {
      int status = 0;
      ::waitpid(child, &status, 0);
      started += 2;
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  return started;
}

long lines_of(const fs::path& file) {
  std::ifstream in(file);
  return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
}

std::map<std::string, long> columns_of(const fs::path& file) {
  std::map<std::string, long> seen;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) ++seen[line];
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  const long scans = argc > 1 ? std::atol(argv[1]) : 1000;
  const double rate = argc > 2 ? std::atof(argv[2]) : 200;
  if (scans < 1 || rate <= 0) {
    std::fprintf(stderr, "usage: %s [scans] [starts per second]\n", argv[0]);
    return 2;
  }

  const fs::path work = fs::temp_directory_path() / ("velmora-churn-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path counted = work / "ps-runs";
  {
    std::ofstream ps(work / "ps");
    ps << "#!/bin/sh\nprintf '%s\\n' \"$2\" >>'" << counted.string() << "'\nexec /bin/ps \"$@\"\n";
  }
  fs::permissions(work / "ps", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (work.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

  std::atomic<bool> stop = false;
  long started = 0;
  std::thread churner([&] { started = churn(rate, stop); });
  const auto began = std::chrono::steady_clock::now();

  long fell_back = 0;
  long failed = 0;
  std::vector<double> millis;
  for (long i = 0; i < scans; ++i) {
    const long before = lines_of(counted);
    const auto t0 = std::chrono::steady_clock::now();
    auto observed = velmora::process_scan::observe_processes_for_scan();
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!observed) ++failed;
    if (lines_of(counted) != before) ++fell_back;
  }

  std::map<std::string, long> sites;
  long observations = 0;
  for (long i = 0; i < scans; ++i, ++observations) {
    auto observed = velmora::process_scan::macos_observation::collect();
    if (!observed) ++sites[observed.error().text()];
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  stop = true;
  churner.join();

  std::sort(millis.begin(), millis.end());
  const auto at = [&](double q) {
    return millis[static_cast<std::size_t>(q * static_cast<double>(millis.size() - 1))];
  };
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("churn: %.0f process starts/s (asked %.0f), load average %.2f %.2f %.2f\n",
              static_cast<double>(started) / seconds, rate, load[0], load[1], load[2]);
  std::printf("scans: %ld, fell back to the whole-table ps: %ld (%.2f %%), failed: %ld\n", scans, fell_back,
              100.0 * static_cast<double>(fell_back) / static_cast<double>(scans), failed);
  std::printf("scan time: median %.1f ms, p90 %.1f ms, max %.1f ms\n", at(0.5), at(0.9), millis.back());
  for (const auto& [columns, count] : columns_of(counted))
    std::printf("  ps -axo %s: %ld runs\n", columns.c_str(), count);
  long refused = 0;
  for (const auto& [site, count] : sites) refused += count;
  std::printf("native observations: %ld, refused: %ld (%.2f %%)\n", observations, refused,
              100.0 * static_cast<double>(refused) / static_cast<double>(observations));
  for (const auto& [site, count] : sites) std::printf("  %s: %ld\n", site.c_str(), count);
  fs::remove_all(work);
  return 0;
}
