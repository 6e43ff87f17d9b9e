#pragma once
// The build operating peaks: for each key (profile, compiler generation, scope parameters, full
// build claim and size class of the change), the highest memory peak observed in clean
// incremental builds, and the operating estimate derived from it, which a later warm build of the
// same shape is expected to need and which never exceeds the full claim. One owner-only per-user
// store beside the learned heap floors ("build_operating_peaks.v1"), changed only by a read,
// modify and compare-replace under its lock, taken without waiting: a held lock fails the
// operation at once. At most 4096 records and 4 MiB; the oldest observation is evicted first.
// An invalid store is never rewritten. Failures are plain messages.
//
// The repository operations that use this store are members of BuildMemoryTuningRepository
// (heap_floors.hpp); the build broker reaches them only through its history worker.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_memory_tuning/profile_key.hpp"
#include "error/result.hpp"

namespace velmora::build_memory_tuning {

inline constexpr std::string_view kOperatingPeakSchemaVersion = "build_operating_peaks.v1";
inline constexpr std::string_view kOperatingPeakStoreLabel = "build operating-peak store";

// How much of the project a build touched, by its count of changed source paths.
enum class BuildOperatingPeakChangeBucket : std::uint8_t {
  Zero,                                     // 0
  OneToEight,                               // 1-8
  NineToThirtyTwo,                          // 9-32
  ThirtyThreeToOneHundredTwentyEight,       // 33-128
  OneHundredTwentyNineToFiveHundredTwelve,  // 129-512
  MoreThanFiveHundredTwelve,                // more than 512
};

struct BuildOperatingPeakKey {
  BuildMemoryProfileKey profile;
  std::string generation_fingerprint;       // 64 lower-case hex digits
  std::string scope_parameter_fingerprint;  // 64 lower-case hex digits
  std::uint64_t full_peak_mebibytes = 0;    // not zero
  BuildOperatingPeakChangeBucket changed_path_bucket = BuildOperatingPeakChangeBucket::Zero;

  // Field by field: profile, fingerprints as bytes, full claim, bucket in variant order.
  auto operator<=>(const BuildOperatingPeakKey&) const = default;
  bool operator==(const BuildOperatingPeakKey&) const = default;

  Status validate() const;
  // Equal in every field but the bucket.
  bool has_same_history_identity(const BuildOperatingPeakKey& other) const;
};

struct BuildOperatingPeakEstimate {
  std::uint64_t observed_max_mebibytes = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t operating_peak_mebibytes = 0;
  bool operator==(const BuildOperatingPeakEstimate&) const = default;
};

struct LearnedBuildOperatingPeak {
  BuildOperatingPeakKey key;
  std::uint64_t observed_max_mebibytes = 0;  // not zero
  std::uint64_t sample_count = 0;            // not zero; saturates
  std::uint64_t updated_at_unix_ms = 0;
  bool operator==(const LearnedBuildOperatingPeak&) const = default;

  Status validate() const;
  // min(full claim, max(O, 2048) + max(ceil(O / 4), 1024)), the sum saturating.
  Result<BuildOperatingPeakEstimate> estimate() const;
};

struct BuildOperatingPeakSnapshot {
  std::string schema_version{kOperatingPeakSchemaVersion};
  std::vector<LearnedBuildOperatingPeak> operating_peaks;

  Status validate() const;
};

// Beside the floor store: "build-memory-operating-peaks.json" when the floor store is
// "build-memory-tuning.json", else the floor store's path with ".operating-peaks.json" appended.
std::filesystem::path operating_peak_store_path(const std::filesystem::path& floor_store_path);

struct OperatingPeakStoreRead {
  BuildOperatingPeakSnapshot snapshot;
  std::optional<std::string> bytes;  // absent when the store does not exist
};

// Reads and validates the store in the private directory (empty when it does not exist).
Result<OperatingPeakStoreRead> read_operating_peak_snapshot(const std::filesystem::path& private_directory,
                                                            const std::filesystem::path& store_path);

// Validates, encodes and compare-replaces the store: replaced only while it still holds
// `expected` (created only while still absent when `expected` is absent).
Status write_operating_peak_snapshot(const std::filesystem::path& private_directory,
                                     const std::filesystem::path& store_path,
                                     const std::optional<std::string>& expected,
                                     const BuildOperatingPeakSnapshot& snapshot);

}  // namespace velmora::build_memory_tuning
