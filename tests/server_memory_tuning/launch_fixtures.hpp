/*
 * Builds a profile key and a finished launch whose times, samples and sizes agree with each other,
 * so that a test has to state only the values it cares about.
 */
#pragma once
// Valid keys and launches for the tuning store's tests.

#include <string>

#include "server_memory_tuning/records.hpp"

namespace velmora::testing {

inline server_memory_tuning::ServerMemoryProfileKey profile_key(const std::string& application = "Server",
                                                                const std::string& regime = "jdk:/jdk:abc") {
  return {"/work/project", application, "dev", regime};
}

// A launch with `samples` samples between started+1000 and started+1000+span, peak `peak`.
inline server_memory_tuning::CompletedServerMemoryLaunch completed_launch(
    const std::string& id, std::uint64_t finished, std::uint64_t peak = 2'000'000'000,
    server_memory_tuning::LaunchOutcome outcome = server_memory_tuning::LaunchOutcome::succeeded,
    std::uint32_t samples = 6, std::uint64_t span = 30'000) {
  // The times are laid out backwards from `finished`: with the default span the launch starts
  // 32,000 ms earlier, samples run from 1,000 to 31,000 ms after the start, and the last comes
  // 1,000 ms before the end. The arithmetic is unsigned, so `finished` must be at least span +
  // 2000 or the start wraps round.
  server_memory_tuning::CompletedServerMemoryLaunch launch;
  launch.key = profile_key();
  launch.launch_id = id;
  launch.process = {4242, "instance-" + id};
  launch.started_at_unix_ms = finished - span - 2000;
  launch.finished_at_unix_ms = finished;
  launch.configured_xmx_bytes = 8ULL << 30;
  launch.configured_xms_bytes = 1ULL << 30;
  launch.sample_count = samples;
  // Without samples the sample times and peaks keep their defaults, as there is nothing they could
  // describe.
  if (samples > 0) {
    launch.first_sample_at_unix_ms = launch.started_at_unix_ms + 1000;
    launch.last_sample_at_unix_ms = launch.started_at_unix_ms + 1000 + span;
    launch.peak_heap_used_bytes = peak;
    launch.peak_heap_capacity_bytes = 8ULL << 30;
    // A fixed figure that doesn't follow `peak`.
    launch.peak_heap_utilization_per_mille = 300;
  }
  launch.outcome = outcome;
  return launch;
}

}  // namespace velmora::testing
