#pragma once
// The transfer state directory (by default $HOME/.velmora/transfer) and its named locks.
//
// The directory is opened one component at a time from "/", never through a symbolic link, every
// component a real directory; the last one must belong to the effective user and is narrowed to
// 0700 (set-id and sticky bits included) when wider. Files inside it are reached only relative to
// the descriptor this returns.
//
// A named lock (".device-identity.lock", ".trusted-peers.lock") is an empty 0600 file of the
// directory with an exclusive flock on it, behind an in-process slot keyed by the directory's
// device and inode and the lock's name, so threads of one process queue on the slot and at most
// one of them waits on the file. A wait is bounded: 30 s by default, the file lock polled every
// 50 ms; then "timed out waiting for <lock name>" (an Io error of the timed-out kind). Two lock
// names are independent; holding one while taking another, or taking one already held, is a bug
// of the caller. Dropping the lock releases the file lock, the descriptors and the slot.
//
// Failures are message errors with the texts quoted below, or Io errors of a failed system call.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::transfer {

inline constexpr std::string_view kDeviceIdentityLock = ".device-identity.lock";
inline constexpr std::string_view kTrustedPeersLock = ".trusted-peers.lock";
inline constexpr std::chrono::milliseconds kStateLockWait{30'000};

// The given path unchanged; otherwise HOME (or, when HOME is unset, USERPROFILE) joined with
// ".velmora/transfer"; "failed to resolve HOME/USERPROFILE for transfer state directory" when
// neither is set. An empty HOME is taken as it is.
Result<std::filesystem::path> resolve_state_dir(const std::optional<std::filesystem::path>& given);

// The verified directory, created (missing components 0700, each creation flushed) when
// `create`. Refusals: "transfer state path must be an absolute private directory", "transfer
// state path contains an unsupported component" (".."), "transfer state path must name a
// private directory" ("/"), "transfer state path contains a symlink or non-directory component",
// "transfer state path is not a directory", "transfer state directory is not owned by the
// current user", "transfer state directory permissions are not private".
Result<platform::UniqueFd> open_private_state_directory(const std::filesystem::path& path, bool create);

// Opens with `create` and closes again.
Status ensure_state_dir(const std::filesystem::path& path);

// `label` + " is not owned by the current user" unless `owner` is the effective user.
Status validate_unix_owner(uid_t owner, std::string_view label);

// ELOOP and ENOTDIR: the symlink message; any other number: its Io error.
VelmoraError transfer_state_path_error(int error_number);

class InProcessSlot;

class TransferStateLock {
 public:
  TransferStateLock(TransferStateLock&&) noexcept;
  TransferStateLock& operator=(TransferStateLock&&) noexcept;
  TransferStateLock(const TransferStateLock&) = delete;
  TransferStateLock& operator=(const TransferStateLock&) = delete;
  ~TransferStateLock();

  // The state directory as locked, borrowed for the lock's lifetime.
  int directory() const noexcept { return directory_.get(); }
  // Opens `path` again (without `create`, the permission repair included) and fails with
  // "transfer state directory changed while locked" unless it is the locked directory.
  Status revalidate_state_directory_path(const std::filesystem::path& path) const;

 private:
  friend Result<TransferStateLock> acquire_transfer_state_lock(const std::filesystem::path&, std::string_view,
                                                               std::chrono::milliseconds);
  TransferStateLock(std::shared_ptr<InProcessSlot> slot, platform::UniqueFd lock_file, platform::UniqueFd directory);
  void release() noexcept;

  std::shared_ptr<InProcessSlot> slot_;
  platform::UniqueFd lock_file_;
  platform::UniqueFd directory_;
};

// Opens the directory with `create`, takes the slot, opens (creating 0600, no-follow,
// non-blocking) and checks the lock file ("transfer state lock is not a regular file", "... is
// not owned by the current user", "... has an unsafe link count", "... permissions are not
// private"), flocks it, proves the name still leads to it ("transfer state lock changed while
// opening"), flushes the directory and revalidates the path. Blocks until the lock is free or
// `wait` has passed.
Result<TransferStateLock> acquire_transfer_state_lock(const std::filesystem::path& state_dir,
                                                      std::string_view lock_name,
                                                      std::chrono::milliseconds wait = kStateLockWait);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_timestamp_now();
std::uint64_t unix_timestamp_of(std::chrono::system_clock::time_point time);
// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS", the nanoseconds only when not zero and without their
// trailing zeros, and "Z"; "failed to format session timestamp" for a time outside years 0-9999.
Result<std::string> current_rfc3339_timestamp();
Result<std::string> rfc3339_timestamp_of(std::int64_t unix_seconds, std::uint32_t nanoseconds);

}  // namespace velmora::transfer
