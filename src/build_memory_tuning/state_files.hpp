#pragma once
// The private state shared by the build-memory learning stores (the learned heap floors and
// the operating peaks): one owner-only state directory (0700, owned by the effective user),
// a lock file beside each store ("{store}.lock", 0600, one link) whose exclusive advisory lock
// serialises every update across engine processes, the locked update envelope, the lock-free
// read of a published snapshot, the bounded reader of record lists and the clock.
//
// Unsafe state is reported and never repaired, except that a writer narrows a state directory
// the user owns to 0700. Every operation is synchronous on the calling thread and fails with
// a plain message; "{error}" below is the operating system's error text.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "json/decode.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::build_memory_tuning {

// Bytes of a store file, trailing newline included, for reading and writing.
inline constexpr std::uint64_t kStoreByteBound = 4'194'304;
// Records of one store.
inline constexpr std::size_t kStoreRecordBound = 4096;

// Creates the directory and its missing ancestors, refuses anything but a real directory owned
// by the effective user, sets its mode to exactly 0700 and returns its canonical path.
Result<std::filesystem::path> create_private_directory(const std::filesystem::path& path);

// A real directory owned by the effective user with mode exactly 0700; nothing is repaired.
Status validate_private_directory(const std::filesystem::path& path);

// Opens (creating with 0600) the lock file without following a link, and validates it.
Result<platform::UniqueFd> open_tuning_lock_file(const std::filesystem::path& directory,
                                                 const std::filesystem::path& lock_path);

// The directory is still private, and the lock path and the open file are the same regular
// file with one link, mode 0600 and the effective user as owner.
Status validate_tuning_lock_file(const std::filesystem::path& directory, const std::filesystem::path& lock_path,
                                 int lock_fd);

// Where a locked update reads and writes: the canonical private directory and the store in it.
struct PrivateStorePaths {
  std::filesystem::path directory;
  std::filesystem::path store;
};

// How the envelope takes its lock: at once (a held lock fails the update), or polled within a
// limit, after which it fails as the lock failure with a timed-out error.
struct TuningLockWait {
  bool wait = false;
  std::chrono::milliseconds limit{0};

  static TuningLockWait immediate() { return {}; }
  static TuningLockWait within(std::chrono::milliseconds limit) { return {true, limit}; }
};

// The wait limit of the stores that wait for their lock.
inline constexpr std::chrono::milliseconds kTuningLockWaitLimit{30'000};

// The locked update envelope around one read-modify-write `step` of the store at `store_path`:
// creates the private directory, opens and validates the lock file, takes the exclusive lock
// ("cannot lock {label}: {error}"), validates again, runs the step, validates once more and
// releases the lock ("cannot unlock {label}: {error}"). Reports the step's failure first, then
// the last validation's, then the unlock's. No path leaves the lock held.
Status run_locked_update(const std::filesystem::path& store_path, std::string_view label, TuningLockWait wait,
                         const std::function<Status(const PrivateStorePaths&)>& step);

// Reads the published heap-floor store without a lock: absent when its directory or the file
// does not exist; otherwise the bytes, proved to be one complete snapshot (the parent still
// the same private directory, the file unchanged in place). `after_read`, when given, runs
// after the bytes are read and before the re-checks (a test seam).
Result<std::optional<std::string>> read_published_tuning_snapshot_with_hook(
    const std::filesystem::path& store_path, const std::function<void()>& after_read = {});

// Milliseconds since the Unix epoch; "system clock predates Unix epoch" before it.
Result<std::uint64_t> now_unix_ms();

// Reads a JSON array of at most 4096 records, each with `read`; a further element fails with
// "memory-history store contains too many records" at its position, unread.
template <class F>
Result<std::vector<json::read_t<F>>> read_bounded_records(const json::Value& value, F&& read) {
  if (value.kind() != json::Value::Kind::array) return json::invalid_type(value, "a sequence");
  const json::Value::Array& items = value.items();
  std::vector<json::read_t<F>> records;
  records.reserve(std::min(items.size(), kStoreRecordBound));
  for (std::size_t i = 0; i < items.size() && i < kStoreRecordBound; ++i) records.push_back(TRY(read(items[i])));
  if (items.size() > kStoreRecordBound) {
    return json::error_at(items[kStoreRecordBound], "memory-history store contains too many records");
  }
  return records;
}

}  // namespace velmora::build_memory_tuning
