#pragma once
// The records of the server memory tuning store: the profile key of one server (project,
// Application, environment, JDK), the exact process of a launch, a completed launch with its
// heap telemetry, a learned profile of up to 12 launches and the whole store, with the rules
// that every record read from or written to the store must pass. JSON forms keep the fields in
// declaration order; a reader skips keys it does not know.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"

namespace velmora::server_memory_tuning {

inline constexpr std::string_view kSnapshotSchemaVersion = "server_memory_tuning.v1";
inline constexpr std::size_t kRetainedLaunchesPerProfile = 12;

// After trimming Unicode white space the text is not empty, and it holds no NUL.
bool is_exact_text(std::string_view text) noexcept;

struct ServerMemoryProfileKey {
  std::string project_root;  // canonical, absolute
  std::string application_name;
  std::string environment;
  std::string runtime_regime;  // "jdk:{canonical home}:{sha-256}"

  // The canonical root (which must be a directory and UTF-8) with the three texts unchanged,
  // validated. Fails with "failed to canonicalize server-memory project root `{}`: {}",
  // "server-memory project root `{}` is not a directory", "… is not valid UTF-8", or validate's.
  static Result<ServerMemoryProfileKey> from_existing_project(const std::filesystem::path& project_root,
                                                              std::string_view application_name,
                                                              std::string_view environment,
                                                              std::string_view runtime_regime);
  Status validate() const;

  // Field by field, each as bytes.
  friend auto operator<=>(const ServerMemoryProfileKey&, const ServerMemoryProfileKey&) = default;
};

struct ExactProcessIdentity {
  std::uint32_t pid = 0;
  std::string process_instance_id;

  static Result<ExactProcessIdentity> create(std::uint32_t pid, std::string process_instance_id);
  Status validate() const;
  friend bool operator==(const ExactProcessIdentity&, const ExactProcessIdentity&) = default;
};

enum class LaunchOutcome : std::uint8_t {
  succeeded,
  out_of_memory,
  cancelled,
  process_identity_lost,
  telemetry_unavailable
};

std::string_view outcome_name(LaunchOutcome outcome) noexcept;
// Which of two recordings of one launch wins a merge: cancelled 0, succeeded 1,
// process_identity_lost and telemetry_unavailable 2, out_of_memory 3.
int outcome_precedence(LaunchOutcome outcome) noexcept;

struct CompletedServerMemoryLaunch {
  ServerMemoryProfileKey key;
  std::string launch_id;
  ExactProcessIdentity process;
  std::uint64_t started_at_unix_ms = 0;
  std::uint64_t finished_at_unix_ms = 0;
  std::uint64_t configured_xmx_bytes = 0;
  std::uint64_t configured_xms_bytes = 0;
  std::uint32_t sample_count = 0;
  std::optional<std::uint64_t> first_sample_at_unix_ms;
  std::optional<std::uint64_t> last_sample_at_unix_ms;
  std::uint64_t peak_heap_used_bytes = 0;
  std::uint64_t peak_heap_capacity_bytes = 0;
  std::uint16_t peak_heap_utilization_per_mille = 0;
  std::uint64_t peak_post_full_gc_heap_used_bytes = 0;
  std::uint64_t young_gc_events_observed = 0;
  std::uint64_t full_gc_events_observed = 0;
  std::uint32_t gc_counter_discontinuities = 0;
  LaunchOutcome outcome = LaunchOutcome::cancelled;

  Status validate() const;
  friend bool operator==(const CompletedServerMemoryLaunch&, const CompletedServerMemoryLaunch&) = default;
};

struct LearnedServerMemoryProfile {
  ServerMemoryProfileKey key;
  std::vector<CompletedServerMemoryLaunch> launches;
  friend bool operator==(const LearnedServerMemoryProfile&, const LearnedServerMemoryProfile&) = default;
};

struct ServerMemoryTuningSnapshot {
  std::string schema_version{kSnapshotSchemaVersion};
  std::uint64_t updated_at_unix_ms = 0;
  std::vector<LearnedServerMemoryProfile> profiles;

  Status validate() const;
  friend bool operator==(const ServerMemoryTuningSnapshot&, const ServerMemoryTuningSnapshot&) = default;
};

struct ServerMemoryResetReport {
  std::uint64_t removed_profiles = 0;
  std::uint64_t removed_launches = 0;
  std::uint64_t remaining_profiles = 0;
  friend bool operator==(const ServerMemoryResetReport&, const ServerMemoryResetReport&) = default;
};

// The store file's text: indented by two spaces, one line feed at the end. A Json error when
// it cannot be written.
Result<std::string> snapshot_file_text(const ServerMemoryTuningSnapshot& snapshot);
// One whole snapshot document (not validated here).
Result<ServerMemoryTuningSnapshot> read_snapshot_text(std::string_view text);

// The JSON forms the commands print.
void to_json(nlohmann::ordered_json& out, const ServerMemoryProfileKey& key);
void to_json(nlohmann::ordered_json& out, const ServerMemoryTuningSnapshot& snapshot);
void to_json(nlohmann::ordered_json& out, const ServerMemoryResetReport& report);

}  // namespace velmora::server_memory_tuning
