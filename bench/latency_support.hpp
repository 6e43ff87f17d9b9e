#pragma once
// What the benchmarks that time a log reader against `tail -f` share: the clock the lines are
// stamped with, the host's load, small files, and the summary of a set of latencies.

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// A benchmark's fatal error: named by the program, and through std::exit so its scratch goes too.
[[noreturn]] inline void fail(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

// CLOCK_MONOTONIC in nanoseconds: the stamp a line is written with.
inline std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The one-minute load average, as a number for a figure's line.
inline double one_minute_load() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// The 1, 5 and 15 minute load averages.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Summary {
  double median_ms = 0, p90_ms = 0, max_ms = 0;
  std::size_t count = 0;
};

inline Summary summarize(std::vector<double> ms) {
  Summary s;
  s.count = ms.size();
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  s.median_ms = ms[(ms.size() - 1) / 2];
  s.p90_ms = ms[std::min(ms.size() - 1, static_cast<std::size_t>(static_cast<double>(ms.size()) * 0.9))];
  s.max_ms = ms.back();
  return s;
}

}  // namespace bench
