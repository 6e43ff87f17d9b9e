/*
 * Keeps a learned heap floor for each build profile in a JSON store and raises it after Java heap
 * failures. A lookup reads the published bytes, decodes and validates the whole snapshot, and then
 * searches for the key. A recording checks its inputs and computes the next floor first; then,
 * inside the locked update, it reads, changes, sorts, trims and validates the snapshot and
 * replaces the store against the bytes it had read. Reading and writing share one validation and
 * one byte bound, so they must change together.
 */
#include "build_memory_tuning/heap_floors.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "build_memory_tuning/store_json.hpp"
#include "confined_fs/read.hpp"
#include "confined_fs/replace.hpp"
#include "json/write.hpp"
#include "platform/account.hpp"

namespace velmora::build_memory_tuning {

namespace {

namespace fs = std::filesystem;

// The same limits as the policy's heap range, and they need to stay in step: a stored floor above
// the policy maximum would make a plan that uses it fail.
constexpr std::uint64_t kMinHeap = 256;
constexpr std::uint64_t kMaxHeap = 131072;

VelmoraError fail(std::string text) { return VelmoraError::message(std::move(text)); }

constexpr auto kProfileFields =
    json::strict(json::record<LearnedBuildMemoryProfile>(
                     "struct LearnedBuildMemoryProfile",
                     json::required("key", &LearnedBuildMemoryProfile::key, kBuildMemoryProfileKeyFields),
                     json::required("learned_floor_mebibytes", &LearnedBuildMemoryProfile::learned_floor_mebibytes),
                     json::required("heap_oom_count", &LearnedBuildMemoryProfile::heap_oom_count),
                     json::required("updated_at_unix_ms", &LearnedBuildMemoryProfile::updated_at_unix_ms)),
                 json::Positional::accepted);

constexpr auto kSnapshotFields = json::strict(
    json::record<BuildMemoryTuningSnapshot>(
        "struct BuildMemoryTuningSnapshot",
        json::required("schema_version", &BuildMemoryTuningSnapshot::schema_version),
        json::required("profiles", &BuildMemoryTuningSnapshot::profiles, bounded_records_of(kProfileFields))),
    json::Positional::accepted);

Status require_heap(std::uint64_t mebibytes) {
  if (mebibytes < kMinHeap || mebibytes > kMaxHeap) {
    return fail(fmt::format("build heap must be between {} and {} MiB", kMinHeap, kMaxHeap));
  }
  return ok();
}

// The failure text is put in front of the writer's error, which keeps a sizing failure distinct
// from an encoding one.
Result<std::string> pretty(const BuildMemoryTuningSnapshot& snapshot, std::string_view failure) {
  auto text = json::dump_exact(kSnapshotFields.write(snapshot), true);
  if (!text) return fail(std::string(failure) + json_reader_text(text.error()));
  return std::move(*text);
}

// Evicts the oldest other profiles until the store fits its bounds.
Status fit_store_bound(BuildMemoryTuningSnapshot& snapshot, const BuildMemoryProfileKey& keep) {
  const auto fits = [&]() -> Result<bool> {
    const std::string text = TRY(pretty(snapshot, "cannot size build-memory tuning store: "));
    // Strictly less, because encode_tuning_snapshot appends a newline to this text. A text one
    // byte below the bound then becomes exactly the bound, which the later size checks still
    // accept.
    return text.size() < kStoreByteBound && snapshot.profiles.size() <= kStoreRecordBound;
  };
  return evict_oldest_until_fits(snapshot.profiles, keep, fits,
                                 "the current build-memory profile alone exceeds the bounded tuning store");
}

}  // namespace

// Runs on each decoded snapshot and again before a write, so one bad record makes the whole store
// fail and not just the lookup of that profile.
Status BuildMemoryTuningSnapshot::validate() const {
  if (schema_version != kTuningSchemaVersion) {
    return fail(fmt::format("unsupported build-memory tuning schema `{}`", schema_version));
  }
  std::set<BuildMemoryProfileKey> seen;
  for (const LearnedBuildMemoryProfile& profile : profiles) {
    TRY(profile.key.validate());
    TRY(require_heap(profile.learned_floor_mebibytes));
    // A record is created with a count of 1, so 0 cannot come from a normal recording.
    if (profile.heap_oom_count == 0) return fail("learned build-memory profile has no qualifying heap OOM");
    // Lookups stop at the first matching key, so a duplicate would make the floor depend on the
    // order of the records.
    if (!seen.insert(profile.key).second) return fail("duplicate exact build-memory profile");
  }
  if (profiles.size() > kStoreRecordBound) return fail("build-memory tuning store contains too many profiles");
  return ok();
}

Result<BuildMemoryTuningSnapshot> decode_tuning_snapshot(const std::optional<std::string>& bytes) {
  BuildMemoryTuningSnapshot snapshot;
  if (bytes) {
    // The size is tested before parsing, so an oversized document does not reach the JSON reader.
    if (bytes->size() > kStoreByteBound) return fail("build-memory tuning store exceeds its safety bound");
    auto decoded = kSnapshotFields.read_document(*bytes);
    if (!decoded) return fail("cannot decode build-memory tuning store: " + json_reader_text(decoded.error()));
    snapshot = std::move(*decoded);
  }
  // Absent bytes take this path too: a default-constructed snapshot is validated and returned as
  // the empty store.
  TRY(snapshot.validate());
  return snapshot;
}

Result<std::string> encode_tuning_snapshot(const BuildMemoryTuningSnapshot& snapshot) {
  std::string text = TRY(pretty(snapshot, "cannot encode build-memory tuning store: "));
  text += '\n';
  return text;
}

Result<std::optional<std::uint64_t>> learned_floor_from_published_bytes(const BuildMemoryProfileKey& key,
                                                                        const std::optional<std::string>& bytes) {
  TRY(key.validate());
  // decode_tuning_snapshot applies the same bound; testing it here first gives the failure a
  // message that names the published snapshot.
  if (bytes && bytes->size() > kStoreByteBound) {
    return fail("published build-memory tuning snapshot exceeds its safety bound");
  }
  const BuildMemoryTuningSnapshot snapshot = TRY(decode_tuning_snapshot(bytes));
  for (const LearnedBuildMemoryProfile& profile : snapshot.profiles) {
    if (profile.key == key) return std::optional<std::uint64_t>{profile.learned_floor_mebibytes};
  }
  // An unknown profile is a success without a value, not an error; the plan then uses its
  // configured heap alone.
  return std::optional<std::uint64_t>{};
}

// Grows by a quarter, rounded up, but by at least 1024 MiB, then rounds up to a multiple of 256
// and caps at the ceiling. From 2048 the quarter is 512, so 1024 is added and the result is 3072.
// From 5000 the quarter is 1250, and 6250 rounds up to 6400.
Result<std::uint64_t> next_heap_floor(std::uint64_t attempted_mebibytes, std::uint64_t ceiling_mebibytes) {
  const std::uint64_t growth = std::max<std::uint64_t>((attempted_mebibytes + 3) / 4, 1024);
  std::uint64_t grown = 0;
  if (__builtin_add_overflow(attempted_mebibytes, growth, &grown)) return fail("build-memory growth overflowed");
  std::uint64_t aligned = 0;
  if (__builtin_add_overflow(grown, 255, &aligned)) return fail("build-memory alignment overflowed");
  aligned -= aligned % 256;
  // The cap comes last, so the result need not be a multiple of 256: 6400 under a ceiling of 6300
  // gives 6300.
  return std::min(ceiling_mebibytes, aligned);
}

Result<BuildMemoryTuningRepository> BuildMemoryTuningRepository::at_default_path() {
  const auto entry = platform::account_entry(::geteuid());
  if (!entry || !*entry) return fail("cannot resolve effective OS account home for build-memory state");
  const std::string& home = (*entry)->home;
  if (home.empty()) return fail("effective OS account has no home for build-memory state");
  // A relative home would make the store's location depend on the current working directory.
  if (!home.starts_with('/')) return fail("effective OS account home is not absolute");
  return BuildMemoryTuningRepository(fs::path(home) / "Library" / "Application Support" / "Velmora" /
                                     "build-memory-tuning.json");
}

Result<std::optional<std::uint64_t>> BuildMemoryTuningRepository::learned_floor(
    const BuildMemoryProfileKey& key) const {
  TRY(key.validate());
  const std::optional<std::string> bytes = TRY(read_published_tuning_snapshot_with_hook(store_path_));
  return learned_floor_from_published_bytes(key, bytes);
}

Result<std::uint64_t> BuildMemoryTuningRepository::record_heap_oom(const BuildMemoryProfileKey& key,
                                                                   std::uint64_t attempted_mebibytes,
                                                                   std::uint64_t ceiling_mebibytes,
                                                                   BuildMemoryFailureKind kind) const {
  // All argument checks come before the locked update, so a refused recording leaves the store
  // untouched.
  TRY(key.validate());
  TRY(require_heap(attempted_mebibytes));
  TRY(require_heap(ceiling_mebibytes));
  if (!is_responsive_to_heap_growth(kind)) {
    return fail(fmt::format("build-memory failure `{}` is not responsive to Java heap growth", display_name(kind)));
  }
  if (attempted_mebibytes > ceiling_mebibytes)
    return fail("attempted build heap exceeds the current safe host ceiling");
  // With no room left below the ceiling, a retry could not get more heap. Past this test the
  // attempt is strictly below the ceiling, so the computed floor is larger than the attempt.
  if (attempted_mebibytes == ceiling_mebibytes) {
    return fail(fmt::format("build heap is already at the current safe host ceiling of {} MiB", ceiling_mebibytes));
  }
  const std::uint64_t next = TRY(next_heap_floor(attempted_mebibytes, ceiling_mebibytes));

  // Filled in by the callback through its reference capture, and returned only when the whole
  // update succeeded.
  std::uint64_t floor = 0;
  TRY(run_locked_update(store_path_, kTuningStoreLabel, TuningLockWait::within(lock_wait_limit_),
                        [&](const PrivateStorePaths& paths) -> Status {
                          auto read = confined_fs::read_optional_private_trusted_parent_snapshot(
                              paths.directory, paths.store, kStoreByteBound, kTuningStoreLabel);
                          if (!read) return fail(read.error().text());
                          // Stays empty when no store exists yet. Otherwise it keeps the exact
                          // bytes that were read, since they are both decoded here and handed to
                          // compare_replace as the expected content.
                          std::optional<std::string> expected;
                          if (*read) expected = std::move((*read)->bytes);
                          BuildMemoryTuningSnapshot snapshot = TRY(decode_tuning_snapshot(expected));

                          const std::uint64_t now = TRY(now_unix_ms());
                          const auto existing =
                              std::ranges::find(snapshot.profiles, key, &LearnedBuildMemoryProfile::key);
                          if (existing != snapshot.profiles.end()) {
                            // A failure of a smaller attempt must not lower what is already known:
                            // a stored 8192 with a computed 5120 stays 8192.
                            existing->learned_floor_mebibytes = std::max(existing->learned_floor_mebibytes, next);
                            // The count stops at its maximum. Wrapping to 0 would make validate()
                            // reject the snapshot.
                            if (existing->heap_oom_count != std::numeric_limits<std::uint64_t>::max())
                              ++existing->heap_oom_count;
                            existing->updated_at_unix_ms = now;
                          } else {
                            snapshot.profiles.push_back(LearnedBuildMemoryProfile{key, next, 1, now});
                          }
                          // Sorting by key makes the written order independent of the order in
                          // which profiles were recorded. It moves records, so `existing` must not
                          // be used from here on.
                          std::ranges::stable_sort(snapshot.profiles, {}, &LearnedBuildMemoryProfile::key);
                          // Trimming follows the update, so the measured size includes the new or
                          // changed record, and the current key is passed as the one to keep.
                          TRY(fit_store_bound(snapshot, key));

                          // Checked before writing, because a snapshot that breaks these rules
                          // would be refused by every later decode.
                          TRY(snapshot.validate());
                          const std::string text = TRY(encode_tuning_snapshot(snapshot));
                          if (text.size() > kStoreByteBound)
                            return fail("build-memory tuning store would exceed its safety bound");
                          const auto replaced = confined_fs::compare_replace(
                              paths.directory, paths.store, expected, text, kStoreByteBound, true, kTuningStoreLabel);
                          if (!replaced) return fail(replaced.error().text());

                          // Searched again because sorting and eviction may have moved the record.
                          const auto recorded =
                              std::ranges::find(snapshot.profiles, key, &LearnedBuildMemoryProfile::key);
                          if (recorded == snapshot.profiles.end())
                            return fail("build-memory profile disappeared during update");
                          // Reports the stored floor, which is higher than `next` when an earlier
                          // recording had already gone further.
                          floor = recorded->learned_floor_mebibytes;
                          return ok();
                        }));
  return floor;
}

}  // namespace velmora::build_memory_tuning
