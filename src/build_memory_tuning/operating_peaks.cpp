/*
 * Keeps a bounded JSON store of the highest memory peak seen for each exact key and turns a record
 * into a capped estimate. Recording and invalidating both run inside the locked update: they read
 * the snapshot, change it in memory and write it back. The bytes that were read travel with the
 * snapshot and become the expected content for the compare-replace. Snapshots are validated after
 * decoding and again before writing, so a bad record stops the update instead of being carried
 * forward.
 */
#include "build_memory_tuning/operating_peaks.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "build_memory_tuning/heap_floors.hpp"
#include "build_memory_tuning/state_files.hpp"
#include "build_memory_tuning/store_json.hpp"
#include "confined_fs/read.hpp"
#include "confined_fs/replace.hpp"
#include "json/write.hpp"
#include "paths/paths.hpp"
#include "text/hex.hpp"

namespace velmora::build_memory_tuning {

namespace {

namespace fs = std::filesystem;

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

// These spellings are the stored form of changed_path_bucket. The table names no enum values, so
// its order alone ties a name to its bucket.
constexpr std::array<std::string_view, 6> kBucketNames = {
    "zero",
    "one_to_eight",
    "nine_to_thirty_two",
    "thirty_three_to_one_hundred_twenty_eight",
    "one_hundred_twenty_nine_to_five_hundred_twelve",
    "more_than_five_hundred_twelve",
};

// The field tables describe only the shape of the document; ranges, fingerprints and duplicates
// are checked by the validate methods after decoding.
constexpr auto kKeyFields = json::strict(json::record<BuildOperatingPeakKey>(
    "struct BuildOperatingPeakKey",
    json::required("profile", &BuildOperatingPeakKey::profile, kBuildMemoryProfileKeyFields),
    json::required("generation_fingerprint", &BuildOperatingPeakKey::generation_fingerprint),
    json::required("scope_parameter_fingerprint", &BuildOperatingPeakKey::scope_parameter_fingerprint),
    json::required("full_peak_mebibytes", &BuildOperatingPeakKey::full_peak_mebibytes),
    json::required("changed_path_bucket", &BuildOperatingPeakKey::changed_path_bucket,
                   json::spellings<BuildOperatingPeakChangeBucket>(kBucketNames))));

constexpr auto kRecordFields = json::strict(json::record<LearnedBuildOperatingPeak>(
    "struct LearnedBuildOperatingPeak", json::required("key", &LearnedBuildOperatingPeak::key, kKeyFields),
    json::required("observed_max_mebibytes", &LearnedBuildOperatingPeak::observed_max_mebibytes),
    json::required("sample_count", &LearnedBuildOperatingPeak::sample_count),
    json::required("updated_at_unix_ms", &LearnedBuildOperatingPeak::updated_at_unix_ms)));

// The same table drives both encode and the reader, so a field changed here changes the written
// and the accepted form together.
constexpr auto kSnapshotFields = json::strict(json::record<BuildOperatingPeakSnapshot>(
    "struct BuildOperatingPeakSnapshot", json::required("schema_version", &BuildOperatingPeakSnapshot::schema_version),
    json::required("operating_peaks", &BuildOperatingPeakSnapshot::operating_peaks,
                   bounded_records_of(kRecordFields))));

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Refusing uppercase keeps one digest from
// appearing under two different keys.
Status require_fingerprint(std::string_view value, std::string_view label) {
  if (value.size() != 64 || !text::is_lower_hex(value)) {
    return fail(fmt::format("{} must be an exact lowercase SHA-256 fingerprint", label));
  }
  return ok();
}

// `failure` is the message prefix, which lets sizing and writing report different errors. The text
// has no final newline yet; the writer appends it.
Result<std::string> encode(const BuildOperatingPeakSnapshot& snapshot, std::string_view failure) {
  auto text = json::dump_exact(kSnapshotFields.write(snapshot), true);
  if (!text) return fail(std::string(failure) + json_reader_text(text.error()));
  return std::move(*text);
}

// Evicts the oldest other records until the store fits its bounds.
Status fit_store_bound(BuildOperatingPeakSnapshot& snapshot, const BuildOperatingPeakKey& keep) {
  // The size test is strict because the writer adds one newline: a text of exactly kStoreByteBound
  // bytes would pass a `<=` test here and then be refused as one byte too long. Each call encodes
  // the whole snapshot again.
  const auto fits = [&]() -> Result<bool> {
    const std::string text = TRY(encode(snapshot, "cannot size build operating-peak store: "));
    return text.size() < kStoreByteBound && snapshot.operating_peaks.size() <= kStoreRecordBound;
  };
  return evict_oldest_until_fits(snapshot.operating_peaks, keep, fits,
                                 "the current build operating-peak profile alone exceeds the bounded store");
}

}  // namespace

Status BuildOperatingPeakKey::validate() const {
  TRY(profile.validate());
  TRY(require_fingerprint(generation_fingerprint, "build operating-peak generation fingerprint"));
  TRY(require_fingerprint(scope_parameter_fingerprint, "build operating-peak scope-parameter fingerprint"));
  // The full claim is the upper limit in estimate(), so a zero would force every estimate to 0.
  if (full_peak_mebibytes == 0) return fail("build operating-peak full claim must be non-zero MiB");
  return ok();
}

// Leaves out changed_path_bucket on purpose of matching: keys that differ only in the bucket
// belong to one history and are invalidated together, in the store as well as in the cache.
bool BuildOperatingPeakKey::has_same_history_identity(const BuildOperatingPeakKey& other) const {
  return profile == other.profile && generation_fingerprint == other.generation_fingerprint &&
         scope_parameter_fingerprint == other.scope_parameter_fingerprint &&
         full_peak_mebibytes == other.full_peak_mebibytes;
}

// Recording creates entries with a non-zero peak and a count of 1, so a zero in either field did
// not come from that path.
Status LearnedBuildOperatingPeak::validate() const {
  TRY(key.validate());
  if (observed_max_mebibytes == 0) return fail("learned build operating-peak profile has a zero observed maximum");
  if (sample_count == 0) return fail("learned build operating-peak profile has no samples");
  return ok();
}

// Adds a margin of a quarter of the peak, at least 1024, to a base of at least 2048, then caps the
// sum at the full claim. A peak of 1000 gives 2048 + 1024 = 3072; a peak of 6001 gives 6001 + 1501
// = 7502, or 7000 if the full claim is 7000.
Result<BuildOperatingPeakEstimate> LearnedBuildOperatingPeak::estimate() const {
  TRY(validate());
  const std::uint64_t observed = observed_max_mebibytes;
  const std::uint64_t base = std::max<std::uint64_t>(observed, 2048);
  // Rounds the quarter up through the remainder, since adding 3 before dividing could overflow for
  // a huge stored peak.
  const std::uint64_t margin = std::max<std::uint64_t>(observed / 4 + (observed % 4 != 0 ? 1 : 0), 1024);
  std::uint64_t sum = 0;
  // On overflow the sum saturates, so the minimum below picks the full claim rather than a small
  // wrapped value.
  if (__builtin_add_overflow(base, margin, &sum)) sum = std::numeric_limits<std::uint64_t>::max();
  return BuildOperatingPeakEstimate{observed, sample_count, std::min(key.full_peak_mebibytes, sum)};
}

Status BuildOperatingPeakSnapshot::validate() const {
  if (schema_version != kOperatingPeakSchemaVersion) {
    return fail(fmt::format("unsupported build operating-peak schema `{}`", schema_version));
  }
  // Keys must be unique because an update changes only the first record that matches.
  std::set<BuildOperatingPeakKey> seen;
  for (const LearnedBuildOperatingPeak& record : operating_peaks) {
    TRY(record.validate());
    if (!seen.insert(record.key).second) return fail("duplicate exact build operating-peak profile");
  }
  if (operating_peaks.size() > kStoreRecordBound) return fail("build operating-peak store contains too many profiles");
  return ok();
}

// Derives a sibling file from the floor store's path: "/a/build-memory-tuning.json" gives
// "/a/build-memory-operating-peaks.json", while "/a/t.json" gives
// "/a/t.json.operating-peaks.json", so differently named floor stores in one directory do not
// share peaks.
fs::path operating_peak_store_path(const fs::path& floor_store_path) {
  const auto name = paths::file_name(floor_store_path.native());
  if (name == "build-memory-tuning.json") {
    const auto parent = paths::parent(floor_store_path.native());
    return fs::path(parent.value_or("")) / "build-memory-operating-peaks.json";
  }
  return fs::path(floor_store_path.native() + ".operating-peaks.json");
}

Result<OperatingPeakStoreRead> read_operating_peak_snapshot(const fs::path& private_directory,
                                                            const fs::path& store_path) {
  auto read = confined_fs::read_optional_private_trusted_parent_snapshot(private_directory, store_path, kStoreByteBound,
                                                                         kOperatingPeakStoreLabel);
  if (!read) return fail(read.error().text());
  OperatingPeakStoreRead out;
  // A missing file is not an error; the caller gets the default OperatingPeakStoreRead and can add
  // the first record to it.
  if (!*read) return out;
  std::string bytes = std::move((*read)->bytes);
  if (bytes.size() > kStoreByteBound) return fail("build operating-peak store exceeds its safety bound");
  auto decoded = kSnapshotFields.read_document(bytes);
  if (!decoded) return fail("cannot decode build operating-peak store: " + json_reader_text(decoded.error()));
  TRY(decoded->validate());
  out.snapshot = std::move(*decoded);
  // The bytes are kept exactly as read, because encoding the snapshot again could differ in layout
  // from the file and fail the comparison on write.
  out.bytes = std::move(bytes);
  return out;
}

// Validation, encoding and the size check all come before the replace, so a failure in any of them
// leaves the stored file as it was.
Status write_operating_peak_snapshot(const fs::path& private_directory, const fs::path& store_path,
                                     const std::optional<std::string>& expected,
                                     const BuildOperatingPeakSnapshot& snapshot) {
  TRY(snapshot.validate());
  std::string text = TRY(encode(snapshot, "cannot encode build operating-peak store: "));
  text += '\n';
  if (text.size() > kStoreByteBound) return fail("build operating-peak store would exceed its safety bound");
  const auto replaced = confined_fs::compare_replace(private_directory, store_path, expected, text, kStoreByteBound,
                                                     true, kOperatingPeakStoreLabel);
  if (!replaced) return fail(replaced.error().text());
  return ok();
}

Result<BuildOperatingPeakEstimate> BuildMemoryTuningRepository::record_clean_incremental_operating_peak(
    const BuildOperatingPeakKey& key, std::uint64_t observed_mebibytes) const {
  // Bad input is refused before the lock is requested or the store is read.
  TRY(key.validate());
  if (observed_mebibytes == 0) return fail("build operating-peak observation must be non-zero MiB");
  BuildOperatingPeakEstimate estimate;
  TRY(run_locked_update(operating_peak_store_path(store_path()), kOperatingPeakStoreLabel, TuningLockWait::immediate(),
                        [&](const PrivateStorePaths& paths) -> Status {
                          OperatingPeakStoreRead read = TRY(read_operating_peak_snapshot(paths.directory, paths.store));
                          const std::uint64_t now = TRY(now_unix_ms());
                          auto& records = read.snapshot.operating_peaks;
                          auto existing = std::ranges::find(records, key, &LearnedBuildOperatingPeak::key);
                          if (existing != records.end()) {
                            // The maximum never falls: peaks of 3000, 5000 and 4000 leave a
                            // maximum of 5000 with a sample_count of 3.
                            existing->observed_max_mebibytes =
                                std::max(existing->observed_max_mebibytes, observed_mebibytes);
                            // The count stops at its maximum; wrapping to 0 would make validate
                            // reject the snapshot.
                            if (existing->sample_count != std::numeric_limits<std::uint64_t>::max()) {
                              ++existing->sample_count;
                            }
                            existing->updated_at_unix_ms = now;
                          } else {
                            records.push_back(LearnedBuildOperatingPeak{key, observed_mebibytes, 1, now});
                          }
                          // Sorting by key makes the record order independent of the order of
                          // recording.
                          if (records.size() >= 2)
                            std::ranges::stable_sort(records, {}, &LearnedBuildOperatingPeak::key);
                          // Eviction has to come before the write, which refuses a snapshot over
                          // the bounds.
                          TRY(fit_store_bound(read.snapshot, key));
                          TRY(write_operating_peak_snapshot(paths.directory, paths.store, read.bytes, read.snapshot));
                          // Appending, sorting and evicting can move records, so `existing` cannot
                          // be reused. The result is dereferenced without an end check, which
                          // relies on fit_store_bound keeping this key.
                          const auto recorded = std::ranges::find(records, key, &LearnedBuildOperatingPeak::key);
                          estimate = TRY(recorded->estimate());
                          return ok();
                        }));
  return estimate;
}

Result<std::uint64_t> BuildMemoryTuningRepository::invalidate_operating_peak_history(
    const BuildOperatingPeakKey& key) const {
  TRY(key.validate());
  std::uint64_t removed = 0;
  TRY(run_locked_update(operating_peak_store_path(store_path()), kOperatingPeakStoreLabel, TuningLockWait::immediate(),
                        [&](const PrivateStorePaths& paths) -> Status {
                          OperatingPeakStoreRead read = TRY(read_operating_peak_snapshot(paths.directory, paths.store));
                          // One call removes the records of every bucket: with three buckets
                          // stored for this history, `removed` becomes 3.
                          removed = std::erase_if(read.snapshot.operating_peaks, [&](const auto& record) {
                            return record.key.has_same_history_identity(key);
                          });
                          // With nothing to remove the write is skipped, so the stored bytes stay
                          // unchanged.
                          if (removed == 0) return ok();
                          return write_operating_peak_snapshot(paths.directory, paths.store, read.bytes, read.snapshot);
                        }));
  // Reached only when the locked update succeeded; a failed write returns its error instead of the
  // count.
  return removed;
}

}  // namespace velmora::build_memory_tuning
