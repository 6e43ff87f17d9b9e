#pragma once
// One heap and garbage-collection sample of a server JVM, as its performance data shows it.
// The decoder (server_memory_monitor/perfdata_format.hpp) makes them; a launch records them.

#include <cstdint>
#include <optional>

namespace velmora::server_memory_tuning {

struct GcSample {
  std::optional<std::uint64_t> young_gc_count;
  std::optional<std::uint64_t> full_gc_count;
  std::optional<std::uint64_t> gc_time_ms;
  std::uint64_t heap_used_bytes = 0;       // eden + survivors + old, used
  std::uint64_t heap_committed_bytes = 0;  // the same spaces, capacity
  std::uint64_t survivor_used_bytes = 0;
  std::uint64_t survivor_committed_bytes = 0;
  std::uint64_t eden_used_bytes = 0;
  std::uint64_t eden_committed_bytes = 0;
  std::uint64_t old_used_bytes = 0;
  std::uint64_t old_committed_bytes = 0;

  friend bool operator==(const GcSample&, const GcSample&) = default;
};

}  // namespace velmora::server_memory_tuning
