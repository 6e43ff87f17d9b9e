#pragma once
// The server memory tuning store: one JSON file of the user's learned server profiles, read
// and replaced whole under an exclusive lock on "<store>.lock" beside it. Every access (reads
// included) takes the lock; a wait for it ends after the repository's limit (30 s) with the
// lock failure, so a stopped holder cannot hang the commands.
//
// The store's directory must belong to the user: it is created when missing, a directory of
// the user that others could enter or write is narrowed to 0700, any other owner is refused.
// The directory is pinned by a descriptor for each operation, and the store and lock files are
// opened through it without following a link. A store is replaced through a synced temporary
// sibling and one rename, then the directory is synced. Blocking file I/O on the caller's thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include "error/result.hpp"
#include "server_memory_tuning/records.hpp"

namespace velmora::server_memory_tuning {

inline constexpr std::uint64_t kStoreByteLimit = 8'388'608;
inline constexpr std::chrono::milliseconds kStoreLockWaitLimit{30'000};

// VELMORA_SERVER_MEMORY_TUNING_PATH when set (even empty, used as it is); else
// $HOME/Library/Application Support/Velmora/server-memory-tuning.json; else
// $USERPROFILE/.velmora/server-memory-tuning.json. Without any of them it fails: a store in a
// shared temporary directory could be planted by another user.
Result<std::filesystem::path> default_server_memory_profile_path();

// Nothing at the path is fine; a link fails with "refusing symlink server-memory {label} path
// `{}`", anything but a regular file with "server-memory {label} path `{}` is not a regular file".
Status reject_symlink_if_present(const std::filesystem::path& path, std::string_view label);

// The validated store, or the empty snapshot when there is no file (nothing is created). Call
// only under the store lock.
Result<ServerMemoryTuningSnapshot> read_snapshot_unlocked(const std::filesystem::path& path);
// Validates, then replaces the store. Call only under the store lock.
Status write_snapshot_atomically(const ServerMemoryTuningSnapshot& snapshot, const std::filesystem::path& path);

struct ServerMemoryRecommendation;

class ServerMemoryProfileRepository {
 public:
  explicit ServerMemoryProfileRepository(std::filesystem::path store_path,
                                         std::chrono::milliseconds lock_wait_limit = kStoreLockWaitLimit)
      : store_path_(std::move(store_path)), lock_wait_limit_(lock_wait_limit) {}
  static Result<ServerMemoryProfileRepository> at_default_path();

  const std::filesystem::path& store_path() const noexcept { return store_path_; }
  // The store path's whole text with ".lock" appended.
  std::filesystem::path lock_path() const;

  // Runs `step` while this process holds the store lock, and returns its result. Fails before
  // the step with "server-memory profile path `{}` has no parent", the directory and symlink
  // refusals, "failed to lock server-memory profile store `{}`: {}"; after it with "failed to
  // unlock server-memory profile store `{}`: {}" when the step succeeded.
  template <class Step>
  auto with_exclusive_lock(Step&& step) -> std::invoke_result_t<Step> {
    using R = std::invoke_result_t<Step>;
    std::optional<R> result;
    Status locked = run_locked([&]() -> Status {
      result.emplace(step());
      if (!*result) return std::unexpected(result->error());
      return ok();
    });
    if (!locked && (!result || *result)) return std::unexpected(std::move(locked.error()));
    return std::move(*result);
  }

  // Files the launch: merges it into an earlier recording of the same launch id or adds it,
  // keeps the newest 12 launches of its profile, and returns the profile as stored.
  Result<LearnedServerMemoryProfile> record_launch(const CompletedServerMemoryLaunch& launch);
  // Removes the profile of the key (writing only when one was removed).
  Result<ServerMemoryResetReport> reset_profile(const ServerMemoryProfileKey& key);
  Result<ServerMemoryTuningSnapshot> inspect();
  Result<std::optional<LearnedServerMemoryProfile>> profile(const ServerMemoryProfileKey& key);
  // The recommendation of the key's profile (of an empty one when there is none).
  Result<ServerMemoryRecommendation> recommendation(const ServerMemoryProfileKey& key, std::uint64_t xms_floor_bytes);

 private:
  Status run_locked(const std::function<Status()>& step);

  std::filesystem::path store_path_;
  std::chrono::milliseconds lock_wait_limit_;
};

}  // namespace velmora::server_memory_tuning
