/*
 * Accepts a heap record only when its seven text fields all parse as numbers and the numbers agree
 * with one another.
 */
#include "jps_memory/heap_telemetry.hpp"

#include <array>

#include "text/decimal.hpp"

namespace velmora::headless_jps::full_build_memory {
namespace {

// 2^37 bytes, which is 128 GiB; a larger maximum is taken as implausible.
constexpr std::uint64_t kLargestTelemetryHeapBytes = std::uint64_t{1} << 37;

}  // namespace

std::optional<HeapTelemetry> HeapTelemetry::parse(std::span<const std::string_view> fields) {
  if (fields.size() != 7) return std::nullopt;
  std::array<std::uint64_t, 7> v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto value = text::parse_decimal<std::uint64_t>(fields[i], text::PlusSign::accepted);
    if (!value) return std::nullopt;
    v[i] = *value;
  }
  // Filled by position, so the struct's field order is also the record's field order.
  const HeapTelemetry t{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
  // A post-GC peak needs a collection: with no GC events it must be 0.
  const bool plausible =
      t.max_heap_bytes >= 1 && t.max_heap_bytes <= kLargestTelemetryHeapBytes && t.sampled_peak_used_bytes >= 1 &&
      t.sampled_peak_used_bytes <= t.max_heap_bytes && t.observed_post_gc_peak_bytes <= t.sampled_peak_used_bytes &&
      (t.gc_events > 0 || t.observed_post_gc_peak_bytes == 0) && t.lifetime_millis > 0 && t.samples > 0;
  if (!plausible) return std::nullopt;
  return t;
}

}  // namespace velmora::headless_jps::full_build_memory
