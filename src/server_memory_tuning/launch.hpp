#pragma once
// The heap telemetry of one exact server launch as it accumulates from samples, and its
// completed record. Pure: no I/O.

#include <cstdint>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "server_memory_tuning/gc_sample.hpp"
#include "server_memory_tuning/records.hpp"

namespace velmora::server_memory_tuning {

class ServerMemoryLaunch {
 public:
  // Fails with the key, identity and launch id rules of the store, "server-memory launch Xmx
  // must be greater than zero" or "server-memory launch Xmx ({}) cannot be below Xms ({})".
  static Result<ServerMemoryLaunch> create(ServerMemoryProfileKey key, std::string launch_id,
                                           ExactProcessIdentity process, std::uint64_t started_at_unix_ms,
                                           std::uint64_t configured_xmx_bytes, std::uint64_t configured_xms_bytes);

  // Accepts the sample taken at `at_unix_ms` or refuses it, leaving the launch unchanged.
  Status record_sample(std::uint64_t at_unix_ms, const GcSample& sample);
  // The launch as if it ended at `finished_at_unix_ms` with `outcome`, validated.
  Result<CompletedServerMemoryLaunch> snapshot(std::uint64_t finished_at_unix_ms, LaunchOutcome outcome) const;

  const ServerMemoryProfileKey& key() const noexcept { return key_; }
  const std::string& launch_id() const noexcept { return launch_id_; }
  const ExactProcessIdentity& process() const noexcept { return process_; }
  std::uint64_t started_at_unix_ms() const noexcept { return started_at_unix_ms_; }
  void set_started_at_unix_ms(std::uint64_t at) noexcept { started_at_unix_ms_ = at; }
  std::uint64_t configured_xmx_bytes() const noexcept { return configured_xmx_bytes_; }
  std::uint64_t configured_xms_bytes() const noexcept { return configured_xms_bytes_; }
  std::uint32_t sample_count() const noexcept { return sample_count_; }

 private:
  ServerMemoryLaunch() = default;

  ServerMemoryProfileKey key_;
  std::string launch_id_;
  ExactProcessIdentity process_;
  std::uint64_t started_at_unix_ms_ = 0;
  std::uint64_t configured_xmx_bytes_ = 0;
  std::uint64_t configured_xms_bytes_ = 0;
  std::optional<std::uint64_t> first_sample_at_unix_ms_;
  std::optional<std::uint64_t> last_sample_at_unix_ms_;
  std::optional<std::uint64_t> last_young_gc_count_;
  std::optional<std::uint64_t> last_full_gc_count_;
  std::uint32_t sample_count_ = 0;
  std::uint32_t gc_counter_discontinuities_ = 0;
  std::uint64_t peak_heap_used_bytes_ = 0;
  std::uint64_t peak_heap_capacity_bytes_ = 0;
  std::uint64_t peak_post_full_gc_heap_used_bytes_ = 0;
  std::uint64_t young_gc_events_observed_ = 0;
  std::uint64_t full_gc_events_observed_ = 0;
  std::uint16_t peak_heap_utilization_per_mille_ = 0;
};

// Folds one sample's collection count into a launch's counters: a count below the last one is a
// discontinuity (no events), a higher one adds the difference. True when the count advanced
// past a known last count.
bool update_gc_counter(std::optional<std::uint64_t> value, std::optional<std::uint64_t>& last, std::uint64_t& events,
                       std::uint32_t& discontinuities);

}  // namespace velmora::server_memory_tuning
