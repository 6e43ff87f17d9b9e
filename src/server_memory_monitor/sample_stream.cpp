/*
 * Binds a JVM's data source to a first due time, then paces reads by polling the termination flag,
 * the parent process and the clock between short sleeps.
 */
#include "server_memory_monitor/sample_stream.hpp"

#include <unistd.h>

#include <algorithm>

#include "rt/wait.hpp"

namespace velmora::server_memory_monitor {

std::atomic<bool> TERMINATION_REQUESTED{false};

Result<GcSampleStream> GcSampleStream::open(std::uint32_t pid) {
  return GcSampleStream{TRY(perfdata::PerfDataSource::for_pid(pid)), std::chrono::steady_clock::now(), kSampleCadence};
}

bool wait_for_heap_sample(std::chrono::steady_clock::time_point next_sample_at, std::uint32_t expected_parent_pid) {
  if (TERMINATION_REQUESTED.load(std::memory_order_acquire)) return false;
  for (;;) {
    const pid_t parent = ::getppid();
    // Tested before the clock, so a changed parent ends the wait even when a sample is already
    // due.
    if (parent < 1 || static_cast<std::uint32_t>(parent) != expected_parent_pid) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_sample_at) return true;
    // With 250 ms left, the planned steps are 100, 100 and 50 ms.
    const auto step = std::min<std::chrono::steady_clock::duration>(next_sample_at - now, kSampleWaitStep);
    (void)rt::sleep_until(rt::Deadline::after(step, now), rt::Interrupt::none());
    if (TERMINATION_REQUESTED.load(std::memory_order_acquire)) return false;
  }
}

}  // namespace velmora::server_memory_monitor
