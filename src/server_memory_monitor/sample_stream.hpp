#pragma once
// The pacing of a memory monitor's heap samples: the bound performance-data source of one JVM
// with the instant its next sample is due, the process-wide termination flag the monitor's
// SIGTERM/SIGINT handler sets, and the wait that ends early for that flag or a changed parent.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "error/result.hpp"
#include "server_memory_monitor/perfdata.hpp"

namespace velmora::server_memory_monitor {

// Set by the signal handler (release), read by the monitor (acquire).
extern std::atomic<bool> TERMINATION_REQUESTED;

inline constexpr std::chrono::seconds kSampleCadence{5};
inline constexpr std::chrono::milliseconds kSampleWaitStep{100};

struct GcSampleStream {
  perfdata::PerfDataSource source;
  std::chrono::steady_clock::time_point next_sample_at;
  // The wait after each read (5 s; tests pass less).
  std::chrono::steady_clock::duration cadence = kSampleCadence;

  // The source of `pid`; the first sample is due at once.
  static Result<GcSampleStream> open(std::uint32_t pid);
};

// True once `next_sample_at` has come; false as soon as termination is requested or the
// engine's parent is no longer `expected_parent_pid`. Sleeps in steps of at most 100 ms.
bool wait_for_heap_sample(std::chrono::steady_clock::time_point next_sample_at, std::uint32_t expected_parent_pid);

}  // namespace velmora::server_memory_monitor
