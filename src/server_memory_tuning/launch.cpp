/*
 * Accumulates the samples of one server launch into peaks and collection counts. create checks the
 * identity and heap bounds, record_sample folds samples in by time, and snapshot copies the
 * running state into a completed record. Garbage-collection counts are cumulative in the samples,
 * so update_gc_counter turns them into events observed between readings.
 */
#include "server_memory_tuning/launch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "numeric/saturating.hpp"

namespace velmora::server_memory_tuning {

namespace {

// a + b, or nothing when it overflows.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

std::optional<std::uint64_t> checked_sum(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  const auto ab = checked_add(a, b);
  return ab ? checked_add(*ab, c) : std::nullopt;
}

}  // namespace

// Checks everything before moving the arguments into the launch. Xms may equal Xmx, and an Xms of
// 0 passes, but Xmx may not be 0.
Result<ServerMemoryLaunch> ServerMemoryLaunch::create(ServerMemoryProfileKey key, std::string launch_id,
                                                      ExactProcessIdentity process, std::uint64_t started_at_unix_ms,
                                                      std::uint64_t configured_xmx_bytes,
                                                      std::uint64_t configured_xms_bytes) {
  TRY(key.validate());
  TRY(process.validate());
  if (!is_exact_text(launch_id)) {
    return VelmoraError::message("server-memory profile launch id must be non-empty exact text");
  }
  if (configured_xmx_bytes == 0) return VelmoraError::message("server-memory launch Xmx must be greater than zero");
  if (configured_xmx_bytes < configured_xms_bytes) {
    return VelmoraError::message(fmt::format("server-memory launch Xmx ({}) cannot be below Xms ({})",
                                             configured_xmx_bytes, configured_xms_bytes));
  }
  ServerMemoryLaunch launch;
  launch.key_ = std::move(key);
  launch.launch_id_ = std::move(launch_id);
  launch.process_ = std::move(process);
  launch.started_at_unix_ms_ = started_at_unix_ms;
  launch.configured_xmx_bytes_ = configured_xmx_bytes;
  launch.configured_xms_bytes_ = configured_xms_bytes;
  return launch;
}

// All refusals come before the first change to a member, so a rejected sample leaves the launch as
// it was. Two samples may share a timestamp; only an earlier one is refused.
Status ServerMemoryLaunch::record_sample(std::uint64_t at, const GcSample& sample) {
  if (at < started_at_unix_ms_) return VelmoraError::message("server-memory sample predates its launch");
  if (last_sample_at_unix_ms_ && at < *last_sample_at_unix_ms_) {
    return VelmoraError::message("server-memory samples must be recorded in timestamp order");
  }
  if (sample.heap_used_bytes > sample.heap_committed_bytes) {
    return VelmoraError::message("server-memory sample used heap exceeds committed capacity");
  }
  if (sample.heap_committed_bytes > configured_xmx_bytes_) {
    return VelmoraError::message("server-memory sample committed heap exceeds the exact launch Xmx");
  }
  const auto used = checked_sum(sample.survivor_used_bytes, sample.eden_used_bytes, sample.old_used_bytes);
  const auto committed =
      checked_sum(sample.survivor_committed_bytes, sample.eden_committed_bytes, sample.old_committed_bytes);
  // checked_sum gives nullopt on overflow, which is unequal to any total, so overflowing
  // components are refused here as well.
  if (used != sample.heap_used_bytes || committed != sample.heap_committed_bytes) {
    return VelmoraError::message("server-memory sample generation components do not match heap totals");
  }
  if (sample_count_ != std::numeric_limits<std::uint32_t>::max()) ++sample_count_;
  if (!first_sample_at_unix_ms_) first_sample_at_unix_ms_ = at;
  last_sample_at_unix_ms_ = at;
  peak_heap_used_bytes_ = std::max(peak_heap_used_bytes_, sample.heap_used_bytes);
  peak_heap_capacity_bytes_ = std::max(peak_heap_capacity_bytes_, sample.heap_committed_bytes);
  // Avoids a division by zero. Used heap cannot exceed committed heap at this point, so a skipped
  // sample has no used heap either.
  if (sample.heap_committed_bytes != 0) {
    // The ratio is in thousandths, rounded down: 300 MiB used of 400 MiB committed gives 750. The
    // cap of 1000 makes the cast to 16 bits lossless.
    const std::uint64_t ratio = std::min<std::uint64_t>(
        numeric::saturating_mul(sample.heap_used_bytes, 1000) / sample.heap_committed_bytes, 1000);
    peak_heap_utilization_per_mille_ = std::max(peak_heap_utilization_per_mille_, static_cast<std::uint16_t>(ratio));
  }
  update_gc_counter(sample.young_gc_count, last_young_gc_count_, young_gc_events_observed_,
                    gc_counter_discontinuities_);
  // The heap peak after a full collection takes in a sample only if the full count rose since the
  // last known reading. The young counter's result is not needed, and both counters share one
  // discontinuity total.
  if (update_gc_counter(sample.full_gc_count, last_full_gc_count_, full_gc_events_observed_,
                        gc_counter_discontinuities_)) {
    peak_post_full_gc_heap_used_bytes_ = std::max(peak_post_full_gc_heap_used_bytes_, sample.heap_used_bytes);
  }
  return ok();
}

// Changes nothing in the launch, so sampling can go on after a snapshot. Finishing at the same
// instant as the last sample is allowed.
Result<CompletedServerMemoryLaunch> ServerMemoryLaunch::snapshot(std::uint64_t finished_at_unix_ms,
                                                                 LaunchOutcome outcome) const {
  if (finished_at_unix_ms < started_at_unix_ms_ ||
      (last_sample_at_unix_ms_ && finished_at_unix_ms < *last_sample_at_unix_ms_)) {
    return VelmoraError::message("server-memory launch completion timestamp is out of order");
  }
  CompletedServerMemoryLaunch completed{
      .key = key_,
      .launch_id = launch_id_,
      .process = process_,
      .started_at_unix_ms = started_at_unix_ms_,
      .finished_at_unix_ms = finished_at_unix_ms,
      .configured_xmx_bytes = configured_xmx_bytes_,
      .configured_xms_bytes = configured_xms_bytes_,
      .sample_count = sample_count_,
      .first_sample_at_unix_ms = first_sample_at_unix_ms_,
      .last_sample_at_unix_ms = last_sample_at_unix_ms_,
      .peak_heap_used_bytes = peak_heap_used_bytes_,
      .peak_heap_capacity_bytes = peak_heap_capacity_bytes_,
      .peak_heap_utilization_per_mille = peak_heap_utilization_per_mille_,
      .peak_post_full_gc_heap_used_bytes = peak_post_full_gc_heap_used_bytes_,
      .young_gc_events_observed = young_gc_events_observed_,
      .full_gc_events_observed = full_gc_events_observed_,
      .gc_counter_discontinuities = gc_counter_discontinuities_,
      .outcome = outcome,
  };
  // The assembled record must also pass its own validation before it is returned.
  TRY(completed.validate());
  return completed;
}

// The first reading only sets a baseline, since earlier collections were not observed. Readings 5,
// 8, 2, 4 add 3 events, then one discontinuity, then 2 events, for a total of 5. Returns true only
// when the count rose.
bool update_gc_counter(std::optional<std::uint64_t> value, std::optional<std::uint64_t>& last, std::uint64_t& events,
                       std::uint32_t& discontinuities) {
  // A missing reading keeps the old baseline, so the next one still counts the events in between.
  if (!value) return false;
  bool advanced = false;
  if (last) {
    if (*value < *last) {
      if (discontinuities != std::numeric_limits<std::uint32_t>::max()) ++discontinuities;
    } else {
      events = numeric::saturating_add(events, *value - *last);
      advanced = *value > *last;
    }
  }
  // Updated after a drop too, so that counting resumes from the lower value.
  last = value;
  return advanced;
}

}  // namespace velmora::server_memory_tuning
