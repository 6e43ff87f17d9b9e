#pragma once
// The builder's write attestation as the engine reads it: every frame the builder sends over its
// private socket is checked for identity, sequence, pid and bounds and applied to one shared
// state, which accounts the builder's own and foreign protected writes of the armed window. The
// first violation ends the channel for good; there is no resynchronisation.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "digest/sha256_hasher.hpp"
#include "error/result.hpp"
#include "jps_memory/heap_telemetry.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_watch/preload_capture.hpp"
#include "jps_watch/protected_events.hpp"

namespace velmora::headless_jps {

enum class GenerationWindowPurpose { Active, Maintenance, Preload };

// "active" and "maintenance" exactly; the preload purpose has no wire name.
std::optional<GenerationWindowPurpose> generation_window_purpose_from_wire_name(std::string_view name);
std::optional<std::string_view> generation_window_purpose_wire_name(GenerationWindowPurpose purpose);

inline constexpr std::string_view kAttestationProtocolVersion = "buildmain-terminal-hook.v8";
inline constexpr std::uint64_t kAttestationPacketBound = 1'500'000;
inline constexpr std::uint64_t kAttestationByteBound = 268'435'456;
inline constexpr std::uint64_t kAttestationEventPacketBound = 1'000'000;
inline constexpr std::uint32_t kAttestationOwnEventFlag = 0x80000;

// The one resident-memory probe that may await the builder's MEMORY reply.
struct PendingMemoryProbe {
  enum class Answer { Awaiting, Unavailable, Bytes };
  std::string nonce;  // canonical lower-case UUID
  bool active_window = false;
  Answer answer = Answer::Awaiting;
  std::uint64_t bytes = 0;
};

struct AttestationState {
  std::optional<full_build_memory::HeapTelemetry> heap_telemetry;
  std::optional<std::uint64_t> final_count;
  std::optional<std::uint64_t> bound_max_event_id;
  std::optional<std::uint64_t> bound_max_protected_event_id;
  std::optional<path_root_index::PathRootIndex> source_roots;
  std::optional<std::string> final_digest;
  std::optional<std::string> failure;
  std::optional<std::uint32_t> child_pid;
  std::optional<std::uint32_t> observed_pid;
  std::uint64_t bound_value = 0;
  std::optional<GenerationWindowPurpose> bound_purpose;
  std::uint64_t acknowledged_bound = 0;
  std::optional<GenerationWindowPurpose> acknowledged_purpose;
  std::uint64_t final_bound = 0;
  std::optional<GenerationWindowPurpose> final_purpose;
  std::uint64_t next_sequence = 1;
  std::uint64_t packet_count = 0;
  std::uint64_t byte_count = 0;
  std::uint64_t event_packet_count = 0;
  std::uint64_t max_event_id = 0;
  std::uint64_t max_protected_event_id = 0;
  digest::Sha256Hasher event_digest;
  ProtectedEventMap own_events;
  ProtectedEventMap mark_external_events;
  ProtectedEventMap ignore_events;
  bool hello_seen = false;
  bool preloaded_seen = false;
  bool ready_seen = false;
  bool final_seen = false;
  bool heap_seen = false;
  bool source_write_seen = false;
  bool closed = false;
  std::optional<GenerationWindowPurpose> armed_purpose;
  std::optional<GenerationWindowPurpose> ready_purpose;
  std::optional<PendingMemoryProbe> pending_memory_probe;
  // Present once a preload phase was configured; the receipt once the watcher proved it.
  std::optional<PreloadCapture> preload_capture;
  std::optional<NativePreloadReceipt> preload_receipt;
};

// Preload and ordinary event packets share one bound.
std::uint64_t cumulative_event_packets(const AttestationState& state);

// Whether the state lets a resident probe run: the dormant window before ARM, or the active one
// after READY and before the builder announced its bound.
bool permits_memory_probe(const AttestationState& state, bool active_window);

// The state and its condition variable; every change is followed by a broadcast.
struct SharedAttestation {
  std::mutex lock;
  std::condition_variable changed;
  AttestationState state;
  // Stopped once the builder's terminal bound is recorded: a wait elsewhere (the broker's
  // supervision of the controller's lines) ends at once to acknowledge it.
  std::stop_source bound_recorded;
};

struct AttestationIdentity {
  std::string nonce;
  std::string session;
  std::string generation;
};

// The reader thread's body: reads frames from the descriptor (which it closes) until an orderly
// end of stream or the first failure, which it records in the state.
void read_attestation_packets(int socket, const std::filesystem::path& project_root,
                              const std::vector<std::filesystem::path>& protected_roots,
                              const AttestationIdentity& identity, SharedAttestation& shared);

Status validate_attestation_flags(std::uint32_t flags);
Result<std::filesystem::path> decode_relative_attestation_path(const std::filesystem::path& project_root,
                                                               std::string_view bytes);

}  // namespace velmora::headless_jps
