#pragma once
// The builder's preload phase as the engine reduces it: a replacement builder writes into its
// private scratch ("_temp_" in its data root) while it starts, before any request. The capture
// follows the phase's records (READY, BOUND, FINAL and the event packets) in order, keeps the
// count and digest of the event packets and the multiset of the builder's own protected writes,
// and refuses any protected write that is not the builder's own inside the scratch. Its states
// only move forward; any refusal leaves it failed for good.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest/sha256_hasher.hpp"
#include "error/result.hpp"
#include "jps_records/status_records.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_watch/protected_events.hpp"

namespace velmora::headless_jps {

// The writer a preload's evidence is bound to: the phase, the channel's session and generation
// and the builder's pid.
struct PreloadWriterIdentity {
  std::string phase;
  std::string session;
  std::string generation;
  std::uint32_t pid = 0;
  bool operator==(const PreloadWriterIdentity&) const = default;
};

// What the builder attested of one complete phase.
struct CollectedPreloadEvents {
  std::string phase;
  std::filesystem::path scratch;
  std::uint64_t phase_bound = 0;
  ProtectedEventMap events;
};

// The watcher's proof of one phase.
struct NativePreloadReceipt {
  PreloadWriterIdentity identity;
  std::uint64_t phase_bound = 0;
  bool matches(const PreloadWriterIdentity& writer, std::uint64_t bound) const {
    return identity == writer && phase_bound == bound;
  }
};

// A decimal event id or bound from 1 to 2^64 - 2, in canonical form.
Result<std::uint64_t> durable_id(std::string_view text);

// A 36-character lower-case UUID with its dashes at 8, 13, 18 and 23.
bool is_canonical_preload_phase(std::string_view text);

class PreloadCapture {
 public:
  enum class State { Configured, Armed, Ready, GoSent, BoundAnnounced, BoundAcknowledged, Final, EvidenceTaken, Failed };

  static Result<PreloadCapture> create(std::string phase, const std::filesystem::path& project_root,
                                       const std::filesystem::path& scratch);

  Status mark_arm();
  // From `expected` (with `expected_value` where the state carries the bound) to `next`.
  Status transition(State expected, std::uint64_t expected_value, State next, std::uint64_t next_value);
  Status acknowledge_bound(std::uint64_t bound);
  // One PRELOAD_ record: its framed body and its tab-separated fields (0-5 the envelope, 6 the
  // kind, 7 the phase).
  Status reduce(std::string_view body, const std::vector<std::string_view>& fields,
                const std::filesystem::path& project_root, const path_root_index::PathRootIndex& protected_roots);
  // Only from final; the events are moved out.
  Result<CollectedPreloadEvents> take_evidence();

  State state() const noexcept { return state_; }
  std::uint64_t value() const noexcept { return value_; }
  const std::string& phase() const noexcept { return phase_; }
  const std::filesystem::path& scratch() const noexcept { return scratch_; }
  std::uint64_t event_count() const noexcept { return event_count_; }

 private:
  PreloadCapture() = default;
  Status fail(std::string text);
  Status reduce_event(std::string_view body, const std::vector<std::string_view>& fields,
                      const std::filesystem::path& project_root, const path_root_index::PathRootIndex& protected_roots);

  State state_ = State::Configured;
  std::uint64_t value_ = 0;
  std::string phase_;
  std::filesystem::path scratch_;
  std::uint64_t event_count_ = 0;
  std::uint64_t path_bytes_ = 0;
  digest::Sha256Hasher digest_;
  std::uint64_t greatest_protected_event_id_ = 0;
  ProtectedEventMap events_;
};

// The broker's identity as the preload identity, only while it preloads a replacement.
std::optional<HeadlessJpsIdentity> visible_preload_identity(HeadlessJpsPhase phase, HeadlessJpsIdentity identity);

}  // namespace velmora::headless_jps
