#pragma once
// The builder's own heap measurement over its lifetime, as its HEAP record carries it. Kept apart
// from the full-build assessment so the attestation reader parses it without the memory policy.
// Pure.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmora::headless_jps::full_build_memory {

struct HeapTelemetry {
  std::uint64_t max_heap_bytes = 0;
  std::uint64_t sampled_peak_used_bytes = 0;
  std::uint64_t observed_post_gc_peak_bytes = 0;
  std::uint64_t gc_events = 0;
  std::uint64_t gc_millis = 0;
  std::uint64_t lifetime_millis = 0;
  std::uint64_t samples = 0;
  bool operator==(const HeapTelemetry&) const = default;

  // Seven unsigned decimals in field order that describe a plausible heap; else none.
  static std::optional<HeapTelemetry> parse(std::span<const std::string_view> fields);
};

}  // namespace velmora::headless_jps::full_build_memory
