#pragma once
// Learned build heap floors: for each exact build memory profile, the smallest Java heap in MiB
// that its builds need, learned only from Java heap out-of-memory failures. One per-user store
// ("build-memory-tuning.json", schema "build_memory_tuning.v1") in the private state directory,
// changed only inside the locked update envelope (state_files.hpp) and read lock-free as a
// published snapshot. A floor never decreases; the store keeps at most 4096 profiles and
// 4 MiB, evicting the oldest recording first. A store that cannot be decoded is never
// rewritten. Every operation fails with a plain message.
//
// The default store lies under the home directory the account database gives for the effective
// user (not HOME); tests and callers with their own location construct the repository on an
// explicit path.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "build_memory_tuning/failure_kind.hpp"
#include "build_memory_tuning/operating_peaks.hpp"
#include "build_memory_tuning/profile_key.hpp"
#include "build_memory_tuning/state_files.hpp"
#include "error/result.hpp"

namespace velmora::build_memory_tuning {

inline constexpr std::string_view kTuningSchemaVersion = "build_memory_tuning.v1";
inline constexpr std::string_view kTuningStoreLabel = "build-memory tuning store";

struct LearnedBuildMemoryProfile {
  BuildMemoryProfileKey key;
  std::uint64_t learned_floor_mebibytes = 0;  // 256..131072
  std::uint64_t heap_oom_count = 0;           // at least 1
  std::uint64_t updated_at_unix_ms = 0;
  bool operator==(const LearnedBuildMemoryProfile&) const = default;
};

struct BuildMemoryTuningSnapshot {
  std::string schema_version{kTuningSchemaVersion};
  std::vector<LearnedBuildMemoryProfile> profiles;

  // The schema, each profile (key, floor range, count, no repeated key) and at most 4096.
  Status validate() const;
};

// Absent bytes are the empty store; otherwise one strict document (unknown fields refused;
// a snapshot or profile may also be a positional array) that must validate.
Result<BuildMemoryTuningSnapshot> decode_tuning_snapshot(const std::optional<std::string>& bytes);

// The pretty form written to the store, ended by one "\n".
Result<std::string> encode_tuning_snapshot(const BuildMemoryTuningSnapshot& snapshot);

// The floor of the profile with exactly this key in published store bytes, or absent.
Result<std::optional<std::uint64_t>> learned_floor_from_published_bytes(const BuildMemoryProfileKey& key,
                                                                        const std::optional<std::string>& bytes);

// The floor after a heap failure at `attempted` MiB under the ceiling: the attempted heap grown
// by max(ceil(A / 4), 1024), rounded up to a multiple of 256, at most the ceiling.
Result<std::uint64_t> next_heap_floor(std::uint64_t attempted_mebibytes, std::uint64_t ceiling_mebibytes);

class BuildMemoryTuningRepository {
 public:
  // The store at an explicit path; its lock is waited for at most `lock_wait_limit`.
  explicit BuildMemoryTuningRepository(std::filesystem::path store_path,
                                       std::chrono::milliseconds lock_wait_limit = kTuningLockWaitLimit)
      : store_path_(std::move(store_path)), lock_wait_limit_(lock_wait_limit) {}

  // "{account home}/Library/Application Support/Velmora/build-memory-tuning.json"; creates nothing.
  static Result<BuildMemoryTuningRepository> at_default_path();

  const std::filesystem::path& store_path() const noexcept { return store_path_; }

  // The learned floor of the profile, read lock-free; absent when nothing was learned.
  Result<std::optional<std::uint64_t>> learned_floor(const BuildMemoryProfileKey& key) const;

  // Records a Java heap failure of a build that ran with `attempted` MiB while `ceiling` MiB was
  // the safe host ceiling, and returns the profile's floor afterwards. Only HeapSpace and
  // GcOverhead are recorded; a heap at or above the ceiling is refused before any file is
  // touched. Waits for the store's lock within the repository's limit.
  Result<std::uint64_t> record_heap_oom(const BuildMemoryProfileKey& key, std::uint64_t attempted_mebibytes,
                                        std::uint64_t ceiling_mebibytes, BuildMemoryFailureKind kind) const;

  // Records the peak of a clean incremental build in the operating-peak store beside this store
  // (operating_peaks.hpp) and returns the key's estimate. The lock is not waited for.
  Result<BuildOperatingPeakEstimate> record_clean_incremental_operating_peak(const BuildOperatingPeakKey& key,
                                                                             std::uint64_t observed_mebibytes) const;

  // Removes every operating-peak record of the key's history (all buckets); the number removed.
  Result<std::uint64_t> invalidate_operating_peak_history(const BuildOperatingPeakKey& key) const;

 private:
  std::filesystem::path store_path_;
  std::chrono::milliseconds lock_wait_limit_;
};

}  // namespace velmora::build_memory_tuning
